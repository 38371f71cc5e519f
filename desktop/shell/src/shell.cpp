/*
 * Runs the GTK application window that hosts the WebKit page and links it to the command back end.
 * `Shell::run` creates a ShellImpl that is never freed; startup takes the instance locks, and
 * activate builds the window, web view, custom schemes and media server, then calls the setup step
 * to get the Backend. Page calls arrive as script messages with replies, are numbered and kept in
 * `calls_` until `deliver_reply` answers them, while events reach the page through a JavaScript
 * call. Other threads reach the main loop through `post`, and DesktopServices runs dialogs and
 * desktop opening there. Every way out ends in `exit_now_if_allowed`.
 */
#include "corvel/shell/shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "corvel/app/records.h"
#include "corvel/logging.h"
#include "corvel/platform/unique_fd.h"
#include "corvel/platform/user_dirs.h"
#include "corvel/shell/desktop_rules.h"
#include "corvel/shell/setup.h"
#include "corvel/shell/web_assets.h"
#include "media_server.h"
#include "page_shim.h"
#include "range_stream.h"

namespace corvel::shell {
namespace {

// The page's origin ("corvel://localhost", or the development server's) from its start address.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  // Text without "://" is taken as the origin unchanged.
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

// Fails a scheme request with a GIO error of the given code, freeing the error once it is handed
// over.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Runs `work` on the main thread through `shell` and waits for its result (dialogs and the opener
// belong to the main thread; the commands that use them run on the blocking pool).
template <typename T>
T on_main_thread(Shell& shell, std::move_only_function<void(std::move_only_function<void(T)>)> work) {
  // On the main thread itself the work runs inline and its result is taken as soon as `work`
  // returns.
  if (g_main_context_is_owner(g_main_context_default())) {
    std::optional<T> result;
    work([&result](T value) { result = std::move(value); });
    return std::move(*result);
  }
  // From any other thread the work is posted to the main loop and this thread blocks on the
  // future; the promise on this stack frame stays alive because get() waits for the callback to
  // set it.
  std::promise<T> promise;
  auto answer = promise.get_future();
  shell.post([&promise, work = std::move(work)]() mutable {
    work([&promise](T value) { promise.set_value(std::move(value)); });
  });
  return answer.get();
}

// Turns a path into a file URI; a path GLib cannot convert, such as a relative one, gives an empty
// string.
std::string uri_of(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri != nullptr ? uri : "";
  g_free(uri);
  return text;
}

std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  // An empty URI, the failure case of `uri_of`, is refused without a launch and reported as "not a
  // local path".
  if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "not a local path";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

class ShellImpl;

// Serves the command layer's system requests: dialogs and openers run on the main thread through
// `on_main_thread`, while asset and exit requests go straight to the shell.
class DesktopServices final : public app::SystemServices {
 public:
  explicit DesktopServices(ShellImpl& shell) : shell_(shell) {}

  using Picked = std::expected<std::optional<std::filesystem::path>, std::string>;

  // Opening a file and picking a folder share one dialog routine; a folder pick has no filter and
  // no extensions.
  Picked pick_file(std::string_view filter_name, const std::vector<std::string>& extensions) override {
    return pick(GTK_FILE_CHOOSER_ACTION_OPEN, std::string(filter_name), extensions);
  }
  Picked pick_folder() override { return pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {}); }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> allow_asset(const std::filesystem::path& path) override;
  void exit(int status) override;

 private:
  Picked pick(GtkFileChooserAction action, std::string filter_name, std::vector<std::string> extensions);
  ShellImpl& shell_;
};

class ShellImpl final : public Shell {
 public:
  // `page_origin_` is computed from `options_`, which is declared and thus initialized before it.
  ShellImpl(ShellOptions options, SetupStep setup, std::vector<std::filesystem::path> asset_folders)
      : options_(std::move(options)),
        setup_(std::move(setup)),
        scope_(std::move(asset_folders)),
        page_origin_(origin_of(options_.config.start_url)) {
    // Embedded interface files are indexed by key for `on_app_request`; emplace keeps the first
    // asset when a key repeats.
    for (const auto& asset : web_assets()) assets_.emplace(std::string(asset.key), asset);
  }

  // Callable from any thread: work is queued under the mutex and only one idle source is scheduled
  // until `drain` runs, so three posts before the loop wakes run in one batch, in the order
  // posted.
  void post(std::move_only_function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &ShellImpl::drain, this, nullptr);
    }
  }

  void deliver_event(const std::string& event, const std::string& payload_json) override {
    // Events sent before the view exists are dropped.
    if (view_ == nullptr) return;
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
    // Name and payload travel as string arguments to `kDeliverEvent`, so no JSON text is spliced
    // into script source.
    webkit_web_view_call_async_javascript_function(view_, kDeliverEvent, -1, g_variant_dict_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void deliver_reply(CallId call, bool ok, const std::string& json) override {
    const auto found = calls_.find(call);
    // Answers for unknown call numbers, already answered or cleared when the web process ended,
    // are ignored.
    if (found == calls_.end()) return;
    // The value is wrapped as text: ok with "3" gives {"ok":true,"value":3}, a failure with
    // "\"x\"" gives {"ok":false,"error":"x"}, and an empty value becomes null.
    const std::string envelope = std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
                                 (json.empty() ? "null" : json) + "}";
    // Handed over as JSON text and parsed by the page, as events are: a value built here would be
    // copied into the web process property by property, and the records' key order (which the page
    // compares, e.g. a preview's options against the workspace's) would not survive the copy.
    JSCValue* value = jsc_value_new_string(found->second->context, envelope.c_str());
    webkit_script_message_reply_return_value(found->second->reply, value);
    g_object_unref(value);
    // Erasing releases the references PendingCall holds, so each call is answered at most once.
    calls_.erase(found);
  }

  void request_exit(int status) override {
    // Goes through the queue so the exit check always runs on the main thread, whichever thread
    // asked.
    post([this, status] { exit_now_if_allowed(status); });
  }

  app::AssetScope& asset_scope() override { return scope_; }

  std::shared_ptr<app::SystemServices> system_services() override { return services_; }

  GtkWindow* window() const { return GTK_WINDOW(window_); }

  // Holds a dialog to the usable area of the screen the window is on, whatever size it asks for (a
  // file dialog sizes itself from its font and remembered settings, not from the screen).
  void fit_to_screen(GtkWindow* dialog) const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* shown = gtk_widget_get_window(window_);
    // Uses the monitor the window is on, then the primary one, then the first; with none at all
    // the dialog keeps whatever size it asks for.
    GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // The work area serves as both arguments to `dialog_size_on_screen`, and only a maximum is
    // hinted, so the dialog may still open smaller.
    const Size limit = dialog_size_on_screen({area.width, area.height}, {area.width, area.height});
    GdkGeometry hints{};
    hints.max_width = limit.width;
    hints.max_height = limit.height;
    gtk_window_set_geometry_hints(dialog, nullptr, &hints, GDK_HINT_MAX_SIZE);
  }

  int run() {
    g_set_prgname("corvel-studio");
    g_set_application_name(options_.config.product_name.c_str());
    app_ = gtk_application_new(options_.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "startup", G_CALLBACK(&ShellImpl::on_startup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(&ShellImpl::on_activate), this);
    GError* error = nullptr;
    // Registering before running lets a failure be printed and 1 returned; `g_application_run`
    // then emits startup and activate on the primary instance.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      std::fprintf(stderr, "Corvel Studio could not initialize: %s\n",
                   error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
      return 1;
    }
    // Launch arguments are ignored (a second launch's as well): only the program name is passed on.
    char* argv[] = {const_cast<char*>("corvel-studio"), nullptr};
    return g_application_run(G_APPLICATION(app_), 1, argv);
  }

 private:
  static gboolean drain(gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    std::deque<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      // The batch is swapped out under the lock and run without it, so work that posts more
      // neither deadlocks on the mutex nor runs in this batch: it schedules a new idle source.
      batch.swap(self->queue_);
      self->drain_scheduled_ = false;
    }
    for (auto& work : batch) work();
    // Each idle source runs once; `post` schedules the next.
    return G_SOURCE_REMOVE;
  }

  // The one way out of the program. The back end refuses while a job runs and the quit is not
  // confirmed; otherwise it empties the temp folder. The process then ends at once: no job worker or
  // update check still running can touch state that exit would have destroyed.
  void exit_now_if_allowed(int status) {
    // Before setup has produced a back end there is nothing to ask, and the process ends directly.
    if (backend_ && !backend_->exit_requested()) return;
    // `before_exit` writes the queued log lines now, because _exit runs no destructors or atexit
    // handlers.
    if (backend_) backend_->before_exit();
    // Standard streams are flushed by hand for the same reason.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }

  // Primary instance only. Without a session bus GLib lets a second instance start, so locks in the
  // cache and data folders guard the working files and the history; they are taken before setup
  // empties the temp folder.
  static void on_startup(GApplication*, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    const auto dirs = platform::app_dirs(platform::process_env);
    // Without folders no lock is taken and `instance_locks_` stays empty.
    if (!dirs) return;  // setup reports the missing folders
    auto locks = take_instance_locks(*dirs);
    // Another copy already holds a lock: this one prints a notice and ends at once with status 0.
    if (!locks) {
      std::fputs("Corvel Studio is already running.\n", stderr);
      _exit(0);
    }
    self->instance_locks_ = std::move(*locks);
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    // Activate also fires on a second launch; once a window exists it is only raised.
    if (self->window_ != nullptr) {
      self->raise_window();
      return;
    }
    self->build_window();
    // Setup runs after the window and view exist, so the back end it returns delivers to a live
    // page; a failure prints the reason and ends with status 1.
    auto backend = self->setup_(*self);
    if (!backend) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   backend.error().c_str());
      std::fflush(stderr);
      _exit(1);
    }
    self->backend_ = std::move(*backend);
    log_unlocked_folders(self->instance_locks_);  // the log starts with setup
    // SIGTERM and SIGINT take the same exit check as closing the window, so an unconfirmed running
    // job keeps the process alive.
    g_unix_signal_add(SIGTERM, &ShellImpl::on_signal, self);
    g_unix_signal_add(SIGINT, &ShellImpl::on_signal, self);
  }

  // A second launch: bring the window back.
  void raise_window() {
    logging::info("second launch: window restored");
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  static gboolean on_signal(gpointer data) {
    static_cast<ShellImpl*>(data)->exit_now_if_allowed(0);
    // The handler stays installed, so a later signal is checked again.
    return G_SOURCE_CONTINUE;
  }

  void build_window() {
    const WindowConfig& config = options_.config.window;
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    // Only a minimum size is hinted; the default size is just what the window opens with.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_window_icon();
    g_signal_connect(window_, "delete-event", G_CALLBACK(&ShellImpl::on_delete), this);

    // An ephemeral context: the web view keeps no cookies, storage or cache on disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                           &ShellImpl::on_app_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(),
                                           &ShellImpl::on_asset_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both schemes are marked secure and CORS-enabled, so the page on one scheme may fetch from
    // the other.
    for (const auto scheme : {kAppScheme, kAssetScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
    }
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&ShellImpl::on_automation_started), this);
    }

    std::string media_error;
    // A media server that fails to start is only logged: the window still opens, and the policy is
    // built from whatever `origin()` holds.
    if (!media_.start(media_error))
      logging::error("media server failed", {logging::text("error", media_error)});
    // The policy is rebuilt here because it must name the media server's origin, which exists only
    // after `start`.
    options_.config.content_security_policy = content_security_policy(media_.origin());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The base address is JSON-encoded so it lands in the script as a quoted string literal.
    const std::string shim_source = page_shim(nlohmann::json(media_.base()).dump());
    WebKitUserScript* shim =
        webkit_user_script_new(shim_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    if (options_.automation) {
      WebKitUserScript* recorder =
          webkit_user_script_new(kConsoleRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, recorder);
      webkit_user_script_unref(recorder);
    }
    // With reply: each `postMessage` to "corvel" in the page gets a promise that `deliver_reply`
    // settles later.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvel", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::corvel",
                     G_CALLBACK(&ShellImpl::on_command), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to the settings and content manager, so the local ones are
    // dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&ShellImpl::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&ShellImpl::on_create), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&ShellImpl::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&ShellImpl::on_drag_data), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&ShellImpl::on_web_process_ended), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // An empty asset table with an app-scheme start address only prints a hint; the load still
    // runs and fails with not found.
    if (assets_.empty() && options_.config.start_url.starts_with(kAppOrigin))
      std::fputs("Corvel Studio: this build holds no interface (build web/ first, as scripts/run does)\n",
                 stderr);
    webkit_web_view_load_uri(view_, options_.config.start_url.c_str());
    gtk_widget_show_all(window_);
  }

  void set_window_icon() {
    // Rasterizes the embedded SVG favicon at 32×32; a missing asset or a failed decode leaves the
    // default icon.
    const auto found = assets_.find("/corvel-favicon.svg");
    if (found == assets_.end()) return;
    const auto svg = decompress(found->second);
    if (!svg) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, 32, 32);
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
    } else {
      // The loader is closed on failure too, as GdkPixbufLoader expects before it is freed.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    // A refusal means the back end has asked the page to confirm quitting; TRUE keeps the window
    // open meanwhile.
    if (self->backend_ && !self->backend_->close_requested()) return TRUE;
    // Checked again inside: `exit_now_if_allowed` calls `exit_requested`, which also empties the
    // temp folder before the process ends.
    self->exit_now_if_allowed(0);
    return TRUE;
  }

  // ----- commands -----

  static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    // Reads a string property of the message; a non-object message or a non-string property gives
    // nothing.
    const auto text_property = [message](const char* name) -> std::optional<std::string> {
      if (!jsc_value_is_object(message)) return std::nullopt;
      JSCValue* value = jsc_value_object_get_property(message, name);
      std::optional<std::string> text;
      if (jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
      }
      g_object_unref(value);
      return text;
    };
    const auto name = text_property("command");
    auto args = text_property("args");
    // The first command after a reload shows the reloaded page is running.
    if (self->reloading_) {
      // The reloaded page runs and talks to the program again.
      self->reloading_ = false;
      logging::info("interface back after a reload");
    }
    // Numbers start at 1 and only grow, so 0 never names a page call.
    const CallId call = self->next_call_++;
    // Every message, valid or not, is registered first, because `deliver_reply` answers only calls
    // it finds in `calls_`.
    self->calls_.emplace(call, std::make_unique<PendingCall>(reply, jsc_value_get_context(message)));
    if (!name || !args) {
      self->deliver_reply(call, false, R"("invalid command message")");
    } else if (!self->backend_) {
      self->deliver_reply(call, false, R"("Corvel Studio is still starting")");
    } else if (!self->backend_->dispatch(*name, *args, call)) {
      const nlohmann::json refusal = "Command " + *name + " not found";
      self->deliver_reply(call, false,
                          refusal.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // TRUE: the handler has taken the reply and answers it now or later.
    return TRUE;
  }

  // ----- navigation -----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    // Requests for new windows are always ignored, as `on_create` also refuses.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri.starts_with(self->page_origin_ + "/")) {
        logging::warn("navigation refused", {logging::text("uri", uri)});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // FALSE leaves every other decision, such as responses, to WebKit's default.
    return FALSE;
  }

  // Returning no view refuses every window the page tries to open.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // ----- the interface's files -----

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    // A path with no key or an unknown key is answered with not found.
    const auto key = app_file_key(webkit_uri_scheme_request_get_path(request));
    const auto found = key ? self->assets_.find(*key) : self->assets_.end();
    if (found == self->assets_.end()) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    // Each request decompresses the asset again; the text moves into a heap string that the GBytes
    // owns and deletes when the body is released.
    auto bytes = decompress(found->second);
    if (!bytes) return finish_with_error(request, G_IO_ERROR_INVALID_DATA, "damaged interface file");
    auto* owned = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    // The content type comes from the key, and every interface file carries the policy built in
    // `build_window`.
    webkit_uri_scheme_response_set_content_type(response, std::string(media_type_for(*key)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->options_.config.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    // The response holds the stream and the stream holds the bytes, so the local references are
    // dropped.
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  // ----- local files -----

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    const char* range = nullptr;
    // A Range header, when sent, is passed on; `answer_file_request` decides status, range and
    // length.
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
      range = soup_message_headers_get_one(headers, "Range");
    FileAnswer answer = answer_file_request(
        self->scope_, asset_request_path(webkit_uri_scheme_request_get_uri(request)), range);
    if (answer.status == 403) {
      logging::warn("asset request refused",
                    {logging::text("uri", webkit_uri_scheme_request_get_uri(request))});
      // Paths outside the scope fail with permission denied and are logged with the full URI.
      return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "outside the asset scope");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", self->page_origin_.c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    if (!answer.content_range.empty())
      soup_message_headers_append(headers, "Content-Range", answer.content_range.c_str());
    GInputStream* stream = nullptr;
    if (answer.fd) {
      // The file is moved to the start of the range; offset 0 needs no seek, and a failed seek
      // frees the headers built so far.
      if (answer.offset > 0 && ::lseek(answer.fd.get(), static_cast<off_t>(answer.offset), SEEK_SET) < 0) {
        soup_message_headers_unref(headers);
        return finish_with_error(request, G_IO_ERROR_FAILED, "seek failed");
      }
      // The unix stream takes the released descriptor and closes it; the range stream stops at the
      // answer's length even if the file grows.
      stream = range_stream_new(g_unix_input_stream_new(answer.fd.release(), TRUE), answer.length);
    } else {
      // Without a file the answer has an empty body.
      stream = g_memory_input_stream_new();
    }
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.length));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(answer.media_type).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ----- drops -----

  // Only the drop itself counts; the files are asked for here and arrive in `on_drag_data`.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // A drop that offers no URI list is left to the view (FALSE).
    if (g_list_find(gdk_drag_context_list_targets(context), uri_list) == nullptr) return FALSE;
    // Marks the data about to arrive as requested here, so `on_drag_data` ignores data it did not
    // ask for.
    self->drop_pending_ = true;
    gtk_drag_get_data(widget, context, uri_list, time);
    // Stopping emission keeps the web view's own drop handling from seeing the drop as well.
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    // Data not requested by `on_drag_drop` is left to other handlers.
    if (!self->drop_pending_) return;
    self->drop_pending_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** uri = uris; *uri != nullptr; ++uri) {
        // Local files only: a remote address has no path here.
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    // The drop counts as successful only when at least one local path came through; remote
    // addresses are skipped without notice.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    // Only non-empty drops reach the back end, which is absent until setup finishes.
    if (!paths.empty() && self->backend_) self->backend_->files_dropped(std::move(paths));
  }

  // ----- the web view's process -----

  // The page lives in a process of its own; when it ends (a crash in the renderer, the system's memory
  // limit) the window would keep its last frame and answer nothing. The engine and its state live in
  // this process, so the interface is loaded again and reads it back; a second end soon after a reload
  // is not retried blindly: the user is told and chooses.
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<ShellImpl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended by the program";
    // The page's unanswered calls went with it.
    self->calls_.clear();
    // The watch chooses a reload or the question from the time of this end.
    const auto action = self->web_process_.ended(WebProcessWatch::Clock::now());
    logging::error("web view process ended",
                   {logging::text("reason", why),
                    logging::text("next", action == WebProcessAction::Reload ? "reload" : "ask the user")});
    if (action == WebProcessAction::Reload) return self->reload_interface();
    self->ask_after_web_process_ended();
  }

  void reload_interface() {
    // Stays set until the reloaded page sends its first command.
    reloading_ = true;
    logging::info("interface reloading");
    webkit_web_view_load_uri(view_, options_.config.start_url.c_str());
  }

  // Told when the interface ended again soon after a reload. Escape and the close box try again, as
  // the default key does: the engine and a running job are intact, so nothing is lost by staying.
  void ask_after_web_process_ended() {
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                               "%s", "Corvel Studio's window stopped working again.");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        "Your files were not changed. Quit Corvel Studio and open it again, or try to show the window "
        "once more. Details are in the log file.");
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Try again", kTryAgainResponse, "_Quit", kQuitResponse,
                           nullptr);
    // Try again is the default, so Enter keeps the program running.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kTryAgainResponse);
    gtk_window_set_title(GTK_WINDOW(dialog), "Corvel Studio stopped working");
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                       // The dialog is destroyed before acting, so a follow-up dialog from
                       // `carry_out` never stacks on it.
                       gtk_widget_destroy(GTK_WIDGET(self));
                       static_cast<ShellImpl*>(data)->carry_out(StoppedWindowDialog::StoppedWorking,
                                                                response);
                     }),
                     this);
    gtk_widget_show(dialog);
  }

  // The page would ask before a quit cancels a running job, but it is gone: the window asks in the
  // page's own words. Enter keeps the job.
  void ask_quit_question() {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", contract::kQuitConfirmation);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", kCancelResponse, "_Quit and cancel", kQuitResponse,
                           nullptr);
    // Cancel is the default, so Enter keeps the job.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCancelResponse);
    gtk_window_set_title(GTK_WINDOW(dialog), options_.config.product_name.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                       gtk_widget_destroy(GTK_WIDGET(self));
                       static_cast<ShellImpl*>(data)->carry_out(StoppedWindowDialog::QuitQuestion, response);
                     }),
                     this);
    gtk_widget_show(dialog);
  }

  // The user's answer to either dialog.
  void carry_out(StoppedWindowDialog dialog, int response) {
    // Whether a job runs is asked when the answer comes, not when the dialog opened, so a job that
    // ended meanwhile changes the step.
    const bool job_running = backend_ && backend_->quit_needs_confirmation();
    switch (after_stopped_window_answer(dialog, response, job_running)) {
      case StoppedWindowStep::Reload:
        // The watch is told of this reload before the page loads again.
        web_process_.reloaded(WebProcessWatch::Clock::now());
        return reload_interface();
      case StoppedWindowStep::AskQuitQuestion:
        return ask_quit_question();
      case StoppedWindowStep::AskAgain:
        logging::info("quit not confirmed after the window stopped working: the job goes on");
        return ask_after_web_process_ended();
      case StoppedWindowStep::Quit:
        logging::info("quit after the window stopped working");
        // With a back end the quit goes through the quit command, which answers call 0 and is
        // dropped; otherwise the exit check runs directly.
        if (backend_) return backend_->quit_confirmed();
        return exit_now_if_allowed(0);
    }
  }

  // ----- test builds: WebDriver -----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    // Names the application for the automation session and hands every "create-web-view" request
    // the one existing view, so tests drive the main window instead of a new one.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "corvel-studio");
    webkit_application_info_set_version(info, 0, 9, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<ShellImpl*>(self)->view_;
                     }),
                     data);
  }

  ShellOptions options_;
  SetupStep setup_;
  app::AssetScope scope_;
  std::string page_origin_;
  // Built from references to `scope_` and `page_origin_`, which are declared above and so
  // initialized first.
  MediaServer media_{scope_, page_origin_};
  std::unordered_map<std::string, WebAsset> assets_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Empty until setup succeeds; handlers check it before each use.
  std::unique_ptr<Backend> backend_;
  // Holds a reference back to this shell, which lives until the process ends.
  std::shared_ptr<DesktopServices> services_ = std::make_shared<DesktopServices>(*this);
  // The page's calls waiting for their answers.
  struct PendingCall {
    // Takes its own references to the reply and the page's JS context, released in the destructor;
    // copying is deleted so they are released once.
    PendingCall(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingCall() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  // Call numbers to pending replies, filled by `on_command`, emptied by `deliver_reply` and when
  // the web process ends.
  std::unordered_map<CallId, std::unique_ptr<PendingCall>> calls_;
  CallId next_call_ = 1;
  InstanceLocks instance_locks_;
  // Set between a drop and the data it requested.
  bool drop_pending_ = false;
  WebProcessWatch web_process_;
  // Set while a reloaded page has not yet sent a command.
  bool reloading_ = false;

  // These three are the only members touched off the main thread, always under this mutex.
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  bool drain_scheduled_ = false;
};

DesktopServices::Picked DesktopServices::pick(GtkFileChooserAction action, std::string filter_name,
                                              std::vector<std::string> extensions) {
  ShellImpl& shell = shell_;
  // The dialog is built on the main thread, and `done` is called from its response handler after
  // it closes.
  return on_main_thread<Picked>(shell, [&shell, action, filter_name = std::move(filter_name),
                                        extensions = std::move(extensions)](auto done) mutable {
    const bool file = action == GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = file ? file_dialog_title(filter_name) : std::string(kFolderDialogTitle);
    // A plain dialog rather than the native one: its size can be held to the window's screen.
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), shell.window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                    file ? "_Open" : "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    shell.fit_to_screen(GTK_WINDOW(dialog));
    if (!extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filter_name.c_str());
      for (const auto& extension : extensions) {
        // Both letter cases: GTK's patterns are case-sensitive.
        std::string pattern = "*.";
        // "jpg" becomes "*.[jJ][pP][gG]", so "PHOTO.JPG" and "photo.Jpg" both match.
        for (const char c : extension)
          pattern += "[" + std::string(1, static_cast<char>(std::tolower(c))) +
                     std::string(1, static_cast<char>(std::toupper(c))) + "]";
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // Shown without a nested main loop: answers and events keep flowing while the dialog is open. Any
    // way of closing it (a key, the close button, the window manager) ends in one "response".
    using Done = decltype(done);
    // The callback moves to the heap because the signal outlives this lambda; the handler takes it
    // back into a unique_ptr and frees it after the call.
    auto* pending = new Done(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                       std::unique_ptr<Done> finish(static_cast<Done*>(data));
                       // Cancel, Escape or closing the dialog gives an empty optional; only accept
                       // reads the chosen file.
                       Picked picked = std::optional<std::filesystem::path>{};
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GFile* chosen = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(self));
                         gchar* path = chosen != nullptr ? g_file_get_path(chosen) : nullptr;
                         if (path != nullptr) {
                           picked = std::optional<std::filesystem::path>(path);
                         } else {
                           // A chosen item with no local path is an error rather than a cancel.
                           picked = std::unexpected(std::string("not a local path"));
                         }
                         g_free(path);
                         if (chosen != nullptr) g_object_unref(chosen);
                       }
                       // The dialog is gone before the result is handed over.
                       gtk_widget_destroy(GTK_WIDGET(self));
                       (*finish)(std::move(picked));
                     }),
                     pending);
    gtk_widget_show(dialog);
  });
}

// Asks the desktop each of its usual ways in turn (see `open_steps`); the error names every way that
// failed and why, for the log.
std::expected<void, std::string> open_on_desktop(const std::vector<OpenStep>& steps) {
  return open_in_order(steps, [](const OpenStep& step) -> std::expected<void, std::string> {
    // The default-handler way launches the URI; the other ways call the FileManager1 D-Bus
    // interface on the session bus.
    if (step.way == OpenWay::DefaultHandler) return launch_uri(step.uri);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      std::string message = error != nullptr ? error->message : "no session bus";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(message);
    }
    const gchar* items[] = {step.uri.c_str(), nullptr};
    // ShowItems selects the item in its folder; every other file-manager way asks for ShowFolders.
    const char* method = step.way == OpenWay::FileManagerShowItems ? "ShowItems" : "ShowFolders";
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        method, g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (result == nullptr) {
      std::string message = error != nullptr ? error->message : "no answer";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(message);
    }
    g_variant_unref(result);
    return {};
  });
}

std::expected<void, std::string> DesktopServices::open_path(const std::filesystem::path& path) {
  std::error_code error;
  // A failed check counts as not a folder, so the path is opened as a file.
  const bool folder = std::filesystem::is_directory(path, error);
  auto steps = open_steps(folder ? OpenTarget::Folder : OpenTarget::File, uri_of(path), {});
  return on_main_thread<std::expected<void, std::string>>(
      shell_, [steps = std::move(steps)](auto done) { done(open_on_desktop(steps)); });
}

// The file manager's "show items" call selects the file in its folder; without one the folder opens.
std::expected<void, std::string> DesktopServices::reveal_path(const std::filesystem::path& path) {
  // Both the item and its parent folder are given, so the steps can fall back to opening the
  // folder.
  auto steps = open_steps(OpenTarget::Reveal, uri_of(path), uri_of(path.parent_path()));
  return on_main_thread<std::expected<void, std::string>>(
      shell_, [steps = std::move(steps)](auto done) { done(open_on_desktop(steps)); });
}

std::expected<void, std::string> DesktopServices::open_url(std::string_view url) {
  // The URL is copied into the task, because the view it came from may not outlive the wait.
  return on_main_thread<std::expected<void, std::string>>(
      shell_, [uri = std::string(url)](auto done) { done(launch_uri(uri)); });
}

std::expected<void, std::string> DesktopServices::allow_asset(const std::filesystem::path& path) {
  // `allow_file` returns a refusal message, or nothing when the file is allowed.
  if (auto refused = shell_.asset_scope().allow_file(path)) return std::unexpected(*refused);
  return {};
}

// Exits go through the shell's queue and its exit check, never straight out.
void DesktopServices::exit(int status) { shell_.request_exit(status); }

}  // namespace

int Shell::run(ShellOptions options, SetupStep setup) {
  // The fixed folders of the asset scope come from the same per-user folders setup resolves.
  std::vector<std::filesystem::path> folders;
  // Without the per-user folders the scope starts with no fixed folders; setup reports the problem
  // later.
  if (const auto dirs = platform::app_dirs(platform::process_env))
    folders = fixed_asset_folders(dirs->cache / "temp", dirs->data);
  // Lives until the process ends (the program leaves through _exit).
  auto* shell = new ShellImpl(std::move(options), std::move(setup), std::move(folders));
  return shell->run();
}

}  // namespace corvel::shell
