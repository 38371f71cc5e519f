// The one place where the engine's records become the interface's records: the studios' workspaces,
// the open files, the export comparisons and the finished-job record. Each workspace function reads
// the workspace as it is at the call: the caller holds the workspace's lock for the call and releases
// it before it emits or answers. The results copy what they need, so they outlive the lock.
#pragma once

#include <memory>
#include <optional>

#include "corvel/app/records.h"
#include "corvel/app_core.h"
#include "corvel/audio_workspace.h"
#include "corvel/config.h"
#include "corvel/paths.h"
#include "corvel/update.h"
#include "corvel/video_workspace.h"
#include "corvel/workspace.h"

namespace corvel::app {

contract::Workspace workspace_from_core(const workspace::ImageWorkspace& ws);
contract::Workspace video_workspace_from_core(const workspace::VideoWorkspace& ws);
contract::Workspace audio_workspace_from_core(const workspace::AudioWorkspace& ws);

contract::FileInfo map_image_file(const workspace::OpenImage& image);
contract::FileInfo map_video_file(const workspace::OpenVideo& video);
// The recording with the studio's processed result (none without one).
contract::FileInfo map_audio_file(const workspace::OpenAudio& recording,
                                  const audio::ProcessedAudio* processed);
// None when the comparison has no display picture.
std::optional<contract::ExportCompare> map_export_compare(const workspace::ExportCompare& compare);

// The audio studio's feature rows: the engine's list with the open recording's duration in
// milliseconds as the output width. Takes the audio workspace's lock for the duration only.
std::vector<contract::FeatureAvailability> audio_features_from_core(AppCore& core);

// The finished-job record of a job and its studio's mapped workspace: the workspace's preview for a
// completed preview job; "export" and "downloadedModels" are left for the job event sink to fill.
contract::JobFinished job_finished_from_workspace(const JobProgress& job, const contract::Workspace& ws);

// Locks the studio's workspace, maps it and releases the lock. Model downloads (no studio) announce
// the image studio.
contract::Workspace studio_workspace(AppCore& core, std::optional<Module> studio);

// The engine facade at start-up, with the models folder the configuration names.
Result<std::shared_ptr<AppCore>> init_core(const AppPaths& paths, const Config& config,
                                           update::UpdateGate update_gate);

}  // namespace corvel::app
