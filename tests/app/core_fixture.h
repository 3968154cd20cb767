// Whole applications on a private local tailnet: each App has its own data
// directory and tailnet node, starts like the program does (store, node,
// TLS, hub, listener, accept loop, event pump) and records every UI event
// it emits.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/peers.h"
#include "app/shell_hooks.h"
#include "shell/bridge.h"
#include "shell/operations.h"
#include "shell/page_session.h"
#include "tailnet/tailnet_fixture.h"

namespace tandemoor::testing {

using nlohmann::json;

// Sets (or unsets, with nullopt) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The UI events one App emitted, in order.
class EventLog {
 public:
  void Add(std::string_view name, const json& value) {
    {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(name), value);
    }
    cv_.notify_all();
  }

  // The first event named `name` whose value satisfies `pred`, waiting up
  // to `timeout` for it; nullopt when none came.
  std::optional<json> WaitFor(const std::string& name, std::function<bool(const json&)> pred = nullptr,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::optional<json> found;
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& [n, v] : events_) {
        if (n == name && (!pred || pred(v))) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json> All(const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& [n, v] : events_)
      if (n == name) out.push_back(v);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

// A real web bridge in front of an App's catch handler (and, when asked,
// its operations), and a client that talks to it as the page does.
class CatchBridge {
 public:
  explicit CatchBridge(App& app, bool withOperations = false) {
    BridgeOptions o;
    o.catchHandler = [&app](const CatchRequest& r) { return app.catchHandler(r); };
    if (withOperations) {
      auto ops = std::make_shared<Operations>();
      app.RegisterOperations(*ops);
      o.operations = std::move(ops);
    }
    server_ = std::make_unique<BridgeServer>(std::move(o));
    auto st = server_->Start();
    EXPECT_TRUE(st) << st.error().text();
    client_ = std::make_unique<httplib::Client>(server_->Address(), server_->Port());
    client_->set_url_encode(false);  // paths go out exactly as written
    session_ = shelltest::PageSession::Trade(server_->LaunchURL());
    EXPECT_TRUE(session_) << "token trade: " << session_.status;
  }

  // A catch address (or any the catch handler answers), with the capability.
  httplib::Result Get(const std::string& path, httplib::Headers extra = {}) {
    extra.emplace("Cookie", session_.cookie);
    return client_->Get(session_.Catch(path), extra);
  }

  // Calls operation `op` with `args` (a JSON array) as the page does.
  httplib::Result Call(const std::string& op, const json& args) {
    return client_->Post("/_/call/" + op, session_.Headers(), args.dump(), "application/json");
  }

  BridgeServer& Server() { return *server_; }

  // The event stream's text from the first event kept, read until
  // `done` holds for it (or the stream ends).
  std::string ReadEvents(const std::function<bool(const std::string&)>& done) {
    std::string text;
    httplib::Client c(server_->Address(), server_->Port());
    c.set_read_timeout(std::chrono::seconds(10));
    httplib::Headers h = session_.Headers();
    h.emplace("Last-Event-ID", "0");
    (void)c.Get("/_/events", h,
                [&](const char* data, size_t n) {
                  text.append(data, n);
                  return !done(text);
                });
    return text;
  }

 private:
  std::unique_ptr<BridgeServer> server_;
  shelltest::PageSession session_;
  std::unique_ptr<httplib::Client> client_;
};

class AppTest : public TailnetTest {
 public:
  struct AppNode {
    std::string name;
    std::string dir;
    Context ctx = Context::WithCancel(Context::Background());
    EventLog events;
    ShellHooks hooks;
    std::unique_ptr<App> app;
    int quits = 0;
  };

 protected:
  void TearDown() override {
    for (auto& n : nodes) n->ctx.Cancel();
    nodes.clear();  // every App stops before the tailnet goes
    TailnetTest::TearDown();
  }

  // An App named `name` keeping its data in DataDir(name), not yet started.
  // An unset key gives a fresh reusable one; pass "" for none.
  // `dir` names another data directory than the name's own.
  AppNode& MakeApp(const std::string& name, std::optional<std::string> key = std::nullopt,
                   std::optional<std::string> dir = std::nullopt) {
    auto n = std::make_unique<AppNode>();
    n->name = name;
    n->dir = dir ? DataDir(*dir) : DataDir(name);
    AppOptions o;
    o.hostname = name;
    o.dataDir = n->dir;
    o.authKey = key ? *key : Key(/*reusable=*/true);
    o.controlURL = controlURL_;
    n->app = std::make_unique<App>(std::move(o));
    AppNode* raw = n.get();
    n->hooks.emit = [raw](std::string_view ev, const json& v) { raw->events.Add(ev, v); };
    n->hooks.quit = [raw] { ++raw->quits; };
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  void Start(AppNode& n) { n.app->startup(n.ctx, n.hooks); }

  // Waits until the App's state is `state`; fails the test otherwise.
  static void WaitState(AppNode& n, std::string_view state, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto ev = n.events.WaitFor("app-state", [&](const json& v) { return v["state"] == state; }, timeout);
    ASSERT_TRUE(ev) << n.name << " never reached " << state << "; now " << json(n.app->GetStatus()).dump();
  }

  // A started App that is ready.
  AppNode& StartApp(const std::string& name) {
    AppNode& n = MakeApp(name);
    Start(n);
    WaitState(n, "ready");
    return n;
  }

  // a dials b; waits until both sides report the connection.
  void ConnectApps(AppNode& a, AppNode& b) {
    auto st = a.app->peers().Connect(b.name);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(WaitConnected(a, b.name, true));
    ASSERT_TRUE(WaitConnected(b, a.name, true));
  }

  // The "peer-state-changed" event of `peer` with `connected`, waiting for it.
  static std::optional<json> WaitConnected(AppNode& n, const std::string& peer, bool connected) {
    return n.events.WaitFor("peer-state-changed", [&](const json& v) {
      return v["peer"] == peer && v["connected"] == connected;
    });
  }

  std::string DataDir(const std::string& name) { return root_ + "/data-" + name; }

  std::vector<std::unique_ptr<AppNode>> nodes;
};

}  // namespace tandemoor::testing
