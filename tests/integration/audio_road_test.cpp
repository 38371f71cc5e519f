// The audio studio driven through the engine facade alone, with the stand-in models: open a recording
// made by ffmpeg, preview a feature, keep some pauses, export, find the export in the history with its
// waveform picture, and retry it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "corvel/app_core.h"
#include "support/engine_support.h"
#include "support/media_clips.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using test::EventLog;
using test::final_error;
using test::final_state;
using test::make_engine;
using test::TestEngine;

// Tone bursts of one second with 1.5 s of silence between them: three pauses a Trim of 1 s finds.
void make_speech(const fs::path& path, uint32_t rate) {
  test::make_media({"-f", "lavfi", "-i",
                    "aevalsrc=exprs=if(lt(mod(t\\,2.5)\\,1)\\,0.5*sin(2*PI*440*t)\\,0):s=" +
                        std::to_string(rate) + ":d=8.5",
                    "-c:a", "pcm_s16le"},
                   path);
}

// A second of two different tones, one per channel.
void make_stereo_tones(const fs::path& path, uint32_t rate) {
  test::make_media(
      {"-f", "lavfi", "-i",
       "aevalsrc=exprs=0.4*sin(2*PI*330*t)|0.3*sin(2*PI*550*t):s=" + std::to_string(rate) + ":d=1", "-c:a",
       "pcm_s16le"},
      path);
}

std::string open_recording(TestEngine& e, const fs::path& path, const FeatureOptions& options) {
  auto opened = e.core->import_audio(path);
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return "";
  std::string id = opened->id;
  e.core->replace_audio(std::move(*opened), options);
  return id;
}

void expect_completed(const JobEvent& event) {
  EXPECT_EQ(final_state(event), JobState::Completed) << final_error(event).value_or(AppError::internal(""));
}

// Every audio job, whatever its outcome, leaves no model loaded.
void expect_no_session(TestEngine& e) {
  EXPECT_EQ(e.core->inference->resident(), inference::InferenceEngine::Resident{});
}

JobEvent run_preview(TestEngine& e, EventLog log = EventLog()) {
  auto started = AppCore::start_audio_preview(e.core, e.runner, log.sink());
  EXPECT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  JobEvent event = log.wait_final();
  expect_no_session(e);
  return event;
}

JobEvent run_export(TestEngine& e, std::string name, AudioExportFormat format = AudioExportFormat::Wav,
                    EventLog log = EventLog()) {
  auto started =
      AppCore::start_audio_export(e.core, e.runner, log.sink(), format, 256, std::move(name), e.exports());
  EXPECT_TRUE(started && *started) << (started ? "not accepted" : started.error().debug());
  JobEvent event = log.wait_final();
  expect_no_session(e);
  return event;
}

// An exported file decoded as the studio decodes a recording, with `channels` channels.
std::vector<float> decoded(TestEngine& e, const fs::path& path, uint32_t channels) {
  auto run = ffmpeg::capture(
      audio::decode_command(e.core->audio_tools.ffmpeg, path, channels, audio::kMaxDurationSeconds), path,
      {});
  EXPECT_TRUE(run) << path;
  if (!run || run->size() % (4 * channels) != 0) return {};
  std::vector<float> samples(run->size() / 4);
  std::memcpy(samples.data(), run->data(), run->size());
  return samples;
}

float rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// The probed sample rate and channel count of an exported file.
std::pair<uint32_t, uint32_t> layout(TestEngine& e, const fs::path& path) {
  auto info = e.core->audio_tools.probe(path);
  EXPECT_TRUE(info) << path;
  return info ? std::pair{info->sample_rate, info->channels} : std::pair{0u, 0u};
}

std::vector<fs::path> temp_folders(TestEngine& e, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(e.core->paths.temp())) {
    if (item.path().filename().string().starts_with(prefix)) found.push_back(item.path());
  }
  return found;
}

// A cut file's header still promises its whole length; the studio goes by the sound the file holds.
TEST(AudioRoad, CutRecordingsTakeTheirLengthFromTheirSound) {
  auto e = make_engine();
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=2";
  test::make_media({"-f", "lavfi", "-i", tone, "-c:a", "flac"}, e->root / "whole.flac");
  test::make_media({"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame"}, e->root / "whole.mp3");
  const std::string flac = test::read_file(e->root / "whole.flac");
  const std::string mp3 = test::read_file(e->root / "whole.mp3");
  test::write_file(e->root / "third.flac", std::string_view(flac).substr(0, flac.size() / 3));
  test::write_file(e->root / "cut.mp3", std::string_view(mp3).substr(0, 1200));

  for (const char* name : {"third.flac", "cut.mp3"}) {
    auto header = e->core->audio_tools.probe(e->root / name);
    ASSERT_TRUE(header) << name << ": " << header.error();
    EXPECT_GT(header->duration, 1.9) << name;  // what the header says
    auto opened = e->core->import_audio(e->root / name);
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    const double sound = static_cast<double>(opened->pcm.frames) / 44100.0;
    EXPECT_GT(sound, 0.0) << name;
    EXPECT_LT(sound, 1.0) << name;
    EXPECT_DOUBLE_EQ(opened->info.duration, sound) << name;
    EXPECT_EQ(opened->info.duration_ms, std::llround(sound * 1000.0)) << name;
    const std::string id = opened->id;
    e->core->replace_audio(std::move(*opened), options::Trim{TrimMinPause::One, SilenceLevel::Medium});
    auto defaults = e->core->audio_export_defaults(Settings{}, std::nullopt);
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(defaults->duration_ms, std::llround(sound * 1000.0)) << name;
    // The waveform of the header's whole length spreads the sound over every bucket, up to the last.
    auto peaks = e->core->audio_peaks(id, "source", 64, 0.0, header->duration);
    ASSERT_TRUE(peaks) << peaks.error();
    EXPECT_GT(peaks->back(), 0.1f) << name;
  }
}

// Files that do not state their length open at the length of their sound, against a limit shortened
// from two hours: a quiet-start MP3 without a length header, whose length ffprobe estimates past the
// limit from its quiet first frames, and a FLAC written to a pipe, whose STREAMINFO leaves it unknown.
TEST(AudioRoad, RecordingsWithoutAStatedLengthOpenAtTheLengthOfTheirSound) {
  auto e = make_engine();
  e->core->audio_tools.max_duration_seconds = 40.0;
  test::make_media({"-f", "lavfi", "-i", "anoisesrc=d=28:c=pink:r=16000:a=0.3", "-af", "adelay=2s:all=1",
                    "-ac", "1", "-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0"},
                   e->root / "quiet-start.mp3");
  auto piped = ffmpeg::command(e->core->audio_tools.ffmpeg);
  piped.args_add({"-nostdin", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=3", "-f",
                  "flac", "-"});
  auto flac = ffmpeg::capture(piped, {}, {});
  ASSERT_TRUE(flac);
  test::write_file(e->root / "piped.flac", std::span<const uint8_t>(*flac));

  for (const auto& [name, sound] : {std::pair{"quiet-start.mp3", 30.0}, std::pair{"piped.flac", 3.0}}) {
    auto opened = e->core->import_audio(e->root / name);
    ASSERT_TRUE(opened) << name << ": " << opened.error();
    EXPECT_NEAR(opened->info.duration, sound, 0.2) << name;
    EXPECT_EQ(opened->info.duration_ms, std::llround(opened->info.duration * 1000.0)) << name;
  }
  EXPECT_TRUE(temp_folders(*e, "audio-import-").empty());
}

TEST(AudioRoad, TrimCutsOnlyPausesNotKeptRecordsAndRetries) {
  auto e = make_engine();
  const options::Trim trim{TrimMinPause::One, SilenceLevel::Medium};
  make_speech(e->root / "talk.wav", 16000);
  const std::string id = open_recording(*e, e->root / "talk.wav", trim);
  const uint64_t source_frames = e->core->audio.lock()->file->pcm.frames;
  // Without a preview every pause the export detects is cut.
  expect_completed(run_export(*e, "talk-all-cut"));

  expect_completed(run_preview(*e));
  std::vector<audio::TrimPause> pauses = e->core->audio.lock()->pauses;
  ASSERT_EQ(pauses.size(), 3u);
  uint64_t all_cut = source_frames;
  for (const audio::TrimPause& p : pauses) all_cut -= std::llround(p.saved_seconds * 16000);
  EXPECT_EQ(decoded(*e, e->exports() / "talk-all-cut.wav", 1).size(), all_cut);
  ASSERT_TRUE(e->core->set_trim_pause_kept(pauses[0].id, true));
  ASSERT_TRUE(e->core->set_trim_pause_kept(pauses[2].id, true));
  const uint64_t cut = std::llround(pauses[1].saved_seconds * 16000);
  const uint64_t expected_frames = source_frames - cut;
  auto defaults = e->core->audio_export_defaults(Settings{}, std::nullopt);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->duration_ms, std::llround(expected_frames / 16.0));

  for (const char* file : {"talk-trimmed.wav", "talk-trimmed_2.wav"}) {
    expect_completed(run_export(*e, "talk-trimmed"));
    ASSERT_TRUE(fs::exists(e->exports() / file)) << file;
  }
  EXPECT_EQ(decoded(*e, e->exports() / "talk-trimmed.wav", 1).size(), expected_frames);
  EXPECT_FALSE(e->core->audio.lock()->unsaved_preview);

  auto entry = e->core->history.latest(Module::Audio);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->format, "wav");
  EXPECT_EQ(entry->feature, Feature::Trim);
  EXPECT_EQ(entry->output_width, std::llround(expected_frames / 16.0));
  EXPECT_EQ(entry->output_height, 0u);
  EXPECT_EQ(entry->original_path, (e->root / "talk.wav").string());
  ASSERT_TRUE(entry->thumbnail);
  EXPECT_EQ(entry->thumbnail->width, 320u);
  EXPECT_EQ(entry->thumbnail->height, 120u);
  EXPECT_TRUE(fs::exists(entry->thumbnail->url));

  // A retry brings back the entry's options and shows the export beside the source; the old result
  // and its pauses go.
  e->core->set_audio_feature(options::Denoise{Strength::Light});
  ASSERT_TRUE(e->core->apply_retry(*entry));
  {
    auto ws = e->core->audio.lock();
    EXPECT_EQ(ws->options, FeatureOptions(trim));
    EXPECT_TRUE(ws->pauses.empty());
    EXPECT_FALSE(ws->processed);
    ASSERT_TRUE(ws->export_compare);
    EXPECT_EQ(ws->export_compare->export_name, entry->export_name);
    EXPECT_EQ(ws->export_compare->file.pcm.frames, expected_frames);
  }
  auto lane = e->core->audio_peaks(id, "export", 100, 0.0, 2.0);
  ASSERT_TRUE(lane) << lane.error();
  EXPECT_EQ(lane->size(), 200u);
  // A new preview replaces the comparison.
  expect_completed(run_preview(*e));
  EXPECT_FALSE(e->core->audio.lock()->export_compare);

  // Once the export is gone, a retry still sets the options but shows no comparison.
  fs::remove(entry->export_path);
  ASSERT_TRUE(e->core->apply_retry(*entry));
  EXPECT_FALSE(e->core->audio.lock()->export_compare);
  auto missing = e->core->audio_peaks(id, "export", 100, 0.0, 2.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail, "no export comparison");
}

TEST(AudioRoad, DenoiseExportReusesAMatchingPreviewOnly) {
  auto e = make_engine();
  make_stereo_tones(e->root / "voice.wav", 48000);
  const std::string id = open_recording(*e, e->root / "voice.wav", options::Denoise{Strength::Light});
  expect_completed(run_preview(*e));
  auto processed = e->core->audio_peaks(id, "processed", 50, 0.0, 1.0);
  ASSERT_TRUE(processed) << processed.error();

  // The preview's result is encoded: no model is loaded again.
  uint64_t sessions = e->core->inference->sessions_created();
  expect_completed(run_export(*e, "voice-light", AudioExportFormat::Flac));
  EXPECT_EQ(e->core->inference->sessions_created(), sessions);
  EXPECT_EQ(layout(*e, e->exports() / "voice-light.flac"), std::pair(48000u, 2u));
  EXPECT_EQ(decoded(*e, e->exports() / "voice-light.flac", 2).size(), 2 * 48000u);

  // Another strength makes the preview outdated, and the export runs the model itself.
  e->core->set_audio_feature(options::Denoise{Strength::Medium});
  EXPECT_TRUE(e->core->audio.lock()->preview_outdated);
  expect_completed(run_export(*e, "voice-medium"));
  EXPECT_GT(e->core->inference->sessions_created(), sessions);
}

TEST(AudioRoad, VocalsPreviewServesAnExportOfEitherStemWithoutAModelRun) {
  auto e = make_engine();
  make_stereo_tones(e->root / "song.wav", 44100);
  open_recording(*e, e->root / "song.wav", options::Vocals{VocalsExport::Vocals});
  expect_completed(run_preview(*e));

  // The stand-in separation hears everything as voice: the music stem is silent.
  e->core->set_audio_feature(options::Vocals{VocalsExport::Music});
  EXPECT_FALSE(e->core->audio.lock()->preview_outdated);
  const uint64_t sessions = e->core->inference->sessions_created();
  expect_completed(run_export(*e, "song-music"));
  EXPECT_EQ(e->core->inference->sessions_created(), sessions);
  EXPECT_LT(rms(decoded(*e, e->exports() / "song-music.wav", 2)), 1e-3f);

  // Without a preview the export separates, and leaves both stems for an export of the other one.
  open_recording(*e, e->root / "song.wav", options::Vocals{VocalsExport::Music});
  expect_completed(run_export(*e, "song-music-again"));
  EXPECT_TRUE(e->core->audio.lock()->processed->stems);
  const uint64_t after_separation = e->core->inference->sessions_created();
  e->core->set_audio_feature(options::Vocals{VocalsExport::Vocals});
  expect_completed(run_export(*e, "song-vocals"));
  EXPECT_EQ(e->core->inference->sessions_created(), after_separation);
  EXPECT_GT(rms(decoded(*e, e->exports() / "song-vocals.wav", 2)), 0.1f);
}

TEST(AudioRoad, DereverbOfStereoExportsAtTheSourceRateAndChannels) {
  auto e = make_engine();
  make_stereo_tones(e->root / "room.wav", 44100);
  open_recording(*e, e->root / "room.wav", options::Dereverb{});
  expect_completed(run_export(*e, "room-echo-removed"));
  EXPECT_EQ(layout(*e, e->exports() / "room-echo-removed.wav"), std::pair(44100u, 2u));
  EXPECT_EQ(decoded(*e, e->exports() / "room-echo-removed.wav", 2).size(), 2 * 44100u);
  EXPECT_EQ(e->core->history.latest(Module::Audio)->output_width, 1000u);
}

TEST(AudioRoad, JobStartsThatAreRefused) {
  auto e = make_engine();
  auto refused = [&](const std::string& name) -> std::optional<AppError> {
    EventLog log;
    auto started = AppCore::start_audio_export(e->core, e->runner, log.sink(), AudioExportFormat::Wav, 256,
                                               name, e->exports());
    EXPECT_FALSE(e->runner.active());
    if (started) return std::nullopt;
    return started.error();
  };
  auto none = refused("x");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->detail, "no audio");

  make_stereo_tones(e->root / "a.wav", 16000);
  open_recording(*e, e->root / "a.wav", options::Trim{});
  fs::remove(e->core->models_dir / "dereverb-audio-sidon.tar");
  struct Case {
    FeatureOptions options;
    std::string name;
    ErrorCode code;
  };
  const Case cases[] = {
      {options::Upscale{}, "x", ErrorCode::TooLarge},
      {options::Dereverb{}, "x", ErrorCode::ModelMissing},
      // The export name is one file name inside the chosen folder, refused before any work.
      {options::Trim{}, "../x", ErrorCode::WriteDenied},
      {options::Trim{}, "a/b", ErrorCode::WriteDenied},
      {options::Trim{}, "", ErrorCode::WriteDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.debug() + " \"" + c.name + "\"");
    e->core->set_audio_feature(c.options);
    auto error = refused(c.name);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << error->debug();
  }
  EXPECT_FALSE(fs::exists(e->exports()));
}

TEST(AudioRoad, CancelledExportLeavesNothing) {
  auto e = make_engine();
  make_stereo_tones(e->root / "voice.wav", 48000);
  open_recording(*e, e->root / "voice.wav", options::Denoise{Strength::Full});
  JobRunner runner = e->runner;
  EventLog log([runner](const JobEvent& event) {
    if (event.snapshot().done_units > 0) runner.cancel(event.snapshot().job_id);
  });
  EXPECT_EQ(final_state(run_export(*e, "voice", AudioExportFormat::Mp3, log)), JobState::Cancelled);
  EXPECT_TRUE(!fs::exists(e->exports()) || fs::is_empty(e->exports()));
  EXPECT_FALSE(e->core->history.latest(Module::Audio));
  EXPECT_TRUE(temp_folders(*e, "audio-export-").empty());
}

// Holds a job inside its model run (at its first progress past zero) until the test lets it go.
class Gate {
 public:
  std::function<void(const JobEvent&)> hook() {
    return [this](const JobEvent& event) {
      if (event.snapshot().done_units == 0 || event.snapshot().state != JobState::Running) return;
      std::unique_lock lock(mutex_);
      if (reached_) return;
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

TEST(AudioRoad, ClosingTheRecordingDuringAPreviewLeavesNoWorkingFolder) {
  struct Case {
    FeatureOptions options;
    const char* prefix;
  };
  for (const Case& c : {Case{options::Denoise{Strength::Light}, "audio-preview-"},
                        Case{options::Vocals{VocalsExport::Vocals}, "audio-vocals-"}}) {
    SCOPED_TRACE(c.prefix);
    auto e = make_engine();
    make_stereo_tones(e->root / "a.wav", 44100);
    open_recording(*e, e->root / "a.wav", c.options);
    Gate gate;
    EventLog log(gate.hook());
    auto started = AppCore::start_audio_preview(e->core, e->runner, log.sink());
    ASSERT_TRUE(started && *started);
    ASSERT_TRUE(gate.wait_reached());
    e->core->clear_audio();
    gate.release();
    expect_completed(log.wait_final());
    expect_no_session(*e);
    EXPECT_FALSE(e->core->audio.lock()->processed);
    EXPECT_TRUE(temp_folders(*e, c.prefix).empty());
    EXPECT_TRUE(temp_folders(*e, "audio-import-").empty());
  }
}

// While a preview's model runs, the studio answers from its workspace and its waveforms at once: no
// workspace lock is held across the run.
TEST(AudioRoadConcurrency, WorkspaceAndPeaksAnswerDuringAPreview) {
  auto e = make_engine();
  make_speech(e->root / "talk.wav", 16000);
  const std::string id = open_recording(*e, e->root / "talk.wav", options::Dereverb{});
  Gate gate;
  EventLog log(gate.hook());
  auto started = AppCore::start_audio_preview(e->core, e->runner, log.sink());
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(gate.wait_reached());

  auto reads = std::async(std::launch::async, [&] {
    auto peaks = e->core->audio_peaks(id, "source", 64, 0.0, 8.5);
    auto defaults = e->core->audio_export_defaults(Settings{}, std::nullopt);
    auto features = e->core->audio_features();
    return peaks && peaks->size() == 128 && defaults && features.size() == 15;
  });
  const bool answered = reads.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate.release();
  ASSERT_TRUE(answered) << "a workspace read waited for the model run";
  EXPECT_TRUE(reads.get());
  expect_completed(log.wait_final());
  auto ws = e->core->audio.lock();
  ASSERT_TRUE(ws->processed);
  EXPECT_TRUE(ws->unsaved_preview);
  EXPECT_FALSE(ws->preview_outdated);
}

}  // namespace
}  // namespace corvel
