// The studio commands' own checks, in the order the page meets them, the file commands that describe
// a file without touching any studio, and the waveform of a recording the user has replaced.
#include <gtest/gtest.h>

#include "support/command_session.h"
#include "support/log_lines.h"
#include "support/media_clips.h"
#include "support/png_file.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using app::Json;
using test::CommandSession;

// Dialogs that answer what the test scripted and remember what they were asked.
class ScriptedDialogs : public test::HeadlessSystem {
 public:
  // Records the filter followed by each extension, separated by spaces, e.g. "Audio wav flac mp3
  // m4a", and then returns the scripted `answer`.
  std::expected<std::optional<fs::path>, std::string> pick_file(
      std::string_view filter, const std::vector<std::string>& extensions) override {
    std::string asked(filter);
    for (const auto& e : extensions) asked += " " + e;
    asked_.push_back(asked);
    return answer;
  }
  std::expected<std::optional<fs::path>, std::string> pick_folder() override {
    asked_.push_back("folder");
    return answer;
  }
  std::expected<std::optional<fs::path>, std::string> answer = std::optional<fs::path>();
  // Grows in call order and is never cleared.
  std::vector<std::string> asked_;
};

// Replaces the handle from `make_app` with one built over the same queue but these dialogs. The
// new handle is then given the same state, so commands reach the same studios.
std::unique_ptr<test::TestApp> app_with(std::shared_ptr<ScriptedDialogs> dialogs) {
  auto t = test::make_app();
  t->handle = std::make_shared<app::AppHandle>(t->queue, dialogs);
  t->handle->set_state(t->state);
  return t;
}

// The name "out" and the folder "/nonexistent" are fixed. `quality` is added only when given, so a
// row can test an absent quality.
Json export_request(std::string_view studio, std::string_view format, std::optional<unsigned> quality) {
  Json r = {{"module", studio},
            {"format", format},
            {"name", "out"},
            {"folder", "/nonexistent"},
            {"whiteBackground", false}};
  if (quality) r["quality"] = *quality;
  return r;
}

// The rows show the order of checks. The format is refused first, even for an empty studio (video
// webp). The quality is checked before the content (audio flac with quality 100, image png with
// 256). Only then does the studio report that it has nothing open: png with 255 gets as far as "no
// file".
TEST(StudioCommands, RefusalsComeInTheirOrderAndStartNothing) {
  CommandSession s(test::make_app());
  struct Case {
    std::string_view command;
    Json request;
    std::string code;
    std::string detail_or_message;
  };
  const std::vector<Case> cases = {
      {"export_file", export_request("video", "webp", std::nullopt), "E_UNSUPPORTED_FORMAT",
       "This file type isn't supported. Use MP4 or MOV."},
      {"export_file", export_request("video", "mp4", std::nullopt), "E_INTERNAL", "no video"},
      {"export_file", export_request("audio", "png", std::nullopt), "E_UNSUPPORTED_FORMAT",
       "This file type isn't supported. Use WAV, MP3, M4A or FLAC."},
      {"export_file", export_request("audio", "flac", 100u), "E_INTERNAL", "invalid audio bitrate"},
      {"export_file", export_request("audio", "wav", std::nullopt), "E_INTERNAL", "no audio"},
      {"export_file", export_request("image", "png", 256u), "E_INTERNAL", "invalid image quality"},
      {"export_file", export_request("image", "png", 255u), "E_INTERNAL", "no file"},
      {"get_features", {{"module", "image"}}, "E_INTERNAL", "no file"},
      {"get_features", {{"module", "video"}}, "E_INTERNAL", "no video"},
      {"get_export_defaults", {{"module", "video"}}, "E_INTERNAL", "no video"},
      {"set_feature",
       {{"module", "video"}, {"options", {{"feature", "sharpen"}, {"strength", "full"}}}},
       "E_UNSUPPORTED_VIDEO",
       ""},
      {"get_file_info", {{"fileId", "nothing"}}, "E_INTERNAL", "unknown file"},
  };
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the command and its request text.
    SCOPED_TRACE(std::string(c.command) + " " + c.request.dump());
    auto answer = s.call(c.command, c.request);
    ASSERT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["code"], c.code);
    // `E_INTERNAL` answers are checked by `detail`, others by their user `message`. An empty
    // message means only the code is checked, as for the video `set_feature` row.
    if (c.code == "E_INTERNAL") {
      EXPECT_EQ(answer.value["detail"], c.detail_or_message);
    } else if (!c.detail_or_message.empty()) {
      EXPECT_EQ(answer.value["message"], c.detail_or_message);
    }
  }
  // No refusal may leave a job running.
  EXPECT_FALSE(s.state().runner.active().has_value());
  // The audio studio lists its 15 features even with no recording open, unlike the image and video
  // rows above.
  EXPECT_EQ(s.call("get_features", {{"module", "audio"}}).value.size(), 15u);
}

TEST(StudioCommands, ImageExportFormatsFollowTheRequest) {
  CommandSession s(test::make_app());
  const fs::path photo = s.root() / "photo.png";
  // A 64×48 gradient, so the first feature's output width is 2 × 64 = 128.
  test::write_png(photo, test::gradient_rgb(64, 48), std::nullopt, 64, 48);
  ASSERT_EQ(
      s.call("request_import", {{"module", "image"}, {"origin", "chosenFile"}, {"path", photo.string()}})
          .value["status"],
      "imported");
  auto features = s.call("get_features", {{"module", "image"}});
  ASSERT_EQ(features.value.size(), 5u);
  EXPECT_EQ(features.value[0]["modelId"], "upscale-photo-2x");
  EXPECT_EQ(features.value[0]["outputWidth"], 128);

  // Every format the image studio does not write itself becomes a JPEG; 255 is still a quality.
  struct Case {
    std::string format;
    std::optional<unsigned> quality;
    std::string extension;
  };
  // "mp4" with quality 255 writes ".jpg", while webp and png keep their own extensions.
  for (const auto& [format, quality, extension] : std::vector<Case>{
           {"mp4", 255u, ".jpg"}, {"webp", std::nullopt, ".webp"}, {"png", std::nullopt, ".png"}}) {
    SCOPED_TRACE(format);
    Json request = export_request("image", format, quality);
    // Points at a folder under the test root, where the export can actually be written.
    request["folder"] = (s.root() / "exports").string();
    auto started = s.call("export_file", request);
    ASSERT_TRUE(started.ok && started.value["accepted"]) << started.value;
    // Waits for each export to finish before the next starts, so each `job-finished` event belongs
    // to its own row.
    const Json finished = s.wait_event("job-finished");
    EXPECT_EQ(fs::path(finished["export"]["exportPath"].get<std::string>()).extension(), extension);
  }
}

TEST(StudioCommands, FileCommandsDescribeWithoutOpening) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  CommandSession s(app_with(dialogs));
  EXPECT_EQ(s.call("pick_file", {{"module", "audio"}}).value, nullptr);
  // The path contains a byte that is not valid UTF-8; the command answers it with the replacement
  // character U+FFFD encoded as three bytes.
  dialogs->answer = std::optional<fs::path>("/music/a\xff.wav");
  EXPECT_EQ(s.call("pick_file", {{"module", "image"}}).value, "/music/a\xef\xbf\xbd.wav");
  dialogs->answer = std::unexpected(std::string("not a local file"));
  // The dialog's own error text is not passed on; only the fixed detail "invalid picker path"
  // comes back.
  EXPECT_EQ(s.call("pick_folder").value["detail"], "invalid picker path");
  // The filter follows the requested module, not the file that was picked.
  EXPECT_EQ(dialogs->asked_,
            (std::vector<std::string>{"Audio wav flac mp3 m4a", "Images jpg jpeg png webp", "folder"}));

  const fs::path photo = s.root() / "photo.png";
  test::write_png(photo, test::gradient_rgb(64, 48), std::nullopt, 64, 48);
  // Marks the log of messages, so the check below can show `check_file` sent only its answer.
  s.mark();
  auto checked = s.call("check_file", {{"module", "image"}, {"path", photo.string()}});
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value["width"], 64);
  EXPECT_EQ(s.since_mark(), (std::vector<std::string>{"answer"}));
  // Describing the photo does not load it into the image workspace.
  EXPECT_FALSE(s.state().core->image.lock()->file.has_value());
  // The id `check_file` returns is not registered, so `get_file_info` does not know it.
  EXPECT_EQ(s.call("get_file_info", {{"fileId", checked.value["id"]}}).value["detail"], "unknown file");
  EXPECT_EQ(
      s.call("check_file", {{"module", "image"}, {"path", (s.root() / "clip.mov").string()}}).value["detail"],
      "wrongStudio:video");
}

// The page still asks for the waveform of the recording the user has just replaced: the answer is that
// the recording is no longer open, not an internal error or a logged failure, and the new recording
// answers for its own waveform.
TEST(StudioCommands, PeaksOfAReplacedRecordingEndQuietly) {
  CommandSession s(test::make_app());
  const auto open = [&](const std::string& name) {
    // Generates a 1-second 440 Hz sine at 16 kHz as 16-bit PCM, then imports it. The lambda
    // returns the imported file's id, or an empty string if the answer has none.
    test::make_media({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=1", "-c:a", "pcm_s16le"}, s.root() / name);
    auto answer = s.call("request_import", test::chosen_file("audio", s.root() / name));
    EXPECT_EQ(answer.value["status"], "imported") << answer.value;
    return answer.value["workspace"]["file"].value("id", "");
  };
  const auto peaks_of = [&](const std::string& id) {
    return s.call("get_audio_peaks",
                  {{"fileId", id}, {"lane", "source"}, {"startSec", 0.0}, {"endSec", 1.0}, {"buckets", 8u}});
  };
  const std::string first = open("first.wav");
  ASSERT_TRUE(peaks_of(first).ok);
  const std::string second = open("second.wav");
  // The second import replaces the first, and the ids must differ for the stale request to mean
  // anything.
  ASSERT_NE(second, first);

  test::LogLines log;
  auto stale = peaks_of(first);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["code"], "E_UNSUPPORTED_AUDIO") << stale.value;
  EXPECT_EQ(stale.value["message"], "This recording is no longer open.");
  // The fixed detail behind the user message.
  EXPECT_EQ(stale.detail(), "recording not open");
  EXPECT_TRUE(log.containing("command failed").empty()) << ::testing::PrintToString(log.lines);
  auto own = peaks_of(second);
  ASSERT_TRUE(own.ok) << own.value;
  // Sixteen values for the eight buckets requested, two per bucket.
  EXPECT_EQ(own.value["peaks"].size(), 16u);
}

}  // namespace
}  // namespace corvel
