// Helpers the command bodies share, also used by the shell: the studios' records, the playback
// scope, and applying an update check (the start-up check applies its answer the same way).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "corvel/app/commands.h"
#include "corvel/update.h"

namespace corvel::commands {

// The video studio's record, built under its lock.
contract::Workspace video_ws(AppCore& core);

// Lets the web view play the video (none: nothing new). Never fails: a file the web view refuses is
// logged, and the command that asked goes on as if it had been allowed.
void set_video_playback_scope(ShellState& state, const AppHandle& app,
                              const std::optional<std::filesystem::path>& path);

// Stores or clears the required update a check decided (in the settings file and the update gate)
// and announces it: "update-required" for one in force now, "update-available" for an optional one. A
// check without an answer changes nothing.
void apply_update_check(ShellState& state, const AppHandle& app, const update::UpdateInfo& info,
                        const update::CheckOutcome& outcome);

}  // namespace corvel::commands
