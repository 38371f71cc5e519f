// The video studio's frame commands over a real clip, with ffmpeg behind a stand-in that counts its
// runs and can hold one of them: a frame asked for while the user replaces the video, and the preview
// of a frame that is already the picked one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/command_session.h"
#include "support/log_lines.h"
#include "support/video_clips.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Json;
using test::chosen_file;
using test::CommandSession;

// ffmpeg as the engine runs it, but each run is written down first, and the first run after `hold()`
// waits until `release()` (30 s at most), as a slow frame of a large video would.
class CountedFfmpeg {
 public:
  explicit CountedFfmpeg(const fs::path& folder) : folder_(folder) {
    constexpr std::string_view kBody = R"(
echo run >> "$DIR/runs"
if mv "$DIR/hold" "$DIR/held" 2>/dev/null; then
  i=0
  while [ ! -e "$DIR/go" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
fi
exec "$FFMPEG" "$@"
)";
    test::write_file(tool(), "#!/bin/sh\nDIR='" + folder_.string() + "'\nFFMPEG='" CORVEL_FFMPEG_PATH "'" +
                                 std::string(kBody));
    ::chmod(tool().c_str(), 0755);
  }
  // A run still held goes on, whatever the test did.
  ~CountedFfmpeg() { release(); }
  fs::path tool() const { return folder_ / "ffmpeg"; }

  size_t runs() const {
    std::ifstream in(folder_ / "runs");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  void hold() const { test::write_file(folder_ / "hold", ""); }
  // Waits until a run is held; false after 30 s.
  bool wait_held() const {
    for (int i = 0; i < 3000 && !fs::exists(folder_ / "held"); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(folder_ / "held");
  }
  void release() const { test::write_file(folder_ / "go", ""); }

 private:
  fs::path folder_;
};

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A session with one clip of 15 frames open in the video studio; ffmpeg runs through `ffmpeg`.
struct VideoSession {
  CommandSession s{test::make_app()};
  CountedFfmpeg ffmpeg{s.root()};
  std::string id;

  VideoSession() {
    test::ClipSettings settings;
    settings.seconds = 0.5;
    EXPECT_TRUE(test::make_clip(s.root() / "first.mp4", settings));
    EXPECT_TRUE(test::make_clip(s.root() / "second.mp4", settings));
    s.state().core->video_tools.ffmpeg = ffmpeg.tool();
    auto opened = s.call("request_import", chosen_file("video", s.root() / "first.mp4"));
    EXPECT_EQ(opened.value["status"], "imported") << opened.value;
    id = opened.value["workspace"]["file"].value("id", "");
  }

  // Drops the second clip on the studio (answering Replace if asked); the new video's id.
  std::string replace() {
    auto answer = s.call("request_import", chosen_file("video", s.root() / "second.mp4"));
    if (answer.value["status"] == "confirmationRequired") {
      answer = s.call("resolve_import",
                      {{"requestId", answer.value["confirmation"]["requestId"]}, {"replace", true}});
    }
    EXPECT_EQ(answer.value["status"], "imported") << answer.value;
    return answer.value["workspace"]["file"].value("id", "");
  }
};

// The user steps through frames and replaces the video before their pictures are there: the frame
// asked for during the replacement and one asked for the old video afterwards both end with the
// answer that the video is no longer open. Neither is an internal error or a logged failure, the
// picture extracted for the old video is not left in the temp folder, and the new video is open on its
// first frame and answers for its own frames.
TEST(VideoCommands, FramesOfAReplacedVideoEndQuietly) {
  VideoSession v;
  test::LogLines log;
  v.ffmpeg.hold();
  const app::CallId during = v.s.start("extract_video_frame", {{"fileId", v.id}, {"frameIndex", 5u}});
  ASSERT_TRUE(v.ffmpeg.wait_held());
  const std::string fresh = v.replace();
  // The held run has written nothing yet: what the temp folder holds now is all it may hold after.
  const fs::path temp = v.s.state().core->paths.temp();
  const std::vector<std::string> before = files_in(temp);
  v.ffmpeg.release();

  const std::vector<std::pair<std::string, test::Answer>> stale = {
      {"replaced during the extraction", v.s.answer_of(during)},
      {"asked after the replacement",
       v.s.call("extract_video_frame", {{"fileId", v.id}, {"frameIndex", 7u}})},
  };
  for (const auto& [name, answer] : stale) {
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value["code"], "E_UNSUPPORTED_VIDEO") << name << ": " << answer.value;
    EXPECT_EQ(answer.value["message"], "This video is no longer open.") << name;
    EXPECT_EQ(answer.detail(), "video not open") << name;
  }
  EXPECT_TRUE(log.containing("command failed").empty()) << ::testing::PrintToString(log.lines);
  // The picture extracted for the old video went with its answer.
  EXPECT_EQ(files_in(temp), before);

  {
    auto ws = v.s.state().core->video.lock();
    ASSERT_TRUE(ws->file);
    EXPECT_EQ(ws->file->id, fresh);
    EXPECT_EQ(ws->frame_index, 0u);
  }
  auto own = v.s.call("extract_video_frame", {{"fileId", fresh}, {"frameIndex", 3u}});
  ASSERT_TRUE(own.ok) << own.value;
  EXPECT_EQ(own.value["fileId"], fresh);
  EXPECT_EQ(v.s.state().core->video.lock()->frame_index, 3u);
}

// A preview names the frame the picker shows. When that frame is already the studio's, with its
// picture, only the preview job extracts it; another frame, or a picture that is gone, is selected
// (extracted) first.
TEST(VideoCommands, APreviewSelectsItsFrameOnlyWhenItIsNotTheSelectedOne) {
  VideoSession v;
  ASSERT_TRUE(v.s.call("extract_video_frame", {{"fileId", v.id}, {"frameIndex", 4u}}).ok);
  struct Case {
    std::string name;
    uint64_t frame;
    bool remove_picture;
    size_t runs;  // ffmpeg runs: the job's extraction, and the selection's when there is one
  };
  const std::vector<Case> cases = {
      {"the selected frame", 4, false, 1},
      {"another frame", 6, false, 2},
      {"the selected frame without its picture", 6, true, 2},
  };
  for (const auto& c : cases) {
    if (c.remove_picture) fs::remove(v.s.state().core->video.lock()->file->display);
    const size_t before = v.ffmpeg.runs();
    auto started = v.s.call("generate_preview", {{"module", "video"}, {"frameIndex", c.frame}});
    ASSERT_TRUE(started.ok && started.value["accepted"] == true) << c.name << ": " << started.value;
    const Json finished = v.s.wait_event("job-finished");
    EXPECT_EQ(finished["job"]["state"], "completed") << c.name << ": " << finished;
    EXPECT_EQ(v.ffmpeg.runs() - before, c.runs) << c.name;
    auto ws = v.s.state().core->video.lock();
    EXPECT_EQ(ws->frame_index, c.frame) << c.name;
    EXPECT_TRUE(fs::is_regular_file(ws->file->display)) << c.name;
    ASSERT_TRUE(ws->preview) << c.name;
    EXPECT_EQ(ws->preview->frame_index, c.frame) << c.name;
  }
}

}  // namespace
}  // namespace corvel
