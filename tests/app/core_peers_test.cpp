// The peer list (tailnet, store and hub merged and sorted), Connect and
// Disconnect, and the pump's connection and notice branches.
#include <fstream>
#include <thread>

#include "app/peers.h"
#include "app/prefs.h"
#include "base/log.h"
#include "core_fixture.h"
#include "tailnet/netconn.h"

namespace tandemoor::testing {
namespace {

std::vector<std::string> Names(const std::vector<PeerInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Name);
  return out;
}

TEST(MergePeersTest, JoinsByNameAndSorts) {
  std::vector<TailnetNode> tailnet = {
      {"me", "me.ts.net.", {"100.0.0.1"}, true},               // this node: hidden
      {"", "anon.ts.net.", {"100.0.0.9"}, true},               // no host name: hidden
      {"zed", "zed.ts.net.", {"100.0.0.2", "fd7a::2"}, true},  // online, not connected
      {"Zed", "zed-1.ts.net.", {}, true},                      // upper case sorts first
      {"amy", "amy.ts.net.", {"100.0.0.3"}, false},            // offline, connected
      {"bob", "bob.ts.net", {"100.0.0.4"}, false},             // offline, stored
  };
  std::vector<store::PeerRecord> stored = {
      {"bob", Time::FromUnix(1700000000), Time::FromUnix(1700000100, 0, 7200)},
      {"carl", Time::FromUnix(1700000000), Time::FromUnix(1700000200, 500000000)},
      {"me", Time::FromUnix(1), Time::FromUnix(2)},
  };
  std::vector<std::string> live = {"amy", "dora"};

  auto rows = MergePeers("me", tailnet, stored, live);
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"amy", "dora", "Zed", "zed", "bob", "carl"}));

  std::map<std::string, PeerInfo> by;
  for (const auto& r : rows) by[r.Name] = r;
  EXPECT_EQ(json(by["amy"]), json::parse(R"({"name":"amy","tailnetName":"amy.ts.net","ips":["100.0.0.3"],
      "tailnetOnline":false,"connected":true})"));
  // Connected but not on the tailnet: the name and nothing else.
  EXPECT_EQ(json(by["dora"]), json::parse(R"({"name":"dora","tailnetName":"","ips":null,
      "tailnetOnline":false,"connected":true})"));
  EXPECT_EQ(json(by["Zed"])["ips"], json::array());
  EXPECT_EQ(json(by["zed"])["ips"], json::parse(R"(["100.0.0.2","fd7a::2"])"));
  // Stored and listed: last seen in UTC; DNS name without a dot stays.
  EXPECT_EQ(json(by["bob"]), json::parse(R"({"name":"bob","tailnetName":"bob.ts.net","ips":["100.0.0.4"],
      "tailnetOnline":false,"connected":false,"lastSeen":"2023-11-14T22:15:00Z"})"));
  // Only stored.
  EXPECT_EQ(json(by["carl"]), json::parse(R"({"name":"carl","tailnetName":"","ips":null,
      "tailnetOnline":false,"connected":false,"lastSeen":"2023-11-14T22:16:40.5Z"})"));
}

TEST(MergePeersTest, NothingIsAnEmptyList) {
  EXPECT_EQ(json(MergePeers("me", {}, {}, {})).dump(), "[]");
}

class PeersTest : public AppTest {};

TEST_F(PeersTest, ListConnectDisconnect) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ASSERT_TRUE(UpNode("carol", "carol", Key()).Close());  // registered, now offline

  auto rows = a.app->peers().ListPeers();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(Names(*rows), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_TRUE((*rows)[0].TailnetOnline);
  EXPECT_FALSE((*rows)[1].TailnetOnline);
  EXPECT_FALSE((*rows)[0].Connected);
  EXPECT_EQ((*rows)[0].TailnetName, "bob.tandemoor.local");
  EXPECT_EQ((*rows)[0].LastSeen, "");

  ConnectApps(a, b);
  // Each side's pump reported the connection with its detail and local time.
  auto ev = WaitConnected(b, "alice", true);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->contains("detail"));
  EXPECT_TRUE(ParseTimestamp((*ev)["at"].get<std::string>()));

  rows = a.app->peers().ListPeers();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].Connected);
  EXPECT_TRUE((*rows)[0].LastSeen.ends_with("Z")) << (*rows)[0].LastSeen;

  ASSERT_TRUE(a.app->peers().Disconnect("bob"));
  auto bye = b.events.WaitFor("info", [](const json& v) { return v["peer"] == "alice"; });
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["text"], "BYE: user disconnected");
  auto gone = WaitConnected(b, "alice", false);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->contains("detail"));
  ASSERT_TRUE(WaitConnected(a, "bob", false));

  auto again = a.app->peers().Disconnect("bob");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "not connected to bob");

  // bob is still remembered by the store after the connection is gone.
  rows = a.app->peers().ListPeers();
  ASSERT_TRUE(rows);
  ASSERT_EQ(Names(*rows), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_FALSE((*rows)[0].Connected);
  EXPECT_FALSE((*rows)[0].LastSeen.empty());
}

TEST_F(PeersTest, ConnectErrors) {
  AppNode& a = StartApp("alice");
  EXPECT_EQ(a.app->peers().Connect("").error().text(), "peer name required");
  // Blanks are not trimmed: the dial itself fails.
  auto blanks = a.app->peers().Connect("  ");
  ASSERT_FALSE(blanks);
  EXPECT_TRUE(blanks.error().text().starts_with("dial ")) << blanks.error().text();
  auto nobody = a.app->peers().Connect("nobody");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().text().starts_with("dial nobody")) << nobody.error().text();
}

TEST_F(PeersTest, ShutdownSaysWindowClosed) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);
  a.app->shutdown();
  auto bye = b.events.WaitFor("info", [](const json& v) { return v["peer"] == "alice"; });
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["text"], "BYE: window closed");
  ASSERT_TRUE(WaitConnected(b, "alice", false));
}

TEST_F(PeersTest, PumpDropsEventsWithoutTheirBodyAndPassesNotices) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  hub->putEvent(HubEvent{HubEventKind::MessageEdit, "bob", "no edit in it", {}, Time()});
  hub->putEvent(HubEvent{HubEventKind::Info, "bob", "read err: EOF", {}, Time()});
  auto info = a.events.WaitFor("info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["peer"], "bob");
  EXPECT_EQ((*info)["text"], "read err: EOF");
  EXPECT_TRUE(ParseTimestamp((*info)["at"].get<std::string>()));
  // Nothing but the notice reached the page after start-up.
  EXPECT_TRUE(a.events.All("message-edited").empty());
  EXPECT_EQ(a.events.All("info").size(), 1u);
  EXPECT_TRUE(a.events.All("peer-state-changed").empty());
}

// Connections that fail their greeting (a port scan, a flood of junk) are
// logged one by one; the page hears of a burst of them once, not once per
// connection.
TEST_F(PeersTest, FailedGreetingsAreLoggedAndABurstShowsOneNotice) {
  std::string logPath = root_ + "/peers.log";
  ASSERT_TRUE(SetLogFile(logPath));
  struct ResetLog {
    ~ResetLog() { ResetLogOutput(); }
  } resetLog;
  AppNode& a = StartApp("alice");
  auto addr = SplitHostPort(a.app->ListenAddr());
  ASSERT_TRUE(addr);
  constexpr int kJunk = 200;
  for (int i = 0; i < kJunk; ++i) {
    auto c = DialTCP(Soon(), "127.0.0.1", addr->first, addr->second);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Write("GET / HTTP/1.0\r\n\r\n", 18));
  }
  // Every connection is accounted for in the log: its failed greeting, or
  // its refusal while too many from this address were still greeting.
  auto count = [&](std::string_view what) {
    std::ifstream in(logPath);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  };
  bool all = false;
  for (int i = 0; i < 500 && !all; ++i) {
    all = count("peers: inbound") + count("from that address") == kJunk;
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all) << count("peers: inbound") << " failures logged";
  int notices = 0;
  for (const auto& v : a.events.All("info")) notices += v["peer"] == "";
  EXPECT_EQ(notices, 1);
  // A connected peer's notices still reach the page one by one.
  Hub* hub = a.app->env().Hub();
  hub->putEvent(HubEvent{HubEventKind::Info, "bob", "BYE: one", {}, Time()});
  hub->putEvent(HubEvent{HubEventKind::Info, "bob", "BYE: two", {}, Time()});
  ASSERT_TRUE(a.events.WaitFor("info", [](const json& v) { return v["text"] == "BYE: two"; }));
  EXPECT_TRUE(a.events.WaitFor("info", [](const json& v) { return v["text"] == "BYE: one"; }));
}

}  // namespace
}  // namespace tandemoor::testing
