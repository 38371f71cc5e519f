// The window's decisions that need no display: the opener's order of ways, the size of file dialogs on
// a small screen, and what follows the end of the web view's process and the user's answer after it.
#include "corvel/shell/desktop_rules.h"

#include <gtest/gtest.h>

namespace corvel::shell {
namespace {

TEST(Opener, TriesTheFileManagerThenTheDefaultHandlerOfTheFileOrFolder) {
  const std::string file = "file:///home/ana/Exports/cat.png";
  const std::string folder = "file:///home/ana/Exports";
  struct Case {
    OpenTarget target;
    std::vector<OpenStep> steps;
  };
  const Case cases[] = {
      {OpenTarget::Reveal, {{OpenWay::FileManagerShowItems, file}, {OpenWay::DefaultHandler, folder}}},
      {OpenTarget::Folder, {{OpenWay::FileManagerShowFolders, file}, {OpenWay::DefaultHandler, file}}},
      {OpenTarget::File, {{OpenWay::DefaultHandler, file}}},
  };
  for (const auto& c : cases) EXPECT_EQ(open_steps(c.target, file, folder), c.steps);
  EXPECT_TRUE(open_steps(OpenTarget::Reveal, "", folder).empty());
}

TEST(Opener, StopsAtTheFirstWayThatWorksAndOtherwiseNamesEveryFailure) {
  const auto steps = open_steps(OpenTarget::Reveal, "file:///x/a.png", "file:///x");
  std::vector<OpenWay> tried;
  auto works_second = [&](const OpenStep& step) -> std::expected<void, std::string> {
    tried.push_back(step.way);
    if (step.way == OpenWay::DefaultHandler) return {};
    return std::unexpected(std::string("The name is not activatable"));
  };
  EXPECT_TRUE(open_in_order(steps, works_second));
  EXPECT_EQ(tried, (std::vector<OpenWay>{OpenWay::FileManagerShowItems, OpenWay::DefaultHandler}));

  const auto failed = open_in_order(steps, [](const OpenStep& step) -> std::expected<void, std::string> {
    return std::unexpected(step.way == OpenWay::DefaultHandler ? std::string("no application for folders")
                                                               : std::string("not activatable"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "file manager ShowItems: not activatable; default application: no application for folders");
  EXPECT_EQ(open_in_order({}, works_second).error(), "not a local path");
}

TEST(FileDialogs, FitAnEightHundredPixelScreenAndNeverGrow) {
  struct Case {
    Size wanted, area, expected;
  };
  const Case cases[] = {
      {{1096, 822}, {1280, 800}, {1096, 752}},  // the chooser's own default size, taller than the screen
      {{1096, 822}, {1024, 600}, {976, 552}},
      {{600, 400}, {1280, 800}, {600, 400}},
      {{1096, 822}, {0, 0}, {1096, 822}},  // no screen known: left alone
  };
  for (const auto& c : cases) EXPECT_EQ(dialog_size_on_screen(c.wanted, c.area), c.expected);
}

TEST(FileDialogs, TitlesNameWhatIsChosen) {
  EXPECT_EQ(file_dialog_title("Images"), "Open an image");
  EXPECT_EQ(file_dialog_title("Videos"), "Open a video");
  EXPECT_EQ(file_dialog_title("Audio"), "Open a recording");
}

TEST(WebProcessEnd, ReloadsUnlessItEndsAgainSoonAfterAReload) {
  using namespace std::chrono_literals;
  WebProcessWatch watch;
  const auto start = WebProcessWatch::Clock::now();
  EXPECT_EQ(watch.ended(start), WebProcessAction::Reload);
  EXPECT_EQ(watch.ended(start + 3s), WebProcessAction::GiveUp);
  // The user chose to try again: a later end is a new one and reloads again.
  EXPECT_EQ(watch.ended(start + WebProcessWatch::kSoon + 4s), WebProcessAction::Reload);
  // A reload the user asked for after giving up counts as the latest.
  EXPECT_EQ(watch.ended(start + WebProcessWatch::kSoon + 6s), WebProcessAction::GiveUp);
  watch.reloaded(start + 3 * WebProcessWatch::kSoon);
  EXPECT_EQ(watch.ended(start + 3 * WebProcessWatch::kSoon + 1s), WebProcessAction::GiveUp);
}

TEST(WebProcessEnd, OnlyTheQuitKeysLeaveAndARunningJobIsCancelledOnlyOnceConfirmed) {
  using enum StoppedWindowDialog;
  using enum StoppedWindowStep;
  constexpr int kEscapeOrCloseBox = -4;  // GTK_RESPONSE_DELETE_EVENT
  constexpr int kDestroyed = -1;         // GTK_RESPONSE_NONE
  struct Case {
    StoppedWindowDialog dialog;
    int response;
    bool job_running;
    StoppedWindowStep step;
  };
  const Case cases[] = {
      {StoppedWorking, kTryAgainResponse, false, Reload},
      {StoppedWorking, kTryAgainResponse, true, Reload},
      {StoppedWorking, kEscapeOrCloseBox, false, Reload},
      {StoppedWorking, kEscapeOrCloseBox, true, Reload},
      {StoppedWorking, kDestroyed, true, Reload},
      {StoppedWorking, kQuitResponse, false, Quit},
      {StoppedWorking, kQuitResponse, true, AskQuitQuestion},
      {QuitQuestion, kQuitResponse, true, Quit},
      // The job may have ended while the question was open: the user still chose to quit.
      {QuitQuestion, kQuitResponse, false, Quit},
      {QuitQuestion, kCancelResponse, true, AskAgain},
      {QuitQuestion, kEscapeOrCloseBox, true, AskAgain},
      {QuitQuestion, kDestroyed, true, AskAgain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(after_stopped_window_answer(c.dialog, c.response, c.job_running), c.step)
        << "dialog " << static_cast<int>(c.dialog) << ", response " << c.response << ", job running "
        << c.job_running;
  }
}

}  // namespace
}  // namespace corvel::shell
