// The tailscaled backend against the real daemon: Headscale, offline, in
// one network namespace; a real tailscaled in TUN mode in each of two
// namespaces joined by a veth pair, logged in with `tailscale up`; tandemoor
// on TANDEMOOR_TAILNET=tailscaled beside each.
//
// Also keeps what the real daemon answers to the LocalAPI calls this
// program makes, for the stand-in's tests (tests/tailnet) to match.
//
// Needs root and tailscaled, tailscale and Headscale built by
// scripts/build-tailnet-tools.sh (Go); skipped otherwise with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "hostile/target_node.h"
#include "netns/real_tailnet.h"
#include "tailnet/localapi.h"

namespace {

namespace fs = std::filesystem;
using hostile::ReadAll;
using hostile::TargetNode;
using hostile::WaitUntil;
using nlohmann::json;
using tandemoor::Context;
using tandemoor::LocalAPIClient;

// One tailscaled in a namespace, with its own state folder and socket.
class Tailscaled {
 public:
  Tailscaled(std::string dir, std::string ns) : dir_(std::move(dir)), ns_(std::move(ns)) {}
  ~Tailscaled() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(15))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Socket() const { return dir_ + "/tailscaled.sock"; }
  std::string Log() const { return ReadAll(dir_ + "/tailscaled.log"); }

  ::testing::AssertionResult Start(const std::string& program) {
    fs::create_directories(dir_);
    std::string log = dir_ + "/tailscaled.log", state = dir_ + "/tailscaled.state", sock = Socket();
    pid_ = InNetns(ns_, [&] {
      pid_t p = ::fork();
      if (p == 0) {
        ::freopen(log.c_str(), "w", stdout);
        ::freopen(log.c_str(), "a", stderr);
        ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
        ::setenv("TS_DEBUG_USE_DERP_HTTP", "1", 1);
        ::execl(program.c_str(), "tailscaled", "--tun=tailscale0", ("--statedir=" + dir_).c_str(),
                ("--state=" + state).c_str(), ("--socket=" + sock).c_str(), "--port=41641", "--no-logs-no-support",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      return p;
    });
    bool up = WaitUntil([&] {
      return LocalAPIClient(sock).Status(Context::WithTimeout(Context::Background(), std::chrono::seconds(2)))
          .has_value();
    }, std::chrono::seconds(60));
    if (!up) return ::testing::AssertionFailure() << "tailscaled did not answer\n" << Log();
    return ::testing::AssertionSuccess();
  }

  // `tailscale up` as a user would run it; its output, and whether it worked.
  std::pair<bool, std::string> Up(const std::string& cli, const std::string& server, const std::string& key,
                                  const std::string& hostname) {
    std::string cmd = cli + " --socket=" + Socket() + " up --login-server=" + server + " --auth-key=" + key +
                      " --hostname=" + hostname + " --accept-dns=false --netfilter-mode=off --timeout=90s 2>&1";
    return InNetns(ns_, [&] {
      std::string out;
      FILE* p = ::popen(cmd.c_str(), "r");
      if (!p) return std::make_pair(false, std::string("popen failed"));
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      return std::make_pair(::pclose(p) == 0, out);
    });
  }

 private:
  std::string dir_, ns_;
  pid_t pid_ = -1;
};

class RealTailscaledTest : public RealTailnetTest {
 protected:
  void SetUp() override {
    tailscaled_ = TailnetTool("tailscale", "tailscaled");
    tailscale_ = TailnetTool("tailscale", "tailscale");
    if (tailscaled_.empty() || tailscale_.empty())
      GTEST_SKIP() << "Tailscale was not built (scripts/build-tailnet-tools.sh needs Go)";
    SetUpTailnet("10.202.0");
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun for tailscaled's TUN mode";
    daemonA_ = std::make_unique<Tailscaled>(tmp_ + "/tsA", net_.A);
    daemonB_ = std::make_unique<Tailscaled>(tmp_ + "/tsB", net_.B);
    ASSERT_TRUE(daemonA_->Start(tailscaled_));
    ASSERT_TRUE(daemonB_->Start(tailscaled_));
  }

  void TearDown() override {
    nodes_.clear();  // the programs end before their daemons
    daemonA_.reset();
    daemonB_.reset();
    RealTailnetTest::TearDown();
  }

  TargetNode& Start(const std::string& ns, const std::string& name, const Tailscaled& d) {
    return StartNode(ns, name, "", "",
                     {"TANDEMOOR_TAILNET=tailscaled", "TANDEMOOR_TAILSCALED_SOCKET=" + d.Socket()});
  }

  std::string Diagnostics() override {
    return RealTailnetTest::Diagnostics() + "\n--- tailscaled A\n" + (daemonA_ ? daemonA_->Log() : "") +
           "\n--- tailscaled B\n" + (daemonB_ ? daemonB_->Log() : "");
  }
  static Context Soon() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(10)); }

  std::string tailscaled_, tailscale_;
  std::unique_ptr<Tailscaled> daemonA_, daemonB_;
};

TEST_F(RealTailscaledTest, TwoDaemonsCarryTheChatAndWhoIsRefusesAStranger) {
  // Before any peer: the daemon's own answers, as the stand-in must give them.
  // Reusable: `tailscale up` may present its key more than once while the
  // daemon starts, and a single-use key is then "already used".
  std::string aliceKey = headscale_->CreateKey(true);
  auto [upA, outA] = daemonA_->Up(tailscale_, headscale_->URL(), aliceKey, "alice");
  ASSERT_TRUE(upA) << outA << Diagnostics();
  LocalAPIClient apiA(daemonA_->Socket());
  auto lone = apiA.Do(Soon(), "GET", "/localapi/v0/status");
  ASSERT_TRUE(lone) << lone.error().text();
  json loneJSON = json::parse(lone->Body, nullptr, false);
  EXPECT_EQ(loneJSON["BackendState"], "Running");
  EXPECT_TRUE(loneJSON["Peer"].is_null()) << "no peers: \"Peer\" is " << loneJSON["Peer"].dump();
  EXPECT_EQ(loneJSON["Self"]["DNSName"], "alice.tailtest.example.");
  ASSERT_TRUE(apiA.Status(Soon())) << "the real status parses";

  std::string bobKey = headscale_->CreateKey(true);
  auto [upB, outB] = daemonB_->Up(tailscale_, headscale_->URL(), bobKey, "bob");
  ASSERT_TRUE(upB) << bobKey << "\n" << outB << Diagnostics();

  TargetNode& a = Start(net_.A, "desk-a", *daemonA_);
  TargetNode& b = Start(net_.B, "desk-b", *daemonB_);
  ASSERT_TRUE(InNetns(net_.A, [&] { return a.Open("ready", kJoin); })) << Diagnostics();
  ASSERT_TRUE(InNetns(net_.B, [&] { return b.Open("ready", kJoin); })) << Diagnostics();
  auto [sc, st] = Call(net_.A, a, "Status");
  EXPECT_EQ(st["self"]["hostname"], "alice") << st.dump();
  EXPECT_EQ(st["self"]["dnsName"], "alice.tailtest.example") << st.dump();

  EXPECT_TRUE(CallUntil(net_.A, a, "ListPeers", json::array(),
                        [](const json& r) { return Listed(r, "bob", "tailnetOnline"); }))
      << Call(net_.A, a, "ListPeers").second.dump();
  auto [cc, cb] = Call(net_.A, a, "Connect", json::array({"bob"}));
  ASSERT_EQ(cc, 200) << cb.dump() << Diagnostics();
  ASSERT_TRUE(CallUntil(net_.B, b, "ListPeers", json::array(),
                        [](const json& r) { return Listed(r, "alice", "connected"); }))
      << Diagnostics();
  ChatBothWays(a, "alice", b, "bob");

  // With a peer: "Peer" keyed by node key, names with the final dot.
  auto withPeer = apiA.Do(Soon(), "GET", "/localapi/v0/status");
  ASSERT_TRUE(withPeer);
  json peers = json::parse(withPeer->Body, nullptr, false)["Peer"];
  ASSERT_TRUE(peers.is_object() && peers.size() == 1) << peers.dump();
  EXPECT_TRUE(peers.begin().key().starts_with("nodekey:")) << peers.begin().key();
  EXPECT_EQ(peers.begin().value()["DNSName"], "bob.tailtest.example.");

  // Who-is of an address the daemon does not know: refused (404), and the
  // program's client says so; of Bob's address, Bob with the final dot.
  auto stranger = apiA.Do(Soon(), "GET", "/localapi/v0/whois?addr=" + net_.IPB + ":4000");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->Code, 404) << stranger->Body;
  EXPECT_NE(stranger->Body.find("no match for IP:port"), std::string::npos) << stranger->Body;
  EXPECT_FALSE(apiA.WhoIsName(Soon(), net_.IPB + ":4000"));
  std::string bobIP = peers.begin().value()["TailscaleIPs"][0].get<std::string>();
  auto bob = apiA.WhoIsName(Soon(), bobIP + ":4000");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(*bob, "bob.tailtest.example.");
}

}  // namespace
