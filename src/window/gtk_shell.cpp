// The native window: GTK 3 with a WebKitGTK view showing the web bridge's
// page. Everything that touches GTK runs on the thread that runs the window
// (the process's main thread); other threads hand work to it through the
// default main context.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sys.h"
#include "base/text.h"
#include "shell/shell.h"
#include "window/gtk_shell.h"

namespace tandemoor {
namespace {

// How often the page hears that files still hover over the window; the page
// hides its drop hint a little while after the last such signal.
constexpr guint kHoverRepeatMs = 300;

// --- the window shell's own log ----------------------------------------------
// GLib, GTK and WebKit report their warnings through GLib's log; they go to a
// file of the shell's own in the data directory rather than to the terminal.

std::mutex gLogMu;
std::FILE* gLogFile = nullptr;

GLogWriterOutput WriteShellLog(GLogLevelFlags level, const GLogField* fields, gsize nFields, gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < nFields; ++i) {
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  std::lock_guard lk(gLogMu);
  if (gLogFile == nullptr) return g_log_writer_standard_streams(level, fields, nFields, nullptr);
  gchar* line = g_log_writer_format_fields(level, fields, nFields, FALSE);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(gLogFile, "%s %s\n", stamp, line);
  std::fflush(gLogFile);
  g_free(line);
  return G_LOG_WRITER_HANDLED;
}

void OpenShellLog(const std::string& dataDir) {
  static std::once_flag writerOnce;
  std::call_once(writerOnce, [] { g_log_set_writer_func(WriteShellLog, nullptr, nullptr); });
  if (dataDir.empty()) return;
  std::FILE* f = std::fopen((dataDir + "/window.log").c_str(), "ae");
  std::lock_guard lk(gLogMu);
  if (f == nullptr) return;
  if (gLogFile != nullptr) std::fclose(gLogFile);
  gLogFile = f;
}

// --- running work on the window's thread -------------------------------------

using Task = std::function<void()>;

gboolean RunTask(gpointer p) {
  (*static_cast<Task*>(p))();
  return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer p) { delete static_cast<Task*>(p); }

void PostTask(Task fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunTask, new Task(std::move(fn)), DeleteTask);
}

// --- the file-open dialog ----------------------------------------------------

// One caller waiting for one dialog's answer. The answer is given once: by
// the dialog, or as "cancelled" when the window closes first.
struct DialogRequest {
  FileDialogOptions opts;
  GtkWidget* dialog = nullptr;  // window thread only

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string path;

  void Answer(std::string p) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      path = std::move(p);
    }
    cv.notify_all();
  }
  bool Done() {
    std::lock_guard lk(mu);
    return done;
  }
};

// --- desktop notifications --------------------------------------------------
// WebKit would hand the page's notifications to the desktop's notification
// server as they are, and a server that renders markup in them would draw a
// peer's <b>, or a link whose target it hides, from a name or a message. So
// the window shows them itself, over the session bus, with the title and
// the body escaped for a server that renders markup and as they are for one
// that shows plain text. A click on one reaches the page as WebKit's would.

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

// What a notification server is sent: markup it would render, escaped.
std::string NotificationText(const char* text, bool serverRendersMarkup) {
  if (text == nullptr) return {};
  if (!serverRendersMarkup) return text;
  gchar* escaped = g_markup_escape_text(text, -1);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

class DesktopNotifications {
 public:
  explicit DesktopNotifications(std::string appName) : appName_(std::move(appName)) {}
  ~DesktopNotifications() {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    for (auto& [id, n] : shown_) Forget(n);
    for (auto& n : waiting_) g_object_unref(n);
    if (bus_ != nullptr) {
      if (signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signals_);
      g_object_unref(bus_);
    }
  }
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Window thread. Shows the page's notification; it is held until the
  // server says it closed.
  void Show(WebKitNotification* n) {
    waiting_.push_back(WEBKIT_NOTIFICATION(g_object_ref(n)));
    if (ready_) return Flush();
    if (connecting_) return;
    connecting_ = true;
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, OnBus, this);
  }

 private:
  static void OnBus(GObject*, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &err);
    if (bus == nullptr) return StepFailed(err, "no session bus for notifications", self);
    auto* s = static_cast<DesktopNotifications*>(self);
    s->bus_ = bus;
    s->signals_ = g_dbus_connection_signal_subscribe(bus, kNotifyName, kNotifyName, nullptr, kNotifyPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, s, nullptr);
    g_dbus_connection_call(bus, kNotifyName, kNotifyPath, kNotifyName, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, s->cancel_, OnCapabilities, s);
  }

  static void OnCapabilities(GObject* bus, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GVariant* caps = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
    if (caps == nullptr) return StepFailed(err, "no notification server", self);
    auto* s = static_cast<DesktopNotifications*>(self);
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") s->markup_ = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(caps);
    s->ready_ = true;
    s->connecting_ = false;
    s->Flush();
  }

  // Without a server the notifications go nowhere (as WebKit's would); the
  // next one tries again. A cancelled step is the shell's end: `self` is gone.
  static void StepFailed(GError* err, const char* what, gpointer self) {
    if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      Logf("shell: %s: %s", what, err->message);
      static_cast<DesktopNotifications*>(self)->GiveUp();
    }
    g_error_free(err);
  }

  void GiveUp() {
    connecting_ = false;
    for (auto& n : waiting_) g_object_unref(n);
    waiting_.clear();
  }

  void Flush() {
    for (WebKitNotification* n : waiting_) {
      GVariantBuilder actions;
      g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
      std::string title = NotificationText(webkit_notification_get_title(n), markup_);
      std::string body = NotificationText(webkit_notification_get_body(n), markup_);
      auto* call = new Call{this, n};
      g_dbus_connection_call(bus_, kNotifyName, kNotifyPath, kNotifyName, "Notify",
                             g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, "", title.c_str(), body.c_str(),
                                           &actions, nullptr, -1),
                             G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, OnShown, call);
    }
    waiting_.clear();
  }

  struct Call {
    DesktopNotifications* self;
    WebKitNotification* n;  // held
  };

  static void OnShown(GObject* bus, GAsyncResult* res, gpointer p) {
    std::unique_ptr<Call> call(static_cast<Call*>(p));
    GError* err = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &err);
    if (answer == nullptr) {
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) Logf("shell: notification: %s", err->message);
      g_error_free(err);
      g_object_unref(call->n);
      return;
    }
    guint32 id = 0;
    g_variant_get(answer, "(u)", &id);
    g_variant_unref(answer);
    DesktopNotifications* s = call->self;
    // The page may close it (or WebKit, with the page): the server is told.
    g_signal_connect(call->n, "closed", G_CALLBACK(OnClosedByPage), s);
    s->shown_[id] = call->n;
  }

  static void OnClosedByPage(WebKitNotification* n, gpointer self) {
    auto* s = static_cast<DesktopNotifications*>(self);
    for (auto it = s->shown_.begin(); it != s->shown_.end(); ++it) {
      if (it->second != n) continue;
      g_dbus_connection_call(s->bus_, kNotifyName, kNotifyPath, kNotifyName, "CloseNotification",
                             g_variant_new("(u)", it->first), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                             nullptr);
      s->Forget(it->second);
      s->shown_.erase(it);
      return;
    }
  }

  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* params, gpointer self) {
    auto* s = static_cast<DesktopNotifications*>(self);
    std::string_view name(signal);
    guint32 id = 0;
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      auto it = s->shown_.find(id);
      if (it != s->shown_.end() && std::string_view(action) == "default") webkit_notification_clicked(it->second);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      auto it = s->shown_.find(id);
      if (it == s->shown_.end()) return;
      WebKitNotification* n = it->second;
      s->shown_.erase(it);
      s->Forget(n);
    }
  }

  void Forget(WebKitNotification* n) {
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
  }

  std::string appName_;
  GCancellable* cancel_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;
  guint signals_ = 0;
  bool connecting_ = false;
  bool ready_ = false;
  bool markup_ = false;  // the server renders body markup
  std::vector<WebKitNotification*> waiting_;            // held, for the server's answer
  std::map<guint32, WebKitNotification*> shown_;         // held, by the server's id
};

class WindowShell : public Shell {
 public:
  explicit WindowShell(ShellOptions opts) : opts_(std::move(opts)) {
    // No staging folder: the window hands the page real paths, for the
    // dialog and for drops, so the page never uploads a file here.
    bridge_ = std::make_unique<BridgeServer>(BridgeOptionsFor(opts_, {}));
  }

  ~WindowShell() override { bridge_->Stop(); }

  Status Run() override;

  void Emit(std::string_view name, const nlohmann::ordered_json& value) override { bridge_->Emit(name, value); }

  Result<std::string> OpenFileDialog(const FileDialogOptions& opts) override;

  void Quit() override {
    std::lock_guard lk(mu_);
    switch (state_) {
      case State::kNew:
        quitEarly_ = true;
        break;
      case State::kRunning:
        PostTask([this] { BeginClose("quit"); });
        break;
      default:
        break;  // already closing
    }
  }

 private:
  enum class State { kNew, kRunning, kClosing, kDone };

  void BuildWindow();
  void DestroyWindow();
  void BeginClose(const char* why);
  void ShowDialog(const std::shared_ptr<DialogRequest>& req);
  void CallPage(const std::string& script);

  // Drops.
  void ResetDrag(GdkDragContext* ctx);
  void StartHover();
  void StopHover(bool tellPage);
  void DeliverDrop();

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnSignal(gpointer self);
  static void OnDialogResponse(GtkDialog* dialog, gint response, gpointer req);
  static void OnDragDataReceived(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                 guint, gpointer self);
  static gboolean OnDragMotion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer self);
  static void OnDragLeave(GtkWidget*, GdkDragContext* ctx, guint, gpointer self);
  static gboolean OnDragDrop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer self);
  static gboolean OnHoverTick(gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  bool OwnPage(std::string_view uri) const;
  static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void OnInitNotificationPermissions(WebKitWebContext* ctx, gpointer self);
  static gboolean OnShowNotification(WebKitWebView*, WebKitNotification* n, gpointer self);

  ShellOptions opts_;
  std::unique_ptr<BridgeServer> bridge_;
  std::atomic<bool> ran_{false};
  std::thread::id windowThread_;  // set by Run before anything can call in

  // Guards the state and the list of waiting dialog callers. Work is posted
  // to the window's thread only while running, and under this lock, so that
  // nothing is left queued once Run has drained the loop.
  std::mutex mu_;
  State state_ = State::kNew;
  bool quitEarly_ = false;
  std::list<std::shared_ptr<DialogRequest>> dialogs_;

  // Window thread only.
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  std::unique_ptr<DesktopNotifications> notifications_;
  bool reloaded_ = false;
  struct {
    GdkDragContext* ctx = nullptr;  // the drag these fields describe (held)
    std::vector<std::string> paths;
    bool dropped = false;
    bool delivered = false;
    guint hoverTimer = 0;
  } drag_;
};

Status WindowShell::Run() {
  if (ran_.exchange(true)) return Fail("shell: already run");
  windowThread_ = std::this_thread::get_id();
  {
    std::lock_guard lk(mu_);
    if (quitEarly_) {
      // Quit before Run: nothing was shown, nothing to start or stop.
      state_ = State::kDone;
      return {};
    }
  }
  if (Status st = bridge_->Start(); !st) {
    std::lock_guard lk(mu_);
    state_ = State::kDone;
    return Fail("shell", st.error());
  }

  OpenShellLog(opts_.dataDir);
  loop_ = g_main_loop_new(nullptr, FALSE);
  BuildWindow();
  Context ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard lk(mu_);
    state_ = State::kRunning;
    if (quitEarly_) PostTask([this] { BeginClose("quit"); });
  }
  // Ctrl+C in the terminal and the session's end close the window like its
  // close button: the peers hear goodbye and the store is closed.
  guint sigint = g_unix_signal_add(SIGINT, OnSignal, this);
  guint sigterm = g_unix_signal_add(SIGTERM, OnSignal, this);
  Logf("shell: window on %s/", bridge_->Origin().c_str());
  if (opts_.startup) opts_.startup(*this, ctx);
  webkit_web_view_load_uri(view_, bridge_->LaunchURL().c_str());

  g_main_loop_run(loop_);
  g_source_remove(sigint);
  g_source_remove(sigterm);

  Logf("shell: closing");
  // The page goes first, and its connections with it, so that the bridge
  // stops at once instead of waiting out their keep-alive. Dialog callers
  // were answered when the close began; running calls finish, and the event
  // stream ends before the application shuts down under it.
  DestroyWindow();
  // Run whatever is still queued (it finds the window gone), and let GTK
  // and WebKit finish tearing the window down.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  bridge_->Stop();
  if (opts_.shutdown) opts_.shutdown();
  ctx.Cancel();
  {
    std::lock_guard lk(mu_);
    state_ = State::kDone;
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return {};
}

void WindowShell::BuildWindow() {
  const WindowOptions& w = opts_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  GdkGeometry hints{};
  hints.min_width = w.minWidth;
  hints.min_height = w.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The window's own background shows before the page paints and wherever
  // the view is transparent.
  std::string css = Strf("window { background-color: rgba(%d, %d, %d, %g); }", w.background.r, w.background.g,
                         w.background.b, w.background.a);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // The view keeps its cookies, cache and local storage in "webview" in the
  // data directory.
  WebKitWebsiteDataManager* data = nullptr;
  if (!opts_.dataDir.empty()) {
    std::string dir = opts_.dataDir + "/webview";
    (void)MakeDirs(dir, 0700);  // the view copes without it
    std::string cache = dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  webContext_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(webContext_, "initialize-notification-permissions", G_CALLBACK(OnInitNotificationPermissions),
                   this);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webContext_));
  GdkRGBA bg{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0, w.background.a};
  webkit_web_view_set_background_color(view_, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // The page copies invite links and texts to the clipboard.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  // Connected before WebKit's own handlers, which run last: these see the
  // drag first and leave it to WebKit afterwards.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(OnDragMotion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(OnDragLeave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
  notifications_ = std::make_unique<DesktopNotifications>(w.title);
  g_signal_connect(view_, "show-notification", G_CALLBACK(OnShowNotification), this);

  gtk_widget_show_all(window_);
  // Shown on the screen, not just queued, before start-up hears of it.
  gdk_display_sync(gtk_widget_get_display(window_));
}

void WindowShell::DestroyWindow() {
  ResetDrag(nullptr);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  window_ = nullptr;
  view_ = nullptr;
  notifications_.reset();
  if (webContext_ != nullptr) g_object_unref(webContext_);
  webContext_ = nullptr;
}

// Window thread. Answers every waiting dialog caller, hides the window and
// ends the loop; Run does the rest.
void WindowShell::BeginClose(const char* why) {
  std::list<std::shared_ptr<DialogRequest>> waiting;
  {
    std::lock_guard lk(mu_);
    if (state_ != State::kRunning) return;
    state_ = State::kClosing;
    waiting = dialogs_;
  }
  Logf("shell: window closing (%s)", why);
  for (auto& req : waiting) {
    req->Answer("");
    if (req->dialog != nullptr) {
      gtk_widget_destroy(req->dialog);
      req->dialog = nullptr;
    }
  }
  StopHover(false);
  gtk_widget_hide(window_);
  g_main_loop_quit(loop_);
}

gboolean WindowShell::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowShell*>(self)->BeginClose("window closed");
  return TRUE;  // the window is destroyed once shut-down has run
}

gboolean WindowShell::OnSignal(gpointer self) {
  static_cast<WindowShell*>(self)->BeginClose("signal");
  return G_SOURCE_CONTINUE;
}

// --- the file-open dialog ----------------------------------------------------

Result<std::string> WindowShell::OpenFileDialog(const FileDialogOptions& opts) {
  auto req = std::make_shared<DialogRequest>();
  req->opts = opts;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::kNew) return Fail("file dialog: the window is not open");
    // Closing (or closed): the user is gone, which is no choice at all.
    if (state_ != State::kRunning) return std::string();
    dialogs_.push_back(req);
    PostTask([this, req] { ShowDialog(req); });
  }
  if (std::this_thread::get_id() == windowThread_) {
    // Called from the window's own thread: keep the window alive until the
    // answer comes, as a modal dialog's own loop would.
    while (!req->Done()) g_main_context_iteration(nullptr, TRUE);
  } else {
    std::unique_lock lk(req->mu);
    req->cv.wait(lk, [&] { return req->done; });
  }
  {
    std::lock_guard lk(mu_);
    dialogs_.remove(req);
  }
  std::lock_guard lk(req->mu);
  return req->path;
}

void WindowShell::ShowDialog(const std::shared_ptr<DialogRequest>& req) {
  {
    std::lock_guard lk(mu_);
    if (state_ != State::kRunning) {
      req->Answer("");
      return;
    }
  }
  if (req->Done()) return;
  const FileDialogOptions& o = req->opts;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title.c_str(), GTK_WINDOW(window_),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!o.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, o.defaultDirectory.c_str());
  if (!o.defaultFilename.empty()) {
    // An open dialog preselects an existing file by its full path.
    std::string dir = o.defaultDirectory;
    if (dir.empty()) {
      gchar* cwd = g_get_current_dir();
      dir = cwd;
      g_free(cwd);
    }
    gchar* full = g_build_filename(dir.c_str(), o.defaultFilename.c_str(), nullptr);
    gtk_file_chooser_set_filename(chooser, full);
    g_free(full);
  }
  req->dialog = dialog;
  g_signal_connect_data(dialog, "response", G_CALLBACK(OnDialogResponse),
                        new std::shared_ptr<DialogRequest>(req),
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogRequest>*>(p); },
                        GConnectFlags(0));
  gtk_widget_show(dialog);
}

void WindowShell::OnDialogResponse(GtkDialog* dialog, gint response, gpointer p) {
  std::shared_ptr<DialogRequest> req = *static_cast<std::shared_ptr<DialogRequest>*>(p);
  std::string path;
  // Escape and the window's close button answer DELETE_EVENT: like every
  // answer but Open, that is a cancel.
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) path = name;
    g_free(name);
  }
  req->dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));  // drops the handler and its copy of req
  req->Answer(std::move(path));
}

// --- the page ----------------------------------------------------------------

void WindowShell::CallPage(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- links ---------------------------------------------------------------------
// The view shows the bridge's page and nothing else. A link the user follows
// to the web or to mail opens in the system's default browser or mail
// program; every other scheme (file:, ftp:, custom handlers) is refused.

bool OpenableScheme(std::string_view uri) {
  const char* scheme = g_uri_peek_scheme(std::string(uri).c_str());
  if (scheme == nullptr) return false;
  std::string_view s(scheme);
  return s == "http" || s == "https" || s == "mailto";
}

// xdg-open with the address as its one argument, spawned without a shell, and
// without the pre-authorization key of this process's environment. Not
// waited for: GLib reaps it.
void OpenExternally(std::string_view uri) {
  std::string u(uri);
  if (!OpenableScheme(u)) {
    Logf("shell: not opening a link of scheme %s", Quote(u.substr(0, u.find(':'))).c_str());
    return;
  }
  gchar** env = g_get_environ();
  env = g_environ_unsetenv(env, "TANDEMOOR_AUTHKEY");
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), u.data(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    Logf("shell: cannot open a link: %s", err->message);
    g_error_free(err);
  }
  g_strfreev(env);
}

bool WindowShell::OwnPage(std::string_view u) const {
  std::string origin = bridge_->Origin();
  return u == origin || u.starts_with(origin + "/");
}

// Only what the user did opens anything: a page that navigates by itself is
// stopped but sends nobody to the browser.
bool UserAsked(WebKitNavigationAction* action) {
  return webkit_navigation_action_is_user_gesture(action) ||
         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
}

gboolean WindowShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The view opens no windows of its own; a link meant for one (the
    // page's links all are) goes to the browser.
    if (UserAsked(action)) OpenExternally(u);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (s->OwnPage(u)) return FALSE;
  // Frames of the page's own making (about:blank, blob: and data:) stay.
  if (u.starts_with("about:") || u.starts_with("blob:") || u.starts_with("data:")) return FALSE;
  // Anything else would take the page's place: a link to another site, or a
  // file dropped where the page did not take it (file: is never opened). The
  // page stays.
  Logf("shell: the page stays; not loading %s", Quote(std::string(u.substr(0, u.find_first_of("?#")))).c_str());
  if (UserAsked(action)) OpenExternally(u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reached only if a new window got past the policy above: none is made.
GtkWidget* WindowShell::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && UserAsked(action)) OpenExternally(uri);
  return nullptr;
}

void WindowShell::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  Logf("shell: the page's web process ended (reason %d)", static_cast<int>(reason));
  // Bring the page back once; a page that keeps failing stays blank rather
  // than spinning.
  if (s->reloaded_ || s->view_ == nullptr) return;
  s->reloaded_ = true;
  webkit_web_view_load_uri(s->view_, s->bridge_->LaunchURL().c_str());
}

// The page tells of messages that arrive while the window is in the
// background through notifications, which WebKit shows on the desktop. The
// page's own origin may show them from the start, so the page never has to
// ask (WebKit refuses a request made without a click). Nothing else is
// granted: any request for more (camera, location, ...) gets WebKit's own
// answer, a refusal.
void WindowShell::OnInitNotificationPermissions(WebKitWebContext* ctx, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  if (!s->bridge_) return;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(s->bridge_->Origin().c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(ctx, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

gboolean WindowShell::OnShowNotification(WebKitWebView*, WebKitNotification* n, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  if (s->notifications_) s->notifications_->Show(n);
  return TRUE;  // never WebKit's own way, which sends the text as it is
}

// --- drops -------------------------------------------------------------------
// WebKit asks for a drag's data while it moves over the view, before any
// drop, and the page itself never sees the files' paths. So the paths are
// kept from that data, the page hears that files hover while the drag stays
// over the window, and on the drop it gets the paths.

void WindowShell::ResetDrag(GdkDragContext* ctx) {
  StopHover(false);
  if (drag_.ctx != nullptr) g_object_unref(drag_.ctx);
  drag_.ctx = ctx != nullptr ? GDK_DRAG_CONTEXT(g_object_ref(ctx)) : nullptr;
  drag_.paths.clear();
  drag_.dropped = false;
  drag_.delivered = false;
}

void WindowShell::StartHover() {
  if (drag_.hoverTimer != 0) return;
  CallPage("window.tandemoorDragHover && window.tandemoorDragHover(true)");
  drag_.hoverTimer = g_timeout_add(kHoverRepeatMs, OnHoverTick, this);
}

gboolean WindowShell::OnHoverTick(gpointer self) {
  static_cast<WindowShell*>(self)->CallPage("window.tandemoorDragHover && window.tandemoorDragHover(true)");
  return G_SOURCE_CONTINUE;
}

void WindowShell::StopHover(bool tellPage) {
  if (drag_.hoverTimer == 0) return;
  g_source_remove(drag_.hoverTimer);
  drag_.hoverTimer = 0;
  if (tellPage) CallPage("window.tandemoorDragHover && window.tandemoorDragHover(false)");
}

void WindowShell::DeliverDrop() {
  if (drag_.delivered || drag_.paths.empty()) return;
  drag_.delivered = true;
  nlohmann::json list = drag_.paths;
  std::string arg = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  CallPage("window.tandemoorNativeDrop && window.tandemoorNativeDrop(" + arg + ")");
}

void WindowShell::OnDragDataReceived(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                                     guint, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  if (ctx != s->drag_.ctx) s->ResetDrag(ctx);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    // Only local files have a path; other links are left to the page.
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path != nullptr) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  s->drag_.paths = std::move(paths);
  if (s->drag_.dropped) {
    s->DeliverDrop();
  } else {
    s->StartHover();
  }
}

gboolean WindowShell::OnDragMotion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  // Back over the window after leaving it: WebKit already has the data.
  if (ctx == s->drag_.ctx && !s->drag_.paths.empty() && !s->drag_.dropped) s->StartHover();
  return FALSE;
}

void WindowShell::OnDragLeave(GtkWidget*, GdkDragContext* ctx, guint, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  if (ctx == s->drag_.ctx) s->StopHover(true);
}

gboolean WindowShell::OnDragDrop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer self) {
  auto* s = static_cast<WindowShell*>(self);
  if (ctx != s->drag_.ctx) s->ResetDrag(ctx);
  s->drag_.dropped = true;
  s->StopHover(false);
  s->DeliverDrop();  // or, when the data has not come yet, once it does
  return FALSE;
}

// Points the caches and settings that GTK and Mesa keep on their own into
// the data directory, unless the user chose other places.
void PrepareEnvironment(const std::string& dataDir) {
  if (!dataDir.empty()) {
    std::string dir = dataDir + "/webview";
    (void)MakeDirs(dir, 0700);  // GTK and Mesa cope without it
    ::setenv("MESA_SHADER_CACHE_DIR", (dir + "/shader-cache").c_str(), 0);
  }
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') ::setenv("GSETTINGS_BACKEND", "memory", 0);
}

}  // namespace

Result<std::unique_ptr<Shell>> NewWindowShell(ShellOptions opts) {
  static std::once_flag envOnce;
  std::call_once(envOnce, [&] { PrepareEnvironment(opts.dataDir); });
  if (!gtk_init_check(nullptr, nullptr)) return Fail("shell: cannot open the display");
  return std::unique_ptr<Shell>(std::make_unique<WindowShell>(std::move(opts)));
}

}  // namespace tandemoor
