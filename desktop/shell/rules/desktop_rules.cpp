/*
 * Makes the window's decisions as plain functions. `open_steps` lists the ways to ask the desktop
 * and `open_in_order` tries them until one succeeds. `dialog_size_on_screen` shrinks a dialog to
 * fit the screen, and `WebProcessWatch` with `after_stopped_window_answer` decides what follows
 * the end of the web view's process.
 */
#include "corvel/shell/desktop_rules.h"

#include <algorithm>

namespace corvel::shell {

std::vector<OpenStep> open_steps(OpenTarget target, std::string_view uri, std::string_view folder_uri) {
  // No address means no steps, which `open_in_order` reports as "not a local path".
  if (uri.empty()) return {};
  switch (target) {
    case OpenTarget::File:
      return {{OpenWay::DefaultHandler, std::string(uri)}};
    case OpenTarget::Folder:
      return {{OpenWay::FileManagerShowFolders, std::string(uri)},
              {OpenWay::DefaultHandler, std::string(uri)}};
    case OpenTarget::Reveal: {
      std::vector<OpenStep> steps{{OpenWay::FileManagerShowItems, std::string(uri)}};
      // Without a folder address, revealing has only the file manager to try.
      if (!folder_uri.empty()) steps.push_back({OpenWay::DefaultHandler, std::string(folder_uri)});
      return steps;
    }
  }
  return {};
}

std::string_view open_way_name(OpenWay way) {
  switch (way) {
    case OpenWay::FileManagerShowItems:
      return "file manager ShowItems";
    case OpenWay::FileManagerShowFolders:
      return "file manager ShowFolders";
    case OpenWay::DefaultHandler:
      return "default application";
  }
  return "";
}

std::expected<void, std::string> open_in_order(
    const std::vector<OpenStep>& steps,
    const std::function<std::expected<void, std::string>(const OpenStep&)>& attempt) {
  if (steps.empty()) return std::unexpected(std::string("not a local path"));
  std::string reasons;
  for (const auto& step : steps) {
    auto done = attempt(step);
    if (done) return {};
    if (!reasons.empty()) reasons += "; ";
    // Reasons build up in step order, e.g. "file manager ShowFolders: <reason>; default
    // application: <reason>"; a success at any step discards them.
    reasons += std::string(open_way_name(step.way)) + ": " + done.error();
  }
  return std::unexpected(reasons);
}

Size dialog_size_on_screen(Size wanted, Size area) {
  // Room for the window manager's frame and a glimpse of the window behind.
  constexpr int kMargin = 48;
  const auto fit = [](int want, int room) {
    // An unknown area (zero or less) keeps the wanted size. Otherwise the cap is the room minus
    // 48, but never below half the room: room 800 caps at 752, room 60 at 30.
    return room <= 0 ? want : std::min(want, std::max(room - kMargin, room / 2));
  };
  return {fit(wanted.width, area.width), fit(wanted.height, area.height)};
}

std::string file_dialog_title(std::string_view filter_name) {
  if (filter_name == "Images") return "Open an image";
  if (filter_name == "Videos") return "Open a video";
  if (filter_name == "Audio") return "Open a recording";
  return "Open a file";
}

WebProcessAction WebProcessWatch::ended(Clock::time_point now) {
  // A give-up leaves the last reload time unchanged: after a reload at t=0, an end at t=15 gives
  // up and one at t=25 reloads again.
  if (last_reload_ && now - *last_reload_ < kSoon) return WebProcessAction::GiveUp;
  last_reload_ = now;
  return WebProcessAction::Reload;
}

StoppedWindowStep after_stopped_window_answer(StoppedWindowDialog dialog, int response, bool job_running) {
  // Any other response, including the window system's negative ids, counts as not quitting.
  const bool quit = response == kQuitResponse;
  switch (dialog) {
    case StoppedWindowDialog::StoppedWorking:
      if (!quit) return StoppedWindowStep::Reload;
      return job_running ? StoppedWindowStep::AskQuitQuestion : StoppedWindowStep::Quit;
    case StoppedWindowDialog::QuitQuestion:
      return quit ? StoppedWindowStep::Quit : StoppedWindowStep::AskAgain;
  }
  return StoppedWindowStep::Reload;
}

}  // namespace corvel::shell
