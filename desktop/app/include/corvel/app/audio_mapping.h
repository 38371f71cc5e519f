// The audio studio's records for the interface: its workspace, its open recording and its feature
// list. Each workspace function reads the workspace as it is at the call: the caller holds the audio
// workspace's lock and releases it before it emits or answers.
#pragma once

#include <optional>
#include <vector>

#include "corvel/app/records.h"
#include "corvel/app_core.h"
#include "corvel/audio_workspace.h"

namespace corvel::app {

contract::Workspace audio_workspace_from_core(const workspace::AudioWorkspace& ws);
contract::FileInfo map_audio_file(const workspace::OpenAudio& recording,
                                  const std::optional<audio::ProcessedAudio>& processed);
// Takes the audio workspace's lock itself, for the open recording's length.
std::vector<contract::FeatureAvailability> audio_features_from_core(AppCore& core);

}  // namespace corvel::app
