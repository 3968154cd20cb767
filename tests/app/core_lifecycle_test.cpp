// Start-up, onboarding with an invite key, the application state and its
// "app-state" events, and the readiness guards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/prefs.h"
#include "app/presence.h"
#include "app/slings.h"
#include "app/twin.h"
#include "core_fixture.h"

namespace tandemoor::testing {
namespace {

namespace fs = std::filesystem;

class LifecycleTest : public AppTest {};

std::vector<std::pair<std::string, std::string>> StateTrail(const EventLog& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : log.All("app-state")) out.emplace_back(v["state"], v.value("message", ""));
  return out;
}

TEST_F(LifecycleTest, StatusBeforeStartupIsInitializingWithEmptySelf) {
  App app;
  json j = app.GetStatus();
  EXPECT_EQ(j, json::parse(R"({"state":"initializing",
      "self":{"hostname":"","dnsName":"","ips":null,"online":false}})"));
}

TEST_F(LifecycleTest, FreshDirectoryWaitsForKeyThenComesUp) {
  AppNode& n = MakeApp("alice", /*key=*/"");
  Start(n);
  WaitState(n, "needs-auth-key");

  // Store-only operations work while waiting; hub operations do not.
  EXPECT_TRUE(n.app->prefs().SetPref("theme", "light"));
  EXPECT_EQ(n.app->presence().SetStatus("away").error().text(), "hub not ready");
  EXPECT_EQ(n.app->peers().ListPeers().error().text(), "not ready: needs-auth-key");
  EXPECT_EQ(n.app->peers().Connect("bob").error().text(), "hub not ready");

  // Errors that leave the state alone.
  EXPECT_EQ(n.app->SetAuthKey(" \t\n ").error().text(), "invite key is empty");
  EXPECT_EQ(n.app->GetStatus().State, "needs-auth-key");

  ASSERT_TRUE(n.app->SetAuthKey("  " + Key() + "\n"));
  WaitState(n, "ready");

  std::vector<std::pair<std::string, std::string>> want = {
      {"initializing", "opening store…"},
      {"needs-auth-key", "paste your invite key to get on the tailnet"},
      {"initializing", "joining the tailnet…"},
      {"initializing", "starting peer listener…"},
      {"ready", ""},
  };
  EXPECT_EQ(StateTrail(n.events), want);

  // The ready snapshot: no "message" key, the node's identity filled in.
  json st = n.app->GetStatus();
  EXPECT_FALSE(st.contains("message"));
  EXPECT_EQ(st["self"]["hostname"], "alice");
  EXPECT_EQ(st["self"]["dnsName"], "alice.tandemoor.local");
  EXPECT_EQ(st["self"]["online"], true);
  ASSERT_EQ(st["self"]["ips"].size(), 1u);
  EXPECT_EQ(st["self"]["ips"][0], IPOf(n.app->ListenAddr()));
  EXPECT_EQ(n.app->ListenAddr().substr(n.app->ListenAddr().rfind(':')), ":41642");
  EXPECT_EQ(n.app->prefs().GetPref("theme").value(), "light");

  auto again = n.app->SetAuthKey(Key());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "not waiting for an invite key (state=ready)");
}

// A key the tailnet refuses from the onboarding screen does not end the
// start-up: the App asks again, the reason as the state's message, and a
// good key then brings it up.
TEST_F(LifecycleTest, ARefusedOnboardingKeyAsksAgainWithTheReason) {
  AppNode& n = MakeApp("alice", /*key=*/"");
  Start(n);
  WaitState(n, "needs-auth-key");
  std::string used = Key();
  MakeApp("first", used);
  Start(*nodes.back());
  WaitState(*nodes.back(), "ready");

  struct Case {
    std::string key;
    std::string says;
  };
  for (const Case& c : {Case{"hskey-auth-nosuchkey", "tailnet: auth key is not valid on this tailnet"},
                        Case{used, "tailnet: auth key has already been used (it is single-use)"}}) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(n.app->SetAuthKey(c.key));
    auto asked = n.events.WaitFor("app-state", [&](const json& v) {
      return v["state"] == "needs-auth-key" && v.value("message", "") == c.says;
    });
    ASSERT_TRUE(asked) << json(n.app->GetStatus()).dump();
    EXPECT_EQ(n.app->GetStatus().State, "needs-auth-key");
    EXPECT_EQ(n.app->GetStatus().Message, c.says);
  }
  for (const auto& [state, _] : StateTrail(n.events)) EXPECT_NE(state, "error");

  ASSERT_TRUE(n.app->SetAuthKey(Key()));
  WaitState(n, "ready");
  EXPECT_EQ(n.app->GetStatus().Self.Hostname, "alice");
}

// Retry runs the start-up again from the error state only: a data folder
// fixed meanwhile then opens, and a refused key given at start is asked for
// on the onboarding screen instead of being tried again.
TEST_F(LifecycleTest, RetryStartsAgainFromTheErrorState) {
  AppNode& ready = StartApp("ready");
  auto early = ready.app->Retry();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "nothing to retry (state=ready)");

  AppNode& folder = MakeApp("folder");
  ASSERT_EQ(::mkdir(folder.dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.dir.c_str(), 0777), 0);
  Start(folder);
  WaitState(folder, "error");
  ASSERT_EQ(::chmod(folder.dir.c_str(), 0700), 0);
  ASSERT_TRUE(folder.app->Retry());
  WaitState(folder, "ready");
  EXPECT_TRUE(folder.app->prefs().SetPref("theme", "light"));

  AppNode& refused = MakeApp("refused", "hskey-auth-nosuchkey");
  Start(refused);
  WaitState(refused, "error");
  EXPECT_EQ(refused.app->GetStatus().Message, "tailnet: auth key is not valid on this tailnet");
  ASSERT_TRUE(refused.app->Retry());
  WaitState(refused, "needs-auth-key");
  ASSERT_TRUE(refused.app->SetAuthKey(Key()));
  WaitState(refused, "ready");
}

TEST_F(LifecycleTest, SecondKeyWhileTheFirstIsPendingIsRefused) {
  AppNode& n = MakeApp("alice", "");
  Start(n);
  WaitState(n, "needs-auth-key");
  ASSERT_TRUE(n.app->SetAuthKey(Key()));
  auto second = n.app->SetAuthKey(Key());
  ASSERT_FALSE(second);
  const std::string& t = second.error().text();
  EXPECT_TRUE(t == "an auth key is already being processed" ||
              t == "not waiting for an invite key (state=initializing)" ||
              t == "not waiting for an invite key (state=ready)")
      << t;
  WaitState(n, "ready");
}

TEST_F(LifecycleTest, EmptyStateFileCountsAsFresh) {
  std::string dir = DataDir("alice");
  fs::create_directories(dir);
  EXPECT_FALSE(hasNodeState(dir));
  std::ofstream(dir + "/tailscaled.state").close();
  EXPECT_FALSE(hasNodeState(dir));

  AppNode& n = MakeApp("alice", "");
  Start(n);
  WaitState(n, "needs-auth-key");
}

TEST_F(LifecycleTest, SavedStateRestartsWithoutKey) {
  {
    AppNode& first = StartApp("alice");
    EXPECT_TRUE(hasNodeState(first.dir));
    first.app->shutdown();
  }
  nodes.clear();

  AppNode& again = MakeApp("alice", "");
  Start(again);
  WaitState(again, "ready");
  for (const auto& [state, _] : StateTrail(again.events)) EXPECT_NE(state, "needs-auth-key");
}

// A newcomer with an invite key that asks for the name of a node that is
// offline gets a name of its own, shows it as its own and greets with it:
// peers that trust "bob" never take it for bob.
TEST_F(LifecycleTest, ANewNodeAskingForATakenNameGetsItsOwn) {
  AppNode& alice = StartApp("alice");
  AppNode& bob = StartApp("bob");
  ASSERT_TRUE(alice.app->twin().SetTwin("bob"));
  bob.app->shutdown();

  AppNode& newcomer = MakeApp("bob", std::nullopt, "newcomer");
  Start(newcomer);
  WaitState(newcomer, "ready");
  EXPECT_EQ(newcomer.app->GetStatus().Self.Hostname, "bob-1");
  auto st = newcomer.app->twin().SetTwin("bob-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot pair with yourself");

  ASSERT_TRUE(newcomer.app->peers().Connect("alice"));
  ASSERT_TRUE(WaitConnected(alice, "bob-1", true));
  auto peers = alice.app->peers().ListPeers();
  ASSERT_TRUE(peers);
  for (const auto& p : *peers) EXPECT_FALSE(p.Name == "bob" && p.Connected) << "the newcomer passed for bob";
}

TEST_F(LifecycleTest, EndingTheContextWhileWaitingLeavesNoErrorState) {
  AppNode& n = MakeApp("alice", "");
  Start(n);
  WaitState(n, "needs-auth-key");
  n.ctx.Cancel();
  // The background task ends quietly: a later key is refused by the state
  // check only if the state moved, and it must not have.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(n.app->GetStatus().State, "needs-auth-key");
  for (const auto& [state, _] : StateTrail(n.events)) EXPECT_NE(state, "error");
}

TEST_F(LifecycleTest, FailuresEndInErrorState) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;
    std::string key;  // "" with no saved state: onboarding, so always given
    std::string prefix;
    bool storeOpen;
    std::string says = "";  // a part of the message
    bool needsRoot = false;  // giving a file to another user takes root
  };
  // Folders that another local user made, or may write to, beforehand.
  auto mkdirMode = [](const std::string& dir, mode_t mode) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  };
  constexpr uid_t kOther = 65534;
  std::vector<Case> cases = {
      {"store", [](const std::string& dir) { std::ofstream(dir) << "not a directory"; }, "k", "store: ", false},
      {"unknown key", [](const std::string&) {}, "hskey-auth-nosuchkey", "tailnet: ", true},
      {"data folder writable by all", [&](const std::string& dir) { mkdirMode(dir, 0777); }, "k", "store: ", false,
       "may be written by other users (mode 0777)"},
      {"data folder of another user", [&](const std::string& dir) {
         mkdirMode(dir, 0755);
         ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
       }, "k", "store: ", false, "belongs to another user (uid 65534", true},
      {"catch folder of another user", [&](const std::string& dir) {
         mkdirMode(dir, 0700);
         mkdirMode(dir + "/catch", 0700);
         ASSERT_EQ(::chown((dir + "/catch").c_str(), kOther, kOther), 0);
       }, "k", "store: ", false, "/catch\" belongs to another user", true},
      {"staging folder writable by the group", [&](const std::string& dir) {
         mkdirMode(dir, 0700);
         mkdirMode(dir + "/staging", 0770);
       }, "k", "store: ", false, "/staging\" may be written by other users"},
      {"catch folder a link of another user's", [&](const std::string& dir) {
         mkdirMode(dir, 0700);
         ASSERT_EQ(::symlink(dir.c_str(), (dir + "/catch").c_str()), 0);
         ASSERT_EQ(::lchown((dir + "/catch").c_str(), kOther, kOther), 0);
       }, "k", "store: ", false, "is a link owned by another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    AppNode& n = MakeApp("node-" + std::to_string(nodes.size()), c.key);
    c.prepare(n.dir);
    Start(n);
    WaitState(n, "error");
    AppStatus st = n.app->GetStatus();
    EXPECT_TRUE(st.Message.starts_with(c.prefix)) << st.Message;
    EXPECT_GT(st.Message.size(), c.prefix.size());
    EXPECT_NE(st.Message.find(c.says), std::string::npos) << st.Message;
    EXPECT_EQ(n.app->presence().SetStatus("away").error().text(), "hub not ready");
    EXPECT_EQ(n.app->peers().ListPeers().error().text(), "not ready: error");
    EXPECT_EQ(bool(n.app->prefs().GetPref("theme")), c.storeOpen);
    if (!c.storeOpen) {
      EXPECT_EQ(n.app->prefs().GetPref("theme").error().text(), "store not ready");
    }
  }
}

// A host name longer than a certificate's common name may be (64
// characters) still makes a node that comes up and greets its peers.
TEST_F(LifecycleTest, AHostNameLongerThanACommonNameComesUp) {
  AppNode& a = StartApp(std::string(70, 'l'));
  AppNode& b = StartApp("bob");
  ConnectApps(b, a);
}

TEST_F(LifecycleTest, ShutdownClosesEverything) {
  AppNode& n = StartApp("alice");
  std::string addr = n.app->ListenAddr();
  n.app->shutdown();
  // The store is closed: calls fail (not with a readiness error).
  auto pref = n.app->prefs().GetPref("theme");
  ASSERT_FALSE(pref);
  EXPECT_NE(pref.error().text(), "store not ready");
  // The listener is closed: nothing accepts on the peer port any more.
  auto c = DialTCP(Soon(), "127.0.0.1", IPOf(addr), kPeerPort);
  EXPECT_FALSE(c);
}

TEST(SelfInfoTest, TextAndJSON) {
  SelfInfo none;
  EXPECT_EQ(FormatSelfInfo(none), "{Hostname: DNSName: IPs:[] Online:false}");
  SelfInfo s{"alice", "alice.tandemoor.local", std::vector<std::string>{"127.100.0.2", "fd7a::1"}, true};
  EXPECT_EQ(FormatSelfInfo(s), "{Hostname:alice DNSName:alice.tandemoor.local IPs:[127.100.0.2 fd7a::1] Online:true}");
  SelfInfo empty{"a", "a.", std::vector<std::string>{}, true};
  EXPECT_EQ(json(empty)["ips"], json::array());
}

TEST(TrimTrailingDotTest, RemovesOnlyOne) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a.ts.net.", "a.ts.net"}, {"a.ts.net", "a.ts.net"}, {"a..", "a."}, {"", ""}, {".", ""}};
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingDot(c.in), c.want) << c.in;
}

TEST(DataDirTest, EnvironmentOrBesideTheExecutable) {
  std::string exeDir = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(DefaultDataDir(), exeDir + "/tandemoor-data");
  ScopedEnv unset("TANDEMOOR_DIR", std::nullopt);
  EXPECT_EQ(ResolveDataDir(), exeDir + "/tandemoor-data");
  {
    ScopedEnv empty("TANDEMOOR_DIR", "");
    EXPECT_EQ(ResolveDataDir(), exeDir + "/tandemoor-data");
  }
  {
    ScopedEnv set("TANDEMOOR_DIR", "/some/where");
    EXPECT_EQ(ResolveDataDir(), "/some/where");
  }
  {
    ScopedEnv empty("TANDEMOOR_HOSTNAME", "");
    EXPECT_EQ(ResolveHostname(), "tandemoor-gui");
  }
  {
    ScopedEnv set("TANDEMOOR_HOSTNAME", "bob");
    EXPECT_EQ(ResolveHostname(), "bob");
  }
}

// A copy of the user's own keeps its data beside itself; an installed one
// (under /usr, or in a folder of someone else's) never does, even where it
// could make the folder (root can, anywhere), or finds one made there: its
// data goes to the user's XDG data folder.
TEST(DataDirTest, BesideAnOwnCopyElseTheUsersDataFolder) {
  bool root = ::geteuid() == 0;
  std::string tmp = fs::temp_directory_path() / ("tm-datadir-" + std::to_string(::getpid()));
  fs::create_directories(tmp + "/with/tandemoor-data");
  fs::create_directories(tmp + "/theirs/tandemoor-data");
  if (root) (void)::chown((tmp + "/theirs").c_str(), 65534, 65534);
  struct Case {
    std::string exeDir;
    const char* xdg;
    const char* home;
    std::string want;
    bool needsRoot = false;
  } cases[] = {
      {tmp, "/x/data", "/home/u", tmp + "/tandemoor-data"},
      {tmp + "/with", "/x/data", "/home/u", tmp + "/with/tandemoor-data"},
      {"/nonexistent-tm/usr/bin", "/x/data", "/home/u", "/x/data/tandemoor"},
      {"/nonexistent-tm/usr/bin", nullptr, "/home/u", "/home/u/.local/share/tandemoor"},
      {"/nonexistent-tm/usr/bin", "", "/home/u", "/home/u/.local/share/tandemoor"},
      {"/nonexistent-tm/usr/bin", "relative/data", "/home/u", "/home/u/.local/share/tandemoor"},
      {"/usr/bin", "/x/data", "/home/u", "/x/data/tandemoor"},
      {"/usr/local/bin", nullptr, "/home/u", "/home/u/.local/share/tandemoor"},
      {"/usr/../usr/bin", "/x/data", "/home/u", "/x/data/tandemoor"},
      {tmp + "/theirs", "/x/data", "/home/u", "/x/data/tandemoor", true},
      {"relative/bin", "/x/data", "/home/u", "/x/data/tandemoor"},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    EXPECT_EQ(DefaultDataDirFor(c.exeDir, c.xdg, c.home), c.want) << c.exeDir << " " << (c.xdg ? c.xdg : "(unset)");
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tandemoor::testing
