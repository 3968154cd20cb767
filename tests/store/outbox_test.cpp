// The outbox: queued frames per peer, their bounds, receipts, and the
// delivery words read from both.
#include <gtest/gtest.h>

#include "store/fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;

namespace {

OutboxItem item(const std::string& peer, const std::string& body, const std::string& uuid = "") {
  OutboxItem it;
  it.Peer = peer;
  it.Type = "MESSAGE";
  it.Body = body;
  it.MessageUUID = uuid;
  return it;
}

Message outMessage(const std::string& uuid, const std::string& peer) {
  Message m;
  m.UUID = uuid;
  m.Peer = peer;
  m.Direction = "out";
  m.Text = "hi";
  m.At = At(0);
  return m;
}

OutboxItem latest(const std::string& peer, const std::string& body, const std::string& key) {
  OutboxItem it = item(peer, body);
  it.Type = "NOTEPAD_UPDATE";
  it.Latest = key;
  return it;
}

std::vector<std::string> bodies(const std::vector<OutboxItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.Body);
  return out;
}

std::vector<int64_t> ids(const std::vector<OutboxItem>& items) {
  std::vector<int64_t> out;
  for (const auto& it : items) out.push_back(it.ID);
  return out;
}

using OutboxTest = StoreTest;

// Items come back per peer, in the order they were queued, from a cursor on.
TEST_F(OutboxTest, ItemsComeBackPerPeerInOrder) {
  Message m = outMessage("u1", "bob");
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "{\"n\":1}", "u1"), item("carol", "{\"n\":2}", "u1")}, &m));
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "{\"n\":3}")}));
  auto bob = s->OutboxAfter(ctx, "bob", 0, 10);
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->size(), 2u);
  EXPECT_EQ((*bob)[0].Body, "{\"n\":1}");
  EXPECT_EQ((*bob)[0].MessageUUID, "u1");
  EXPECT_FALSE((*bob)[0].Sent);
  EXPECT_EQ((*bob)[1].Body, "{\"n\":3}");
  EXPECT_LT((*bob)[0].ID, (*bob)[1].ID);
  EXPECT_EQ(ids(*s->OutboxAfter(ctx, "bob", (*bob)[0].ID, 10)), std::vector<int64_t>{(*bob)[1].ID});
  EXPECT_EQ(s->OutboxAfter(ctx, "bob", 0, 1)->size(), 1u);
  EXPECT_EQ(*s->OutboxPeers(ctx), (std::vector<std::string>{"bob", "carol"}));
  // The message went in with its items.
  EXPECT_EQ(s->FindMessageByUUID(ctx, "u1")->Peer, "bob");

  // Written: one waits for its receipt, one is done.
  ASSERT_TRUE(s->OutboxWritten(ctx, {(*bob)[0].ID}, {(*bob)[1].ID}));
  bob = s->OutboxAfter(ctx, "bob", 0, 10);
  ASSERT_EQ(bob->size(), 1u);
  EXPECT_TRUE((*bob)[0].Sent);
}

// Past either bound nothing of the call is stored, the message included,
// and the error names the peer.
TEST_F(OutboxTest, AFullQueueRefusesTheWholeSend) {
  const std::string big(1 << 20, 'x');
  std::vector<OutboxItem> fill;
  for (int i = 0; i < 63; i++) fill.push_back(item("bob", big));
  ASSERT_TRUE(s->Enqueue(ctx, fill));
  struct Case {
    const char* name;
    std::vector<OutboxItem> items;
  } cases[] = {
      {"bytes", {item("carol", "{}"), item("bob", big + big)}},
      {"bytes of one peer in one call", {item("bob", big), item("bob", big)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = outMessage(std::string("u-") + c.name, "bob");
    auto st = s->Enqueue(ctx, c.items, &m);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "outbox to \"bob\" is full");
    EXPECT_FALSE(s->FindMessageByUUID(ctx, m.UUID));
    EXPECT_TRUE(s->OutboxAfter(ctx, "carol", 0, 10)->empty());
  }
  // Just under the bound still goes in.
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", std::string((1 << 20) - 100, 'y'))}));

  // The count bound, on a fresh peer.
  std::vector<OutboxItem> many(kOutboxMaxItems, item("dave", "{}"));
  ASSERT_TRUE(s->Enqueue(ctx, many));
  auto st = s->Enqueue(ctx, {item("dave", "{}")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "outbox to \"dave\" is full");
}

// All the queues together have a bound of their own: many peers, each far
// from its own bound, cannot fill the disk between them.
TEST_F(OutboxTest, TheQueuesTogetherHaveABound) {
  const int64_t perPeer = kOutboxMaxItems;
  const int64_t peers = kOutboxMaxTotalItems / perPeer;
  for (int64_t p = 0; p < peers; p++)
    ASSERT_TRUE(s->Enqueue(ctx, std::vector<OutboxItem>(perPeer, item("peer" + std::to_string(p), "{}"))));
  auto st = s->Enqueue(ctx, {item("newcomer", "{}")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "outbox is full");
  EXPECT_TRUE(s->OutboxAfter(ctx, "newcomer", 0, 10)->empty());
  // What leaves makes room again.
  auto first = *s->OutboxAfter(ctx, "peer0", 0, 1);
  ASSERT_TRUE(s->OutboxWritten(ctx, {}, {first[0].ID}));
  EXPECT_TRUE(s->Enqueue(ctx, {item("newcomer", "{}")}));
}

// Of the items of one key only the newest waits for a peer, so saving a
// large notepad again and again for a friend who is away keeps one copy;
// it replaces the older even in a queue that is otherwise full.
TEST_F(OutboxTest, OnlyTheNewestItemOfAKeyWaits) {
  ASSERT_TRUE(s->Enqueue(ctx, {latest("bob", "v1", "notepad b1"), latest("carol", "v1", "notepad b1")}));
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "post")}));
  ASSERT_TRUE(s->Enqueue(ctx, {latest("bob", "other v1", "notepad b2")}));
  ASSERT_TRUE(s->Enqueue(ctx, {latest("bob", "v2", "notepad b1"), latest("bob", "v3", "notepad b1")}));
  EXPECT_EQ(bodies(*s->OutboxAfter(ctx, "bob", 0, 10)), (std::vector<std::string>{"post", "other v1", "v3"}));
  EXPECT_EQ(bodies(*s->OutboxAfter(ctx, "carol", 0, 10)), (std::vector<std::string>{"v1"}));

  const std::string big(kOutboxMaxBytes / 2, 'x');
  ASSERT_TRUE(s->Enqueue(ctx, {latest("dave", big, "notepad b1")}));
  ASSERT_TRUE(s->Enqueue(ctx, {latest("dave", big, "notepad b1")}));
  ASSERT_TRUE(s->Enqueue(ctx, {latest("dave", big, "notepad b1")}));
  EXPECT_EQ(s->OutboxAfter(ctx, "dave", 0, 10)->size(), 1u);
}

// A send may leave out the peers whose queue is full: the others get their
// items and the message is stored; with every peer full nothing is.
TEST_F(OutboxTest, AFullPeerCanBeLeftOut) {
  ASSERT_TRUE(s->Enqueue(ctx, std::vector<OutboxItem>(kOutboxMaxItems, item("bob", "{}"))));
  Message m = outMessage("u1", "");
  m.BoothID = "b1";
  Outgoing out{.items = {item("bob", "post", "u1"), item("carol", "post", "u1")}, .message = &m, .leaveOutFull = true};
  auto q = s->Enqueue(ctx, out);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->full, std::vector<std::string>{"bob"});
  EXPECT_EQ(q->ids.size(), 1u);
  EXPECT_EQ(bodies(*s->OutboxAfter(ctx, "carol", 0, 10)), std::vector<std::string>{"post"});
  EXPECT_TRUE(s->FindMessageByUUID(ctx, "u1"));
  EXPECT_EQ(s->OutboxAfter(ctx, "bob", kOutboxMaxItems, 10)->size(), 0u);

  Message m2 = outMessage("u2", "bob");
  auto none = s->Enqueue(ctx, Outgoing{.items = {item("bob", "dm", "u2")}, .message = &m2, .leaveOutFull = true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "outbox to \"bob\" is full");
  EXPECT_FALSE(s->FindMessageByUUID(ctx, "u2"));

  // Without leaving out, one full peer fails the send for all.
  Message m3 = outMessage("u3", "");
  auto all = s->Enqueue(ctx, Outgoing{.items = {item("carol", "x", "u3"), item("bob", "x", "u3")}, .message = &m3});
  ASSERT_FALSE(all);
  EXPECT_EQ(s->OutboxAfter(ctx, "carol", 0, 10)->size(), 1u);
  EXPECT_FALSE(s->FindMessageByUUID(ctx, "u3"));
}

// A notepad saved with its items: a save that was overtaken stores none of
// them, and a send that cannot be stored does not keep the save.
TEST_F(OutboxTest, ANotepadSaveGoesWithItsItems) {
  BoothNotepad v2{"b1", "two", 2, "alice", At(2)};
  ASSERT_TRUE(s->Enqueue(ctx, Outgoing{.items = {latest("bob", "two", "notepad b1")}, .notepad = &v2}));
  EXPECT_EQ(s->GetBoothNotepad(ctx, "b1")->Text, "two");

  BoothNotepad stale{"b1", "stale", 2, "alice", At(3)};
  auto st = s->Enqueue(ctx, Outgoing{.items = {latest("carol", "stale", "notepad b1")}, .notepad = &stale});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "a newer notepad is stored");
  EXPECT_TRUE(s->OutboxAfter(ctx, "carol", 0, 10)->empty());

  ASSERT_TRUE(s->Enqueue(ctx, std::vector<OutboxItem>(kOutboxMaxItems, item("dave", "{}"))));
  BoothNotepad v3{"b1", "three", 3, "alice", At(4)};
  auto full = s->Enqueue(ctx, Outgoing{.items = {latest("dave", "three", "notepad b1")}, .notepad = &v3,
                                       .leaveOutFull = true});
  ASSERT_FALSE(full);
  EXPECT_EQ(s->GetBoothNotepad(ctx, "b1")->Text, "two");
}

// A receipt takes only the messages queued for the peer that sends it;
// delivery reads queued, sent and delivered per peer.
TEST_F(OutboxTest, ReceiptsAndDelivery) {
  Message m = outMessage("u1", "");
  m.BoothID = "b1";
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "{}", "u1"), item("carol", "{}", "u1")}, &m));
  auto bob = *s->OutboxAfter(ctx, "bob", 0, 10);
  ASSERT_TRUE(s->OutboxWritten(ctx, {bob[0].ID}, {}));
  EXPECT_EQ((*s->Deliveries(ctx, {"u1"}))["u1"],
            (std::map<std::string, std::string>{{"bob", "sent"}, {"carol", "queued"}}));

  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> uuids;
    std::vector<std::string> taken;
  } cases[] = {
      {"never sent to mallory", "mallory", {"u1"}, {}},
      {"unknown uuid", "bob", {"u2", ""}, {}},
      {"bob's own, twice in one receipt", "bob", {"u1", "u1"}, {"u1"}},
      {"again", "bob", {"u1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s->ApplyReceipt(ctx, c.peer, c.uuids, At(5));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.taken);
  }
  EXPECT_EQ((*s->Deliveries(ctx, {"u1", "nothing"})),
            (std::map<std::string, std::map<std::string, std::string>>{
                {"u1", {{"bob", "delivered"}, {"carol", "queued"}}}}));
  EXPECT_TRUE(s->OutboxAfter(ctx, "bob", 0, 10)->empty());
  EXPECT_EQ(SQL("SELECT message_uuid, peer, at FROM message_receipts"),
            (Rows{{"u1", "bob", "2024-03-01T12:00:05Z"}}));
}

// A refusal, like a receipt, takes only what waits in the refusing peer's
// queue, and delivery then reads "refused" for that peer.
TEST_F(OutboxTest, RefusalsTakeOnlyTheRefusingPeersItems) {
  Message m = outMessage("u1", "");
  m.BoothID = "b1";
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "{}", "u1"), item("carol", "{}", "u1")}, &m));
  EXPECT_TRUE(s->ApplyRefusal(ctx, "mallory", {"u1"}, At(1))->empty());
  EXPECT_EQ(*s->ApplyRefusal(ctx, "carol", {"u1", "u1", "unknown"}, At(2)), std::vector<std::string>{"u1"});
  EXPECT_TRUE(s->ApplyRefusal(ctx, "carol", {"u1"}, At(3))->empty());
  EXPECT_TRUE(s->OutboxAfter(ctx, "carol", 0, 10)->empty());
  EXPECT_EQ(s->OutboxAfter(ctx, "bob", 0, 10)->size(), 1u);
  EXPECT_EQ((*s->Deliveries(ctx, {"u1"}))["u1"],
            (std::map<std::string, std::string>{{"bob", "queued"}, {"carol", "refused"}}));
}

// A deleted message leaves only the queues it has not been written to.
TEST_F(OutboxTest, DroppingAQueuedMessageKeepsWhatWasWritten) {
  Message m = outMessage("u1", "");
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "{}", "u1"), item("carol", "{}", "u1"), item("carol", "{\"edit\":1}")}, &m));
  auto bob = *s->OutboxAfter(ctx, "bob", 0, 10);
  ASSERT_TRUE(s->OutboxWritten(ctx, {bob[0].ID}, {}));
  EXPECT_EQ(*s->DropQueuedMessage(ctx, "u1"), std::vector<std::string>{"carol"});
  EXPECT_EQ(s->OutboxAfter(ctx, "bob", 0, 10)->size(), 1u);
  auto carol = *s->OutboxAfter(ctx, "carol", 0, 10);
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_EQ(carol[0].Body, "{\"edit\":1}");
}

// The queue is in the database: a reopened store has it as it was.
TEST_F(OutboxTest, TheQueueSurvivesReopening) {
  ASSERT_TRUE(s->Enqueue(ctx, {item("bob", "{\"a\":1}", "u1"), item("bob", "{\"b\":2}")}));
  ASSERT_TRUE(s->Close());
  auto again = Store::Open(dir.path);
  ASSERT_TRUE(again) << again.error().text();
  auto bob = (*again)->OutboxAfter(ctx, "bob", 0, 10);
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->size(), 2u);
  EXPECT_EQ((*bob)[0].MessageUUID, "u1");
  EXPECT_EQ((*bob)[1].Body, "{\"b\":2}");
}

}  // namespace
