// The export-folder decision with its two outside facts handed in, so every situation can be tested.
#pragma once

#include <functional>

#include "corvel/settings.h"

namespace corvel::detail {

// Whether a new file can be created in the folder (a scratch file is created and deleted at once).
bool can_create_file_in(const std::filesystem::path& folder);

ResolvedFolder resolve_export_folder_with(Module studio, const Settings& settings,
                                          const std::optional<std::filesystem::path>& override_folder,
                                          const std::filesystem::path& media_dir,
                                          const std::function<bool(const std::filesystem::path&)>& writable);

}  // namespace corvel::detail
