// The page's records, message search, and what every operation says before
// the store and the hub exist.
#include <gtest/gtest.h>

#include "app/feature_fixture.h"
#include "app/records.h"
#include "base/text.h"

namespace tandemoor::testing {
namespace {

// Record tests build store values by hand, convert them with the to…Record functions and compare
// the JSON, so a key that should be left out is caught as well as a wrong value. The not-ready
// table calls the operations on a node that was never started and compares their error texts. The
// search tests start one node, write messages straight into its store in SetUp, and query them
// through SearchMessages.
TEST(Records, MessageRecordLeavesOutEmptyFields) {
  store::Message m;
  m.ID = 7;
  m.Peer = "bob";
  m.Direction = "in";
  m.Text = "hi";
  // The offset of 7200 seconds would read 00:13:20.5 on the next day in local time. The record has
  // to give UTC, 22:13:20.5Z, with the half second kept.
  m.At = Time::FromUnix(1700000000, 500000000, 7200);  // shown in another zone
  json plain = toMessageRecord(m);
  EXPECT_EQ(plain, (json{{"id", 7}, {"peer", "bob"}, {"direction", "in"}, {"text", "hi"},
                         {"at", "2023-11-14T22:13:20.5Z"}}));

  m.UUID = "u";
  m.BoothID = "b";
  m.ParentUUID = "p";
  m.EditedAt = Time::FromUnix(1700000001);
  m.DeletedAt = Time::FromUnix(1700000002);
  m.Pinned = true;
  // Kept as a MessageRecord rather than turned into JSON at once, because the reactions are set on
  // the record and not on the store message.
  MessageRecord r = toMessageRecord(m);
  r.Reactions = {{"👍", {"bob", "carol"}}};
  json full = r;
  EXPECT_EQ(full["uuid"], "u");
  EXPECT_EQ(full["boothId"], "b");
  EXPECT_EQ(full["parentUuid"], "p");
  EXPECT_EQ(full["editedAt"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(full["deletedAt"], "2023-11-14T22:13:22Z");
  EXPECT_EQ(full["pinned"], true);
  EXPECT_EQ(full["reactions"], (json{{"👍", {"bob", "carol"}}}));

  // The zero time is still written for "at".
  EXPECT_EQ(json(toMessageRecord(store::Message{}))["at"], "0001-01-01T00:00:00Z");
}

TEST(Records, BoothAndNotepadRecords) {
  // An empty motto drops its key, while an empty member list is still written as [].
  json booth = toBoothRecord(store::Booth{"id1", "Club", "alice", Time::FromUnix(0), ""}, {});
  EXPECT_EQ(booth, (json{{"id", "id1"}, {"name", "Club"}, {"founder", "alice"}, {"foundedAt", "1970-01-01T00:00:00Z"},
                         {"members", json::array()}}));
  json withMotto = toBoothRecord(store::Booth{"id1", "Club", "alice", Time::FromUnix(0), "m"}, {"alice"});
  EXPECT_EQ(withMotto["motto"], "m");
  // Braces around a single string make a one-element array here, not a plain string.
  EXPECT_EQ(withMotto["members"], (json{"alice"}));

  // Only the zero time is left out, as lastModified; the empty text, version 0 and empty editor
  // are all written.
  json fresh = toNotepadRecord(store::BoothNotepad{"b", "", 0, "", Time{}});
  EXPECT_EQ(fresh, (json{{"boothId", "b"}, {"text", ""}, {"version", 0}, {"lastEditor", ""}}));
  json edited = toNotepadRecord(store::BoothNotepad{"b", "t", 3, "bob", Time::FromUnix(60)});
  EXPECT_EQ(edited["lastModified"], "1970-01-01T00:01:00Z");
}

TEST(Records, TrailingLineBreaks) {
  // Any run of CR and LF at the end goes, in whatever order. Trimming stops at the first other
  // character, so "a\t\n" keeps its tab and " a \n" its spaces.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\n\r\n", "a"}, {"a\n\r\n\r", "a"}, {"\r\n", ""}, {" a \n", " a "}, {"a\nb", "a\nb"}, {"a\t\n", "a\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingLineBreaks(c.in), c.want) << Quote(c.in);
}

class NotReadyTest : public FeatureTest {};

TEST_F(NotReadyTest, EveryOperationNamesWhatIsMissing) {
  FeatureNode& n = Unstarted("lonely");
  // Generic because the operations return different result types. A call that succeeds yields
  // "ok", which matches no expected text and so fails its row.
  auto err = [](auto r) { return r ? std::string("ok") : r.error().text(); };
  Messaging& m = n.messaging;
  Booths& b = n.booths;
  Twin& t = n.twin;
  struct Case {
    const char* op;
    std::string got, want;
  } cases[] = {
      {"ListMessages", err(m.ListMessages("bob", 0)), "store not ready"},
      {"SendMessage", err(m.SendMessage("bob", "hi")), "hub not ready"},
      {"SendReply", err(m.SendReply("bob", "hi", "p")), "hub not ready"},
      {"EditMessage", err(m.EditMessage("u", "x")), "app not ready"},
      {"DeleteMessage", err(m.DeleteMessage("u")), "app not ready"},
      {"PinMessage", err(m.PinMessage("u", true)), "app not ready"},
      {"ToggleReaction", err(m.ToggleReaction("u", "👍")), "app not ready"},
      {"SearchMessages", err(m.SearchMessages("x", 0)), "store not ready"},
      {"CreateBooth", err(b.CreateBooth("x", {})), "app not ready"},
      {"ListBooths", err(b.ListBooths()), "store not ready"},
      {"ListBoothMessages", err(b.ListBoothMessages("b", 0)), "store not ready"},
      {"SendBoothMessage", err(b.SendBoothMessage("b", "x")), "app not ready"},
      {"GetNotepad", err(b.GetNotepad("b")), "store not ready"},
      {"UpdateNotepad", err(b.UpdateNotepad("b", "x")), "app not ready"},
      {"StartShowtime", err(b.StartShowtime("b", "s")), "app not ready"},
      {"SendShowtimeState", err(b.SendShowtimeState("s", "b", true, 1)), "app not ready"},
      {"EndShowtime", err(b.EndShowtime("s", "b")), "app not ready"},
      {"CurrentShowtime", err(b.CurrentShowtime("b")), "store not ready"},
      {"GetTwin", err(t.GetTwin()), "store not ready"},
      {"SetTwin", err(t.SetTwin("x")), "store not ready"},
      {"ClearTwin", err(t.ClearTwin()), "store not ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.op;
  // The calls ran while the table was being filled, so this covers them all: a refused operation
  // emits no event.
  EXPECT_TRUE(n.events.All().empty());
}

class SearchTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    n = &Start("alice");
    // ASSERT_TRUE leaves only this lambda, so later messages are still added after a failure, but
    // gtest then skips the test body.
    auto add = [&](std::string text, std::string booth = "") {
      store::Message m;
      m.Peer = "bob";
      m.Direction = "in";
      m.Text = std::move(text);
      m.At = Time::FromUnix(1700000000);
      m.BoothID = std::move(booth);
      ASSERT_TRUE(n->store().AppendMessageFull(n->ctx(), m));
    };
    add("the apple pie was great");
    add("an apple in the booth", "booth-1");
    add("<b>bold</b> words");
    add("nothing here");
  }
  FeatureNode* n = nullptr;
};

TEST_F(SearchTest, HitsCarryTheMessageAndAMarkedExcerpt) {
  // A limit of 0 does not mean no hits: both the direct and the booth message come back.
  auto hits = n->messaging.SearchMessages("apple", 0);
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    EXPECT_NE(h.Snippet.find("<mark>apple</mark>"), std::string::npos) << h.Snippet;
    EXPECT_EQ(h.Peer, "bob");
    EXPECT_EQ(h.At, "2023-11-14T22:13:20Z");
  }
  json direct, booth;
  // The seeded messages share one timestamp, so hits are told apart by booth and not by their
  // order.
  for (const auto& h : *hits) (h.BoothID.empty() ? direct : booth) = h;
  EXPECT_FALSE(direct.contains("boothId"));
  EXPECT_FALSE(direct.contains("uuid"));
  EXPECT_EQ(direct["text"], "the apple pie was great");
  EXPECT_EQ(booth["boothId"], "booth-1");
}

TEST_F(SearchTest, MarkupInTheTextStaysText) {
  auto hits = n->messaging.SearchMessages("bold", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The text is escaped and only the mark tags are real markup. Text, checked next, stays as
  // stored.
  EXPECT_EQ(hits->at(0).Snippet, "&lt;b&gt;<mark>bold</mark>&lt;/b&gt; words");
  EXPECT_EQ(hits->at(0).Text, "<b>bold</b> words");
}

TEST_F(SearchTest, BlankQueriesLimitsAndALoneQuote) {
  // Blank in any script's white space: no hits and no error.
  for (const char* q : {"  \t ", "\xc2\xa0", "\xe3\x80\x80 \xe2\x80\x83"}) {
    // The queries include no-break, ideographic and em spaces in UTF-8, which a check for ASCII
    // blanks alone would let through as words.
    auto blank = n->messaging.SearchMessages(q, 0);
    ASSERT_TRUE(blank) << Quote(q) << ": " << blank.error().text();
    EXPECT_TRUE(blank->empty()) << Quote(q);
  }
  // Two messages match, so a single hit shows that the limit cuts the result.
  EXPECT_EQ(n->messaging.SearchMessages("apple", 1)->size(), 1u);
  // Nothing typed is an error: a lone quote is text without a word.
  auto quote = n->messaging.SearchMessages("\"", 0);
  ASSERT_TRUE(quote) << quote.error().text();
  EXPECT_TRUE(quote->empty());
}

}  // namespace
}  // namespace tandemoor::testing
