// Full-text search: ranking, limits, excerpts, query syntax and errors.
#include <sstream>

#include "fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;

namespace {

// Keeps the order of the hits, so the result can check ranking; callers that only care about the
// set sort it themselves.
std::vector<std::string> hitTexts(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(h.Message.Text);
  return out;
}

// Splits on whitespace only. An ellipsis or mark tag attached to a word counts as part of it, so
// "<mark>needle</mark>" is one word.
size_t countWords(const std::string& s) {
  std::istringstream in(s);
  size_t n = 0;
  for (std::string w; in >> w;) n++;
  return n;
}

}  // namespace

TEST_F(StoreTest, SearchRanksBestMatchFirst) {
  // Written worst match first, so arrival order is the reverse of the rank.
  const char* texts[] = {
      "kiwi melon grape apple pear plum fig lime",  // one hit in a long text
      "kiwi melon melon",                            // one hit, short
      "kiwi kiwi kiwi",                              // three hits, short
  };
  // The messages share one timestamp, so time cannot explain the order of the hits. More
  // occurrences and a shorter text both raise the BM25 rank.
  for (const char* t : texts) ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", t, At(0)));
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "nothing to see", At(0)));
  auto hits = s->SearchMessages(ctx, "kiwi", 0);
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(hitTexts(*hits),
            (std::vector<std::string>{"kiwi kiwi kiwi", "kiwi melon melon", "kiwi melon grape apple pear plum fig lime"}));
}

// All 60 messages match. Limits of 0 and -3 fall back to 50, while 100 returns the full 60: the 50
// is a default, not an upper bound.
TEST_F(StoreTest, SearchLimits) {
  for (int i = 0; i < 60; i++) ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "common word " + std::to_string(i), At(i)));
  struct Case {
    int limit;
    size_t want;
  };
  for (const Case& c : {Case{0, 50}, Case{-3, 50}, Case{3, 3}, Case{100, 60}}) {
    auto hits = s->SearchMessages(ctx, "common", c.limit);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), c.want) << "limit " << c.limit;
  }
}

TEST_F(StoreTest, SearchFollowsEditsAndSkipsDeletions) {
  Message m;
  m.Peer = "bob";
  m.Direction = "in";
  // One Message is reused, with only its uuid and text replaced in each round. Both texts contain
  // "original", so the later search for it is empty only if the edit and the deletion both took
  // effect.
  for (auto [uuid, text] : {std::pair{"e", "original wording"}, std::pair{"d", "original but deleted"}}) {
    m.UUID = uuid;
    m.Text = text;
    ASSERT_TRUE(s->AppendMessageFull(ctx, m));
  }
  // The star reads the value carried by the result. This asserts that the edit was applied, not
  // merely that the call returned without an error.
  ASSERT_TRUE(*s->ApplyMessageEdit(ctx, "e", "fresh wording", At(1)));
  ASSERT_TRUE(*s->ApplyMessageDelete(ctx, "d", At(1)));
  // Pinning changes the row without touching its text. It comes after the edit to show that such
  // an update neither loses the new wording from the index nor adds a second hit.
  ASSERT_TRUE(s->SetMessagePinned(ctx, "e", true));

  EXPECT_TRUE(s->SearchMessages(ctx, "original", 0)->empty());
  EXPECT_TRUE(s->SearchMessages(ctx, "deleted", 0)->empty());
  auto hits = s->SearchMessages(ctx, "wording", 0);
  ASSERT_EQ(hits->size(), 1u);
  const Message& got = (*hits)[0].Message;
  EXPECT_EQ(got.UUID, "e");
  EXPECT_EQ(got.Text, "fresh wording");
  EXPECT_EQ(got.EditedAt, At(1));
  EXPECT_TRUE(got.Pinned);
  EXPECT_TRUE(got.DeletedAt.IsZero());
}

// SearchMessages takes no peer or booth, so one query has to cover both kinds of conversation. The
// hits are keyed by text because their order is not the point here; a direct message is recognised
// by its empty BoothID.
TEST_F(StoreTest, SearchCoversBoothsAndBothDirections) {
  ASSERT_TRUE(s->AppendMessageBooth(ctx, "carol", "in", "booth lantern", "b1", At(0)));
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "out", "direct lantern", At(0)));
  auto hits = s->SearchMessages(ctx, "lantern", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  std::map<std::string, std::string> booths;
  for (auto& h : *hits) booths[h.Message.Text] = h.Message.BoothID;
  EXPECT_EQ(booths["booth lantern"], "b1");
  EXPECT_EQ(booths["direct lantern"], "");
}

// What people type is found as they mean it: every word, the last one
// still being typed, a phrase in quotes; nothing they type is an error.
TEST_F(StoreTest, SearchFindsWhatWasTyped) {
  for (const char* t : {"red apple pie", "green apple", "apricot jam", "Café au lait", "red wine", "don't panic",
                        "what? no idea", "c++ templates", "pumpernickel bread", "this or that", "foo-bar baz"})
    ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", t, At(0)));
  struct Case {
    const char* query;
    std::vector<std::string> want;  // as a set
  };
  const Case cases[] = {
      {"apple red", {"red apple pie"}},                          // all words, any order
      {"\"red apple\"", {"red apple pie"}},                      // a phrase
      {"\"apple red\"", {}},
      {"\"red apple", {"red apple pie"}},                        // a quote without its partner is text
      {"red \"", {"red apple pie", "red wine"}},
      {"\"", {}},
      {"ap", {"red apple pie", "green apple", "apricot jam"}},   // the last word as a prefix
      {"pumper", {"pumpernickel bread"}},
      {"ap* jam", {"apricot jam"}},                              // a word ending in * as a prefix too
      {"appl red", {}},                                          // only the last word is a prefix
      {"\"red app\"", {}},                                       // and a phrase never is
      {"don't", {"don't panic"}},
      {"what?", {"what? no idea"}},
      {"c++", {"c++ templates"}},
      {"foo-bar", {"foo-bar baz"}},
      {"apple OR wine", {}},                                     // operators are words
      {"this or", {"this or that"}},
      {"NOT", {}},
      {"CAFE", {"Café au lait"}},                                // case and diacritics ignored
      {"  apple  ", {"red apple pie", "green apple"}},
      {"apple ?! \xe2\x80\x94 \xf0\x9f\x8e\x89", {"red apple pie", "green apple"}},  // no term in the rest
      {"?! \xf0\x9f\x8e\x89", {}},
  };
  for (const auto& c : cases) {
    auto hits = s->SearchMessages(ctx, c.query, 0);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().text();
    auto got = hitTexts(*hits);
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
  // The connection stays usable after every one of them.
  EXPECT_EQ(s->SearchMessages(ctx, "\"red apple\"", 0)->size(), 1u);
}

// The last word is looked up whole first, and as a prefix only when the
// whole word finds fewer hits than asked for: a common word is then answered
// from its own list, without merging those of every word it begins.
TEST_F(StoreTest, SearchTakesTheLastWordWholeWhenThatFillsTheLimit) {
  for (const char* t : {"pump one", "pump two", "pump three", "pumpernickel bread"})
    ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", t, At(0)));
  struct Case {
    const char* query;
    int limit;
    std::vector<std::string> want;  // as a set
  };
  const Case cases[] = {
      {"pump", 3, {"pump one", "pump two", "pump three"}},  // the whole word fills the limit
      {"pump", 4, {"pump one", "pump two", "pump three", "pumpernickel bread"}},
      {"pump", 0, {"pump one", "pump two", "pump three", "pumpernickel bread"}},
      {"pumpe", 1, {"pumpernickel bread"}},                  // no message has the whole word
      {"pump*", 0, {"pump one", "pump two", "pump three", "pumpernickel bread"}},  // a typed "*" always is
      {"pump bread", 0, {}},                                 // only the last word may be a prefix
  };
  for (const auto& c : cases) {
    auto hits = s->SearchMessages(ctx, c.query, c.limit);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().text();
    auto got = hitTexts(*hits);
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query << " limit " << c.limit;
  }
}

TEST(SearchExpression, QuotesEachWordAndMarksPrefixes) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"pumper", "\"pumper\"*"},
      {"red apple", "\"red\" \"apple\"*"},
      {"\"red apple\"", "\"red apple\""},
      {"\"red apple\" pie", "\"red apple\" \"pie\"*"},
      {"pie \"red apple\"", "\"pie\" \"red apple\""},
      {"\"red apple", "\"red\" \"apple\"*"},
      {"ap** jam", "\"ap\"* \"jam\"*"},
      {"c++ what? don't", "\"c++\" \"what?\" \"don't\"*"},
      {"don't c++", "\"don't\" \"c++\""},  // punctuation ends the last word
      {"what?", "\"what?\""},
      {"a OR b", "\"a\" \"OR\" \"b\"*"},
      {"x:y NEAR(z)", "\"x:y\" \"NEAR(z)\""},
      {"\xc2\xa0tab\tnew\nline\xe3\x80\x80", "\"tab\" \"new\" \"line\"*"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9\"*"},
      {"\"\" \"  \" ?", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store::SearchExpression(c.text), c.want) << Quote(c.text);
  // Whole: the last word without its prefix, what the user typed kept.
  const Case whole[] = {
      {"red apple", "\"red\" \"apple\""},
      {"ap** jam", "\"ap\"* \"jam\""},
      {"pumper*", "\"pumper\"*"},
      {"\"red apple\"", "\"red apple\""},
  };
  for (const auto& c : whole)
    EXPECT_EQ(store::SearchExpression(c.text, store::LastWord::Whole), c.want) << Quote(c.text);
}

// The store is closed first, so any access to the database would return an error. Success with no
// hits shows that blank queries, including tabs and newlines, are answered before the database is
// touched.
TEST_F(StoreTest, SearchOfBlankQueryTouchesNothing) {
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "anything", At(0)));
  ASSERT_TRUE(s->Close());
  for (const char* q : {"", "   ", "\t\n"}) {
    auto hits = s->SearchMessages(ctx, q, 0);
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_TRUE(hits->empty());
  }
}

TEST_F(StoreTest, SearchExcerptMarksTheMatchAndCutsLongTexts) {
  std::string longText;
  for (int i = 0; i < 15; i++) longText += "filler" + std::to_string(i) + " ";
  longText += "needle";
  for (int i = 15; i < 30; i++) longText += " filler" + std::to_string(i);
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", longText, At(0)));
  ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", "<b>bold</b> & needle", At(0)));

  auto hits = s->SearchMessages(ctx, "needle", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  for (auto& h : *hits) {
    if (h.Message.Text == longText) {
      EXPECT_NE(h.Snippet.find("<mark>needle</mark>"), std::string::npos) << h.Snippet;
      EXPECT_NE(h.Snippet.find("..."), std::string::npos) << h.Snippet;
      EXPECT_LE(countWords(h.Snippet), 12u) << h.Snippet;
    } else {
      EXPECT_EQ(h.Snippet, "&lt;b&gt;bold&lt;/b&gt; &amp; <mark>needle</mark>");
    }
  }
}

// The excerpt's markers are the only markup in it: what the message says is
// escaped, so a "<mark>" someone wrote is never read as a match.
TEST_F(StoreTest, SearchExcerptEscapesTheMessagesOwnMarkup) {
  struct Case {
    const char* text;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"a <mark>fake</mark> hit and a real needle", "needle",
       "a &lt;mark&gt;fake&lt;/mark&gt; hit and a real <mark>needle</mark>"},
      {"<mark>haystack</mark>", "haystack", "&lt;mark&gt;<mark>haystack</mark>&lt;/mark&gt;"},
      {"fish &amp; chips &lt;3 pebble", "pebble", "fish &amp;amp; chips &amp;lt;3 <mark>pebble</mark>"},
      {"caf\xc3\xa9 > tea < cocoa", "cafe", "<mark>caf\xc3\xa9</mark> &gt; tea &lt; cocoa"},
  };
  for (const auto& c : cases) ASSERT_TRUE(s->AppendMessage(ctx, "bob", "in", c.text, At(0)));
  for (const auto& c : cases) {
    auto hits = s->SearchMessages(ctx, c.query, 0);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().text();
    ASSERT_EQ(hits->size(), 1u) << c.query;
    EXPECT_EQ(hits->at(0).Snippet, c.want) << c.query;
    EXPECT_EQ(hits->at(0).Message.Text, c.text) << "the message itself stays as written";
  }
}

// Search against the full ranking of every match, as one statement over the
// whole index.

class SearchRankingTest : public StoreTest {
 protected:
  // (id, excerpt) of the best `limit` hits among the rows above minID, equal
  // scores in arrival order, for the expression the search runs.
  Rows Reference(const std::string& query, int limit, int64_t minID = 0) const {
    std::string q;
    for (char ch : SearchExpression(query)) {
      if (ch == '\'') q += '\'';
      q += ch;
    }
    return SQL("SELECT m.id, snippet(messages_fts, 0, '<mark>', '</mark>', '...', 12) "
               "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
               "WHERE messages_fts MATCH '" + q + "' AND m.deleted_at IS NULL AND m.id > " + std::to_string(minID) +
               " ORDER BY bm25(messages_fts), m.id LIMIT " + std::to_string(limit));
  }
  static Rows Got(const std::vector<SearchHit>& hits) {
    Rows rows;
    for (auto& h : hits) rows.push_back({std::to_string(h.Message.ID), h.Snippet});
    return rows;
  }
};

TEST_F(SearchRankingTest, SameHitsAsRankingEveryMatch) {
  // A few hundred messages of varied length and word mix, some deleted, some
  // in booths, so that scores differ and ties occur.
  const char* words[] = {"amber", "birch", "cedar", "dune", "ember", "fern", "grove", "heath", "ivy", "juniper"};
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245 + 12345, (x >> 16) & 0x7fff; };
  for (int i = 0; i < 400; i++) {
    std::string text;
    int n = 1 + static_cast<int>(next() % 9);
    for (int w = 0; w < n; w++) text += std::string(w ? " " : "") + words[next() % 10];
    Message m;
    m.Peer = "bob";
    m.Direction = i % 2 ? "in" : "out";
    m.Text = text;
    m.UUID = "u" + std::to_string(i);
    if (i % 7 == 0) m.BoothID = "b1";
    ASSERT_TRUE(s->AppendMessageFull(ctx, m));
    if (i % 13 == 0) ASSERT_TRUE(s->ApplyMessageDelete(ctx, m.UUID, At(i)));
  }
  struct Case {
    const char* query;
    int limit;
  };
  const Case cases[] = {
      {"amber", 30},         {"amber birch", 30}, {"amber birch", 3}, {"\"cedar dune\"", 30},
      {"gro", 0},            {"ivy fern", 50},    {"heath \"ember\"", 30}, {"juniper juniper", 1000},
      {"nothingmatches", 30}, {"amber", 1000},
  };
  for (const auto& c : cases) {
    auto hits = s->SearchMessages(ctx, c.query, c.limit);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().text();
    EXPECT_EQ(Got(*hits), Reference(c.query, c.limit > 0 ? c.limit : 50)) << c.query << " limit " << c.limit;
  }
}

TEST_F(SearchRankingTest, ManyMatchesAreRankedAmongTheNewest) {
  // The oldest rows are the best matches by far, then more weak matches than
  // a search scores: the hits are the best of the newest ones, best first.
  const int extra = 40;
  // These 40 rows take the ids 1 to 40. There are more of them than the 30 hits asked for, so if
  // they were scored they would fill the whole result.
  SQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(extra) +
      ") INSERT INTO messages (peer, direction, text, at) SELECT 'bob', 'in', 'zebra zebra zebra', '2024' FROM n");
  // Adds exactly as many weaker matches as a search scores, which pushes the first 40 out. The
  // tail is cut to between 6 and 35 characters, so lengths and scores vary.
  SQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kSearchScoredMatches) +
      ") INSERT INTO messages (peer, direction, text, at) "
      "SELECT 'bob', 'in', 'zebra ' || substr('grazes calmly on the wide open plain', 1, 6 + i % 30), '2024' FROM n");

  auto hits = s->SearchMessages(ctx, "zebra", 30);
  ASSERT_TRUE(hits) << hits.error().text();
  // The reference skips ids up to 40 and ranks the rest in full, which is what the capped search
  // should return.
  EXPECT_EQ(Got(*hits), Reference("zebra", 30, extra));
  for (auto& h : *hits) EXPECT_GT(h.Message.ID, extra);

  // Below the cap nothing is left out: a rarer query finds the old rows.
  SQL("UPDATE messages SET text = 'zebra zebra zebra crossing' WHERE id <= 3");
  // The three updated rows keep their low ids, so they are still the oldest. Only three rows match
  // "crossing", far fewer than the cap, and age no longer shuts them out.
  auto rare = s->SearchMessages(ctx, "crossing", 30);
  ASSERT_TRUE(rare);
  EXPECT_EQ(Got(*rare), Reference("crossing", 30));
  // Rules out the case where the search and the reference agree only because both are empty.
  EXPECT_EQ(rare->size(), 3u);
}
