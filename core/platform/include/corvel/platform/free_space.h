// Space a user may still fill on the volume that holds a folder. On Linux: statvfs; a macOS port
// replaces this file's implementation only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace corvel::platform {

// Blocks available to unprivileged users times the fragment size, of the volume of `folder`, or of
// its nearest existing parent when the folder does not exist yet.
std::expected<uint64_t, std::error_code> free_space(const std::filesystem::path& folder);

}  // namespace corvel::platform
