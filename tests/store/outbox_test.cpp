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
