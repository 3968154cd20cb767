// Hubs on a private local tailnet, for tests that need real peers.
//
//   class MyTest : public tandemoor::testing::PeerTest {};
//   TEST_F(MyTest, Something) {
//     auto& a = StartPeer("alice");      // node up, hub listening on 41642
//     auto& b = StartPeer("bob");
//     ConnectPeers(a, b);                // a dials b; both "connect" events checked
//     ASSERT_TRUE(a.hub->SendBooth("bob", "booth-1", "hi"));
//     HubEvent ev = NextEvent(b);        // fails the test after a time-out
//   }
//
// Every peer has its own tailnet node (address in 127.100.0.0/16), TLS
// identity, Hub (CatchRoot is a folder of its own in the temporary
// directory) and accept loop, which hands each inbound connection to
// Hub::AcceptAsync with HandshakeTimeout. Nobody consumes the hubs' event
// queues but the test: read them with NextEvent / EventOfKind, or leave them
// (a queue that fills up holds its receive loops back).
//
// Outside programs ("raw peers" that write hand-made bytes) get a node of
// their own with RegisterRaw and talk TLS from the test: RawConnect dials a
// hub from the raw node's address, so the hub's who-is names that node.
//
// TearDown stops the accept loops and shuts every hub down before the
// tailnet goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "peer/frame.h"
#include "peer/frame_bytes.h"
#include "peer/hub.h"
#include "peer/tls.h"
#include "tailnet/netconn.h"
#include "tailnet/tailnet_fixture.h"

namespace tandemoor::testing {

// A point `d` from now, for the waits below.
inline Context::Clock::time_point After(std::chrono::milliseconds d) { return Context::Clock::now() + d; }

// The next event of q, taken as the event pump takes its events; nullopt
// when `until` passes first (or q is closed and drained).
inline std::optional<HubEvent> PopOne(EventQueue& q, Context::Clock::time_point until) {
  auto batch = q.PopBatch(1, until);
  if (batch.empty()) return std::nullopt;
  return std::move(batch.front());
}

class PeerTest : public TailnetTest {
 protected:
  struct Peer {
    std::string name;
    std::string ip;  // tailnet address
    Node* node = nullptr;
    std::unique_ptr<Hub> hub;
    std::optional<TLSConfig> tls;
    std::unique_ptr<NetListener> listener;
    std::jthread acceptLoop;
    DialFunc dial;
    IdentityLookup lookup;
  };

  // The deadline the accept loops give each inbound handshake.
  std::chrono::milliseconds HandshakeTimeout{15000};
  // How long NextEvent and friends wait.
  std::chrono::milliseconds EventTimeout{10000};

  void SetUp() override {
    TailnetTest::SetUp();
    key_ = Key(/*reusable=*/true);
  }

  void TearDown() override {
    for (auto& p : peers_) {
      if (p->listener) p->listener->Close();
      if (p->acceptLoop.joinable()) p->acceptLoop.join();
    }
    for (auto& p : peers_) p->hub->Shutdown();
    for (auto& l : rawListeners_) l->Close();
    peers_.clear();
    TailnetTest::TearDown();
  }

  // A node named `name`, up, with a hub listening on port 41642 of its
  // address and an accept loop.
  Peer& StartPeer(const std::string& name) {
    auto p = std::make_unique<Peer>();
    p->name = name;
    TailnetNode self;
    p->node = &UpNode(name, name, key_, &self);
    EXPECT_FALSE(self.IPs.empty());
    if (!self.IPs.empty()) p->ip = self.IPs[0];
    p->hub = std::make_unique<Hub>();
    p->hub->CatchRoot = root_ + "/catch-" + name;
    auto tls = NewTLSConfig(name);
    EXPECT_TRUE(tls) << tls.error().text();
    if (tls) p->tls.emplace(std::move(*tls));
    Node* node = p->node;
    p->dial = [node](const Context& ctx, std::string_view net, std::string_view addr) {
      return node->Dial(ctx, net, addr);
    };
    p->lookup = [node](const Context& ctx, const std::string& addr) { return node->WhoIs(ctx, addr); };
    auto ln = node->Listen("tcp", ":" + std::to_string(kPeerPort));
    EXPECT_TRUE(ln) << ln.error().text();
    if (ln && p->tls) {
      p->listener = std::move(*ln);
      Peer* raw = p.get();
      auto timeout = HandshakeTimeout;
      p->acceptLoop = std::jthread([raw, timeout] {
        for (;;) {
          auto c = raw->listener->Accept();
          if (!c) return;
          raw->hub->AcceptAsync(Context::WithTimeout(Context::Background(), timeout), std::move(*c), *raw->tls,
                                raw->name, raw->lookup);
        }
      });
    }
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  // `from` dials `to` by `target` (to's name when empty); returns Dial's result.
  Status Dial(Peer& from, const Peer& to, std::string target = "") {
    if (target.empty()) target = to.name;
    return from.hub->Dial(Soon(), from.dial, *from.tls, target, from.name, from.lookup);
  }

  // `from` dials `to`, and both sides report the new connection.
  void ConnectPeers(Peer& from, Peer& to) {
    ASSERT_TRUE(Dial(from, to)) << "dial " << to.name;
    HubEvent out = EventOfKind(from, HubEventKind::Connect);
    EXPECT_EQ(out.Peer, to.name);
    EXPECT_EQ(out.Text, "outbound to " + to.name + ":41642");
    HubEvent in = EventOfKind(to, HubEventKind::Connect);
    EXPECT_EQ(in.Peer, from.name);
    EXPECT_EQ(in.Text.rfind("inbound from " + from.ip + ":", 0), 0u) << in.Text;
  }

  // The next event of p's hub; fails the test (and returns an empty event)
  // after EventTimeout.
  HubEvent NextEvent(Peer& p) {
    auto ev = PopOne(p.hub->Events, After(EventTimeout));
    if (!ev) {
      ADD_FAILURE() << p.name << ": no event within " << EventTimeout.count() << " ms";
      return {};
    }
    return std::move(*ev);
  }

  // Skips events until one of `kind` arrives.
  HubEvent EventOfKind(Peer& p, HubEventKind kind) {
    auto deadline = After(EventTimeout);
    while (auto ev = PopOne(p.hub->Events, deadline)) {
      if (ev->Kind == kind) return std::move(*ev);
    }
    ADD_FAILURE() << p.name << ": no " << kind << " event within " << EventTimeout.count() << " ms";
    return {};
  }

  // True when no event arrives within `quiet`.
  bool NoEventWithin(Peer& p, std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    auto ev = PopOne(p.hub->Events, After(quiet));
    if (ev) ADD_FAILURE() << p.name << ": unexpected event " << ev->Kind << " " << ev->Text;
    return !ev;
  }

  // ---- raw peers ----

  // Registers a node for an outside program; returns its address.
  std::string RegisterRaw(const std::string& name) {
    auto n = ctl_->RegisterExternal(name);
    EXPECT_TRUE(n) << n.error().text();
    return n && !n->IPs.empty() ? n->IPs[0] : "";
  }

  // A TCP connection from `fromIP` to p's hub.
  std::unique_ptr<NetConn> RawTCP(const std::string& fromIP, const Peer& p) {
    auto c = DialTCP(Soon(), fromIP, p.ip, kPeerPort);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // A TLS connection from `fromIP` to p's hub, not yet greeted.
  std::unique_ptr<TLSConn> RawConnect(const std::string& fromIP, const Peer& p) {
    auto tcp = RawTCP(fromIP, p);
    if (!tcp) return nullptr;
    auto cfg = NewTLSConfig("raw");
    EXPECT_TRUE(cfg);
    auto c = TLSConn::Client(Soon(), std::move(tcp), *cfg);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // RawConnect, then the greeting as the dialling side does it (HELLO with
  // `claim` as the name, the hub's HELLO back). Checks the "connect" event.
  std::unique_ptr<TLSConn> RawGreeted(const std::string& name, const std::string& ip, Peer& p) {
    auto c = RawConnect(ip, p);
    if (!c) return nullptr;
    EXPECT_TRUE(proto::WriteFrame(*c, proto::kHello, proto::Hello{name, "tandemoor/0.10"}));
    auto env = proto::ReadFrame(*c);
    EXPECT_TRUE(env && env->Type == "HELLO") << (env ? env->Type : env.error().text());
    HubEvent ev = EventOfKind(p, HubEventKind::Connect);
    EXPECT_EQ(ev.Peer, name);
    return c;
  }

  // A listener on a raw node's port 41642 (which also makes it online), so
  // hubs can dial it. Closed by TearDown.
  NetListener& RawListen(const std::string& ip) {
    auto ln = ListenTCP(ip, kPeerPort);
    EXPECT_TRUE(ln) << ln.error().text();
    rawListeners_.push_back(std::move(*ln));
    return *rawListeners_.back();
  }

  std::string key_;
  std::deque<std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<NetListener>> rawListeners_;
};

}  // namespace tandemoor::testing
