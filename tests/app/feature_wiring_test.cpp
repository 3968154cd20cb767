// The feature nodes are wired as the program is: every kind of event their
// hubs make reaches its component, not only the kinds a test had in mind,
// and received files land in the data folder's catch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/feature_fixture.h"

namespace tandemoor::testing {
namespace {

TEST_F(PairTest, ConnectionsStatusesAndSlingsReachTheirComponents) {
  auto connected = [](const std::string& peer) {
    return [peer](const json& v) { return v["peer"] == peer && v["connected"] == true; };
  };
  EXPECT_FALSE(alice->events.WaitFor("peer-state-changed", connected("bob")).is_null());
  EXPECT_FALSE(bob->events.WaitFor("peer-state-changed", connected("alice")).is_null());

  ASSERT_TRUE(alice->presence.SetStatus("away"));
  EXPECT_FALSE(bob->events.WaitFor("peer-status", [](const json& v) {
                          return v["peer"] == "alice" && v["status"] == "away";
                        }).is_null());
  EXPECT_EQ(bob->presence.PeerStatuses()["alice"], "away");

  std::string path = root_ + "/note.txt";
  std::ofstream(path) << "from alice";
  auto id = alice->slings.SendSling("bob", path);
  ASSERT_TRUE(id) << id.error().text();
  json got = bob->events.WaitFor("sling", [&](const json& v) { return v["id"] == *id && v["status"] == "complete"; });
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["catchUrl"], "/catch/" + *id);
  EXPECT_FALSE(alice->events.WaitFor("sling", [&](const json& v) {
                            return v["id"] == *id && v["status"] == "complete";
                          }).is_null());
  auto row = bob->store().GetSling(bob->ctx(), *id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "complete");
  std::ifstream in(row->Path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "from alice");
  EXPECT_TRUE(row->Path.starts_with(root_ + "/data-bob/catch/alice/")) << row->Path;
}

}  // namespace
}  // namespace tandemoor::testing
