// The steps of the atomic JSON writer, so tests can make one of them fail as the disk would.
#pragma once

#include <optional>

#include "corvel/atomic_json.h"

namespace corvel::detail {

enum class AtomicStep { CreateFolders, CreateTemp, SetMode, Write, Sync, Rename };

// `atomic_json` with the given step failing as if the system had refused it.
Result<> atomic_json_failing_at(const std::filesystem::path& target, const nlohmann::ordered_json& value,
                                std::optional<AtomicStep> fail_at);

}  // namespace corvel::detail
