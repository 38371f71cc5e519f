// Decisions of the window that need no window system: how the desktop is asked to open a file or a
// folder, how large a file dialog may be on the window's screen, and what happens when the web view's
// process ends and how the user's answer to the dialog that follows is carried out. Plain values and
// functions, so they are tested without a display.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::shell {

// ----- the opener -----

// What the user asked for: open a file with its application, open a folder, or show a file in its
// folder.
enum class OpenTarget { File, Folder, Reveal };

// One way of asking the desktop: the file manager's D-Bus interface (org.freedesktop.FileManager1,
// "ShowItems" selects a file in its folder, "ShowFolders" opens a folder), or GIO's default handler for
// an address.
enum class OpenWay { FileManagerShowItems, FileManagerShowFolders, DefaultHandler };

struct OpenStep {
  OpenWay way;
  std::string uri;  // "file://" address of the file or folder the step hands over
  bool operator==(const OpenStep&) const = default;
};

// The desktop's usual ways for `target`, in the order they are tried: the file manager first where it
// has a call for it, then the default handler of the file's (File) or the folder's (Folder, Reveal)
// address. `uri` is the address of the path itself, `folder_uri` that of its folder (Reveal only).
std::vector<OpenStep> open_steps(OpenTarget target, std::string_view uri, std::string_view folder_uri);

// The name of a way in the log and in the opener's error text.
std::string_view open_way_name(OpenWay way);

// Tries the steps in order until one works. The error names each way that failed with its reason
// ("<way>: <reason>; <way>: <reason>"), or says there was no local path to open.
std::expected<void, std::string> open_in_order(
    const std::vector<OpenStep>& steps,
    const std::function<std::expected<void, std::string>(const OpenStep&)>& attempt);

// ----- file dialogs -----

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The size a dialog opens at on a screen whose usable area is `area`: the size it asks for, made
// smaller where it would not fit with a margin around it (it never grows).
Size dialog_size_on_screen(Size wanted, Size area);

// The title of a file dialog: it names what the user chooses ("Open an image", ...); `filter_name` is
// the studio's filter ("Images", "Videos", "Audio"). A folder dialog chooses the export folder.
std::string file_dialog_title(std::string_view filter_name);
inline constexpr std::string_view kFolderDialogTitle = "Choose an export folder";

// ----- the web view's process -----

// What the window does when the web view's process has ended.
enum class WebProcessAction { Reload, GiveUp };

// The interface is reloaded after its process ended (the engine's state is intact, the page reads it
// again). When the process ends again soon after such a reload, reloading once more would only loop:
// the user is told and offered to quit.
class WebProcessWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSoon{20};

  // Reload or give up; a reload decided here counts as the latest one.
  WebProcessAction ended(Clock::time_point now);
  // A reload the user asked for.
  void reloaded(Clock::time_point now) { last_reload_ = now; }

 private:
  std::optional<Clock::time_point> last_reload_;
};

// The dialogs after giving up: "stopped working again" (keys "Try again" and "Quit") and, when Quit
// would cancel a running job, the quit question (keys "Cancel" and "Quit and cancel"). The page cannot
// ask here: its process has just ended.
enum class StoppedWindowDialog { StoppedWorking, QuitQuestion };

// The response ids the dialogs' keys answer with. Ids the program chooses are positive; the window
// system's own are negative (Escape and the close box answer GTK_RESPONSE_DELETE_EVENT, -4; a dialog
// destroyed without an answer GTK_RESPONSE_NONE, -1).
inline constexpr int kTryAgainResponse = 1;
inline constexpr int kQuitResponse = 2;  // "Quit", and "Quit and cancel" in the quit question
inline constexpr int kCancelResponse = 3;

enum class StoppedWindowStep {
  Reload,           // load the interface again
  Quit,             // a confirmed quit: a running job is cancelled and the program ends
  AskQuitQuestion,  // a job runs: ask whether to quit and cancel it
  AskAgain,         // the quit was not confirmed: back to "stopped working again"
};

// Only the quit keys lead out; every other way of closing a dialog keeps the program and its job.
// `job_running` is whether a quit would cancel a job now (one runs and no quit was confirmed yet).
StoppedWindowStep after_stopped_window_answer(StoppedWindowDialog dialog, int response, bool job_running);

}  // namespace corvel::shell
