// The program's JSON state files (settings, export history) are never left half-written: the whole
// file goes to a private temporary file beside the target, is forced to disk, and replaces the target
// in one rename. On any failure the old file stays as it was and no temporary file remains.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvel/errors.h"

namespace corvel {

// Writes `value` as compact JSON (no spaces, no final newline) to `target` with mode 0600, creating
// the target's folder when missing. Errors: E_WRITE_DENIED for the folder, temporary file, mode, sync
// and rename; E_INTERNAL "storage serialization" for the JSON write; E_INTERNAL "invalid storage
// directory" for a target without a parent folder.
Result<> atomic_json(const std::filesystem::path& target, const nlohmann::ordered_json& value);

}  // namespace corvel
