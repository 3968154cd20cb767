// The fixture of the hostile-peer suite.
//
// A hostile peer against a real node: the test registers its own node
// ("mallory") on a private tailnet, talks TLS to a running tandemoor process
// ("target") with bytes it chooses, and an honest peer ("honest", a real Hub
// in this process) chats and slings with the target meanwhile. Whatever
// mallory sends, the target keeps serving honest, writes files only into
// mallory's own catch folder, and stores nothing it should have refused.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "peer/peer_fixture.h"
#include "store/store.h"
#include "target_node.h"

namespace tandemoor::hostiletest {

using namespace std::chrono_literals;

using hostile::FilesUnder;
using hostile::json;
using hostile::ReadAll;
using hostile::TargetNode;
using hostile::WaitUntil;
namespace fs = std::filesystem;

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexLower(md, n);
}

// One frame with the given length prefix and payload, the prefix not
// necessarily telling the truth.
inline std::string RawFrame(uint32_t n, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}
inline std::string RawFrame(std::string_view payload) { return RawFrame(static_cast<uint32_t>(payload.size()), payload); }

// The frame of a well-formed body record, under the record's own type.
template <class T>
std::string Encoded(const T& body) {
  std::string out;
  EXPECT_TRUE(proto::AppendFrame(out, T::kType, body));
  return out;
}

// A frame of `type` whose body is the given JSON text, written as it is.
inline std::string BodyFrame(std::string_view type, std::string_view body) {
  return RawFrame("{\"type\":" + json(std::string(type)).dump() + ",\"body\":" + std::string(body) + "}");
}

class HostileTest : public testing::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // The target's data folder sits in a folder of its own, so files
    // written next to it show up in the snapshot too.
    dataDir_ = root_ + "/nest/target-data";
    target_ = std::make_unique<TargetNode>("target", dataDir_, Key(), controlURL_, root_);
    honest_ = &StartPeer("honest");
    ASSERT_TRUE(target_->Open());

    auto nodes = ctl_->Nodes();
    ASSERT_TRUE(nodes) << nodes.error().text();
    for (const auto& n : *nodes)
      if (n.HostName == "target" && !n.IPs.empty()) targetIP_ = n.IPs[0];
    ASSERT_FALSE(targetIP_.empty());
    malloryIP_ = RegisterRaw("mallory");
    ASSERT_FALSE(malloryIP_.empty());

    ASSERT_TRUE(honest_->hub->Dial(Soon(), honest_->dial, *honest_->tls, "target", "honest", honest_->lookup));
    EXPECT_EQ(EventOfKind(*honest_, HubEventKind::Connect).Peer, "target");
    ASSERT_TRUE(WaitUntil([&] { return Connected("honest"); })) << target_->Diagnostics();
    before_ = FilesUnder(root_ + "/nest");
  }

  void TearDown() override {
    target_.reset();
    PeerTest::TearDown();
  }

  // True when the target lists `peer` as connected.
  bool Connected(const std::string& peer) {
    auto [code, list] = target_->Call("ListPeers");
    if (code != 200 || !list.is_array()) return false;
    for (const auto& p : list)
      if (p.value("name", "") == peer) return p.value("connected", false);
    return false;
  }

  // The target's stored direct conversation with `peer`.
  json Messages(const std::string& peer) {
    auto [code, list] = target_->Call("ListMessages", json::array({peer, 500}));
    EXPECT_EQ(code, 200) << list.dump();
    return list.is_array() ? list : json::array();
  }
  static bool HasText(const json& list, const std::string& text) {
    for (const auto& m : list)
      if (m.value("text", "") == text) return true;
    return false;
  }

  // A TLS connection from `ip` (mallory's address unless told) to the
  // target, not greeted.
  std::unique_ptr<TLSConn> MalloryTLS(std::string ip = "") {
    auto tcp = DialTCP(Soon(), ip.empty() ? malloryIP_ : ip, targetIP_, kPeerPort);
    EXPECT_TRUE(tcp) << tcp.error().text();
    if (!tcp) return nullptr;
    auto cfg = NewTLSConfig("mallory");
    EXPECT_TRUE(cfg);
    auto c = TLSConn::Client(Soon(), std::move(*tcp), *cfg);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  // Mallory (or another hostile node), greeted under its own name.
  std::unique_ptr<TLSConn> Mallory(const std::string& name = "mallory", const std::string& ip = "") {
    auto c = MalloryTLS(ip);
    if (!c) return nullptr;
    EXPECT_TRUE(proto::WriteFrame(*c, proto::kHello, proto::Hello{name, "tandemoor/0.10"}));
    auto env = proto::ReadFrame(*c);
    EXPECT_TRUE(env && env->Type == "HELLO") << (env ? env->Type : env.error().text());
    return c;
  }

  // Mallory greeted with a receive buffer so small that, once mallory stops
  // reading, the target's writes to it soon wait; connected on the target.
  std::unique_ptr<TLSConn> SlowReadingMallory() {
    auto tcp = DialTCP(Soon(), malloryIP_, targetIP_, kPeerPort);
    EXPECT_TRUE(tcp) << tcp.error().text();
    if (!tcp) return nullptr;
    int small = 4096;
    ::setsockopt((*tcp)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto cfg = NewTLSConfig("mallory");
    EXPECT_TRUE(cfg);
    auto c = TLSConn::Client(Soon(), std::move(*tcp), *cfg);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    EXPECT_TRUE(proto::WriteFrame(**c, proto::kHello, proto::Hello{"mallory", "tandemoor/0.10"}));
    auto hello = proto::ReadFrame(**c);
    EXPECT_TRUE(hello && hello->Type == "HELLO");
    EXPECT_TRUE(WaitUntil([&] { return Connected("mallory"); }));
    return std::move(*c);
  }

  static void Send(TLSConn& c, std::string_view bytes) {
    // A write may fail once the target has closed; the caller checks that.
    (void)c.Write(bytes.data(), bytes.size());
  }

  // True when the target ends the connection (within a few seconds) without
  // saying anything more than the frames it may still owe.
  static bool ClosedByTarget(TLSConn& c) {
    c.Bound(Context::WithTimeout(Context::Background(), 10s));
    for (;;) {
      auto env = proto::ReadFrame(c);
      if (!env) return !env.error().Is(ErrKind::Timeout);
    }
  }

  // The next frame of `type` the target sends on `c`, skipping others.
  static Result<proto::Envelope> NextOfType(TLSConn& c, std::string_view type) {
    c.Bound(Soon());
    for (;;) {
      auto env = proto::ReadFrame(c);
      if (!env || env->Type == type) {
        c.Bound(std::nullopt);
        return env;
      }
    }
  }

  // The next SLING_REJECT the target sends on `c` refuses `id` for `reason`.
  static void ExpectRejected(TLSConn& c, const std::string& id, const std::string& reason) {
    auto env = NextOfType(c, "SLING_REJECT");
    ASSERT_TRUE(env) << env.error().text();
    auto rej = proto::DecodeBody<proto::SlingReject>(env->Body);
    ASSERT_TRUE(rej);
    EXPECT_EQ(rej->ID, id);
    EXPECT_EQ(rej->Reason, reason);
  }

  // Mallory says `marker` and waits until the target has stored it: every
  // frame mallory sent before it on `c` has then been dealt with (slung
  // bytes may still be on their way to the disk: see ExpectCaught).
  void Sync(TLSConn& c, const std::string& marker, const std::string& as = "mallory") {
    ASSERT_TRUE(proto::WriteFrame(c, proto::kMessage, proto::Message{"", marker, Time::Now().UTC(), "", ""}));
    ASSERT_TRUE(WaitUntil([&] { return HasText(Messages(as), marker); }))
        << "mallory's connection stopped being read before " << marker << target_->Diagnostics();
  }

  // Honest sends a direct message and the target stores it; the target
  // answers and honest receives it.
  void ExpectServesHonest(const std::string& text) {
    auto conn = honest_->hub->Get("target");
    ASSERT_TRUE(conn) << "honest lost its connection";
    ASSERT_TRUE(conn->WriteFrame(proto::Message{"", text, Time::Now().UTC(), "", ""}));
    EXPECT_TRUE(WaitUntil([&] { return HasText(Messages("honest"), text); }))
        << "the target no longer takes honest's messages" << target_->Diagnostics();
    auto [code, res] = target_->Call("SendMessage", json::array({"honest", "re: " + text}));
    EXPECT_EQ(code, 200) << res.dump();
    for (;;) {
      HubEvent ev = EventOfKind(*honest_, HubEventKind::Message);
      if (ev.Peer.empty() || ev.Text == "re: " + text) break;  // empty: none came
    }
  }

  // Honest slings a file to the target through its hub; it arrives whole.
  void ExpectSlingFromHonest(const std::string& name, const std::string& content) {
    std::string src = root_ + "/" + name;
    std::ofstream(src, std::ios::binary) << content;
    auto [id, st] = honest_->hub->SendSling("target", src);
    ASSERT_TRUE(st) << st.error().text();
    ExpectCaught("honest", id, "honest/" + name, content);
  }

  // The target reports sling `id` from `peer` complete, and the file at
  // `where` below the catch root holds `content`. Slung bytes reach the
  // disk on a worker of their own, after the frames that carry them have
  // been read: a Sync says nothing about them, the "complete" status does.
  void ExpectCaught(const std::string& peer, const std::string& id, const std::string& where,
                    const std::string& content) {
    EXPECT_TRUE(WaitUntil([&] {
      auto [code, list] = target_->Call("ListSlings", json::array({peer}));
      if (code != 200) return false;
      for (const auto& s : list)
        if (s.value("id", "") == id) return s.value("status", "") == "complete";
      return false;
    })) << "sling " << id << " from " << peer << " never completed" << target_->Diagnostics();
    EXPECT_EQ(ReadAll(dataDir_ + "/catch/" + where), content);
  }

  // Stops the target (which must still be running, and must end cleanly)
  // and opens its store.
  std::unique_ptr<store::Store> StopAndOpenStore() {
    EXPECT_TRUE(target_->Alive()) << "the target died" << target_->Diagnostics();
    auto status = target_->Stop();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "exit status " << (status ? *status : -1) << target_->Diagnostics();
    auto st = store::Store::Open(dataDir_);
    EXPECT_TRUE(st) << st.error().text();
    return st ? std::move(*st) : nullptr;
  }

  // Files that appeared since SetUp outside the catch folders of mallory
  // and honest (database side files and the log aside).
  std::vector<std::string> StrayFiles(std::vector<std::string> folders = {"mallory", "honest"}) {
    std::vector<std::string> out;
    for (const auto& f : FilesUnder(root_ + "/nest")) {
      if (before_.contains(f)) continue;
      bool inCatch = false;
      for (const auto& d : folders) inCatch |= f.starts_with("target-data/catch/" + d + "/");
      if (inCatch) continue;
      if (f.starts_with("target-data/store.db")) continue;  // the database's own side files
      out.push_back(f);
    }
    return out;
  }

  std::string dataDir_;
  std::unique_ptr<TargetNode> target_;
  Peer* honest_ = nullptr;
  std::string targetIP_, malloryIP_;
  std::set<std::string> before_;
};

}  // namespace tandemoor::hostiletest
