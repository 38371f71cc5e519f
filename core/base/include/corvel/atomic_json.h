// The program's JSON state files (settings, export history) are never left half-written: the whole
// file goes to a private temporary file beside the target, is forced to disk, and replaces the target
// in one rename, and the folder is synced so the rename itself survives a power failure. On any failure
// the old file stays as it was and no temporary file remains; one left by a killed program is removed
// by `remove_leftover_temps` at the next start.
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

// Removes the temporary files (".tmp" and 6 letters or digits) that a write into `folder` left behind
// when the program was killed during it. A temporary file a write still holds (another copy of the
// program on the same folder, writing now) stays, as do other files; failures are ignored.
void remove_leftover_temps(const std::filesystem::path& folder);

}  // namespace corvel
