// Opening a file in a studio: a chosen or dropped file, the answer to a replace question, and the
// retry of a history entry. A preview that was never exported is never dropped without asking: the
// request is parked in the engine's pending-import table and answered with a question, which the user
// answers by its id.
#include <variant>

#include "corvel/app/command_support.h"
#include "corvel/app/mapping.h"
#include "corvel/audio_probe.h"
#include "corvel/text.h"

namespace corvel::commands {
namespace {

namespace ev = contract::events;
using contract::ImportResult;
using workspace::PendingImport;

using OpenFile = std::variant<workspace::OpenImage, workspace::OpenVideo, workspace::OpenAudio>;

// An answer carrying a studio's workspace, built in place in the answer.
template <typename Status>
Result<ImportResult> with_workspace(contract::Workspace ws) {
  Result<ImportResult> out(std::in_place);
  out->value.emplace<Status>(Status{std::move(ws)});
  return out;
}

ImportResult blocked() { return ImportResult{ImportResult::Blocked{"Another job is running."}}; }

// What a freshly opened file starts with.
FeatureOptions fresh_options(Module studio) {
  if (studio == Module::Audio) return options::Denoise{Strength::Full};
  return options::Upscale{Scale::Two};
}

std::string discard_text(Module studio) {
  const std::string_view what = studio == Module::Image   ? "image"
                                : studio == Module::Video ? "video"
                                                          : "audio file";
  return "Replace the current file? The preview will be discarded. You can then drop or import a new " +
         std::string(what) + ".";
}

std::string replace_text(std::string_view file_name) {
  return "Replace the current file with " + std::string(file_name) + "? The preview will be discarded.";
}

// The last component of an image path; "file" when there is none or it is not valid UTF-8.
std::string image_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !text::is_utf8(name)) return "file";
  return name;
}

bool has_unsaved_preview(AppCore& core, Module studio) {
  switch (studio) {
    case Module::Image:
      return core.image.lock()->unsaved_preview;
    case Module::Video:
      return core.video.lock()->unsaved_preview;
    case Module::Audio:
      break;
  }
  return core.audio.lock()->unsaved_preview;
}

// A new audio request makes every older audio question void; the recordings they hold go with them.
void drop_pending_audio(AppCore& core) {
  auto pending = core.pending_imports.lock();
  std::erase_if(*pending, [](const auto& item) { return item.second.module == Module::Audio; });
}

ImportResult ask(AppCore& core, PendingImport pending, std::optional<std::string> file_name,
                 std::string message) {
  contract::ImportConfirmation question;
  question.request_id = new_uuid();
  question.module = pending.module;
  question.kind = pending.kind == PendingImport::Kind::Discard ? contract::ImportKind::DiscardToHome
                                                               : contract::ImportKind::ReplaceWithFile;
  question.file_name = std::move(file_name);
  question.message = std::move(message);
  core.pending_imports.lock()->emplace(question.request_id, std::move(pending));
  return ImportResult{ImportResult::ConfirmationRequired{std::move(question)}};
}

contract::Workspace studio_ws(ShellState& state, Module studio) {
  switch (studio) {
    case Module::Image:
      return image_ws(state.core);
    case Module::Video:
      return video_ws(*state.core);
    case Module::Audio:
      break;
  }
  return audio_ws(state.core);
}

// How a failed "workspace-changed" is answered: the image studio's imports and every retry fail with
// "event failed"; the video and audio studios' imports go on.
enum class EmitRule { ImageStrict, Strict };

Result<> announce(const AppHandle& app, Module studio, const contract::Workspace& ws, EmitRule rule) {
  const bool strict = rule == EmitRule::Strict || studio == Module::Image;
  if (!app.emit(ev::kWorkspaceChanged, ws.to_json()) && strict)
    return fail(AppError::internal("event failed"));
  return {};
}

Result<ImportResult> imported(ShellState& state, const AppHandle& app, Module studio, EmitRule rule) {
  contract::Workspace ws = studio_ws(state, studio);
  if (auto sent = announce(app, studio, ws, rule); !sent) return fail(sent.error());
  return with_workspace<ImportResult::Imported>(std::move(ws));
}

// The file replaced the studio's one, and then the command failed: the interface is told about the
// new file before it hears the error, so that it never goes on showing the old one while the next
// preview or export works on the new one.
AppError after_replacement(ShellState& state, const AppHandle& app, Module studio, AppError error) {
  app.emit(ev::kWorkspaceChanged, studio_ws(state, studio).to_json());
  return error;
}

Result<OpenFile> import_file(AppCore& core, Module studio, const std::filesystem::path& path) {
  switch (studio) {
    case Module::Image: {
      auto image = core.import_image(path);
      if (!image) return fail(std::move(image.error()));
      return OpenFile(std::move(*image));
    }
    case Module::Video: {
      auto video = core.import_video(path);
      if (!video) return fail(std::move(video.error()));
      return OpenFile(std::move(*video));
    }
    case Module::Audio:
      break;
  }
  auto recording = core.import_audio(path);
  if (!recording) return fail(std::move(recording.error()));
  return OpenFile(std::move(*recording));
}

// Puts the imported file into its studio's workspace; a video becomes the one the web view may play.
void replace_file(ShellState& state, const AppHandle& app, OpenFile file, const FeatureOptions& options) {
  AppCore& core = *state.core;
  if (auto* image = std::get_if<workspace::OpenImage>(&file)) {
    core.replace_workspace_file(std::move(*image), options);
  } else if (auto* video = std::get_if<workspace::OpenVideo>(&file)) {
    core.replace_video(std::move(*video), options);
    auto ws = core.video.lock();
    set_video_playback_scope(state, app, ws->file ? std::optional(ws->file->info.path) : std::nullopt);
  } else {
    core.replace_audio(std::move(std::get<workspace::OpenAudio>(file)), options);
  }
}

// The path and name the import recorded for a video or a recording.
std::pair<std::filesystem::path, std::string> recorded(const OpenFile& file) {
  if (const auto* video = std::get_if<workspace::OpenVideo>(&file))
    return {video->info.path, video->info.name};
  const auto& recording = std::get<workspace::OpenAudio>(file);
  return {recording.info.path, recording.info.name};
}

Result<> refuse_other_studio_for_audio(const std::filesystem::path& path) {
  if (auto studio = audio::classify_path(path); studio && *studio != Module::Audio) {
    return fail(audio::wrong_studio_error(*studio));
  }
  return {};
}

// Opens a file in its studio, or asks first when the studio holds a preview that was never exported.
// `entry` is the history entry of a retry (its options, and the retry prepared after the file is open).
Result<ImportResult> open_or_ask(ShellState& state, const AppHandle& app, Module studio,
                                 const std::filesystem::path& path, bool unsaved,
                                 const history::HistoryEntry* entry) {
  AppCore& core = *state.core;
  const EmitRule rule = entry ? EmitRule::Strict : EmitRule::ImageStrict;
  const std::optional<std::string> history_id = entry ? std::optional(entry->id) : std::nullopt;
  if (studio == Module::Image && unsaved) {
    // An image is not decoded before the user has answered.
    const std::string name = image_file_name(path);
    return ask(core, PendingImport{path, history_id, std::nullopt, PendingImport::Kind::Replace, studio},
               name, replace_text(name));
  }
  if (studio == Module::Audio) {
    if (auto refused = refuse_other_studio_for_audio(path); !refused) return fail(refused.error());
    if (entry) drop_pending_audio(core);
  }
  auto file = import_file(core, studio, path);
  if (!file) return fail(std::move(file.error()));
  if (unsaved) {
    auto [recorded_path, name] = recorded(*file);
    // A recording waits in the question, so that a confirmed answer does not decode it again; a
    // video is probed again.
    std::optional<workspace::OpenAudio> recording;
    if (auto* audio = std::get_if<workspace::OpenAudio>(&*file)) recording = std::move(*audio);
    return ask(core,
               PendingImport{entry ? path : recorded_path, history_id, std::move(recording),
                             PendingImport::Kind::Replace, studio},
               name, replace_text(name));
  }
  replace_file(state, app, std::move(*file),
               entry ? history::HistoryStore::entry_options(*entry) : fresh_options(studio));
  if (entry) {
    if (auto prepared = core.apply_retry(*entry); !prepared) {
      return fail(after_replacement(state, app, studio, std::move(prepared.error())));
    }
  }
  return imported(state, app, studio, rule);
}

}  // namespace

Result<ImportResult> request_import(const contract::ImportRequest& request, ShellState& state,
                                    AppHandle& app) {
  if (state.runner.active()) return blocked();
  AppCore& core = *state.core;
  const Module studio = request.module;
  const bool unsaved = has_unsaved_preview(core, studio);
  if (studio == Module::Audio) drop_pending_audio(core);
  if (request.origin == contract::ImportOrigin::WorkspacePicker) {
    if (!unsaved) return ImportResult{ImportResult::PickFile{}};
    return ask(core, PendingImport{{}, std::nullopt, std::nullopt, PendingImport::Kind::Discard, studio},
               std::nullopt, discard_text(studio));
  }
  if (!request.path) return fail(AppError::internal("missing path"));
  return open_or_ask(state, app, studio, std::filesystem::path(*request.path), unsaved, nullptr);
}

Result<ImportResult> resolve_import(const contract::ResolveImportRequest& request, ShellState& state,
                                    AppHandle& app) {
  AppCore& core = *state.core;
  std::optional<PendingImport> pending;
  {
    auto table = core.pending_imports.lock();
    if (auto it = table->find(request.request_id); it != table->end()) {
      pending = std::move(it->second);
      table->erase(it);
    }
  }
  if (!pending) return with_workspace<ImportResult::Cancelled>(image_ws(state.core));
  const Module studio = pending->module;
  // An image question can still be answered while a job runs: the job keeps its own copy of the image.
  if (studio != Module::Image && state.runner.active()) return blocked();
  if (!request.replace) return with_workspace<ImportResult::Cancelled>(studio_ws(state, studio));

  if (pending->kind == PendingImport::Kind::Discard) {
    if (studio == Module::Image) {
      core.clear_file();
    } else if (studio == Module::Video) {
      core.clear_video();
      set_video_playback_scope(state, app, std::nullopt);
    } else {
      core.clear_audio();
    }
    contract::Workspace ws = studio_ws(state, studio);
    if (auto sent = announce(app, studio, ws, EmitRule::ImageStrict); !sent) return fail(sent.error());
    return with_workspace<ImportResult::Home>(std::move(ws));
  }

  Result<OpenFile> file = std::unexpected(AppError::internal("no file"));
  if (studio == Module::Audio) {
    if (auto refused = refuse_other_studio_for_audio(pending->path); !refused) return fail(refused.error());
    file = pending->audio ? Result<OpenFile>(OpenFile(std::move(*pending->audio)))
                          : import_file(core, studio, pending->path);
  } else {
    file = import_file(core, studio, pending->path);
  }
  if (!file) return fail(std::move(file.error()));

  FeatureOptions options = fresh_options(studio);
  if (pending->history_id) {
    auto entry = core.history.get(*pending->history_id);
    if (!entry) return fail(std::move(entry.error()));
    options = history::HistoryStore::entry_options(*entry);
  }
  replace_file(state, app, std::move(*file), options);
  if (pending->history_id) {
    auto entry = core.history.get(*pending->history_id);
    if (!entry) return fail(after_replacement(state, app, studio, std::move(entry.error())));
    if (auto prepared = core.apply_retry(*entry); !prepared) {
      return fail(after_replacement(state, app, studio, std::move(prepared.error())));
    }
  }
  return imported(state, app, studio, EmitRule::ImageStrict);
}

Result<ImportResult> retry_history(const contract::IdRequest& request, ShellState& state, AppHandle& app) {
  if (state.runner.active()) return blocked();
  AppCore& core = *state.core;
  auto entry = core.history.get(request.id);
  if (!entry) return fail(std::move(entry.error()));
  auto original = core.history.original(request.id);
  if (!original) return fail(std::move(original.error()));
  const auto& [studio, path] = *original;

  {
    // The entry's studio becomes the last one, whatever follows.
    auto settings = state.settings.lock();
    SettingsPatch patch;
    patch.last_studio = studio;
    Settings patched = settings->patched(std::move(patch));
    if (auto saved = patched.save(state.paths.settings()); !saved) return fail(std::move(saved.error()));
    *settings = patched;
    app.emit(ev::kSettingsChanged, patched.to_wire_json());
  }

  const bool unsaved = has_unsaved_preview(core, studio);
  return open_or_ask(state, app, studio, path, unsaved, &*entry);
}

}  // namespace corvel::commands
