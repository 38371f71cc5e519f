// Decisions of the window that need no window system: how the desktop is asked to open a file or a
// folder, how large a file dialog may be on the window's screen, and what happens when the web view's
// process ends. Plain values and functions, so they are tested without a display.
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

}  // namespace corvel::shell
