// Presence: SetStatus broadcasts changes only, PeerStatuses remembers what
// peers reported, and the pump passes each report to the page.
#include "app/presence.h"
#include "core_fixture.h"
#include "peer/proto.h"

namespace tandemoor::testing {
namespace {

// Follows a status from the call that sets it to the page of the peer that hears it. SetStatus
// cleans the text, refuses unknown words and broadcasts over the hub; the other node's pump turns
// the report into a "peer-status" event and PeerStatuses keeps the latest one for each peer. The
// tests watch the receiving side, and wait for a later event before they claim that an earlier one
// was never sent.
TEST(CleanStatusTest, TrimsAndLowers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  AWAY \t", "away"}, {"Idle", "idle"}, {"", ""}, {"ÄWAY", "äway"}, {"busy", "busy"},
  };
  // Lowering reaches past ASCII, as "Ä" shows. Cleaning does not judge the word: "busy" passes
  // here and is refused by SetStatus.
  for (const auto& c : cases) EXPECT_EQ(CleanStatus(c.in), c.want) << c.in;
}

class PresenceTest : public AppTest {};

// The statuses `n` was told by `peer`, in order.
std::vector<std::string> Told(const AppTest::AppNode& n, const std::string& peer) {
  std::vector<std::string> out;
  // Takes only what has arrived so far, so callers first wait for the last status they expect.
  for (const auto& v : n.events.All("peer-status"))
    if (v["peer"] == peer) out.push_back(v["status"]);
  return out;
}

TEST_F(PresenceTest, BroadcastsChangesOnly) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  EXPECT_EQ(json(b.app->presence().PeerStatuses()).dump(), "{}");
  ConnectApps(a, b);

  ASSERT_TRUE(a.app->presence().SetStatus("  AWAY "));
  auto ev = b.events.WaitFor("peer-status");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["peer"], "alice");
  EXPECT_EQ((*ev)["status"], "away");
  EXPECT_TRUE((*ev)["at"].get<std::string>().ends_with("Z"));

  // The same status again sends nothing; the next change does.
  ASSERT_TRUE(a.app->presence().SetStatus("away"));
  ASSERT_TRUE(a.app->presence().SetStatus("idle"));
  // Once "idle" is here the list is complete: a repeated "away" would have been sent before it and
  // would show as a third entry.
  ASSERT_TRUE(b.events.WaitFor("peer-status", [](const json& v) { return v["status"] == "idle"; }));
  EXPECT_EQ(Told(b, "alice"), (std::vector<std::string>{"away", "idle"}));

  // Remembered past the connection's end.
  ASSERT_TRUE(a.app->peers().Disconnect("bob"));
  ASSERT_TRUE(WaitConnected(b, "alice", false));
  EXPECT_EQ(json(b.app->presence().PeerStatuses()), json::parse(R"({"alice":"idle"})"));
}

TEST_F(PresenceTest, InvalidStatusChangesNothing) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);
  struct Case {
    std::string in, err;
  } cases[] = {
      {"busy", R"(invalid status "busy")"},
      {"", R"(invalid status "")"},
      {" Active!\n", R"(invalid status "active!")"},
  };
  // The error quotes the cleaned status, so " Active!\n" is reported as "active!".
  for (const auto& c : cases) {
    auto st = a.app->presence().SetStatus(c.in);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.err);
  }
  ASSERT_TRUE(a.app->presence().SetStatus("active"));
  ASSERT_TRUE(b.events.WaitFor("peer-status"));
  // Had a refused status been sent, it would stand in this list ahead of "active".
  EXPECT_EQ(Told(b, "alice"), (std::vector<std::string>{"active"}));
}

TEST_F(PresenceTest, StatusBeforeTheHubIsNotRemembered) {
  // With an empty key the start stops at "needs-auth-key", before there is a hub to send through.
  AppNode& a = MakeApp("alice", "");
  Start(a);
  WaitState(a, "needs-auth-key");
  EXPECT_EQ(a.app->presence().SetStatus("away").error().text(), "hub not ready");
  ASSERT_TRUE(a.app->SetAuthKey(Key()));
  WaitState(a, "ready");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);
  // "away" was never counted as sent, so it goes out now.
  ASSERT_TRUE(a.app->presence().SetStatus("away"));
  ASSERT_TRUE(b.events.WaitFor("peer-status", [](const json& v) { return v["status"] == "away"; }));
}

TEST_F(PresenceTest, PumpPassesAnyStatusAndIgnoresOtherData) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  // Events put straight into the hub reach the pump without a second node. This status is one
  // SetStatus would refuse, and its unset time comes out as year 1.
  hub->putEvent(HubEvent{HubEventKind::PeerStatus, "bob", "", proto::PeerStatus{"on fire", Time()}, Time()});
  // The data is not a PeerStatus, so the pump must drop this event: carl gets neither an event nor
  // an entry.
  hub->putEvent(HubEvent{HubEventKind::PeerStatus, "carl", "", MessageEventData{}, Time()});
  hub->putEvent(HubEvent{HubEventKind::PeerStatus, "dora", "", proto::PeerStatus{"idle", Time::FromUnix(1700000000, 0, 3600)},
                         Time()});
  // Dora's event was put in last, so when it arrives the two before it have been dealt with.
  auto ev = a.events.WaitFor("peer-status", [](const json& v) { return v["peer"] == "dora"; });
  ASSERT_TRUE(ev);
  // The report's own time is used, not the event's empty one, and it is turned into UTC: 23:13:20
  // at one hour east becomes 22:13:20Z.
  EXPECT_EQ((*ev)["at"], "2023-11-14T22:13:20Z");
  auto first = a.events.All("peer-status");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], json::parse(R"({"peer":"bob","status":"on fire","at":"0001-01-01T00:00:00Z"})"));
  EXPECT_EQ(json(a.app->presence().PeerStatuses()), json::parse(R"({"bob":"on fire","dora":"idle"})"));
}

}  // namespace
}  // namespace tandemoor::testing
