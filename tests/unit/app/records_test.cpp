// The exact JSON of the records the interface receives. The same table is the checked-in fixture that
// the interface's own tests read (web/src/bridge/fixtures/backend-records.json), so a record that
// changes here without the fixture, or a fixture the interface's readers refuse, fails in CI.
#include "corvel/app/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "corvel/app/commands.h"
#include "corvel/app/dispatcher.h"
#include "corvel/app/requests.h"
#include "corvel/audio_workspace.h"
#include "corvel/errors.h"
#include "corvel/update.h"
#include "corvel/video_workspace.h"
#include "support/temp_dir.h"

namespace corvel::contract {
namespace {

// One row of the shared table: a label for failure messages, the type the interface reads it as,
// the JSON the engine wrote, and the exact text that JSON must dump to.
struct RecordCase {
  std::string name;
  // Plain names such as "Workspace" name a reply record. Names with the "event:" prefix name the
  // payload of that event.
  std::string type;  // the interface's record type (an event's payload type for "event:<name>")
  Json written;
  // Compared character for character, so key order, spacing and number formatting all count.
  std::string expected;
};

// A half-done export. State and unit are never set, yet the expected JSON reads "running" and
// "tiles", so those are the defaults a fresh JobProgress writes.
JobProgress running_export() {
  JobProgress p;
  p.job_id = "5b0a3c1e-2f4d-4c6b-9a8e-7d1f0e2c3b4a";
  p.phase = JobPhase::Processing;
  p.type = JobType::Export;
  p.module = Module::Image;
  p.feature = Feature::Upscale;
  p.percent = 50.0;
  p.done_units = 1;
  p.total_units = 2;
  p.eta_seconds = 3.5;
  return p;
}
// Byte sizes are null because this export counts tiles, not bytes.
constexpr std::string_view kRunningExport =
    R"({"jobId":"5b0a3c1e-2f4d-4c6b-9a8e-7d1f0e2c3b4a","phase":"processing","type":"export","module":"image",)"
    R"("feature":"upscale","state":"running","percent":50.0,"doneUnits":1,"totalUnits":2,"unit":"tiles",)"
    R"("etaSeconds":3.5,"bytesReceived":null,"bytesTotal":null})";

// A completed byte-counted download. Phase is left unset, and the expected JSON has no phase key
// at all rather than a null one.
JobProgress finished_download() {
  JobProgress p;
  p.job_id = "0c9e8d7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";
  p.type = JobType::Download;
  p.state = JobState::Completed;
  p.percent = 100.0;
  p.done_units = 2048;
  p.total_units = 2048;
  p.unit = ProgressUnit::Bytes;
  p.bytes_received = 2048;
  p.bytes_total = 2048;
  return p;
}
// Module and feature are written as null because a download belongs to no studio.
constexpr std::string_view kFinishedDownload =
    R"({"jobId":"0c9e8d7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f","type":"download","module":null,"feature":null,)"
    R"("state":"completed","percent":100.0,"doneUnits":2048,"totalUnits":2048,"unit":"bytes",)"
    R"("etaSeconds":null,"bytesReceived":2048,"bytesTotal":2048})";

// The display image has the same 4000 x 3000 size as the source; megapixels is 4000 x 3000 /
// 1,000,000 = 12.0.
FileInfo image_file() {
  return FileInfo{
      {"img-1", "/photos/a.png", "a.png", 4000, 3000, 123456, {"/tmp/img-1-source.png", 4000, 3000}},
      ImageFile{ImageFormat::Png, 12.0, false}};
}
constexpr std::string_view kImageFile =
    R"({"module":"image","id":"img-1","path":"/photos/a.png","name":"a.png","width":4000,"height":3000,)"
    R"("sizeBytes":123456,"display":{"url":"/tmp/img-1-source.png","width":4000,"height":3000},)"
    R"("format":"png","megapixels":12.0,"hasAlpha":false})";

FileInfo video_file() {
  VideoFile v;
  v.format = VideoFormat::Mov;
  // 30000/1001 is written with full double precision as 29.97002997002997, next to the exact
  // numerator and denominator.
  v.fps = 30000.0 / 1001.0;
  v.fps_numerator = 30000;
  v.fps_denominator = 1001;
  // 300 frames at 30000/1001 fps last 300 x 1001 / 30000 = 10.01 s.
  v.duration_seconds = 10.01;
  v.frame_count = 300;
  v.video_codec = VideoCodec::Hevc;
  v.audio = "AAC stereo";
  v.audio_tracks = 2;
  v.subtitle_tracks = 1;
  v.track_notice = "Only the first audio track is kept. Subtitles and other tracks are removed.";
  v.playback_url = "/videos/clip.mov";
  // The frame shown for the video is the one at /tmp/f-frame.png, at the video's own 1920 x 1080.
  return FileInfo{
      {"vid-1", "/videos/clip.mov", "clip.mov", 1920, 1080, 5000000, {"/tmp/f-frame.png", 1920, 1080}},
      std::move(v)};
}
constexpr std::string_view kVideoFile =
    R"({"module":"video","id":"vid-1","path":"/videos/clip.mov","name":"clip.mov","width":1920,"height":1080,)"
    R"("sizeBytes":5000000,"display":{"url":"/tmp/f-frame.png","width":1920,"height":1080},"format":"mov",)"
    R"("fps":29.97002997002997,"fpsNumerator":30000,"fpsDenominator":1001,"durationSeconds":10.01,)"
    R"("frameCount":300,"videoCodec":"hevc","audio":"AAC stereo","audioTracks":2,"subtitleTracks":1,)"
    R"("trackNotice":"Only the first audio track is kept. Subtitles and other tracks are removed.",)"
    R"("processingNotice":null,"playbackUrl":"/videos/clip.mov"})";

// An audio file reuses the shared width and height slots: width holds the length in milliseconds
// (12500) and height is 0. The display is a 320 x 120 peaks picture.
FileInfo audio_file() {
  AudioFile a;
  a.format = AudioFormat::Flac;
  a.sample_rate = 48000;
  a.bit_depth = 24;
  a.channels = 2;
  a.duration_seconds = 12.5;
  a.duration_ms = 12500;
  a.source_playback_url = "/tmp/audio-import-x/source.wav";
  a.processed_playback_url = "/tmp/audio-preview-y/processed.wav";
  return FileInfo{{"aud-1",
                   "/music/take.flac",
                   "take.flac",
                   12500,
                   0,
                   777,
                   {"/tmp/audio-import-x/source-peaks.jpg", 320, 120}},
                  std::move(a)};
}
// The notices and the stem playback URLs that are never set are written as null, not left out.
constexpr std::string_view kAudioFile =
    R"({"module":"audio","id":"aud-1","path":"/music/take.flac","name":"take.flac","width":12500,"height":0,)"
    R"("sizeBytes":777,"display":{"url":"/tmp/audio-import-x/source-peaks.jpg","width":320,"height":120},)"
    R"("format":"flac","sampleRate":48000,"bitDepth":24,"channels":2,"durationSeconds":12.5,"durationMs":12500,)"
    R"("downmixNotice":null,"sourcePlaybackUrl":"/tmp/audio-import-x/source.wav",)"
    R"("processedPlaybackUrl":"/tmp/audio-preview-y/processed.wav","vocalsPlaybackUrl":null,"musicPlaybackUrl":null})";

// A denoise preview of frame 10 at the source's size. The same value is reused by the video studio
// and the selected-frame cases below.
Preview video_preview() {
  return Preview{"prev-1",
                 "vid-1",
                 options::Denoise{Strength::Full},
                 10,
                 {"/tmp/p-frame.png", 1920, 1080},
                 {"/tmp/p-preview.png", 1920, 1080},
                 "2026-03-01T12:00:05.12+00:00",
                 false};
}
constexpr std::string_view kVideoPreview =
    R"({"id":"prev-1","fileId":"vid-1","options":{"feature":"denoise","strength":"full"},"frameIndex":10,)"
    R"("original":{"url":"/tmp/p-frame.png","width":1920,"height":1080},)"
    R"("enhanced":{"url":"/tmp/p-preview.png","width":1920,"height":1080},)"
    R"("createdAt":"2026-03-01T12:00:05.12+00:00","exported":false})";

// An audio comparison carries a playback URL and a duration, which the image comparison below
// leaves out.
ExportCompare audio_compare() {
  return ExportCompare{"Your export · take_denoise-full.wav",
                       "/tmp/cmp-peaks.jpg",
                       "2026-03-01T12:00:00+00:00",
                       320,
                       120,
                       "/exports/take_denoise-full.wav",
                       12.5};
}

// Module and feature are never set on this entry, yet its expected JSON reads image and upscale.
history::HistoryEntry exported_entry() {
  history::HistoryEntry e;
  e.id = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
  e.options = Json::parse(R"({"feature":"upscale","scale":2})");
  e.export_path = "/exports/a_upscale-2x.png";
  e.export_name = "a_upscale-2x.png";
  e.original_path = "/photos/a.png";
  e.original_name = "a.png";
  e.output_width = 8000;
  e.output_height = 6000;
  e.format = "png";
  e.size_bytes = 9000000;
  e.created_at = "2026-03-01T12:00:00+00:00";
  e.thumbnail =
      history::DisplayImage{"/data/history/thumbs/9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a.jpg", 320, 240};
  return e;
}
// The missing flags are written as false.
constexpr std::string_view kExportedEntry =
    R"({"id":"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a","module":"image","feature":"upscale",)"
    R"("options":{"feature":"upscale","scale":2},"exportPath":"/exports/a_upscale-2x.png",)"
    R"("exportName":"a_upscale-2x.png","originalPath":"/photos/a.png","originalName":"a.png",)"
    R"("outputWidth":8000,"outputHeight":6000,"format":"png","sizeBytes":9000000,)"
    R"("createdAt":"2026-03-01T12:00:00+00:00",)"
    R"("thumbnail":{"url":"/data/history/thumbs/9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a.jpg","width":320,"height":240},)"
    R"("exportMissing":false,"originalMissing":false})";

// Every model made here lists only the upscale feature; status and byte counts come from the
// caller.
ModelInfo model(ModelId id, std::string name, ModelStatus status, uint64_t size, uint64_t done) {
  return ModelInfo{id, std::move(name), {"upscale"}, size, status, done};
}

// A studio with no file, preview or pauses, which writes frame 0 and false flags.
Workspace empty_studio(Module module, FeatureOptions options) {
  Workspace w;
  w.module = module;
  w.options = std::move(options);
  return w;
}

// The audio folder is set after construction and still ends up in both exportFolders and
// exportFolderPaths below.
Settings chosen_folders() {
  Settings s;
  s.export_folders = ExportFolders{"/exports/pictures", "/exports/movies", std::nullopt};
  s.export_folders.audio = "/exports/music";
  s.last_studio = Module::Video;
  return s;
}

// Copies a string_view constant so it can be joined with + into larger expected texts.
std::string str(std::string_view s) { return std::string(s); }

// Builds the whole table on each call, so EveryRecordWritesItsExactJson and fixture_text always
// see the same rows in the same order.
std::vector<RecordCase> record_cases() {
  std::vector<RecordCase> cases;
  // Appends one row, moving each argument into place.
  auto add = [&](std::string name, std::string type, Json written, std::string expected) {
    cases.push_back({std::move(name), std::move(type), std::move(written), std::move(expected)});
  };

  add("empty image studio", "Workspace", empty_studio(Module::Image, options::Upscale{Scale::Two}).to_json(),
      R"({"module":"image","file":null,"options":{"feature":"upscale","scale":2},"preview":null,"frameIndex":0,)"
      R"("previewOutdated":false,"unsavedPreview":false,"exportCompare":null,"trimPauses":[]})");
  add("image file of 4000 x 3000", "FileInfo", image_file().to_json(), str(kImageFile));
  add("video file at 30000/1001", "FileInfo", video_file().to_json(), str(kVideoFile));
  add("audio file of 12.5 s", "FileInfo", audio_file().to_json(), str(kAudioFile));
  add("video preview of frame 10", "Preview", video_preview().to_json(), str(kVideoPreview));
  // The image comparison has neither a playback URL nor a duration, and both keys are missing from
  // its JSON rather than written as null.
  add("image export comparison", "ExportCompare",
      ExportCompare{"Your export · a_upscale-2x.png", "/tmp/c-export-compare.png",
                    "2026-03-01T12:00:00+00:00", 800, 600, std::nullopt, std::nullopt}
          .to_json(),
      R"({"label":"Your export · a_upscale-2x.png","url":"/tmp/c-export-compare.png",)"
      R"("exportedAt":"2026-03-01T12:00:00+00:00","width":800,"height":600})");
  add("audio export comparison", "ExportCompare", audio_compare().to_json(),
      R"({"label":"Your export · take_denoise-full.wav","url":"/tmp/cmp-peaks.jpg",)"
      R"("exportedAt":"2026-03-01T12:00:00+00:00","width":320,"height":120,)"
      R"("playbackUrl":"/exports/take_denoise-full.wav","durationSeconds":12.5})");

  // A video studio nests the video file and preview records whole, so its expected text is
  // assembled from the same constants.
  Workspace video = empty_studio(Module::Video, options::Denoise{Strength::Full});
  video.file = video_file();
  video.preview = video_preview();
  video.frame_index = 10;
  video.unsaved_preview = true;
  add("video studio with a preview", "Workspace", video.to_json(),
      R"({"module":"video","file":)" + str(kVideoFile) +
          R"(,"options":{"feature":"denoise","strength":"full"},"preview":)" + str(kVideoPreview) +
          R"(,"frameIndex":10,"previewOutdated":false,"unsavedPreview":true,"exportCompare":null,"trimPauses":[]})");

  // The trim choice of TrimMinPause::Half is written as the string "0.5".
  Workspace audio = empty_studio(Module::Audio, options::Trim{TrimMinPause::Half, SilenceLevel::Medium});
  audio.file = audio_file();
  audio.export_compare = audio_compare();
  // The pause runs from 1.25 to 3.0 s, and the cut from 1.5 to 2.75 s saves 2.75 - 1.5 = 1.25 s.
  audio.trim_pauses = {TrimPause{"pause-1", 1.25, 3.0, 1.5, 2.75, 1.25, false}};
  const std::string audio_json =
      R"({"module":"audio","file":)" + str(kAudioFile) +
      R"(,"options":{"feature":"trim","minPause":"0.5","silence":"medium"},"preview":null,"frameIndex":0,)"
      R"("previewOutdated":false,"unsavedPreview":false,"exportCompare":{"label":"Your export · take_denoise-full.wav",)"
      R"("url":"/tmp/cmp-peaks.jpg","exportedAt":"2026-03-01T12:00:00+00:00","width":320,"height":120,)"
      R"("playbackUrl":"/exports/take_denoise-full.wav","durationSeconds":12.5},"trimPauses":[{"id":"pause-1",)"
      R"("start":1.25,"end":3.0,"cutStart":1.5,"cutEnd":2.75,"savedSeconds":1.25,"kept":false}]})";
  // audio_json is reused below as the workspace-changed payload, so both must stay the same text.
  add("audio studio with pauses", "Workspace", audio.to_json(), audio_json);

  // A disabled row keeps its model and its would-be size: 4000 x 3000 at 4x is 16000 x 12000.
  add("disabled feature row", "FeatureAvailability",
      FeatureAvailability{
          options::Upscale{Scale::Four}, false,
          "Upscale 4x isn't available for this image: the result would exceed 16384 px or 200 MP.",
          ModelId::UpscalePhoto4x, true, 16000, 12000, std::nullopt}
          .to_json(),
      R"({"options":{"feature":"upscale","scale":4},"enabled":false,"disabledReason":"Upscale 4x isn't available )"
      R"(for this image: the result would exceed 16384 px or 200 MP.","modelId":"upscale-photo-4x",)"
      R"("modelDownloaded":true,"outputWidth":16000,"outputHeight":12000,"estimateSeconds":null})");
  // An audio row carries the file's 12500 ms length in outputWidth, the same as the audio file's
  // width.
  add("audio feature row", "FeatureAvailability",
      FeatureAvailability{options::Vocals{VocalsExport::Music}, true, std::nullopt, ModelId::VocalsAudio,
                          false, 12500, 0, 40}
          .to_json(),
      R"({"options":{"feature":"vocals","export":"music"},"enabled":true,"disabledReason":null,)"
      R"("modelId":"vocals-audio","modelDownloaded":false,"outputWidth":12500,"outputHeight":0,"estimateSeconds":40})");

  // A refused start writes only accepted and message, with no job key.
  add("job not accepted", "JobStartResult", JobStartResult::not_accepted("Another job is running.").to_json(),
      R"({"accepted":false,"message":"Another job is running."})");
  // A started job writes accepted true and nests the progress record, with no message key.
  add("job started", "JobStartResult", JobStartResult::started(running_export()).to_json(),
      R"({"accepted":true,"job":)" + str(kRunningExport) + "}");
  // Shared below by the model row, the download result, the application state and the
  // models-changed event.
  const ModelInfo present = model(ModelId::UpscalePhoto2x, "Upscale 2x", ModelStatus::Downloaded, 4096, 4096);
  const std::string present_json =
      R"({"id":"upscale-photo-2x","name":"Upscale 2x","features":["upscale"],"sizeBytes":4096,)"
      R"("status":"downloaded","bytesDownloaded":4096})";
  add("model row", "ModelInfo", present.to_json(), present_json);
  // With every model already present there is no job, so job is null and the models are listed.
  add("download with nothing to fetch", "DownloadStartResult",
      DownloadStartResult{std::vector<ModelInfo>{present}}.to_json(),
      R"({"accepted":true,"job":null,"models":[)" + present_json + "]}");
  // A started download writes the job and leaves out the models key.
  add("download started", "DownloadStartResult",
      DownloadStartResult{JobStartResult::started(finished_download())}.to_json(),
      R"({"accepted":true,"job":)" + str(kFinishedDownload) + "}");

  // Each import outcome is written under a status tag. Only the variants that carry data add a
  // field beside it.
  add("import asks for a file", "ImportResult", ImportResult{ImportResult::PickFile{}}.to_json(),
      R"({"status":"pickFile"})");
  add("import asks to confirm", "ImportResult",
      ImportResult{ImportResult::ConfirmationRequired{{"req-1", Module::Image, ImportKind::ReplaceWithFile,
                                                       "b.png", "Replace the current image?"}}}
          .to_json(),
      R"({"status":"confirmationRequired","confirmation":{"requestId":"req-1","module":"image",)"
      R"("kind":"replaceWithFile","fileName":"b.png","message":"Replace the current image?"}})");
  // Going home nests a whole workspace under "workspace".
  add("import went home", "ImportResult",
      ImportResult{ImportResult::Home{empty_studio(Module::Audio, options::Denoise{Strength::Full})}}
          .to_json(),
      R"({"status":"home","workspace":{"module":"audio","file":null,"options":{"feature":"denoise","strength":"full"},)"
      R"("preview":null,"frameIndex":0,"previewOutdated":false,"unsavedPreview":false,"exportCompare":null,)"
      R"("trimPauses":[]}})");
  add("import blocked", "ImportResult",
      ImportResult{ImportResult::Blocked{"Another job is running."}}.to_json(),
      R"({"status":"blocked","message":"Another job is running."})");

  // The module is never set here, yet the JSON reads "image", so image is the default. The
  // video-only fields come out as null and notices as an empty list.
  ExportDefaults image_defaults;
  image_defaults.format = ExportFormat::Jpeg;
  image_defaults.quality = 90;
  image_defaults.name = "a_upscale-2x";
  image_defaults.folder = ExportFolder{"/exports/pictures", false, std::nullopt};
  image_defaults.white_background = true;
  image_defaults.output_width = 8000;
  image_defaults.output_height = 6000;
  add("image export defaults", "ExportDefaults", image_defaults.to_json(),
      R"({"module":"image","format":"jpeg","quality":90,"name":"a_upscale-2x","folder":{"path":"/exports/pictures",)"
      R"("fallback":false,"notice":null},"whiteBackground":true,"outputWidth":8000,"outputHeight":6000,"fps":null,)"
      R"("durationSeconds":null,"estimatedSizeBytes":null,"notices":[]})");
  // Quality is never set for video and is written as null; whiteBackground stays false.
  ExportDefaults video_defaults;
  video_defaults.module = Module::Video;
  video_defaults.format = ExportFormat::Mp4;
  video_defaults.name = "clip_upscale-2x";
  // A fallback folder carries the notice that explains it.
  video_defaults.folder = ExportFolder{"/home/u/Movies", true, "The export folder isn't available."};
  video_defaults.output_width = 3840;
  video_defaults.output_height = 2160;
  video_defaults.fps = 25.0;
  video_defaults.duration_seconds = 10.0;
  video_defaults.estimated_size_bytes = 150000000;
  video_defaults.notices = {"Only the first audio track is kept. Subtitles and other tracks are removed."};
  add("video export defaults", "ExportDefaults", video_defaults.to_json(),
      R"({"module":"video","format":"mp4","quality":null,"name":"clip_upscale-2x","folder":{"path":"/home/u/Movies",)"
      R"("fallback":true,"notice":"The export folder isn't available."},"whiteBackground":false,"outputWidth":3840,)"
      R"("outputHeight":2160,"fps":25.0,"durationSeconds":10.0,"estimatedSizeBytes":150000000,)"
      R"("notices":["Only the first audio track is kept. Subtitles and other tracks are removed."]})");

  // Frame 10 at 30000/1001 fps starts at 10 x 1001 / 30000 = 0.3336666666666667 s. The matching
  // preview is the frame-10 preview written whole.
  add("selected video frame", "VideoFrame",
      VideoFrame{
          "vid-1", 10, 0.3336666666666667, "00:00:00:10", {"/tmp/f-frame.png", 1920, 1080}, video_preview()}
          .to_json(),
      R"({"fileId":"vid-1","frameIndex":10,"timeSeconds":0.3336666666666667,"timecode":"00:00:00:10",)"
      R"("display":{"url":"/tmp/f-frame.png","width":1920,"height":1080},"matchingPreview":)" +
          str(kVideoPreview) + "}");
  // Peaks are floats written at float precision: 0.1f comes out as 0.1 and 0.33333334f as itself,
  // with no longer double expansion.
  add("waveform values", "AudioPeaksResponse", AudioPeaksResponse{{0.1f, -0.5f, 1.0f, 0.33333334f}}.to_json(),
      R"({"peaks":[0.1,-0.5,1.0,0.33333334]})");
  add("cancel requested", "CancelResult", CancelResult{true}.to_json(), R"({"requested":true})");
  add("quit needs confirmation", "QuitResult",
      QuitResult{true, "A job is running. Quit and cancel it?", false}.to_json(),
      R"({"confirmationRequired":true,"message":"A job is running. Quit and cancel it?","quitting":false})");
  add("quitting", "QuitResult", QuitResult{false, std::nullopt, true}.to_json(),
      R"({"confirmationRequired":false,"message":null,"quitting":true})");

  // The three studios hold image, video and audio in that order, as the workspaces object writes
  // them.
  AppState state;
  state.workspaces = Workspaces{empty_studio(Module::Image, options::Upscale{Scale::Two}),
                                empty_studio(Module::Video, options::Upscale{Scale::Two}),
                                empty_studio(Module::Audio, options::Denoise{Strength::Full})};
  state.settings = chosen_folders();
  state.models = {present};
  state.version = "0.9.2";
  // The image studio's expected text; the video and audio studios are spelled out in full below.
  const std::string empty_image =
      R"({"module":"image","file":null,"options":{"feature":"upscale","scale":2},"preview":null,"frameIndex":0,)"
      R"("previewOutdated":false,"unsavedPreview":false,"exportCompare":null,"trimPauses":[]})";
  // Both exportFolders and exportFolderPaths show the three chosen folders. The same text is also
  // what to_wire_json writes for settings-changed.
  const std::string settings_json =
      R"({"exportFolders":{"image":"/exports/pictures","video":"/exports/movies","audio":"/exports/music"},)"
      R"("exportFolderPaths":{"image":"/exports/pictures","video":"/exports/movies","audio":"/exports/music"},)"
      R"("lastStudio":"video","modelsCardDismissed":false})";
  add("application state at rest", "AppState", state.to_json(),
      R"({"workspaces":{"image":)" + empty_image +
          R"(,"video":{"module":"video","file":null,)"
          R"("options":{"feature":"upscale","scale":2},"preview":null,"frameIndex":0,"previewOutdated":false,)"
          R"("unsavedPreview":false,"exportCompare":null,"trimPauses":[]},"audio":{"module":"audio","file":null,)"
          R"("options":{"feature":"denoise","strength":"full"},"preview":null,"frameIndex":0,"previewOutdated":false,)"
          R"("unsavedPreview":false,"exportCompare":null,"trimPauses":[]}},"settings":)" +
          settings_json + R"(,"models":[)" + present_json +
          R"(],"job":null,"hardwareError":null,"version":"0.9.2"})");
  // The same state with a job and a hardware error. Only job and hardwareError change, so the
  // workspaces are taken from busy itself.
  state.job = running_export();
  // An error with no detail writes action as null and leaves the detail key out.
  state.hardware_error =
      AppError{ErrorCode::GpuUnsupported, "No supported GPU found.", std::nullopt, std::nullopt};
  Json busy = state.to_json();
  add("application state during a job", "AppState", busy,
      R"({"workspaces":)" + busy["workspaces"].dump() + R"(,"settings":)" + settings_json + R"(,"models":[)" +
          present_json + R"(],"job":)" + str(kRunningExport) +
          R"(,"hardwareError":{"code":"E_GPU_UNSUPPORTED","message":"No supported GPU found.","action":null},)"
          R"("version":"0.9.2"})");

  // Event payloads.
  add("job-progress", "event:job-progress", running_export().to_json(), str(kRunningExport));
  // The finished job keeps the running job's 50% and units; only its state and phase change.
  JobProgress done = running_export();
  done.state = JobState::Completed;
  done.phase = JobPhase::Encoding;
  add("job-finished after an export", "event:job-finished",
      JobFinished{done, std::nullopt, exported_entry(), {}}.to_json(),
      R"({"job":{"jobId":"5b0a3c1e-2f4d-4c6b-9a8e-7d1f0e2c3b4a","phase":"encoding","type":"export",)"
      R"("module":"image","feature":"upscale","state":"completed","percent":50.0,"doneUnits":1,"totalUnits":2,)"
      R"("unit":"tiles","etaSeconds":3.5,"bytesReceived":null,"bytesTotal":null},"preview":null,"export":)" +
          str(kExportedEntry) + R"(,"downloadedModels":[]})");
  // Downloaded models are written as their id strings in the given order.
  add("job-finished after a download", "event:job-finished",
      JobFinished{
          finished_download(), std::nullopt, std::nullopt, {ModelId::UpscalePhoto2x, ModelId::Denoise}}
          .to_json(),
      R"({"job":)" + str(kFinishedDownload) +
          R"(,"preview":null,"export":null,"downloadedModels":["upscale-photo-2x","denoise"]})");
  // A failed job keeps its processing phase, and the error nests beside it with its action text.
  JobProgress failed = running_export();
  failed.state = JobState::Failed;
  add("job-failed", "event:job-failed",
      JobFailed{failed, AppError{ErrorCode::DiskFull, "Not enough free space in this folder.",
                                 "Choose another folder", std::nullopt}}
          .to_json(),
      R"({"job":{"jobId":"5b0a3c1e-2f4d-4c6b-9a8e-7d1f0e2c3b4a","phase":"processing","type":"export",)"
      R"("module":"image","feature":"upscale","state":"failed","percent":50.0,"doneUnits":1,"totalUnits":2,)"
      R"("unit":"tiles","etaSeconds":3.5,"bytesReceived":null,"bytesTotal":null},"error":{"code":"E_DISK_FULL",)"
      R"("message":"Not enough free space in this folder.","action":"Choose another folder"}})");
  add("workspace-changed", "event:workspace-changed", audio.to_json(), audio_json);
  add("history-changed", "event:history-changed", HistoryChanged{Module::Video}.to_json(),
      R"({"module":"video"})");
  // The models event is a bare array, not an object.
  add("models-changed", "event:models-changed", Json::array({present.to_json()}), "[" + present_json + "]");
  // Uses to_wire_json, and the test expects the same text as the settings inside the application
  // state.
  add("settings-changed", "event:settings-changed", chosen_folders().to_wire_json(), settings_json);
  add("update-required", "event:update-required",
      update::UpdateRequired{"0.9.2", "1.0.0", "1.0.1", "https://corvel.studio/download"}.to_json(),
      R"({"installed":"0.9.2","required":"1.0.0","download":"1.0.1","url":"https://corvel.studio/download"})");
  // Not a required update, so requiredVersion is written as null.
  update::UpdateInfo newer{"0.9.2", true, "1.0.0", "https://corvel.studio/download", false, std::nullopt};
  add("update-available", "event:update-available", newer.to_json(),
      R"({"currentVersion":"0.9.2","available":true,"version":"1.0.0","downloadUrl":"https://corvel.studio/download",)"
      R"("required":false,"requiredVersion":null})");
  add("files-dropped", "event:files-dropped",
      DroppedFiles{{"/photos/a.png", "/photos/b.png"}, std::nullopt}.to_json(),
      R"({"paths":["/photos/a.png","/photos/b.png"],"notice":null})");
  add("quit-requested", "event:quit-requested",
      QuitResult{true, "A job is running. Quit and cancel it?", false}.to_json(),
      R"({"confirmationRequired":true,"message":"A job is running. Quit and cancel it?","quitting":false})");

  // Error values.
  add("error record with a detail", "ErrorRecord",
      AppError{ErrorCode::Internal, "Something went wrong.", "Open logs folder", "no file"}.to_json(),
      R"({"code":"E_INTERNAL","message":"Something went wrong.","action":"Open logs folder","detail":"no file"})");
  add("error record without an action", "ErrorRecord",
      AppError{ErrorCode::UpdateRequired, "Update Corvel Studio to keep using it.", std::nullopt,
               std::nullopt}
          .to_json(),
      R"({"code":"E_UPDATE_REQUIRED","message":"Update Corvel Studio to keep using it.","action":null})");
  // The page drops this answer about a video the user has replaced or closed meanwhile.
  add("video no longer open", "ErrorRecord", workspace::video_not_open().to_json(),
      R"({"code":"E_UNSUPPORTED_VIDEO","message":"This video is no longer open.","action":"Choose another file",)"
      R"("detail":"video not open"})");
  // And this one about a recording the user has replaced or closed while its waveform was asked for.
  add("recording no longer open", "ErrorRecord", workspace::recording_not_open().to_json(),
      R"({"code":"E_UNSUPPORTED_AUDIO","message":"This recording is no longer open.",)"
      R"("action":"Choose another file","detail":"recording not open"})");
  // The command names and which of them read a request: the interface's bridge sends exactly these.
  Json commands = Json::array();
  // A hand-built copy of the table's text, made alongside the Json array. A comma goes in only
  // once the string holds more than the opening "[", so the first row gets none.
  std::string commands_json = "[";
  for (const auto& c : corvel::commands::table()) {
    commands.push_back(Json::array({std::string(c.name), c.takes_request}));
    commands_json += std::string(commands_json.size() > 1 ? "," : "") + "[\"" + std::string(c.name) + "\"," +
                     (c.takes_request ? "true" : "false") + "]";
  }
  // The dumped array must match the hand-built text exactly.
  add("command table", "CommandTable", commands, commands_json + "]");
  // Reading an export request from an empty object fails, and the error text is wrapped as a JSON
  // string.
  add("unreadable request", "Refusal",
      Json(app::read_argument<ExportRequest>(Json::object(), "export_file").error()),
      R"("invalid args `request` for command export_file: command export_file missing required key request")");
  return cases;
}

// dump_json must produce each expected text exactly; the row name appears on failure.
TEST(InterfaceRecords, EveryRecordWritesItsExactJson) {
  for (const auto& c : record_cases()) {
    EXPECT_EQ(dump_json(c.written), c.expected) << c.name;
  }
}

// The table as the interface's tests read it: one object per case, the JSON as the page receives it.
std::string fixture_text() {
  // Each row writes the expected text, not the Json, so the interface's tests parse exactly what
  // the page would receive.
  Json cases = Json::array();
  for (const auto& c : record_cases()) {
    Json row;
    row["name"] = c.name;
    row["type"] = c.type;
    row["json"] = c.expected;
    cases.push_back(std::move(row));
  }
  // Indented by two with a closing newline, which the checked-in fixture must match byte for byte.
  return cases.dump(2) + "\n";
}

TEST(InterfaceRecords, InterfaceFixtureMatchesTheRecordsWritten) {
  // The fixture sits under the source tree given by CORVEL_SOURCE_DIR.
  const std::filesystem::path fixture =
      std::filesystem::path(CORVEL_SOURCE_DIR) / "web/src/bridge/fixtures/backend-records.json";
  const std::string text = fixture_text();
  // With the variable set, the fixture is rewritten before it is read back, so the comparison then
  // checks the write.
  if (std::getenv("CORVEL_UPDATE_FIXTURES") != nullptr) {
    std::filesystem::create_directories(fixture.parent_path());
    std::ofstream(fixture, std::ios::binary) << text;
  }
  // A missing fixture reads as empty text and so fails the comparison.
  std::ifstream in(fixture, std::ios::binary);
  std::stringstream checked_in;
  checked_in << in.rdbuf();
  // Compares whole strings, so whitespace or a missing final newline also fails.
  EXPECT_TRUE(checked_in.str() == text)
      << fixture
      << " differs from the records written: rerun with CORVEL_UPDATE_FIXTURES=1 and let the web tests "
      << "check the new fixture";
}

// Non-finite values must not reach the JSON: NaN and infinity in doubles, and NaN in float peaks,
// are written as null.
TEST(InterfaceRecords, NumbersThatAreNotFiniteAreWrittenAsNull) {
  ExportDefaults d;
  d.fps = std::numeric_limits<double>::quiet_NaN();
  d.duration_seconds = std::numeric_limits<double>::infinity();
  const std::string text = dump_json(d.to_json());
  // Only the two fields are checked, through a substring search, so the rest of the record may
  // change.
  EXPECT_NE(text.find(R"("fps":null,"durationSeconds":null,)"), std::string::npos) << text;
  EXPECT_EQ(dump_json(AudioPeaksResponse{{std::nanf(""), 0.5f}}.to_json()), R"({"peaks":[null,0.5]})");
}

// Path text must be valid UTF-8. A byte that doesn't form a valid sequence is replaced by the
// replacement character, while a well-formed sequence passes through unchanged.
TEST(InterfaceRecords, PathsWithInvalidBytesTravelWithReplacementCharacters) {
  EXPECT_EQ(path_text(std::filesystem::path("/photos/caf\xe9.png")), "/photos/caf\xef\xbf\xbd.png");
  EXPECT_EQ(path_text(std::filesystem::path("/photos/caf\xc3\xa9.png")), "/photos/caf\xc3\xa9.png");
}

// The reader accepts unknown extra keys such as "extra". It refuses an id outside the known
// models, a status in the wrong case, a negative size, and a row missing bytesDownloaded.
TEST(InterfaceRecords, ModelRowsOutsideTheVocabularyAreRefused) {
  const Json good = Json::parse(
      R"({"id":"denoise","name":"Denoise","features":["denoise"],"sizeBytes":1,"status":"downloading",)"
      R"("bytesDownloaded":0,"extra":true})");
  auto read = ModelInfo::read(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->status, ModelStatus::Downloading);
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"id", "sharpen"}, {"status", "Downloaded"}, {"sizeBytes", -1}}) {
    Json bad = good;
    bad[key] = value;
    // Each bad row differs from the good one in one key only, so a refusal points at that key.
    EXPECT_FALSE(ModelInfo::read(bad)) << key;
  }
  Json missing = good;
  missing.erase("bytesDownloaded");
  EXPECT_FALSE(ModelInfo::read(missing));
}

}  // namespace
}  // namespace corvel::contract
