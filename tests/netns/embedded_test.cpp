// The embedded tailnet node against a real coordination server: Headscale,
// offline, in one network namespace; two tandemoor processes on the
// embedded node in two namespaces joined by a virtual Ethernet pair. One
// joins with the key in its environment, the other through the onboarding
// call, after a key the server refuses.
//
// Needs root, the embedded node in the program and Headscale built by
// scripts/build-tailnet-tools.sh (both need Go); skipped otherwise with
// the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "hostile/target_node.h"
#include "netns/real_tailnet.h"

namespace {

namespace fs = std::filesystem;
using hostile::ReadAll;
using hostile::TargetNode;
using hostile::WaitUntil;
using nlohmann::json;

// A key of the server's form that it never made.
const std::string kUnknownKey = "hskey-auth-AAAAAAAAAAAA-" + std::string(64, 'B');

class EmbeddedNodeTest : public RealTailnetTest {
 protected:
  void SetUp() override {
    if (!TANDEMOOR_PROGRAM_HAS_EMBEDDED_NODE)
      GTEST_SKIP() << "the program was built without the embedded tailnet node (no Go toolchain)";
    SetUpTailnet("10.201.0");
  }

  // A real tandemoor in namespace ns; the backend is left to the program,
  // which takes the embedded node for the server's http:// address. DERP
  // goes over plain HTTP on the server's port: the offline server has no
  // certificate for its address.
  TargetNode& Start(const std::string& ns, const std::string& name, const std::string& key) {
    return StartNode(ns, name, key, headscale_->URL(), {"TS_DEBUG_USE_DERP_HTTP=1"});
  }

  static std::string FirstIP(const json& status) {
    const json& ips = status["self"]["ips"];
    return ips.is_array() && !ips.empty() && ips[0].is_string() ? ips[0].get<std::string>() : "";
  }
};

TEST_F(EmbeddedNodeTest, TwoNodesJoinChatSlingRestartAndBurn) {
  std::string aliceKey = headscale_->CreateKey(false), bobKey = headscale_->CreateKey(false);
  ASSERT_FALSE(aliceKey.empty() || bobKey.empty()) << headscale_->Log();

  // Alice: the key in the environment.
  TargetNode* a = &Start(net_.A, "alice", aliceKey);
  ASSERT_TRUE(InNetns(net_.A, [&] { return a->Open("ready", kJoin); })) << Diagnostics();
  EXPECT_NE(a->Diagnostics().find("tandemoor: tailnet embedded (the coordination server is " + headscale_->URL() + ")"),
            std::string::npos)
      << a->Diagnostics();
  auto [sc, st] = Call(net_.A, *a, "Status");
  ASSERT_EQ(sc, 200);
  EXPECT_EQ(st["self"]["hostname"], "alice") << st.dump();
  EXPECT_EQ(st["self"]["dnsName"], "alice.tailtest.example") << st.dump();
  std::string aliceIP = FirstIP(st);
  EXPECT_TRUE(aliceIP.starts_with("100.64.")) << st.dump();
  EXPECT_TRUE(fs::exists(a->DataDir() + "/tailscaled.state"));

  // Bob: no key, so the onboarding screen; a key the server does not know
  // brings the screen back with the server's reason, a good one joins.
  TargetNode& b = Start(net_.B, "bob", "");
  ASSERT_TRUE(InNetns(net_.B, [&] { return b.Open("needs-auth-key", kJoin); })) << Diagnostics();
  ASSERT_EQ(Call(net_.B, b, "SetAuthKey", json::array({kUnknownKey})).first, 200);
  json bst;
  ASSERT_TRUE(CallUntil(net_.B, b, "Status", json::array(), [](const json& s) {
    return s.value("state", "") == "needs-auth-key" && s.value("message", "").starts_with("tailnet: ");
  }, &bst, kJoin)) << bst.dump() << Diagnostics();
  std::string reason = bst.value("message", "");
  RecordProperty("reason", reason);
  EXPECT_EQ(reason.find("paste your invite key"), std::string::npos) << reason;
  ASSERT_EQ(Call(net_.B, b, "SetAuthKey", json::array({bobKey})).first, 200);
  ASSERT_TRUE(CallUntil(net_.B, b, "Status", json::array(), [](const json& s) {
    return s.value("state", "") == "ready";
  }, &bst, kJoin)) << bst.dump() << Diagnostics();
  EXPECT_EQ(bst["self"]["hostname"], "bob") << bst.dump();

  // Each lists the other, online.
  json rows;
  EXPECT_TRUE(CallUntil(net_.A, *a, "ListPeers", json::array(),
                        [](const json& r) { return Listed(r, "bob", "tailnetOnline"); }, &rows))
      << rows.dump();
  EXPECT_TRUE(CallUntil(net_.B, b, "ListPeers", json::array(),
                        [](const json& r) { return Listed(r, "alice", "tailnetOnline"); }, &rows))
      << rows.dump();

  // Connected, the greeting checked against who-is on both sides.
  auto [cc, cb] = Call(net_.A, *a, "Connect", json::array({"bob"}));
  ASSERT_EQ(cc, 200) << cb.dump() << Diagnostics();
  ASSERT_TRUE(CallUntil(net_.B, b, "ListPeers", json::array(),
                        [](const json& r) { return Listed(r, "alice", "connected"); }))
      << Diagnostics();

  ChatBothWays(*a, "alice", b, "bob");

  // A sling of a few MiB arrives byte for byte.
  std::string data(4 * 1024 * 1024 + 777, '\0');
  std::mt19937 rng(11);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::string src = tmp_ + "/clip.bin";  // outside both data folders
  std::ofstream(src, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  auto [slc, slb] = Call(net_.A, *a, "SendSling", json::array({"bob", src}));
  ASSERT_EQ(slc, 200) << slb.dump();
  json slings;
  ASSERT_TRUE(CallUntil(net_.B, b, "ListSlings", json::array({"alice"}), [](const json& r) {
    return r.is_array() && r.size() == 1 && r[0].value("status", "") == "complete";
  }, &slings, kJoin)) << slings.dump() << Diagnostics();
  EXPECT_TRUE(ReadAll(slings[0].value("path", "")) == data) << "the received file differs from the sent one";

  // Alice again, without a key: the saved state brings the same node up.
  ASSERT_TRUE(a->Stop());
  a = &Start(net_.A, "alice", "");
  ASSERT_TRUE(InNetns(net_.A, [&] { return a->Open("ready", kJoin); })) << Diagnostics();
  auto [rc, rst] = Call(net_.A, *a, "Status");
  EXPECT_EQ(rst["self"]["hostname"], "alice") << rst.dump();
  EXPECT_EQ(FirstIP(rst), aliceIP) << rst.dump();

  // Burn: Bob's node state goes with the data folder.
  ASSERT_TRUE(fs::exists(b.DataDir() + "/tailscaled.state"));
  ASSERT_EQ(Call(net_.B, b, "BurnEverything", json::array({"burn everything"})).first, 200);
  EXPECT_TRUE(WaitUntil([&] { return !b.Alive(); }, std::chrono::seconds(60))) << Diagnostics();
  EXPECT_FALSE(fs::exists(b.DataDir() + "/tailscaled.state"));
}

// A key given at start that the server refuses ends in the error state with
// the server's reason (and no node state is left behind).
TEST_F(EmbeddedNodeTest, ARefusedKeyFromTheEnvironmentEndsInAClearError) {
  TargetNode& a = Start(net_.A, "alice", kUnknownKey);
  ASSERT_TRUE(InNetns(net_.A, [&] { return a.Open("error", kJoin); })) << Diagnostics();
  auto [code, st] = Call(net_.A, a, "Status");
  ASSERT_EQ(code, 200);
  std::string msg = st.value("message", "");
  RecordProperty("reason", msg);
  EXPECT_TRUE(msg.starts_with("tailnet: ")) << msg;
  EXPECT_EQ(msg.find("deadline"), std::string::npos) << "refused at once, not timed out: " << msg;
}

// A join that cannot finish (nothing answers at the server's address) is
// ended by the program's own shutdown at once, not after its deadline: the
// pending bring-up is cancelled and the process exits cleanly.
TEST_F(EmbeddedNodeTest, AJoinThatHangsIsCancelledByShutdown) {
  TargetNode& a = StartNode(net_.A, "alice", headscale_->CreateKey(false), "http://" + net_.IPB + ":9",
                            {"TS_DEBUG_USE_DERP_HTTP=1"});
  ASSERT_TRUE(InNetns(net_.A, [&] { return a.Open("initializing", kJoin); })) << Diagnostics();
  // The node has tried the server and been refused: the join is under way.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(a.DataDir() + "/tandemoor.log").find("connection refused") !=
                                     std::string::npos; }, kJoin))
      << Diagnostics();
  auto st = a.Stop();
  ASSERT_TRUE(st.has_value()) << "still running after SIGTERM" << Diagnostics();
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st << Diagnostics();
  std::string log = ReadAll(a.DataDir() + "/tandemoor.log");
  EXPECT_EQ(log.find("init: ready"), std::string::npos) << log;
}

}  // namespace
