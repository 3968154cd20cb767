// A stand-in for the desktop's notification server, on the test desktop's
// session bus: it writes down what it was asked to show and can click a
// notification.
#pragma once

#include <gio/gio.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

// org.freedesktop.Notifications on the session bus, served from a thread of
// its own while it lives.
class FakeNotificationServer {
 public:
  // One Notify call as it arrived. `actions` keeps the raw list, in which action ids and their
  // labels alternate, so a search for "default" finds the id of the action that Click invokes.
  struct Shown {
    uint32_t id;
    std::string appName, summary, body;
    std::vector<std::string> actions;
  };

  // Does not return until Serve has run to its end on the new thread, whether or not it got the
  // name, so ok() has its final answer straight away. A bus that can't be reached is no error
  // here; callers must check ok().
  explicit FakeNotificationServer(std::vector<std::string> capabilities) : caps_(std::move(capabilities)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      // Has to come before Serve: GDBus delivers an object's method calls to the context that was
      // the thread's default at registration, so this is what makes OnCall run in loop_.
      g_main_context_push_thread_default(ctx_);
      Serve();
      {
        std::lock_guard lk(m);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      if (conn_ != nullptr) {
        if (object_ != 0) g_dbus_connection_unregister_object(conn_, object_);
        // Closing the connection makes the bus release the name, so a later server in the same
        // process can claim it.
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return ready; });
  }

  ~FakeNotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    // The loop and its context are released only after the join, because the thread uses both
    // until it ends.
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  // The server has its name on the bus.
  bool ok() const { return owned_; }

  // Returns a copy taken under the lock, since OnCall may append from the serving thread while a
  // test polls.
  std::vector<Shown> Notifications() {
    std::lock_guard lk(mu_);
    return shown_;
  }
  std::vector<uint32_t> Closed() {
    std::lock_guard lk(mu_);
    return closedByClient_;
  }

  // The user clicks notification `id`: the server says its default action
  // was invoked, as a real one does.
  void Click(uint32_t id) {
    // Needs a server whose ok() is true, as conn_ may be null otherwise. The signals are emitted
    // from the serving thread, so a test has to wait for their effect.
    Run([this, id] {
      g_dbus_connection_emit_signal(conn_, nullptr, kPath, kIface, "ActionInvoked",
                                    g_variant_new("(us)", id, "default"), nullptr);
      g_dbus_connection_emit_signal(conn_, nullptr, kPath, kIface, "NotificationClosed",
                                    g_variant_new("(uu)", id, 2u), nullptr);
    });
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kIface = "org.freedesktop.Notifications";

  // GLib's callback carries just one pointer, so the function moves to the heap; the destroy
  // callback frees it once its source is done with.
  void Run(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // The object is registered before the name is requested, so a client that sees the name appear
  // also finds the object. Every early return leaves owned_ false.
  void Serve() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    // A private connection instead of the process-wide shared one, so closing it doesn't disturb
    // other users of the bus in this process.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn_ == nullptr) return;
    // GDBus checks incoming arguments against these signatures before it calls OnCall, so the
    // format strings there must change together with this text.
    static const char kXML[] = R"(<node><interface name="org.freedesktop.Notifications">
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
      </method>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    </interface></node>)";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable kVTable = {&FakeNotificationServer::OnCall, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(conn_, kPath, info->interfaces[0], &kVTable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kIface, 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) {
      guint32 answer = 0;
      g_variant_get(r, "(u)", &answer);
      // With queueing refused, a name that somebody else holds gives an answer other than 1, and
      // ok() stays false.
      owned_ = answer == 1;  // the primary owner
      g_variant_unref(r);
    }
  }

  // Runs on the serving thread. Each branch must answer `inv` exactly once, or the caller waits
  // until its call times out.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<FakeNotificationServer*>(self);
    std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& c : s->caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The "&s" strings point into `params` and are copied into `n` below; the iterator and the
      // hints belong to this function and are released after use.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown n;
      n.appName = app;
      n.summary = summary;
      n.body = body;
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lk(s->mu_);
        // Incremented before use, so the first notification gets 1 and the second 2; the protocol
        // reserves 0 for "replaces nothing".
        n.id = ++s->nextID_;
        s->shown_.push_back(n);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
    } else if (m == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lk(s->mu_);
        s->closedByClient_.push_back(id);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tandemoor-tests", "1", "1.2"));
    } else {
      // GDBus itself rejects methods absent from kXML, so this answers for one declared there
      // without a branch here.
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  std::vector<std::string> caps_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* conn_ = nullptr;
  guint object_ = 0;
  // Written by the serving thread before the constructor's wait ends and not changed afterwards,
  // which is why ok() reads it without mu_.
  bool owned_ = false;
  // Guards shown_, closedByClient_ and nextID_, which the serving thread changes while tests read
  // the two lists.
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closedByClient_;
  uint32_t nextID_ = 0;
};

}  // namespace wintest
