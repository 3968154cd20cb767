// Who may act on what: frames from a peer that is not a party to a
// conversation, or not a member of a booth known here, change nothing.
#include <gtest/gtest.h>

#include "app/booths.h"
#include "app/feature_fixture.h"
#include "store_damage.h"

namespace tandemoor::testing {
namespace {

// The UI events that a dropped frame must not cause.
const char* const kActionEvents[] = {"message-edited", "message-deleted", "message-pinned", "reaction",
                                     "notepad",        "showtime-started", "showtime-state", "showtime-ended"};

class AccessTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    alice = &Start("alice");
    bob = &Start("bob");
    carol = &Start("carol");
    alice->Connect(*bob);
    carol->Connect(*bob);
  }

  // Expects bob to have emitted none of the action events.
  void ExpectNoActionEvents() {
    for (const char* name : kActionEvents) EXPECT_TRUE(bob->events.Named(name).empty()) << name;
  }

  store::Message BobsCopy(const std::string& uuid) {
    auto m = bob->store().FindMessageByUUID(bob->ctx(), uuid);
    EXPECT_TRUE(m) << uuid;
    return m.value_or(store::Message{});
  }

  std::vector<store::Reaction> BobsReactions(const std::string& uuid) {
    auto r = bob->store().ReactionsForMessages(bob->ctx(), {uuid});
    EXPECT_TRUE(r);
    if (!r || !r->contains(uuid)) return {};
    return r->at(uuid);
  }

  FeatureNode* alice = nullptr;
  FeatureNode* bob = nullptr;
  FeatureNode* carol = nullptr;
};

TEST_F(AccessTest, OnlyTheOtherPartyActsOnADirectMessage) {
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "between us"));
  std::string uuid = bob->events.WaitFor("message")["uuid"];
  ASSERT_FALSE(uuid.empty());
  Time at = Time::Now().UTC();

  // Carol knows the uuid but is not in the conversation.
  carol->Send("bob", proto::MessagePin{uuid, true, "", at});
  carol->Send("bob", proto::MessageReaction{uuid, "💀", "add", "", at});
  carol->Send("bob", proto::MessageEdit{uuid, "carol was here", "", at});
  carol->Send("bob", proto::MessageDelete{uuid, "", at});
  // Nor may she pin or react to a message bob does not hold.
  carol->Send("bob", proto::MessagePin{"no-such-uuid", true, "", at});
  carol->Send("bob", proto::MessageReaction{"no-such-uuid", "💀", "add", "", at});
  // Alice herself may not move her message into another conversation.
  alice->Send("bob", proto::MessagePin{uuid, true, "some-booth", at});
  alice->Send("bob", proto::MessageEdit{uuid, "moved", "some-booth", at});
  carol->Sync(*bob);
  alice->Sync(*bob);

  ExpectNoActionEvents();
  store::Message m = BobsCopy(uuid);
  EXPECT_EQ(m.Text, "between us");
  EXPECT_FALSE(m.Pinned);
  EXPECT_TRUE(m.EditedAt.IsZero());
  EXPECT_TRUE(m.DeletedAt.IsZero());
  EXPECT_TRUE(BobsReactions(uuid).empty());
  EXPECT_TRUE(BobsReactions("no-such-uuid").empty());

  // The party's own actions are applied.
  alice->Send("bob", proto::MessagePin{uuid, true, "", at});
  alice->Send("bob", proto::MessageReaction{uuid, "👍", "add", "", at});
  alice->Send("bob", proto::MessageEdit{uuid, "between us two", "", at});
  alice->Sync(*bob);
  EXPECT_EQ(bob->events.Named("message-pinned").size(), 1u);
  EXPECT_EQ(bob->events.Named("reaction").size(), 1u);
  EXPECT_EQ(bob->events.Named("message-edited").size(), 1u);
  m = BobsCopy(uuid);
  EXPECT_TRUE(m.Pinned);
  EXPECT_EQ(m.Text, "between us two");
  ASSERT_EQ(BobsReactions(uuid).size(), 1u);
  EXPECT_EQ(BobsReactions(uuid)[0].Peer, "alice");
}

TEST_F(AccessTest, AMessageBobWroteCannotBeEditedByItsRecipient) {
  ASSERT_TRUE(bob->messaging.SendMessage("alice", "bob's own words"));
  std::string uuid = alice->events.WaitFor("message")["uuid"];
  alice->Send("bob", proto::MessageEdit{uuid, "alice's words", "", Time::Now().UTC()});
  alice->Send("bob", proto::MessageDelete{uuid, "", Time::Now().UTC()});
  alice->Sync(*bob);
  ExpectNoActionEvents();
  EXPECT_EQ(BobsCopy(uuid).Text, "bob's own words");
  EXPECT_TRUE(BobsCopy(uuid).DeletedAt.IsZero());
}

TEST_F(AccessTest, BoothFramesOnlyFromMembers) {
  auto booth = alice->booths.CreateBooth("members only", {"bob"});
  ASSERT_TRUE(booth);
  const std::string& id = *booth;
  ASSERT_FALSE(bob->events.WaitFor("booth").is_null());
  Time at = Time::Now().UTC();

  carol->Send("bob", proto::Message{"", "intruder", at, id, ""});
  carol->Send("bob", proto::NotepadUpdate{id, "carol's notes", 50, "carol", at});
  carol->Send("bob", proto::ShowtimeStart{"s1", id, "sling", "carol", "f.mp4", "video/mp4", at});
  carol->Send("bob", proto::ShowtimeState{"s1", id, true, 3, at});
  carol->Send("bob", proto::ShowtimeEnd{"s1", id, at});
  carol->Sync(*bob);

  ExpectNoActionEvents();
  EXPECT_FALSE(bob->events.Has("message", [](const json& v) { return v["text"] == "intruder"; }));
  EXPECT_TRUE(bob->booths.ListBoothMessages(id, 0)->empty());
  EXPECT_EQ(bob->booths.GetNotepad(id)->Version, 0);

  // The same frames from a member arrive.
  alice->Send("bob", proto::Message{"", "member post", at, id, ""});
  alice->Send("bob", proto::NotepadUpdate{id, "alice's notes", 1, "alice", at});
  alice->Send("bob", proto::ShowtimeStart{"s2", id, "sling", "alice", "f.mp4", "video/mp4", at});
  alice->Send("bob", proto::ShowtimeState{"s2", id, true, 3, at});
  alice->Send("bob", proto::ShowtimeEnd{"s2", id, at});
  alice->Sync(*bob);
  EXPECT_EQ(bob->booths.ListBoothMessages(id, 0)->size(), 1u);
  EXPECT_EQ(bob->booths.GetNotepad(id)->Text, "alice's notes");
  for (const char* name : {"notepad", "showtime-started", "showtime-state", "showtime-ended"})
    EXPECT_EQ(bob->events.Named(name).size(), 1u) << name;
}

// A member who is not the session's leader may end it but not steer it, and
// the end of an older session leaves the running one alone.
TEST_F(AccessTest, AShowtimeIsSteeredOnlyByItsLeader) {
  auto booth = alice->booths.CreateBooth("film club", {"bob", "carol"});
  ASSERT_TRUE(booth);
  const std::string& id = *booth;
  ASSERT_FALSE(bob->events.WaitFor("booth").is_null());
  Time at = Time::Now().UTC();
  alice->Send("bob", proto::ShowtimeStart{"s1", id, "sling", "alice", "f.mp4", "video/mp4", at});
  alice->Sync(*bob);

  carol->Send("bob", proto::ShowtimeState{"s1", id, true, 99, at});
  carol->Send("bob", proto::ShowtimeEnd{"an older session", id, at});
  carol->Sync(*bob);
  EXPECT_TRUE(bob->events.Named("showtime-state").empty());
  EXPECT_TRUE(bob->events.Named("showtime-ended").empty());
  EXPECT_EQ((*bob->booths.CurrentShowtime(id))["playing"], false);

  alice->Send("bob", proto::ShowtimeState{"s1", id, true, 7, at});
  alice->Sync(*bob);
  ASSERT_EQ(bob->events.Named("showtime-state").size(), 1u);
  EXPECT_EQ(bob->events.Named("showtime-state")[0]["position"], 7);

  carol->Send("bob", proto::ShowtimeEnd{"s1", id, at});
  carol->Sync(*bob);
  EXPECT_EQ(bob->events.Named("showtime-ended").size(), 1u);
  EXPECT_TRUE(bob->booths.CurrentShowtime(id)->is_null());
}

TEST_F(AccessTest, FramesForABoothNotKnownHereAreTaken) {
  Time at = Time::Now().UTC();
  carol->Send("bob", proto::Message{"", "elsewhere", at, "booth-bob-never-saw", ""});
  carol->Send("bob", proto::ShowtimeState{"s", "booth-bob-never-saw", false, 1, at});
  carol->Sync(*bob);
  EXPECT_EQ(bob->booths.ListBoothMessages("booth-bob-never-saw", 0)->size(), 1u);
  EXPECT_EQ(bob->events.Named("showtime-state").size(), 1u);
}

TEST_F(AccessTest, ActionsOnBoothMessagesNeedMembershipAndTheRightBooth) {
  auto booth = alice->booths.CreateBooth("club", {"bob"});
  ASSERT_TRUE(booth);
  const std::string& id = *booth;
  ASSERT_FALSE(bob->events.WaitFor("booth").is_null());
  // A booth post that carries a uuid (alice's own: her greeting says she
  // binds them), as another program may send.
  std::string uuid = *newAuthoredID("alice");
  Time at = Time::Now().UTC();
  alice->Send("bob", proto::Message{uuid, "post with id", at, id, ""});

  carol->Send("bob", proto::MessageReaction{uuid, "💀", "add", id, at});
  carol->Send("bob", proto::MessagePin{uuid, true, id, at});
  carol->Send("bob", proto::MessageReaction{"not-held-here", "💀", "add", id, at});
  alice->Send("bob", proto::MessageReaction{uuid, "🙃", "add", "", at});     // booth id missing
  alice->Send("bob", proto::MessageEdit{uuid, "edited", "", at});             // booth id missing
  carol->Sync(*bob);
  alice->Sync(*bob);
  ExpectNoActionEvents();
  EXPECT_TRUE(BobsReactions(uuid).empty());
  EXPECT_TRUE(BobsReactions("not-held-here").empty());
  EXPECT_FALSE(BobsCopy(uuid).Pinned);

  alice->Send("bob", proto::MessageReaction{uuid, "👍", "add", id, at});
  alice->Send("bob", proto::MessagePin{uuid, true, id, at});
  alice->Send("bob", proto::MessageEdit{uuid, "edited", id, at});
  alice->Send("bob", proto::MessageReaction{"not-held-here", "👍", "add", id, at});
  alice->Sync(*bob);
  EXPECT_EQ(bob->events.Named("reaction").size(), 2u);
  EXPECT_EQ(bob->events.Named("message-pinned").size(), 1u);
  EXPECT_EQ(bob->events.Named("message-edited").size(), 1u);
  EXPECT_TRUE(BobsCopy(uuid).Pinned);
  EXPECT_EQ(BobsCopy(uuid).Text, "edited");
  EXPECT_EQ(BobsReactions("not-held-here").size(), 1u);
}

// Makes every read of `table` through the node's store fail with a store
// error other than "no rows", the way a damaged database would, by renaming
// one of the columns the store reads. Writes to other tables go on working.
void BreakReads(FeatureNode& n, const std::string& table, const std::string& column) {
  RenameStoreColumn(n.env.dataDir, table, column, column + "_gone");
}

// A check that cannot read what it must check refuses: an unreadable booth
// is not taken for an unknown one, and an unreadable message is not taken
// for one of another conversation.
TEST_F(AccessTest, ChecksThatCannotReadRefuse) {
  auto booth = alice->booths.CreateBooth("alice's", {"bob"});
  ASSERT_TRUE(booth);
  const std::string& id = *booth;
  ASSERT_FALSE(bob->events.WaitFor("booth").is_null());
  // Carol is a member of a booth of bob's own.
  auto bobs = bob->booths.CreateBooth("bob's", {"carol"});
  ASSERT_TRUE(bobs);
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "between us"));
  std::string uuid = bob->events.WaitFor("message", [](const json& v) { return v["text"] == "between us"; })["uuid"];
  ASSERT_FALSE(uuid.empty());
  bob->events.Clear();
  Time at = Time::Now().UTC();

  BreakReads(*bob, "messages", "deleted_at");
  // Carol names her booth with bob for alice's direct message to bob.
  carol->Send("bob", proto::MessageReaction{uuid, "💀", "add", *bobs, at});
  carol->Sync(*bob);
  EXPECT_TRUE(bob->events.Named("reaction").empty());

  BreakReads(*bob, "booths", "founder");
  carol->Send("bob", proto::BoothInvite{id, "carol's now", "carol", {"carol", "bob"}, "", at});
  carol->Sync(*bob);
  EXPECT_TRUE(bob->events.Named("booth").empty());
  auto members = bob->store().BoothMembers(bob->ctx(), id);
  ASSERT_TRUE(members);
  for (const auto& m : *members) EXPECT_NE(m.PeerName, "carol");
  EXPECT_TRUE(BobsReactions(uuid).empty());
}

}  // namespace
}  // namespace tandemoor::testing
