// Two machines for real: two network namespaces joined by a virtual
// Ethernet pair with tailnet-style addresses (100.64.0.0/10, inside the
// namespaces only), one real tandemoor in each on the tailscaled backend,
// each with its own stand-in for the daemon's LocalAPI. The peer protocol
// crosses the pair; only the daemons are stand-ins.
//
// Needs root (CI runs as root); skipped otherwise with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "hostile/target_node.h"
#include "netns/namespaces.h"
#include "tailnet/localapi_standin.h"

namespace {

namespace fs = std::filesystem;
using hostile::ReadAll;
using hostile::TargetNode;
using hostile::WaitUntil;
using nlohmann::json;

class TwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root; CI runs this test as root";
    if (!net_.Make()) GTEST_SKIP() << "cannot make network namespaces here: " << net_.error;
    char tmpl[] = "/tmp/tm-netns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;

    // What each machine's daemon says: its own node, the other one, and
    // who owns the other's address. The OS host names are both
    // "localhost": only the MagicDNS names tell the nodes apart.
    aliceStatus_ = standin::PeerStatusJSON("alice.tailtest.ts.net.", "localhost", {net_.IPA, "fd7a:115c:a1e0::a"}, true);
    bobStatus_ = standin::PeerStatusJSON("bob.tailtest.ts.net.", "localhost", {net_.IPB, "fd7a:115c:a1e0::b"}, true);
    apiA_ = std::make_unique<standin::LocalAPI>(tmp_ + "/a.sock");
    apiB_ = std::make_unique<standin::LocalAPI>(tmp_ + "/b.sock");
    ASSERT_TRUE(apiA_->Ok() && apiB_->Ok());
    apiA_->SetStatus(standin::StatusJSON("Running", aliceStatus_, {bobStatus_}, "tailtest.ts.net"));
    apiB_->SetStatus(standin::StatusJSON("Running", bobStatus_, {aliceStatus_}, "tailtest.ts.net"));
    apiA_->SetWhoIs(net_.IPB, standin::WhoIsJSON("bob.tailtest.ts.net.", "localhost", {net_.IPB}));
    apiB_->SetWhoIs(net_.IPA, standin::WhoIsJSON("alice.tailtest.ts.net.", "localhost", {net_.IPA}));
  }

  void TearDown() override {
    nodes_.clear();  // the processes end before their namespaces go
    apiA_.reset();
    apiB_.reset();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // A real tandemoor in namespace ns on the tailscaled backend. `osName`
  // goes into TANDEMOOR_HOSTNAME, which must not rename the node.
  TargetNode& Start(const std::string& ns, const std::string& osName, const standin::LocalAPI& api) {
    std::vector<std::string> env = {"TANDEMOOR_TAILNET=tailscaled", "TANDEMOOR_TAILSCALED_SOCKET=" + api.Path()};
    std::string dir = tmp_ + "/" + osName;
    nodes_.push_back(InNetns(ns, [&] { return std::make_unique<TargetNode>(osName, dir, "", "", tmp_, env); }));
    return *nodes_.back();
  }

  std::pair<int, json> Call(const std::string& ns, TargetNode& n, const std::string& op, const json& args = json::array()) {
    return InNetns(ns, [&] { return n.Call(op, args); });
  }

  // Polls op in ns until ok holds.
  bool CallUntil(const std::string& ns, TargetNode& n, const std::string& op, const json& args,
                 const std::function<bool(const json&)>& ok, json* last = nullptr) {
    return WaitUntil([&] {
      auto [code, body] = Call(ns, n, op, args);
      if (last) *last = body;
      return code == 200 && ok(body);
    }, std::chrono::seconds(30));
  }

  static bool Connected(const json& rows, const std::string& name) {
    if (!rows.is_array()) return false;
    for (const auto& r : rows)
      if (r.value("name", "") == name && r.value("connected", false)) return true;
    return false;
  }

  TwoNamespaces net_;
  std::string tmp_;
  json aliceStatus_, bobStatus_;
  std::unique_ptr<standin::LocalAPI> apiA_, apiB_;
  std::vector<std::unique_ptr<TargetNode>> nodes_;
};

TEST_F(TwoMachinesTest, ChatAndSlingAcrossThePairThenRefuseAFalseGreeting) {
  TargetNode& a = Start(net_.A, "desk-a", *apiA_);
  TargetNode& b = Start(net_.B, "desk-b", *apiB_);
  ASSERT_TRUE(InNetns(net_.A, [&] { return a.Open(); }));
  ASSERT_TRUE(InNetns(net_.B, [&] { return b.Open(); }));

  // Named by the tailnet, not by TANDEMOOR_HOSTNAME nor the OS host name.
  auto [sc, self] = Call(net_.A, a, "Status");
  ASSERT_EQ(sc, 200);
  EXPECT_EQ(self["self"]["hostname"], "alice") << self.dump();
  EXPECT_EQ(self["self"]["dnsName"], "alice.tailtest.ts.net");
  json peers;
  EXPECT_TRUE(CallUntil(net_.A, a, "ListPeers", json::array(), [](const json& rows) {
    return rows.is_array() && rows.size() == 1 && rows[0]["name"] == "bob" && rows[0]["tailnetOnline"] == true;
  }, &peers)) << peers.dump();

  auto [cc, cb] = Call(net_.A, a, "Connect", json::array({"bob"}));
  ASSERT_EQ(cc, 200) << cb.dump() << a.Diagnostics() << b.Diagnostics();
  ASSERT_TRUE(CallUntil(net_.B, b, "ListPeers", json::array(), [](const json& r) { return Connected(r, "alice"); }))
      << b.Diagnostics();

  // Messages both ways.
  ASSERT_EQ(Call(net_.A, a, "SendMessage", json::array({"bob", "hello across the pair"})).first, 200);
  EXPECT_TRUE(CallUntil(net_.B, b, "ListMessages", json::array({"alice", 50}), [](const json& m) {
    return m.is_array() && !m.empty() && m.back().value("text", "") == "hello across the pair";
  })) << b.Diagnostics();
  ASSERT_EQ(Call(net_.B, b, "SendMessage", json::array({"alice", "and back"})).first, 200);
  EXPECT_TRUE(CallUntil(net_.A, a, "ListMessages", json::array({"bob", 50}), [](const json& m) {
    return m.is_array() && !m.empty() && m.back().value("text", "") == "and back";
  })) << a.Diagnostics();

  // A sling of a few MiB arrives byte for byte.
  std::string data(3 * 1024 * 1024 + 4321, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::string src = tmp_ + "/clip.bin";
  std::ofstream(src, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  auto [slc, slb] = Call(net_.A, a, "SendSling", json::array({"bob", src}));
  ASSERT_EQ(slc, 200) << slb.dump();
  json slings;
  ASSERT_TRUE(CallUntil(net_.B, b, "ListSlings", json::array({"alice"}), [](const json& rows) {
    return rows.is_array() && rows.size() == 1 && rows[0].value("status", "") == "complete";
  }, &slings)) << slings.dump() << b.Diagnostics();
  std::string path = slings[0].value("path", "");
  EXPECT_TRUE(path.starts_with(b.DataDir() + "/catch/alice/")) << path;
  EXPECT_TRUE(ReadAll(path) == data) << "the received file differs from the sent one";

  // B's daemon now says A's address belongs to another node: A's greeting
  // ("alice") no longer matches and B refuses it.
  apiB_->SetWhoIs(net_.IPA, standin::WhoIsJSON("mallory.tailtest.ts.net.", "localhost", {net_.IPA}));
  ASSERT_EQ(Call(net_.A, a, "Disconnect", json::array({"bob"})).first, 200);
  ASSERT_TRUE(CallUntil(net_.B, b, "ListPeers", json::array(), [](const json& r) { return !Connected(r, "alice"); }));
  auto [rc, rb] = Call(net_.A, a, "Connect", json::array({"bob"}));
  EXPECT_NE(rc, 200) << rb.dump();
  EXPECT_TRUE(WaitUntil([&] { return b.Events().find("does not match tailnet identity") != std::string::npos; }))
      << b.Events();
  auto [lc, lb] = Call(net_.B, b, "ListPeers");
  EXPECT_FALSE(Connected(lb, "alice") || Connected(lb, "mallory")) << lb.dump();
}

TEST_F(TwoMachinesTest, ASecondCopyOnOneMachineStopsAtError) {
  TargetNode& first = Start(net_.A, "first", *apiA_);
  ASSERT_TRUE(InNetns(net_.A, [&] { return first.Open(); }));
  TargetNode& second = Start(net_.A, "second", *apiA_);
  ASSERT_TRUE(InNetns(net_.A, [&] { return second.Open("error"); }));
  auto [code, st] = Call(net_.A, second, "Status");
  ASSERT_EQ(code, 200);
  std::string msg = st.value("message", "");
  EXPECT_TRUE(msg.starts_with("listen: ")) << msg;
  EXPECT_NE(msg.find("another copy of tandemoor"), std::string::npos) << msg;
  // The first copy is unharmed.
  EXPECT_EQ(Call(net_.A, first, "Status").second.value("state", ""), "ready");
}

}  // namespace
