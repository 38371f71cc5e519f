#include <exception>

#include "corvel/app/commands.h"
#include "corvel/app/mapping.h"

namespace corvel::commands {

contract::JobStartResult busy() { return contract::JobStartResult::not_accepted("Another job is running."); }

contract::Workspace image_ws(const std::shared_ptr<AppCore>& core) {
  auto ws = core->image.lock();
  return app::workspace_from_core(*ws);
}

contract::Workspace audio_ws(const std::shared_ptr<AppCore>& core) {
  auto ws = core->audio.lock();
  return app::audio_workspace_from_core(*ws);
}

contract::FileInfo map_file(const workspace::OpenImage& image) { return app::map_image_file(image); }

Result<std::vector<contract::ModelInfo>> model_list(const ShellState& state) {
  // Written as JSON and read back as the interface's records, so the interface never sees a model
  // id or status outside its vocabulary.
  app::Json written;
  try {
    written = app::Json::parse(dump_json(app::answer_json(state.models->list())));
  } catch (const std::exception&) {
    return fail(AppError::internal("model serialization"));
  }
  if (!written.is_array()) return fail(AppError::internal("model contract"));
  std::vector<contract::ModelInfo> out;
  for (const auto& row : written) {
    auto info = contract::ModelInfo::read(row);
    if (!info) return fail(AppError::internal("model contract"));
    out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace corvel::commands
