// Direct messages, replies and the actions on them between two real nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "app/booths.h"
#include "app/feature_fixture.h"
#include "base/text.h"

namespace tandemoor::testing {
namespace {

// The first "message" event of n whose text is `text` (null if none came).
json messageEvent(FeatureNode& n, const std::string& text) {
  // The search begins at the start of the log, so a test that looks up several messages must give
  // each its own text.
  return n.events.WaitFor("message", [&](const json& v) { return v["text"] == text; });
}

using MessagingTest = PairTest;

// The steps build on one another: the uuid of the first message is the target of the reply, the
// reactions, the edit and the deletion, and each wait lets the other node catch up before the next
// step.
TEST_F(MessagingTest, ConversationWithReplyReactionPinEditAndDeletion) {
  // Alice writes; both sides show it, trailing line breaks gone.
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "hello bob\r\n\r\n"));
  json out = messageEvent(*alice, "hello bob");
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["direction"], "out");
  EXPECT_EQ(out["peer"], "bob");
  // The live event carries id 0; real row ids appear when the conversation is listed, further
  // down.
  EXPECT_EQ(out["id"], 0);
  std::string uuid = out["uuid"];
  ASSERT_EQ(uuid.size(), 36u);
  json in = messageEvent(*bob, "hello bob");
  ASSERT_FALSE(in.is_null());
  EXPECT_EQ(in["direction"], "in");
  EXPECT_EQ(in["peer"], "alice");
  // Both sides share the uuid, which is how later actions name a message across nodes.
  EXPECT_EQ(in["uuid"], uuid);
  // The key is left out when the message is not a reply.
  EXPECT_FALSE(in.contains("parentUuid"));
  EXPECT_TRUE(std::string(in["at"]).ends_with("Z"));

  // Bob replies.
  ASSERT_TRUE(bob->messaging.SendReply("alice", "hi alice", uuid));
  json reply = messageEvent(*alice, "hi alice");
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply["parentUuid"], uuid);
  std::string replyUUID = reply["uuid"];

  // Both react to alice's message with the same emoji, bob first.
  auto act = bob->messaging.ToggleReaction(uuid, "👍");
  ASSERT_TRUE(act) << act.error().text();
  EXPECT_EQ(*act, "add");
  // Alice must hold bob's reaction before she adds hers; otherwise the two could be stored in a
  // different order on each side and the ordered comparisons below would fail.
  ASSERT_FALSE(alice->events.WaitFor("reaction", [](const json& v) { return v["peer"] == "bob"; }).is_null());
  // Bob has already used this emoji, yet alice's toggle says "add": toggling looks at one's own
  // reaction only.
  act = alice->messaging.ToggleReaction(uuid, "👍");
  ASSERT_TRUE(act);
  EXPECT_EQ(*act, "add");
  json seen = bob->events.WaitFor("reaction", [](const json& v) { return v["peer"] == "alice"; });
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen, (json{{"uuid", uuid}, {"emoji", "👍"}, {"peer", "alice"}, {"action", "add"}, {"boothId", ""}}));

  // Alice pins bob's reply, which she received.
  ASSERT_TRUE(alice->messaging.PinMessage(replyUUID, true));
  json pinned = bob->events.WaitFor("message-pinned");
  ASSERT_FALSE(pinned.is_null());
  EXPECT_EQ(pinned, (json{{"uuid", replyUUID}, {"pinned", true}, {"boothId", ""}}));

  // Alice edits, then deletes her message.
  ASSERT_TRUE(alice->messaging.EditMessage(uuid, "hello, bob"));
  json edited = bob->events.WaitFor("message-edited");
  ASSERT_FALSE(edited.is_null());
  EXPECT_EQ(edited["uuid"], uuid);
  EXPECT_EQ(edited["text"], "hello, bob");
  EXPECT_EQ(edited["boothId"], "");
  // The receiver keeps the author's edit time instead of taking its own, so both pages show the
  // same one.
  EXPECT_EQ(edited["editedAt"], alice->events.WaitFor("message-edited")["editedAt"]);
  ASSERT_TRUE(alice->messaging.DeleteMessage(uuid));
  ASSERT_FALSE(bob->events.WaitFor("message-deleted").is_null());

  // Bob's history now holds all of it, with row ids and reactions in order.
  auto list = bob->messaging.ListMessages("alice", 0);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const MessageRecord& first = (*list)[0];
  EXPECT_GT(first.ID, 0);
  // Deletion marks the row and keeps it, with the last edited text still there.
  EXPECT_EQ(first.Text, "hello, bob");
  EXPECT_FALSE(first.EditedAt.empty());
  EXPECT_FALSE(first.DeletedAt.empty());
  // The names stand in the order of reacting, bob then alice, not alphabetically.
  EXPECT_EQ(first.Reactions, (std::map<std::string, std::vector<std::string>>{{"👍", {"bob", "alice"}}}));
  const MessageRecord& second = (*list)[1];
  EXPECT_EQ(second.Direction, "out");
  EXPECT_EQ(second.ParentUUID, uuid);
  EXPECT_TRUE(second.Pinned);
  EXPECT_TRUE(second.Reactions.empty());

  // The same on alice's side.
  list = alice->messaging.ListMessages("bob", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].DeletedAt.empty());
  EXPECT_EQ((*list)[0].Reactions.at("👍"), (std::vector<std::string>{"bob", "alice"}));
  EXPECT_TRUE((*list)[1].Pinned);

  // A deleted message refuses edits; a received one cannot be edited.
  auto st = alice->messaging.EditMessage(uuid, "again");
  // Alice does own this message, so it is the deletion that blocks the edit; the next two calls
  // fail on ownership instead.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "message already deleted");
  st = alice->messaging.EditMessage(replyUUID, "mine now");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "can only edit your own messages");
  st = alice->messaging.DeleteMessage(replyUUID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "can only delete your own messages");
}

TEST_F(MessagingTest, ToggleTwiceAddsThenRemovesOnBothSides) {
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "react to me"));
  // Read from bob's log, not alice's: bob can react only once the message has reached him.
  std::string uuid = messageEvent(*bob, "react to me")["uuid"];
  EXPECT_EQ(*bob->messaging.ToggleReaction(uuid, "🔥"), "add");
  EXPECT_EQ(*bob->messaging.ToggleReaction(uuid, "🔥"), "remove");
  // The removal is sent last, so when it shows up the "add" is already logged and the count of two
  // is final.
  ASSERT_FALSE(alice->events.WaitFor("reaction", [](const json& v) { return v["action"] == "remove"; }).is_null());
  auto got = alice->events.Named("reaction");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["action"], "add");
  auto list = alice->messaging.ListMessages("bob", 0);
  ASSERT_TRUE(list);
  // Removing the last reaction drops the emoji itself and does not leave it with an empty list of
  // names.
  EXPECT_TRUE(list->at(0).Reactions.empty());
}

// A repeat (a resend after a cut) is neither stored nor shown again: the
// page shows what the store holds.
TEST_F(MessagingTest, RepeatedUUIDIsStoredAndShownOnce) {
  // A fixed uuid, written straight to the connection, lets the same message arrive twice.
  proto::Message m{"11111111-2222-4333-8444-555555555555", "twice", Time::Now().UTC(), "", ""};
  bob->Send("alice", m);
  // The text changes so that a repeat overwriting the stored row would be noticed, not just one
  // that adds a row.
  m.Text = "twice, changed";
  bob->Send("alice", m);
  bob->Sync(*alice);
  auto shown = alice->events.Named("message");
  ASSERT_EQ(shown.size(), 2u);  // the first copy, then the sync message
  EXPECT_EQ(shown[0]["text"], "twice");
  auto list = alice->messaging.ListMessages("bob", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).Text, "twice");
  EXPECT_EQ(list->at(1).UUID, "");  // the sync message has none
  // The event omits an empty uuid, while the listed record holds it as an empty string.
  EXPECT_FALSE(shown[1].contains("uuid"));
}

TEST_F(MessagingTest, PeerEditsApplyOnlyWhenNewer) {
  proto::Message m{"aaaaaaaa-2222-4333-8444-555555555555", "v0", Time::Now().UTC(), "", ""};
  bob->Send("alice", m);
  // Fixed times make the order certain: t2 is later than t1, and 2000000000 seconds after the
  // epoch is the 2033-05-18T03:33:20Z checked below.
  Time t2 = Time::FromUnix(2000000000);
  Time t1 = Time::FromUnix(1900000000);
  // The newer edit goes first, so the t1 edit arrives late and must lose to it.
  bob->Send("alice", proto::MessageEdit{m.UUID, "v2", "", t2});
  bob->Send("alice", proto::MessageEdit{m.UUID, "v1", "", t1});
  // This deletion is older than the stored edit and applies all the same: edit times do not count
  // against it. The second one, at t2, finds the message already deleted and changes nothing.
  bob->Send("alice", proto::MessageDelete{m.UUID, "", t1});
  bob->Send("alice", proto::MessageDelete{m.UUID, "", t2});
  bob->Sync(*alice);
  auto edits = alice->events.Named("message-edited");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["text"], "v2");
  EXPECT_EQ(edits[0]["editedAt"], "2033-05-18T03:33:20Z");
  auto dels = alice->events.Named("message-deleted");
  ASSERT_EQ(dels.size(), 1u);  // the first deletion wins
  auto row = alice->store().FindMessageByUUID(alice->ctx(), m.UUID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text, "v2");
  EXPECT_EQ(row->DeletedAt, t1);
}

TEST_F(MessagingTest, DeletingTwiceSucceedsTwiceKeepingTheFirstTime) {
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "going away"));
  std::string uuid = messageEvent(*alice, "going away")["uuid"];
  ASSERT_TRUE(alice->messaging.DeleteMessage(uuid));
  auto first = alice->store().FindMessageByUUID(alice->ctx(), uuid);
  ASSERT_TRUE(alice->messaging.DeleteMessage(uuid));
  // Alice's page hears of both calls, though the second leaves the stored time as it was.
  EXPECT_EQ(alice->events.Named("message-deleted").size(), 2u);
  auto again = alice->store().FindMessageByUUID(alice->ctx(), uuid);
  EXPECT_EQ(first->DeletedAt, again->DeletedAt);
  ASSERT_FALSE(bob->events.WaitFor("message-deleted").is_null());
  // Bob must have handled everything alice sent for the second deletion before his single event
  // proves anything.
  alice->Sync(*bob);
  EXPECT_EQ(bob->events.Named("message-deleted").size(), 1u);  // the repeat changed nothing there
}

TEST_F(MessagingTest, UnknownReactionActionIsStoredAsAddAndShownAsReceived) {
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "wave"));
  std::string uuid = messageEvent(*bob, "wave")["uuid"];
  // Sent raw to deliver an action that is neither "add" nor "remove". The page is given the word
  // as received, and the store counts it as an added reaction.
  bob->Send("alice", proto::MessageReaction{uuid, "👋", "wave", "", Time::Now().UTC()});
  json ev = alice->events.WaitFor("reaction");
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev["action"], "wave");
  auto list = alice->messaging.ListMessages("bob", 0);
  EXPECT_EQ(list->at(0).Reactions.at("👋"), (std::vector<std::string>{"bob"}));
}

TEST_F(MessagingTest, SendErrors) {
  struct Case {
    std::string peer, text, want;
  } cases[] = {
      {"bob", "\r\n\n", "empty message"},
      {"bob", "", "empty message"},
      {"carol", "hi", "not connected to carol"},
  };
  // The first two texts are empty once their line breaks are cut. The third fails because carol
  // has no connection: a direct message is refused where a booth post would wait for her.
  for (const auto& c : cases) {
    auto st = alice->messaging.SendMessage(c.peer, c.text);
    ASSERT_FALSE(st) << c.peer << " " << Quote(c.text);
    EXPECT_EQ(st.error().text(), c.want);
  }
  // A refused message leaves neither a row nor an event behind.
  EXPECT_TRUE(alice->messaging.ListMessages("carol", 0)->empty());
  EXPECT_TRUE(alice->events.Named("message").empty());

  // Blanks are a message; only line breaks at the end are removed.
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "   "));
  // Only the final line break goes: "\n a\r\nb \n" arrives as "\n a\r\nb ", with the leading
  // break, the inner one and the blank at the end intact.
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "\n a\r\nb \n"));
  ASSERT_FALSE(messageEvent(*bob, "\n a\r\nb ").is_null());
  auto list = bob->messaging.ListMessages("alice", 0);
  // The second message has been shown, so the first, sent before it, is stored as well.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).Text, "   ");
}

TEST_F(MessagingTest, ActionErrors) {
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "target"));
  std::string uuid = messageEvent(*alice, "target")["uuid"];
  std::string missing = "00000000-0000-4000-8000-000000000000";
  auto err = [](auto r) { return r ? std::string("ok") : r.error().text(); };
  Messaging& m = alice->messaging;
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"edit no uuid", err(m.EditMessage("", "x")), "uuid and non-empty text required"},
      {"edit blank", err(m.EditMessage(uuid, " \t\n")), "uuid and non-empty text required"},
      {"edit no-break spaces", err(m.EditMessage(uuid, "\xc2\xa0\xc2\xa0")), "uuid and non-empty text required"},
      {"edit ideographic space", err(m.EditMessage(uuid, "\xe3\x80\x80\n")), "uuid and non-empty text required"},
      {"edit missing", err(m.EditMessage(missing, "x")), "no such message"},
      {"delete no uuid", err(m.DeleteMessage("")), "uuid required"},
      {"delete missing", err(m.DeleteMessage(missing)), "no such message"},
      {"pin no uuid", err(m.PinMessage("", true)), "uuid required"},
      {"pin missing", err(m.PinMessage(missing, true)), "no such message"},
      {"react no uuid", err(m.ToggleReaction("", "👍")), "uuid + emoji required"},
      {"react no emoji", err(m.ToggleReaction(uuid, "")), "uuid + emoji required"},
      {"react missing", err(m.ToggleReaction(missing, "👍")), "no such message"},
      // Past what one frame carries: as bytes, or as characters the wire
      // writes six bytes each ("<" as \u003c).
      {"send too long", err(m.SendMessage("bob", std::string(300000, 'x'))), "message too long (at most 40000 characters)"},
      {"reply too long", err(m.SendReply("bob", std::string(50000, '\x01'), uuid)),
       "message too long (at most 40000 characters)"},
      {"edit too long", err(m.EditMessage(uuid, std::string(50000, '<'))), "message too long (at most 40000 characters)"},
      {"booth post too long", err(alice->booths.SendBoothMessage(*alice->booths.CreateBooth("Den", {"bob"}),
                                                                 std::string(300000, 'x'))),
       "message too long (at most 40000 characters)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // None of them changed anything anywhere.
  auto list = alice->messaging.ListMessages("bob", 0);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).Text, "target");
  EXPECT_TRUE(list->at(0).Reactions.empty());
  EXPECT_FALSE(list->at(0).Pinned);
  alice->Sync(*bob);
  for (const char* name : {"message-edited", "message-deleted", "message-pinned", "reaction"}) {
    EXPECT_TRUE(alice->events.Named(name).empty()) << name;
    EXPECT_TRUE(bob->events.Named(name).empty()) << name;
  }
}

TEST_F(MessagingTest, ListLimitKeepsTheNewest) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(alice->messaging.SendMessage("bob", "m" + std::to_string(i)));
  // The limit keeps the newest rows and returns them oldest first: m3, m4 out of m0 to m4.
  auto list = alice->messaging.ListMessages("bob", 2);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).Text, "m3");
  EXPECT_EQ(list->at(1).Text, "m4");
  // A negative limit and one far beyond 32 bits both give the whole conversation; neither is an
  // error or gets cut down to a small number.
  EXPECT_EQ(alice->messaging.ListMessages("bob", -5)->size(), 5u);
  EXPECT_EQ(alice->messaging.ListMessages("bob", int64_t{1} << 40)->size(), 5u);
}

// The page reads a long history a page at a time, each page before the
// oldest message it holds; the two-argument call answers as before.
TEST_F(MessagingTest, ListPagesBackFromACursor) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(alice->messaging.SendMessage("bob", "m" + std::to_string(i)));
  auto texts = [](const Result<std::vector<MessageRecord>>& r) {
    std::vector<std::string> out;
    for (const auto& m : *r) out.push_back(m.Text);
    return out;
  };
  auto first = alice->messaging.ListMessages("bob", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(first), (std::vector<std::string>{"m4", "m5", "m6"}));
  // An explicitly empty cursor must mean the same as leaving it out: start from the newest.
  EXPECT_EQ(texts(alice->messaging.ListMessages("bob", 3, std::nullopt)), texts(first));
  // The cursor row is excluded. With seven messages and pages of three, the first page is m4 to
  // m6, the one before m4 is m1 to m3, then m0 alone, then nothing.
  auto second = alice->messaging.ListMessages("bob", 3, first->front().ID);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(texts(second), (std::vector<std::string>{"m1", "m2", "m3"}));
  auto last = alice->messaging.ListMessages("bob", 3, second->front().ID);
  EXPECT_EQ(texts(last), (std::vector<std::string>{"m0"}));
  EXPECT_TRUE(alice->messaging.ListMessages("bob", 3, last->front().ID)->empty());
  // A conversation that holds nothing before the cursor is empty, not an error.
  EXPECT_TRUE(alice->messaging.ListMessages("carol", 3, first->front().ID)->empty());
  // Ids that no row can have are refused by name, so a bad cursor is not mistaken for the end of
  // the history.
  for (int64_t bad : {0, -4}) {
    auto r = alice->messaging.ListMessages("bob", 3, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "no message id " + std::to_string(bad));
  }
}

// A booth post is its author's: a member who has a post cannot pass it to
// another member as its own, so the author's post is the one shown there,
// and receipted. An id of one's own is the sender's whatever its text; a
// sender that binds its ids cannot post under a plain random one.
TEST_F(FeatureTest, AMemberCannotPassAnotherMembersPostOffAsItsOwn) {
  FeatureNode& alice = Start("alice");
  FeatureNode& bob = Start("bob");
  FeatureNode& carol = Start("carol");
  alice.Connect(bob);
  alice.Connect(carol);
  bob.Connect(carol);
  auto booth = alice.booths.CreateBooth("Den", {"bob", "carol"});
  ASSERT_TRUE(booth);
  const std::string& id = *booth;
  for (FeatureNode* n : {&bob, &carol})
    ASSERT_FALSE(n->events.WaitFor("booth", [&](const json& v) { return v["id"] == id; }).is_null());

  Time at = Time::Now().UTC();
  const std::string alices = *newAuthoredID("alice");
  struct Case {
    std::string uuid;
    std::string text;
    bool shown;
  } cases[] = {
      {alices, "bob's words under alice's post", false},
      {*newBoothID(), "bob under a plain random id", false},
      {*newAuthoredID("bob"), "bob's own post", true},
  };
  for (const auto& c : cases) bob.Send("carol", proto::Message{c.uuid, c.text, at, id, ""});
  bob.Sync(carol);
  for (const auto& c : cases)
    EXPECT_EQ(carol.events.Has("message", [&](const json& v) { return v["text"] == c.text; }), c.shown) << c.text;

  alice.Send("carol", proto::Message{alices, "alice's words", at, id, ""});
  json got = messageEvent(carol, "alice's words");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["peer"], "alice");
  EXPECT_EQ(got["uuid"], alices);

  // A real post: carol's receipt reaches alice, bob's copy under it changes
  // nothing at carol's.
  ASSERT_TRUE(alice.booths.SendBoothMessage(id, "the real post"));
  json post = messageEvent(carol, "the real post");
  ASSERT_FALSE(post.is_null());
  ASSERT_FALSE(alice.events.WaitFor("message-delivery", [&](const json& v) {
                 return v["uuid"] == post["uuid"] && v["peer"] == "carol" && v["peerDelivery"] == "delivered";
               }).is_null());
  bob.Send("carol", proto::Message{post["uuid"], "bob again", at, id, ""});
  bob.Sync(carol);
  EXPECT_FALSE(carol.events.Has("message", [](const json& v) { return v["text"] == "bob again"; }));
  EXPECT_EQ(carol.store().FindMessageByUUID(carol.ctx(), post["uuid"].get<std::string>())->Text, "the real post");
}

// A peer writes as fast as it can: the pump stores many messages per
// transaction. Every message must be stored once (a repeated uuid not
// again), every new one shown once in the order sent (a repeat not again),
// none shown before it is stored, and actions on them in the same burst
// applied in order.
TEST_F(FeatureTest, BurstOfMessagesIsStoredOnceAndShownInOrderOnceStored) {
  // Atomic because the emit hook runs on the node's own threads while this thread reads the count.
  std::atomic<int> shownUnstored{0};
  // The hook has to be in place before the node starts, which is why this test starts its nodes
  // itself and does not use the connected pair.
  FeatureNode& bob = Start("bob", [&](FeatureNode& n) {
    n.env.emit = [&n, &shownUnstored](std::string_view name, const json& v) {
      // Another connection than the pump's: it sees committed rows only.
      if (name == "message" && v.contains("uuid") && !n.store().FindMessageByUUID(n.ctx(), v["uuid"].get<std::string>()))
        shownUnstored++;
      // The replaced hook was the one that filled the log, so this one must pass events on, or the
      // waits and counts below would find nothing.
      n.events.Add(name, v);
    };
  });
  FeatureNode& alice = Start("alice");
  alice.Connect(bob);

  constexpr int kCount = 1500;
  std::vector<std::string> sent, fresh;  // fresh: the texts that are not repeats
  std::set<std::string> uuids;
  int withoutUUID = 0, edits = 0;
  auto c = alice.hub().Get("bob");
  ASSERT_TRUE(c);
  for (int i = 0; i < kCount; i++) {
    std::string text = "burst " + std::to_string(i);
    std::string uuid;
    // 16 of the 1500 messages have no uuid: i = 5, 102, 199 and so on up to 1460. They cannot be
    // recognised as repeats, so each one must be kept.
    if (i % 97 == 5) {
      withoutUUID++;
    } else if (i % 50 == 49) {
      // For example, i = 49 reuses the uuid of i = 42. This happens 29 times, not 30, because i =
      // 199 is caught by the branch above and goes without a uuid.
      uuid = Strf("00000000-0000-4000-8000-%012d", i - 7);  // repeats an earlier one
    } else {
      uuid = Strf("00000000-0000-4000-8000-%012d", i);
    }
    // insert reports true only for a uuid not seen before, so fresh collects what bob should show:
    // 1500 - 29 = 1471 texts.
    if (uuid.empty() || uuids.insert(uuid).second) fresh.push_back(text);
    ASSERT_TRUE(c->WriteFrame(proto::Message{uuid, text, Time::Now().UTC(), "", ""}));
    sent.push_back(text);
    if (i % 10 == 3 && !uuid.empty()) {  // an edit right behind its message
      // Written right behind its message, the edit may fall into the same transaction, so it must
      // find a row that is not committed yet. Repeats have an i ending in 9 and so are never
      // edited.
      ASSERT_TRUE(c->WriteFrame(proto::MessageEdit{uuid, text + " (edited)", "", Time::Now().UTC()}));
      edits++;
    }
  }
  alice.Sync(bob);

  std::vector<std::string> shown;
  for (const auto& v : bob.events.Named("message")) shown.push_back(v["text"]);
  // One more than fresh, for the sync message.
  ASSERT_EQ(shown.size(), fresh.size() + 1);
  shown.pop_back();  // the sync message
  EXPECT_EQ(shown, fresh);
  // Guards the test itself: if no repeats had been sent, the checks on them would pass without
  // proving anything.
  EXPECT_LT(fresh.size(), sent.size());
  EXPECT_EQ(shownUnstored.load(), 0);
  EXPECT_EQ(bob.events.Named("message-edited").size(), static_cast<size_t>(edits));

  auto list = bob.messaging.ListMessages("alice", 0);
  ASSERT_TRUE(list);
  // One row for each distinct uuid, one for each message without any, and the sync message: 1455 +
  // 16 + 1 = 1472.
  ASSERT_EQ(list->size(), uuids.size() + withoutUUID + 1);
  std::map<std::string, int> perUUID;
  for (const auto& m : *list)
    if (!m.UUID.empty()) perUUID[m.UUID]++;
  EXPECT_EQ(perUUID.size(), uuids.size());
  for (const auto& [uuid, n] : perUUID) EXPECT_EQ(n, 1) << uuid;
  // "burst " is six characters long, so the number starts at index 6 and stoi stops at the blank
  // before "(edited)". The uuid check comes first because the sync message has no number there and
  // stoi would throw.
  for (const auto& m : *list)
    if (!m.UUID.empty() && std::stoi(m.Text.substr(6)) % 10 == 3) {
      EXPECT_TRUE(m.Text.ends_with(" (edited)")) << m.Text;
      EXPECT_FALSE(m.EditedAt.empty());
    }
}

}  // namespace
}  // namespace tandemoor::testing
