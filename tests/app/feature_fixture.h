// Nodes for the feature tests: each a real tailnet node on a private local
// tailnet, a real store in its own directory, and the program's own
// wiring (wiring.h): its components, and the peer side whose pump feeds
// them, with every UI event recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/components.h"
#include "app/env.h"
#include "app/shell_hooks.h"
#include "app/wiring.h"
#include "peer/hub.h"
#include "store/store.h"
#include "tailnet/tailnet_fixture.h"

namespace tandemoor::testing {

using nlohmann::json;

inline constexpr auto kWait = std::chrono::seconds(10);

// The UI events one node emitted, in order.
class EventLog {
 public:
  struct Entry {
    std::string name;
    json value;
  };

  void Add(std::string_view name, const json& v) {
    {
      std::lock_guard lk(mu_);
      all_.push_back(Entry{std::string(name), v});
    }
    cv_.notify_all();
  }

  // The first event named `name` (from the start of the log) that pred
  // accepts, waiting for it up to kWait; null when none came.
  json WaitFor(const std::string& name, const std::function<bool(const json&)>& pred = nullptr) {
    std::unique_lock lk(mu_);
    json found;
    cv_.wait_for(lk, kWait, [&] {
      for (const auto& e : all_)
        if (e.name == name && (!pred || pred(e.value))) {
          found = e.value;
          return true;
        }
      return false;
    });
    return found;
  }

  // Whether an event named `name` that pred accepts has come, without waiting.
  bool Has(const std::string& name, const std::function<bool(const json&)>& pred) const {
    std::lock_guard lk(mu_);
    for (const auto& e : all_)
      if (e.name == name && pred(e.value)) return true;
    return false;
  }

  std::vector<json> Named(const std::string& name) const {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& e : all_)
      if (e.name == name) out.push_back(e.value);
    return out;
  }

  std::vector<Entry> All() const {
    std::lock_guard lk(mu_);
    return all_;
  }

  void Clear() {
    std::lock_guard lk(mu_);
    all_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> all_;
};

// One running node with the feature components.
class FeatureNode {
 public:
  FeatureNode(std::string name, std::string dataDir, Node& node)
      : name_(std::move(name)),
        node_(node),
        parts_(env, hooks_, [] { return std::string("ready"); }, [this] { ++burns; }),
        peers(parts_.peers),
        presence(parts_.presence),
        slings(parts_.slings),
        twin(parts_.twin),
        messaging(parts_.messaging),
        booths(parts_.booths),
        outbox(parts_.outbox),
        dialer(parts_.dialer) {
    env.ctx = Context::Background();
    env.hostname = name_;
    env.dataDir = std::move(dataDir);
    env.emit = [this](std::string_view n, const json& v) { events.Add(n, v); };
  }

  ~FeatureNode() { Stop(); }

  // Starts as the program does once its node is up: the store, then the
  // peer side (TLS identity, hub, listener, accept loop and pump).
  void Start() {
    auto st = OpenStore(env.dataDir);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    env.store.store(store_.get());
    env.node.store(&node_);
    auto started = peerSide_.Start(env, node_, parts_);
    ASSERT_TRUE(started) << started.error().text();
  }

  void Stop() {
    peerSide_.Stop();
    if (store_) (void)store_->Close();
  }

  // Dials `peer` and waits until both sides have the connection registered.
  void Connect(FeatureNode& peer) {
    DialFunc dial = [this](const Context& ctx, std::string_view network, std::string_view addr) {
      return node_.Dial(ctx, network, addr);
    };
    Status st = hub().Dial(Context::WithTimeout(Context::Background(), kHandshakeTimeout), dial,
                           *env.tls.load(), peer.name_, name_, lookup());
    ASSERT_TRUE(st) << st.error().text();
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!peer.hub().Get(name_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(peer.hub().Get(name_)) << peer.name_ << " never registered " << name_;
  }

  // Sends one body straight on the connection to `peer`, as any peer
  // program could.
  template <proto::WireBody T>
  void Send(const std::string& peer, const T& body) {
    auto c = hub().Get(peer);
    ASSERT_TRUE(c) << "no connection to " << peer;
    Status st = c->WriteFrame(body);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Sends a direct message and waits until `to` has handled it: every frame
  // sent to `to` before it has then been handled too.
  void Sync(FeatureNode& to) {
    std::string text = "sync from " + name_ + " #" + std::to_string(++syncs_);
    Send(to.name(), proto::Message{"", text, Time::Now().UTC(), "", ""});
    ASSERT_FALSE(to.events.WaitFor("message", [&](const json& v) { return v["text"] == text; }).is_null())
        << to.name() << " never saw " << text;
  }

  const std::string& name() const { return name_; }
  Hub& hub() { return *env.Hub(); }
  store::Store& store() { return *store_; }
  const Context& ctx() const { return env.ctx; }

 private:
  IdentityLookup lookup() {
    return [this](const Context& ctx, const std::string& addr) { return node_.WhoIs(ctx, addr); };
  }

  std::string name_;
  Node& node_;
  std::unique_ptr<store::Store> store_;
  int syncs_ = 0;

 public:
  AppEnv env;
  EventLog events;
  int burns = 0;  // times the components asked to burn everything

 private:
  ShellHooks hooks_;  // none: these nodes have no shell
  PeerSide peerSide_;
  Components parts_;

 public:
  Peers& peers;
  Presence& presence;
  Slings& slings;
  Twin& twin;
  Messaging& messaging;
  Booths& booths;
  Outbox& outbox;
  Dialer& dialer;
};

// A private tailnet with up to a few feature nodes on it.
class FeatureTest : public TailnetTest {
 public:
  void TearDown() override {
    for (auto& n : fnodes_) n->Stop();
    fnodes_.clear();
    TailnetTest::TearDown();
  }

  // `prepare` runs before the node starts (hooks on its environment).
  FeatureNode& Start(const std::string& name, const std::function<void(FeatureNode&)>& prepare = nullptr) {
    Node& node = UpNode(name, name, Key());
    fnodes_.push_back(std::make_unique<FeatureNode>(name, root_ + "/data-" + name, node));
    if (prepare) prepare(*fnodes_.back());
    fnodes_.back()->Start();
    return *fnodes_.back();
  }

  // A node whose hub and store are never started (readiness guards).
  FeatureNode& Unstarted(const std::string& name) {
    Node& node = MakeNode(name, name);
    fnodes_.push_back(std::make_unique<FeatureNode>(name, root_ + "/data-" + name, node));
    return *fnodes_.back();
  }

 private:
  std::vector<std::unique_ptr<FeatureNode>> fnodes_;
};

// Alice and bob, connected to each other.
class PairTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    alice = &Start("alice");
    bob = &Start("bob");
    alice->Connect(*bob);
  }

  FeatureNode* alice = nullptr;
  FeatureNode* bob = nullptr;
};

}  // namespace tandemoor::testing
