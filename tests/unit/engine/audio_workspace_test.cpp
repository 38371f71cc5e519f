/*
 * Tests the audio workspace: run-time estimates, the feature list, when a preview counts as
 * outdated or reusable for export, trim-pause choices, waveform lanes, and export size and default
 * estimates. Most tests start from `after_preview`, which opens a 10 s, 16 kHz mono recording
 * "rec-1", stores a preview made with one feature's options, then picks another. Stored results,
 * `ws.pauses` and the `preview_outdated` and `unsaved_preview` flags are state that later calls
 * read, so each test follows the order open, store, choose. The last test goes through `AppCore`,
 * which holds the workspace behind a lock.
 */
#include "corvel/audio_workspace.h"

#include <gtest/gtest.h>

#include "corvel/app_core.h"
#include "support/engine_support.h"
#include "support/temp_dir.h"

namespace corvel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace options;

// Builds a recording description with the working channel count equal to the channel count.
// `duration_ms` truncates, so 0.001 s gives 1 ms.
audio::AudioInfo info_of(AudioFormat container, uint32_t rate, uint32_t bits, uint32_t channels,
                         double seconds) {
  audio::AudioInfo info;
  info.path = "/recordings/talk.wav";
  info.name = "talk.wav";
  info.container = container;
  info.sample_rate = rate;
  info.bits = bits;
  info.channels = channels;
  info.working_channels = channels;
  info.duration = seconds;
  info.duration_ms = static_cast<uint32_t>(seconds * 1000);
  return info;
}

// The default id "rec-1" is the id that later `store_audio_preview` and `audio_lane` calls are
// checked against. The frame count follows the duration at 16 kHz, so 10 s gives 160000 frames.
OpenAudio recording(std::string id = "rec-1", double seconds = 10.0) {
  OpenAudio open;
  open.id = std::move(id);
  open.info = info_of(AudioFormat::Wav, 16000, 16, 1, seconds);
  open.pcm.pcm = "/work/source.pcm";
  open.pcm.peaks = "/work/source-peaks.json";
  open.pcm.frames = static_cast<uint64_t>(seconds * 16000);
  open.pcm.sample_rate = 16000;
  open.pcm.channels = 1;
  open.path = open.info.path;
  return open;
}

// Besides the id and edges, the next two values lie 0.25 s inside each edge and the fifth is the
// span less 0.5 s. The last value is false. pause("p1", 1, 3) gives 1.25 and 2.75 and a length of
// 1.5 s.
audio::TrimPause pause(std::string id, double start, double end) {
  return audio::TrimPause{std::move(id), start, end, start + 0.25, end - 0.25, end - start - 0.5, false};
}

// A processed result whose `options` records what it was made with. Stem paths are set only when
// `stems` is true, which the vocals lanes and the reuse check look for.
audio::ProcessedAudio processed(const FeatureOptions& options, std::vector<audio::TrimPause> pauses = {},
                                bool stems = false) {
  audio::ProcessedAudio p;
  p.id = "result";
  p.pcm = "/work/processed.pcm";
  p.peaks = "/work/processed-peaks.json";
  p.pauses = std::move(pauses);
  if (stems) {
    p.stems = audio::VocalStems{{"/w/vocals.pcm", "/w/vocals-peaks.json", "/w/vocals.wav"},
                                {"/w/music.pcm", "/w/music-peaks.json", "/w/music.wav"}};
  }
  p.options = options;
  return p;
}

// A workspace after a preview made with `made_with`, then `chosen` picked.
AudioWorkspace after_preview(const FeatureOptions& made_with, const FeatureOptions& chosen,
                             std::vector<audio::TrimPause> pauses = {}, bool stems = false) {
  // `pauses` is copied into the result before it is moved into the store call. The workspace list
  // and the result's list therefore start equal but are separate vectors. A failed store is
  // flagged in the calling test through EXPECT_TRUE.
  AudioWorkspace ws;
  replace_audio(ws, recording(), made_with);
  audio::ProcessedAudio result = processed(made_with, pauses, stems);
  EXPECT_TRUE(store_audio_preview(ws, "rec-1", made_with, std::move(result), std::move(pauses)));
  set_audio_feature(ws, chosen);
  return ws;
}

// The expected table pins exact values. The dereverb column is the duration plus 5, rounded up for
// 0.5 s. The denoise column is a twentieth of the duration with a floor of 1. Trim costs 1 s
// whatever the length.
TEST(AudioWorkspace, EstimatedRunTimes) {
  struct Case {
    double seconds;
    uint32_t denoise, dereverb, vocals;
  };
  for (const Case& c :
       {Case{60, 3, 65, 27}, Case{0.5, 1, 6, 12}, Case{0, 1, 5, 10}, Case{7200, 360, 7205, 1857}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(audio_estimate_seconds(Denoise{Strength::Full}, c.seconds), c.denoise);
    EXPECT_EQ(audio_estimate_seconds(Dereverb{}, c.seconds), c.dereverb);
    EXPECT_EQ(audio_estimate_seconds(Vocals{}, c.seconds), c.vocals);
    EXPECT_EQ(audio_estimate_seconds(Trim{}, c.seconds), 1u);
  }
}

TEST(AudioWorkspace, FeatureListOrderAndModels) {
  test::TempDir models;
  // The empty temporary folder stands for a models folder with nothing downloaded.
  const std::vector<AudioFeature> rows = audio_features(60, models::Manifest::bundled(), models.path());
  // 3 denoise strengths, 1 dereverb, 2 vocals exports, and 9 trim rows (3 minimum pauses times 3
  // silence levels). The trim rows run by minimum pause first and then by silence level, so row 14
  // is Two with High.
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[0].options, FeatureOptions(Denoise{Strength::Light}));
  EXPECT_EQ(rows[2].options, FeatureOptions(Denoise{Strength::Full}));
  EXPECT_EQ(rows[3].options, FeatureOptions(Dereverb{}));
  EXPECT_EQ(rows[4].options, FeatureOptions(Vocals{VocalsExport::Music}));
  EXPECT_EQ(rows[5].options, FeatureOptions(Vocals{VocalsExport::Vocals}));
  EXPECT_EQ(rows[6].options, FeatureOptions(Trim{TrimMinPause::Half, SilenceLevel::Low}));
  EXPECT_EQ(rows[7].options, FeatureOptions(Trim{TrimMinPause::Half, SilenceLevel::Medium}));
  EXPECT_EQ(rows[14].options, FeatureOptions(Trim{TrimMinPause::Two, SilenceLevel::High}));
  for (const AudioFeature& row : rows) {
    SCOPED_TRACE(row.options.debug());
    EXPECT_TRUE(row.available);
    EXPECT_FALSE(row.reason);
    // With no model on disk only trimming, which needs none, is ready.
    EXPECT_EQ(row.downloaded, row.options.feature() == Feature::Trim);
  }
}

TEST(AudioWorkspace, ChoosingAFeatureDecidesWhatThePreviewStillShows) {
  const Trim trim{TrimMinPause::One, SilenceLevel::Medium};
  std::vector<audio::TrimPause> pauses = {pause("p1", 1, 3), pause("p2", 5, 7)};
  // One pause is marked kept, so the comparison below shows that the user's choices come back and
  // not a fresh list.
  pauses[1].kept = true;

  // Back to the Trim settings of the preview: its pauses return with the user's choices.
  AudioWorkspace ws = after_preview(trim, Denoise{}, pauses);
  // The preview was made with Trim and Denoise is now chosen, so it no longer matches.
  EXPECT_TRUE(ws.preview_outdated);
  set_audio_feature(ws, trim);
  EXPECT_FALSE(ws.preview_outdated);
  EXPECT_EQ(ws.pauses, pauses);

  // Other Trim settings: no pauses yet, and the preview is outdated.
  set_audio_feature(ws, Trim{TrimMinPause::Two, SilenceLevel::Medium});
  EXPECT_TRUE(ws.preview_outdated);
  EXPECT_TRUE(ws.pauses.empty());

  struct Case {
    FeatureOptions made_with, chosen;
    bool outdated;
  };
  // The vocals separation serves either exported stem, and the same dereverb still matches.
  // Another denoise strength or another feature makes the preview outdated.
  for (const Case& c :
       {Case{Vocals{VocalsExport::Music}, Vocals{VocalsExport::Vocals}, false},
        Case{Dereverb{}, Dereverb{}, false}, Case{Denoise{Strength::Light}, Denoise{Strength::Medium}, true},
        Case{Denoise{Strength::Light}, Dereverb{}, true}}) {
    SCOPED_TRACE(c.made_with.debug() + " then " + c.chosen.debug());
    EXPECT_EQ(after_preview(c.made_with, c.chosen).preview_outdated, c.outdated);
  }
  // With no preview stored, switching features never marks anything outdated.
  AudioWorkspace fresh;
  replace_audio(fresh, recording(), Denoise{});
  set_audio_feature(fresh, Dereverb{});
  EXPECT_FALSE(fresh.preview_outdated);
}

TEST(AudioWorkspace, KeepingAPauseReachesThePreviewResult) {
  const Trim trim{};
  AudioWorkspace ws = after_preview(trim, trim, {pause("p1", 1, 3), pause("p2", 5, 7)});
  // Cleared first so that the assertion below proves the keep choice sets the flag.
  ws.unsaved_preview = false;
  ASSERT_TRUE(set_trim_pause_kept(ws, "p2", true));
  EXPECT_TRUE(ws.pauses[1].kept);
  // The choice is written both to the workspace list and to the stored result's own list.
  EXPECT_TRUE(ws.processed->pauses[1].kept);
  EXPECT_TRUE(ws.unsaved_preview);

  const AudioWorkspace before = ws;
  // Cleared again so the unknown-id case can show that a refused change leaves the flag alone.
  ws.unsaved_preview = false;
  auto unknown = set_trim_pause_kept(ws, "p9", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().detail, "unknown pause");
  EXPECT_EQ(ws.pauses, before.pauses);
  EXPECT_FALSE(ws.unsaved_preview);
}

TEST(AudioWorkspace, WaveformLanes) {
  AudioWorkspace ws = after_preview(Vocals{}, Vocals{}, {}, true);
  struct Case {
    const char* id;
    const char* lane;
    const char* peaks;  // empty: refused
    const char* detail;
  };
  // Any lane name other than the ones listed falls back to the source lane. Every accepted lane
  // here reports the recording's 16 kHz rate and 10 s duration.
  const Case with_stems[] = {
      {"rec-1", "source", "/work/source-peaks.json", ""},
      {"rec-1", "anything", "/work/source-peaks.json", ""},
      {"rec-1", "processed", "/work/processed-peaks.json", ""},
      {"rec-1", "vocals", "/w/vocals-peaks.json", ""},
      {"rec-1", "music", "/w/music-peaks.json", ""},
      {"rec-1", "export", "", "no export comparison"},
      // The page asked about a recording the user has replaced: not a fault of the program.
      {"rec-2", "source", "", "recording not open"},
  };
  for (const Case& c : with_stems) {
    SCOPED_TRACE(c.lane);
    auto lane = audio_lane(ws, c.id, c.lane);
    if (*c.peaks) {
      ASSERT_TRUE(lane) << lane.error();
      EXPECT_EQ(lane->peaks, c.peaks);
      EXPECT_EQ(lane->sample_rate, 16000u);
      EXPECT_EQ(lane->duration, 10.0);
    } else {
      ASSERT_FALSE(lane);
      EXPECT_EQ(lane.error().detail, c.detail);
    }
  }
  // A request for a recording that is not open is reported as UnsupportedAudio.
  EXPECT_EQ(audio_lane(ws, "rec-2", "source").error().code, ErrorCode::UnsupportedAudio);
  // A result made without stems has no separated lanes. With no result at all, the processed lane
  // is refused as well.
  ws.processed = processed(Denoise{});
  EXPECT_EQ(audio_lane(ws, "rec-1", "music").error().detail, "no separated audio");
  ws.processed.reset();
  EXPECT_EQ(audio_lane(ws, "rec-1", "vocals").error().detail, "no separated audio");
  EXPECT_EQ(audio_lane(ws, "rec-1", "processed").error().detail, "no processed audio");

  // The comparison lane reads at the export's own timing.
  OpenAudio exported = recording("export-1", 4.0);
  // Only `info.sample_rate` is raised to 48000 while `pcm.sample_rate` stays at 16000. The lane's
  // 48000 therefore comes from the export's info, and its duration of 4.0 comes from the export,
  // not from the open recording.
  exported.info.sample_rate = 48000;
  exported.pcm.peaks = "/export/peaks.json";
  ws.export_compare = AudioExportCompare{"talk_trim.wav", "2026-01-01T00:00:00+00:00", exported};
  auto lane = audio_lane(ws, "rec-1", "export");
  ASSERT_TRUE(lane);
  EXPECT_EQ(lane->peaks, "/export/peaks.json");
  EXPECT_EQ(lane->sample_rate, 48000u);
  EXPECT_EQ(lane->duration, 4.0);
}

TEST(AudioWorkspace, ExportReusesOnlyAPreviewThatStillMatches) {
  const Trim trim{};
  struct Case {
    const char* name;
    AudioWorkspace ws;
    bool reused;
  };
  // Reuse needs a current preview. Vocals also needs stems, and Trim needs at least one pause. A
  // preview with no pauses is not reused even when the settings match.
  Case cases[] = {
      {"denoise, same strength", after_preview(Denoise{Strength::Light}, Denoise{Strength::Light}), true},
      {"denoise, other strength", after_preview(Denoise{Strength::Light}, Denoise{Strength::Full}), false},
      {"dereverb", after_preview(Dereverb{}, Dereverb{}), true},
      {"vocals, other stem",
       after_preview(Vocals{VocalsExport::Music}, Vocals{VocalsExport::Vocals}, {}, true), true},
      {"vocals without stems", after_preview(Vocals{}, Vocals{}), false},
      {"trim with pauses", after_preview(trim, trim, {pause("p1", 1, 3)}), true},
      {"trim without pauses", after_preview(trim, trim), false},
      {"other feature", after_preview(Dereverb{}, Denoise{}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reusable_audio_preview(c.ws).has_value(), c.reused);
  }
  // The pauses travel with the user's choices.
  AudioWorkspace ws = after_preview(trim, trim, {pause("p1", 1, 3), pause("p2", 5, 7)});
  ASSERT_TRUE(set_trim_pause_kept(ws, "p1", true));
  EXPECT_TRUE(reusable_audio_preview(ws)->pauses[0].kept);
}

TEST(AudioWorkspace, ResultsAreStoredOnlyForTheRecordingTheyWereMadeFor) {
  AudioWorkspace ws;
  replace_audio(ws, recording(), Vocals{VocalsExport::Music});
  ws.preview_outdated = true;
  audio::ProcessedAudio stale = processed(Vocals{});
  // The id "rec-0" is not the open recording, so the result is refused and nothing is stored.
  EXPECT_FALSE(store_audio_preview(ws, "rec-0", Vocals{}, std::move(stale), {}));
  EXPECT_FALSE(ws.processed);
  // Not taken: the caller still owns it and lets it go after the lock.
  EXPECT_EQ(stale.id, "result");

  // A separation for the other stem still stands for the chosen one.
  EXPECT_TRUE(store_audio_preview(ws, "rec-1", Vocals{VocalsExport::Vocals}, processed(Vocals{}), {}));
  EXPECT_FALSE(ws.preview_outdated);
  EXPECT_TRUE(ws.unsaved_preview);
  // Denoise does not match the chosen vocals feature, so the store is refused and the earlier
  // result stays.
  EXPECT_FALSE(store_audio_preview(ws, "rec-1", Denoise{}, processed(Denoise{}), {}));
  EXPECT_EQ(ws.processed->options, FeatureOptions(Vocals{}));
}

TEST(AudioWorkspace, ExportSizeEstimates) {
  struct Case {
    audio::AudioInfo info;
    AudioExportFormat format;
    uint64_t bytes;
  };
  // Uncompressed formats count bytes per sample times rate, channels and seconds, plus 4096. For
  // 16-bit stereo at 44.1 kHz over 90 s that is 2*90*44100*2 + 4096 = 15880096. The MP3 row is the
  // bitrate times the seconds divided by 8, which matches a default of 256 kbps. The M4a row
  // counts 1 ms at 16 kHz as 16 frames of 2 bytes, which gives 32.
  const Case cases[] = {
      {info_of(AudioFormat::Wav, 44100, 16, 2, 90), AudioExportFormat::Wav, 2ull * 90 * 44100 * 2 + 4096},
      {info_of(AudioFormat::Mp3, 44100, 16, 2, 90), AudioExportFormat::Mp3, 90ull * 256 * 1000 / 8 + 4096},
      {info_of(AudioFormat::Flac, 48000, 24, 1, 10), AudioExportFormat::Flac, 3ull * 10 * 48000 + 4096},
      {info_of(AudioFormat::Wav, 96000, 32, 2, 1.5), AudioExportFormat::Wav, 4ull * 96000 * 2 * 3 / 2 + 4096},
      {info_of(AudioFormat::M4a, 16000, 16, 1, 0.001), AudioExportFormat::M4a, 32 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.format));
    // The export format follows the source container.
    EXPECT_EQ(export_format_for(c.info.container), c.format);
    EXPECT_EQ(estimated_audio_bytes(c.info, c.format, kDefaultAudioBitrate, c.info.duration_ms), c.bytes);
  }
  // The history's length of a 44.1 kHz stereo export of 30 s, and halves rounded away from zero.
  EXPECT_EQ(exported_duration_ms(30ull * 44100 * 2, 2, 44100), 30000u);
  EXPECT_EQ(exported_duration_ms(1, 1, 2000), 1u);
}

TEST(AudioWorkspace, ExportDefaultsOfTheOpenRecording) {
  auto engine = test::make_engine();
  AppCore& core = *engine->core;
  // With no recording open, defaults are refused with "no file".
  auto none = core.audio_export_defaults(Settings{}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail, "no file");

  OpenAudio open = recording();
  open.info = info_of(AudioFormat::Wav, 44100, 16, 2, 90);
  open.pcm.frames = 90 * 44100;
  open.pcm.sample_rate = 44100;
  open.pcm.channels = 2;
  core.replace_audio(open, Denoise{Strength::Light});
  const fs::path folder = engine->root / "chosen";
  auto defaults = core.audio_export_defaults(Settings{}, folder);
  ASSERT_TRUE(defaults) << defaults.error();
  // The name is the recording's stem joined to the feature and strength.
  EXPECT_EQ(defaults->name, "talk_denoise-light");
  EXPECT_EQ(defaults->folder.path, folder);
  EXPECT_EQ(defaults->format, AudioExportFormat::Wav);
  EXPECT_EQ(defaults->bitrate_kbps, 256u);
  EXPECT_EQ(defaults->duration_ms, 90000u);
  // This is the same WAV estimate as in the size test: 15880096 bytes.
  EXPECT_EQ(defaults->estimated_bytes, 2ull * 90 * 44100 * 2 + 4096);

  // A current Trim preview announces the length without the pauses it cuts; an outdated one does not.
  const Trim trim{};
  core.set_audio_feature(trim);
  {
    // The workspace lock is held only inside this block, and the preview is stored under it.
    auto ws = core.audio.lock();
    std::vector<audio::TrimPause> pauses = {pause("p1", 10, 20), pause("p2", 30, 40)};
    pauses[1].kept = true;
    ASSERT_TRUE(store_audio_preview(*ws, "rec-1", trim, processed(trim, pauses), std::move(pauses)));
  }
  // A trim preview changes the default name suffix to "trim".
  EXPECT_EQ(core.audio_export_defaults(Settings{}, folder)->name, "talk_trim");
  // 9.5 s of the first pause are cut, and the joint's crossfade.
  const uint32_t trimmed = core.audio_export_defaults(Settings{}, folder)->duration_ms;
  // Only the first pause is cut, since the second is kept. Its inner span of 10.25 to 19.75 s
  // removes 9.5 s, and 90000 - 9500 = 80500. The crossfade at the joint takes a little more, so
  // the result lands just under 80500.
  EXPECT_LT(trimmed, 80500u);
  EXPECT_GT(trimmed, 80400u);
  // Once the preview is outdated, its pauses no longer shorten the announced length.
  core.audio.lock()->preview_outdated = true;
  EXPECT_EQ(core.audio_export_defaults(Settings{}, folder)->duration_ms, 90000u);
}

}  // namespace
}  // namespace corvel::workspace
