// Messages and reactions: appending with de-duplication, listing, finding,
// the edit, delete and pin rules, reactions.
#include <chrono>
#include <thread>

#include "fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;

namespace {

// Builds a message with the defaults most tests want: At(0), no booth, no parent. The direction is
// passed on unchecked, so tests can also build messages the store must refuse.
Message msg(std::string uuid, std::string peer, std::string dir, std::string text, Time at = At(0),
            std::string booth = "", std::string parent = "") {
  Message m;
  m.UUID = std::move(uuid);
  m.Peer = std::move(peer);
  m.Direction = std::move(dir);
  m.Text = std::move(text);
  m.At = at;
  m.BoothID = std::move(booth);
  m.ParentUUID = std::move(parent);
  return m;
}

// Reduces a list to its texts, so one comparison checks content, order and length together.
std::vector<std::string> texts(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(m.Text);
  return out;
}

std::vector<int64_t> ids(const std::vector<Message>& ms) {
  std::vector<int64_t> out;
  for (auto& m : ms) out.push_back(m.ID);
  return out;
}

}  // namespace

// The time is given at +02:00 with a quarter second. It is stored as UTC text with the fraction's
// trailing zeros dropped, 12:00:00.25Z, and read back with offset 0. It still equals the original,
// since both name the same instant.
TEST_F(StoreTest, AppendStoresEveryFieldAndReadsItBack) {
  Time local = Time::FromUnix(1709294400, 250000000, 2 * 3600);  // shown at +02:00
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("u1", "bob", "out", "hi <b>there</b>", local, "booth-1", "u0")));
  EXPECT_EQ(SQL("SELECT peer, direction, text, at, booth_id, uuid, parent_uuid, edited_at, deleted_at, pinned "
                "FROM messages"),
            (Rows{{"bob", "out", "hi <b>there</b>", "2024-03-01T12:00:00.25Z", "booth-1", "u1", "u0", "NULL", "NULL",
                   "0"}}));

  auto m = s->FindMessageByUUID(ctx, "u1");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_GT(m->ID, 0);
  EXPECT_EQ(m->UUID, "u1");
  EXPECT_EQ(m->Peer, "bob");
  EXPECT_EQ(m->Direction, "out");
  EXPECT_EQ(m->Text, "hi <b>there</b>");
  EXPECT_EQ(m->At, local);
  EXPECT_EQ(m->At.Offset(), 0);
  EXPECT_EQ(m->BoothID, "booth-1");
  EXPECT_EQ(m->ParentUUID, "u0");
  EXPECT_TRUE(m->EditedAt.IsZero());
  EXPECT_TRUE(m->DeletedAt.IsZero());
  EXPECT_FALSE(m->Pinned);
}

// Appending keeps a zero time as year 1, unlike edits and reactions, where a zero time means now.
TEST_F(StoreTest, AppendWritesNullForMissingOptionalsAndKeepsTheZeroTime) {
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "", Time()));
  ASSERT_TRUE(s->AppendMessageBooth(ctx, "carol", "out", "in a booth", "b1", At(5)));
  // The raw rows show NULL for the absent booth, uuid and parent, while the empty text stays an
  // empty string. Through the store the absent values read as "".
  EXPECT_EQ(SQL("SELECT peer, text, at, booth_id, uuid, parent_uuid FROM messages ORDER BY id"),
            (Rows{{"bob", "", "0001-01-01T00:00:00Z", "NULL", "NULL", "NULL"},
                  {"carol", "in a booth", "2024-03-01T12:00:05Z", "b1", "NULL", "NULL"}}));
  auto list = s->Messages(ctx, "bob", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].At.IsZero());
  EXPECT_EQ((*list)[0].UUID, "");
  EXPECT_EQ((*list)[0].BoothID, "");
}

TEST_F(StoreTest, AppendDeduplicatesByUUID) {
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("dup", "bob", "in", "first", At(1))));
  // Same uuid, everything else different: success, nothing written.
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("dup", "carol", "out", "second", At(2), "b1")));
  // Messages without uuid are never duplicates of each other.
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "no id", At(3)));
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "no id", At(3)));
  // The first row keeps its NULL booth as well: a repeated uuid does not fill in fields the stored
  // message lacks.
  EXPECT_EQ(SQL("SELECT uuid, peer, direction, text, booth_id FROM messages ORDER BY id"),
            (Rows{{"dup", "bob", "in", "first", "NULL"},
                  {"NULL", "bob", "in", "no id", "NULL"},
                  {"NULL", "bob", "in", "no id", "NULL"}}));
}

// Directions must match exactly, so a different case or a trailing space is refused, and the error
// quotes the value as given.
TEST_F(StoreTest, AppendRejectsUnknownDirections) {
  for (const char* dir : {"IN", "", "both", "in "}) {
    auto r = s->AppendMessageFull(ctx, msg("u", "bob", dir, "x"));
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().text(), "invalid direction " + Quote(dir));
  }
  EXPECT_EQ(SQL("SELECT count(*) FROM messages").at(0).at(0), "0");
}

TEST_F(StoreTest, ListsKeepArrivalOrderAndSeparateBoothsFromDirect) {
  // Arrival order differs from message time on purpose.
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "one", At(30)));
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "out", "two", At(10)));
  ASSERT_TRUE(s->AppendMessageBooth(ctx, "bob", "in", "bob in booth", "b1", At(15)));
  ASSERT_TRUE(s->AppendMessage(ctx, "carol", "in", "other peer", At(16)));
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "three", At(20)));

  // One call of Messages for bob: the limit and the texts it must return, oldest first.
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  // Zero or a negative limit means no limit. Otherwise the limit keeps the rows stored last and
  // returns them in arrival order: 2 gives "two", "three". Going by message time, a limit of 1
  // would give "one", the row with the latest time, At(30).
  const Case cases[] = {
      {0, {"one", "two", "three"}},
      {-5, {"one", "two", "three"}},
      {1, {"three"}},
      {2, {"two", "three"}},
      {50, {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    auto r = s->Messages(ctx, "bob", c.limit);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(texts(*r), c.want) << "limit " << c.limit;
  }
  // The same peer's booth message appears here and in none of the direct lists above.
  auto booth = s->MessagesByBooth(ctx, "b1", 0);
  ASSERT_TRUE(booth);
  EXPECT_EQ(texts(*booth), std::vector<std::string>{"bob in booth"});
  EXPECT_TRUE(s->Messages(ctx, "nobody", 10)->empty());
  EXPECT_TRUE(s->MessagesByBooth(ctx, "", 10)->empty());  // direct messages have no booth
}

// Times fall as ids rise, so sorting by time would reverse the list. With 250 rows and a limit of
// 200, the first 50 drop out and the result runs from "51" to "250", across both peers and both
// directions.
TEST_F(StoreTest, BoothListWithLimitReturnsTheNewestOldestFirst) {
  for (int i = 1; i <= 250; i++)
    ASSERT_TRUE(s->AppendMessageBooth(ctx, i % 2 ? "bob" : "carol", i % 3 ? "in" : "out", std::to_string(i), "b1",
                                      At(1000 - i)));
  auto r = s->MessagesByBooth(ctx, "b1", 200);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 200u);
  EXPECT_EQ(r->front().Text, "51");
  EXPECT_EQ(r->back().Text, "250");
}

// The newest rows of a conversation among many: checked against the plain
// query for conversations that are dense, sparse, old, or mixed with booth
// messages of the same peer.
TEST_F(StoreTest, NewestRowsMatchThePlainQueryOnLargeTables) {
  // 12,000 rows written in one transaction on a side connection.
  SQL("BEGIN;"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 12000) "
      "INSERT INTO messages (peer, direction, text, at, booth_id) SELECT "
      "CASE WHEN x <= 3000 AND x % 3 = 0 THEN 'old' "
      "     WHEN x % 97 = 0 THEN 'sparse' "
      "     WHEN x % 7 = 0 THEN 'mixed' "
      "     ELSE 'dense' END, 'in', 'm' || x, printf('2024-01-01T00:00:%02dZ', x % 60), "
      "CASE WHEN x % 14 = 0 THEN 'b-mixed' WHEN x % 5 = 0 THEN 'b-dense' END FROM c;"
      "COMMIT;");
  // One conversation to check: booth picks the method to call, key is the peer or booth id passed
  // to it, and where is the same selection written as plain SQL.
  struct Case {
    bool booth;
    std::string key;
    std::string where;
  };
  // In the insert the first matching WHEN wins. Row 7 is a direct message of 'mixed', row 14 is in
  // 'b-mixed' and row 35 in 'b-dense', all from the same peer. 'old' has rows only among the first
  // 3000, so its newest row lies far behind the table's end.
  const Case cases[] = {
      {false, "dense", "peer = 'dense' AND booth_id IS NULL"},
      {false, "sparse", "peer = 'sparse' AND booth_id IS NULL"},
      {false, "old", "peer = 'old' AND booth_id IS NULL"},
      {false, "mixed", "peer = 'mixed' AND booth_id IS NULL"},
      {true, "b-mixed", "booth_id = 'b-mixed'"},
      {true, "b-dense", "booth_id = 'b-dense'"},
  };
  for (const auto& c : cases) {
    // The limits run from a single row to 5000, which is more than any of these conversations
    // holds except 'dense'.
    for (int limit : {1, 200, 700, 5000}) {
      SCOPED_TRACE(c.key + " limit " + std::to_string(limit));
      // The inner query takes the newest ids and the outer one puts them back in ascending order,
      // which is the order the store must return.
      auto want = Column(SQL("SELECT id FROM (SELECT id FROM messages WHERE " + c.where + " ORDER BY id DESC LIMIT " +
                             std::to_string(limit) + ") ORDER BY id"));
      auto got = c.booth ? s->MessagesByBooth(ctx, c.key, limit) : s->Messages(ctx, c.key, limit);
      ASSERT_TRUE(got) << got.error().text();
      std::vector<std::string> gotIDs;
      for (auto id : ids(*got)) gotIDs.push_back(std::to_string(id));
      EXPECT_EQ(gotIDs, want);
    }
    // Paging back 700 at a time from the newest visits every row once, in order.
    SCOPED_TRACE(c.key + " paged");
    auto all = Column(SQL("SELECT id FROM messages WHERE " + c.where + " ORDER BY id"));
    std::vector<std::string> walked;
    // A cursor of 0 means no cursor, so the first page starts from the newest row.
    int64_t before = 0;
    for (;;) {
      auto page = c.booth ? s->MessagesByBooth(ctx, c.key, 700, before) : s->Messages(ctx, c.key, 700, before);
      ASSERT_TRUE(page) << page.error().text();
      // Once the cursor is the conversation's oldest id nothing lies before it, and the empty page
      // ends the loop.
      if (page->empty()) break;
      std::vector<std::string> pageIDs;
      for (auto id : ids(*page)) pageIDs.push_back(std::to_string(id));
      // Pages arrive newest first but each is oldest first inside, so every page goes in front of
      // those already collected.
      walked.insert(walked.begin(), pageIDs.begin(), pageIDs.end());
      // The cursor is exclusive: the oldest id of this page bounds the next one and is not
      // returned again.
      before = page->front().ID;
    }
    EXPECT_EQ(walked, all);
  }
}

// Paging back through a conversation: each page holds the rows just before
// the cursor, oldest first, and never a row of another conversation.
TEST_F(StoreTest, PagesBackFromACursor) {
  std::vector<int64_t> bob;  // ids of bob's direct messages, in order
  for (int i = 1; i <= 9; i++) {
    ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "bob" + std::to_string(i), At(i)));
    // Appending does not return an id, so it is read back as the newest direct message, before the
    // other rows of this round are added.
    bob.push_back(s->Messages(ctx, "bob", 1)->front().ID);
    // Rows of the same peer in a booth, and of another peer, in between.
    ASSERT_TRUE(s->AppendMessageBooth(ctx, "bob", "in", "booth" + std::to_string(i), "b1", At(i)));
    ASSERT_TRUE(s->AppendMessage(ctx, "carol", "in", "carol" + std::to_string(i), At(i)));
  }
  // A cursor that belongs to no row, above every id in the table.
  const int64_t past = std::stoll(Column(SQL("SELECT max(id) FROM messages")).at(0)) + 100;
  struct Case {
    const char* name;
    int limit;
    int64_t before;
    std::vector<std::string> want;
  };
  // The array counts from 0, so bob[6] is the id of "bob7" and a page before it ends at "bob6".
  // Each round adds three rows, bob, booth and carol, so bob[4] + 2 is the id of "carol5"; the
  // page before it ends with "bob5".
  const Case cases[] = {
      {"first page: no cursor", 3, 0, {"bob7", "bob8", "bob9"}},
      {"next page", 3, bob[6], {"bob4", "bob5", "bob6"}},
      {"last page is short", 3, bob[1], {"bob1"}},
      {"before the oldest: nothing", 3, bob[0], {}},
      {"cursor of another conversation bounds by id", 2, bob[4] + 2, {"bob4", "bob5"}},
      {"cursor past every row: the newest", 2, past, {"bob8", "bob9"}},
      {"no limit: everything before", 0, bob[3], {"bob1", "bob2", "bob3"}},
  };
  for (const auto& c : cases) {
    auto r = s->Messages(ctx, "bob", c.limit, c.before);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(texts(*r), c.want) << c.name;
  }
  // The cursor is the id of "bob6". "booth6" was stored right after that message and is left out,
  // so the two newest before it are "booth4" and "booth5".
  auto booth = s->MessagesByBooth(ctx, "b1", 2, bob[5]);
  ASSERT_TRUE(booth);
  EXPECT_EQ(texts(*booth), (std::vector<std::string>{"booth4", "booth5"}));
}

// The stored message has a NULL uuid, and looking up the empty string must not find it.
TEST_F(StoreTest, FindMessageByUUIDReportsNoRows) {
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "no uuid", At(0)));
  for (const char* uuid : {"missing", ""}) {
    auto r = s->FindMessageByUUID(ctx, uuid);
    ASSERT_FALSE(r) << uuid;
    EXPECT_TRUE(r.error().Is(ErrKind::NoRows));
  }
}

TEST_F(StoreTest, EditsApplyOnlyWhenNewerThanTheAppliedOne) {
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("u", "bob", "in", "v0")));
  struct Step {
    const char* text;
    Time at;
    bool applied;
    const char* storedText;
  };
  // Run in order against one message. The applied edit time goes 10, 10, 10, 11: an equal or
  // earlier time is refused, and the refusal is a successful call that returns false.
  const Step steps[] = {
      {"v1", At(10), true, "v1"},    // never edited: any edit applies
      {"v2", At(10), false, "v1"},   // same time as the applied edit
      {"v3", At(5), false, "v1"},    // earlier
      {"v4", At(11), true, "v4"},    // later
  };
  for (const auto& st : steps) {
    auto r = s->ApplyMessageEdit(ctx, "u", st.text, st.at);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, st.applied) << st.text;
    auto m = s->FindMessageByUUID(ctx, "u");
    EXPECT_EQ(m->Text, st.storedText);
  }
  // The refused edits left no trace in EditedAt either; it holds the time of "v4".
  EXPECT_EQ(s->FindMessageByUUID(ctx, "u")->EditedAt, At(11));
  // An unknown uuid is not an error; the call reports that nothing was applied.
  EXPECT_FALSE(*s->ApplyMessageEdit(ctx, "missing", "x", At(20)));

  // A deleted message can still be edited; the store leaves that to callers.
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("d", "bob", "in", "gone")));
  ASSERT_TRUE(*s->ApplyMessageDelete(ctx, "d", At(1)));
  EXPECT_TRUE(*s->ApplyMessageEdit(ctx, "d", "edited after deletion", At(2)));

  // The zero time means now.
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("z", "bob", "in", "v0")));
  // Taken before the edit, so the time the store fills in cannot be earlier.
  Time before = Time::Now();
  EXPECT_TRUE(*s->ApplyMessageEdit(ctx, "z", "now", Time()));
  EXPECT_GE(s->FindMessageByUUID(ctx, "z")->EditedAt, before);
}

// The second deletion carries an earlier time, At(3), and is still refused: the first call counts,
// not the smallest or largest time. Deleting only sets DeletedAt; the text and the reactions stay.
TEST_F(StoreTest, FirstDeletionWins) {
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("u", "bob", "in", "text stays")));
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"u", "carol", "👍", At(1)}));
  EXPECT_TRUE(*s->ApplyMessageDelete(ctx, "u", At(5)));
  EXPECT_FALSE(*s->ApplyMessageDelete(ctx, "u", At(3)));
  auto m = s->FindMessageByUUID(ctx, "u");
  EXPECT_EQ(m->DeletedAt, At(5));
  EXPECT_EQ(m->Text, "text stays");
  EXPECT_EQ((*s->ReactionsForMessages(ctx, {"u"})).size(), 1u);
  EXPECT_FALSE(*s->ApplyMessageDelete(ctx, "missing", At(1)));
}

TEST_F(StoreTest, PinningSetsAndClearsEveryRowOfTheUUID) {
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("u", "bob", "in", "x")));
  ASSERT_TRUE(s->SetMessagePinned(ctx, "u", true));
  EXPECT_TRUE(s->FindMessageByUUID(ctx, "u")->Pinned);
  ASSERT_TRUE(s->SetMessagePinned(ctx, "u", false));
  EXPECT_FALSE(s->FindMessageByUUID(ctx, "u")->Pinned);
  // Pinning has no applied flag, so an unknown uuid looks the same to the caller as a successful
  // change.
  EXPECT_TRUE(s->SetMessagePinned(ctx, "nobody-has-this", true));
  // Any non-zero value reads as pinned.
  SQL("UPDATE messages SET pinned = 7");
  EXPECT_TRUE(s->FindMessageByUUID(ctx, "u")->Pinned);
}

// These calls refuse an empty uuid with an error of their own, whereas FindMessageByUUID answers
// it with NoRows.
TEST_F(StoreTest, EmptyUUIDIsRefused) {
  EXPECT_EQ(s->ApplyMessageEdit(ctx, "", "x", At(1)).error().text(), "uuid required");
  EXPECT_EQ(s->ApplyMessageDelete(ctx, "", At(1)).error().text(), "uuid required");
  EXPECT_EQ(s->SetMessagePinned(ctx, "", true).error().text(), "uuid required");
}

// A reaction is identified by message, peer and emoji together. Carol's is added after bob's but
// has the earlier time, At(2) against At(5), so it comes first in the list.
TEST_F(StoreTest, ReactionsKeepTheFirstAndCollectInTimeOrder) {
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"m1", "bob", "👍", At(5)}));
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"m1", "bob", "👍", At(9)}));  // duplicate: first time stays
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"m1", "carol", "🎉", At(2)}));
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"m2", "bob", "❤️", At(7)}));
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"m3", "bob", "x", At(1)}));
  ASSERT_TRUE(s->RemoveReaction(ctx, "m3", "bob", "x"));
  ASSERT_TRUE(s->RemoveReaction(ctx, "m3", "bob", "x"));  // already gone

  // "m3" lost its only reaction and "unknown" never had one. Neither gets an entry in the map,
  // hence two keys for four ids, and callers must expect a missing key.
  auto r = s->ReactionsForMessages(ctx, {"m1", "m2", "m3", "unknown"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  const auto& m1 = r->at("m1");
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(m1[0].Peer, "carol");
  EXPECT_EQ(m1[1].Emoji, "👍");
  EXPECT_EQ(m1[1].At, At(5));
  EXPECT_EQ(r->at("m2").at(0).Emoji, "❤️");

  // Each reaction leaves one of the three required fields empty; the message is the same for all
  // of them.
  for (const Reaction& bad : {Reaction{"", "bob", "x"}, Reaction{"m", "", "x"}, Reaction{"m", "bob", ""}}) {
    auto e = s->AddReaction(ctx, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "uuid, peer, emoji required");
  }

  Time before = Time::Now();
  ASSERT_TRUE(s->AddReaction(ctx, Reaction{"m4", "bob", "x", Time()}));
  EXPECT_GE(s->ReactionsForMessages(ctx, {"m4"})->at("m4").at(0).At, before);
}

TEST_F(StoreTest, ReactionsForMessagesEdgeLists) {
  // An empty list does not touch the database, closed or not.
  ASSERT_TRUE(s->Close());
  auto none = s->ReactionsForMessages(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The fixture's store is closed by now, so the rest of the test opens a second one on the same
  // directory.
  auto fresh = Store::Open(dir.path);
  ASSERT_TRUE(fresh);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(DBPath().c_str(), &raw), SQLITE_OK);
  // Passing -1 returns the current limit without changing it. It is read at run time because it
  // depends on how SQLite was built.
  int maxVars = sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(raw);
  // One id more than a statement can bind. All are the same "u", so the error also shows that
  // repeated ids are not merged before binding.
  std::vector<std::string> many(static_cast<size_t>(maxVars) + 1, "u");
  auto r = (*fresh)->ReactionsForMessages(ctx, many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many SQL variables");
}

// Several messages in one transaction: each with the outcome it would have
// alone, in order, and nothing lost when the transaction itself fails.
TEST_F(StoreTest, AppendMessagesKeepsEachMessagesOutcome) {
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("old", "bob", "in", "stored before")));
  // Repeats of a uuid, stored earlier or within the batch, succeed without adding a row, and the
  // bad direction fails alone. Messages without a uuid are both stored, so four of the seven
  // become rows.
  const std::vector<Message> batch = {
      msg("a", "bob", "in", "first"),
      msg("old", "bob", "in", "a repeat of a stored uuid"),
      msg("b", "bob", "sideways", "bad direction"),
      msg("", "bob", "in", "no uuid", At(1), "b1"),
      msg("c", "bob", "out", "reply", At(2), "", "a"),
      msg("a", "carol", "in", "a repeat within the batch"),
      msg("", "bob", "in", "no uuid"),
  };
  auto got = s->AppendMessages(ctx, batch);
  ASSERT_EQ(got.size(), batch.size());
  // The results line up with the input by index; 2 is the message with the bad direction.
  for (size_t i = 0; i < got.size(); i++) {
    if (i == 2) {
      ASSERT_FALSE(got[i]);
      EXPECT_EQ(got[i].error().text(), "invalid direction \"sideways\"");
    } else {
      EXPECT_TRUE(got[i]) << i << ": " << got[i].error().text();
    }
  }
  EXPECT_EQ(SQL("SELECT uuid, peer, text, booth_id, parent_uuid FROM messages ORDER BY id"),
            (Rows{{"old", "bob", "stored before", "NULL", "NULL"},
                  {"a", "bob", "first", "NULL", "NULL"},
                  {"NULL", "bob", "no uuid", "b1", "NULL"},
                  {"c", "bob", "reply", "NULL", "a"},
                  {"NULL", "bob", "no uuid", "NULL", "NULL"}}));
  EXPECT_EQ(s->SearchMessages(ctx, "reply", 0)->size(), 1u);  // indexed like any append
  EXPECT_TRUE(s->AppendMessages(ctx, {}).empty());
}

TEST_F(StoreTest, AppendMessagesLosesNothingWhenTheTransactionFails) {
  // A message whose insert rolls back the whole transaction, in the middle.
  SQL("CREATE TRIGGER boom BEFORE INSERT ON messages WHEN new.text = 'boom' "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  // "one" and "two" are inserted before "boom" undoes the transaction, so their success holds only
  // if they are written again. The last message repeats the uuid of "one" and must end as an
  // ignored duplicate, not as a second row.
  std::vector<Message> batch;
  for (const char* t : {"one", "two", "boom", "three"}) batch.push_back(msg(std::string("u-") + t, "bob", "in", t));
  batch.push_back(msg("u-one", "bob", "in", "one again"));
  auto got = s->AppendMessages(ctx, batch);
  ASSERT_EQ(got.size(), batch.size());
  EXPECT_TRUE(got[0] && got[1] && got[3] && got[4]);
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().text(), "refused");
  // Each of the others once, in order; the store goes on working.
  EXPECT_EQ(Column(SQL("SELECT text FROM messages ORDER BY id")), (std::vector<std::string>{"one", "two", "three"}));
  // Only the second result is looked at here; the count below, 3 + 2 = 5, shows that both messages
  // were stored.
  EXPECT_TRUE(s->AppendMessages(ctx, {msg("u-four", "bob", "in", "four"), msg("u-five", "bob", "in", "five")})[1]);
  EXPECT_EQ(SQL("SELECT count(*) FROM messages").at(0).at(0), "5");
}

// A batch is written many rows per statement. Over several statements'
// worth of rows: each outcome as alone, every row once and in order, a
// statement refused by a trigger costing only its own message, and a full
// text index that agrees with the table.
TEST_F(StoreTest, AppendMessagesOverManyRowsKeepsOrderOutcomesAndTheIndex) {
  // ABORT undoes the current statement and leaves the transaction open, unlike the ROLLBACK in the
  // previous test. Rows sharing a statement with the refused one are undone too and still have to
  // end up in the table.
  SQL("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.text LIKE 'refused%' "
      "BEGIN SELECT RAISE(ABORT, 'not this one'); END");
  ASSERT_TRUE(s->AppendMessageFull(ctx, msg("u-stored", "bob", "in", "stored before")));
  constexpr int kCount = 300;
  std::vector<Message> batch;
  // Collects the texts the table must hold, in order, while the batch is built.
  std::vector<std::string> want = {"stored before"};
  for (int i = 0; i < kCount; i++) {
    std::string text = "row" + std::to_string(i) + " word" + std::to_string(i % 7);
    Message m = msg("u" + std::to_string(i), i % 3 ? "bob" : "carol", i % 2 ? "in" : "out", text, At(i));
    if (i == 70) m.UUID = "u3";          // repeats a uuid of the batch, in an earlier statement
    if (i == 71) m.UUID = "u-stored";    // repeats a stored uuid
    // Puts another message with the same uuid directly in front of this one, so the duplicates are
    // neighbours in the batch. From here on a message's index in the batch is one higher than i.
    if (i == 72) m.UUID = "u72-again", batch.push_back(msg("u72-again", "bob", "in", "first of a pair")),
                 want.push_back("first of a pair");
    if (i == 130) m.Direction = "up";    // refused before it reaches the database
    if (i == 200) m.Text = "refused " + text;
    if (i == 250) m.UUID = "u200";       // the refused message's uuid: stored, as it would be alone
    // Five messages leave no row: three repeated uuids, the bad direction and the refused text.
    // Message 250 stays in the list, because the uuid it shares with the refused message was never
    // stored.
    if (i != 70 && i != 71 && i != 72 && i != 130 && i != 200) want.push_back(m.Text);
    batch.push_back(std::move(m));
  }
  auto got = s->AppendMessages(ctx, batch);
  ASSERT_EQ(got.size(), batch.size());
  for (size_t i = 0; i < got.size(); i++) {
    // The outcome is judged by the message itself and not by its index, which the extra message at
    // 72 has shifted.
    const std::string& text = batch[i].Text;
    if (batch[i].Direction == "up") {
      ASSERT_FALSE(got[i]);
      EXPECT_EQ(got[i].error().text(), "invalid direction \"up\"");
    } else if (text.starts_with("refused")) {
      ASSERT_FALSE(got[i]);
      EXPECT_EQ(got[i].error().text(), "not this one");
    } else {
      EXPECT_TRUE(got[i]) << i << " " << text << ": " << got[i].error().text();
    }
  }
  EXPECT_EQ(Column(SQL("SELECT text FROM messages ORDER BY id")), want);
  // The index holds exactly the stored rows.
  SQL("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
  // The last message of the batch, found through the index under its own uuid.
  auto hits = s->SearchMessages(ctx, "row299", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).Message.UUID, "u299");
  // The remainders run 3, 10, ... 297, which makes 43. The messages left out, 70, 71, 72, 130 and
  // 200, have remainders 0, 1, 2, 4 and 4, so the count is not reduced.
  EXPECT_EQ(s->SearchMessages(ctx, "word3", 0)->size(), 43u);  // 43 of i % 7 == 3, none of them left out
  // The refused row must not leave an entry in the text index.
  EXPECT_TRUE(s->SearchMessages(ctx, "row200", 0)->empty());
}

TEST_F(StoreTest, AppendMessagesWaitsForAnotherWriter) {
  // Another connection holds the write lock for a moment: the batch waits
  // for it like any write, then commits everything.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(DBPath().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The row goes into
  // another table, so it does not disturb the message count at the end.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO app_settings VALUES ('k', 'v')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Releases the lock from a second thread, since this one is blocked inside AppendMessages until
  // the commit.
  std::jthread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto got = s->AppendMessages(ctx, {msg("x", "bob", "in", "x"), msg("y", "bob", "in", "y")});
  // The thread uses the raw connection, so it must have finished before that connection is closed.
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(got[0] && got[1]);
  EXPECT_EQ(SQL("SELECT count(*) FROM messages").at(0).at(0), "2");
}
