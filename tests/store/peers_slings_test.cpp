// The peer register and sling records.
#include <algorithm>
#include <thread>

#include "fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;
using namespace std::chrono_literals;

// Upserting a known name refreshes its last-seen time and leaves first-seen alone. The calls go
// bob, carol, bob, so two rows remain and bob is listed before carol because his last upsert is
// the newest.
TEST_F(StoreTest, UpsertPeerKeepsFirstSeenAndListsRecentFirst) {
  ASSERT_TRUE(s->UpsertPeer(ctx, "bob"));
  auto first = s->Peers(ctx);
  ASSERT_TRUE(first);
  // The size is checked with ASSERT so that a wrong count ends the test before the elements are
  // indexed.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].FirstSeen, (*first)[0].LastSeen);
  EXPECT_FALSE((*first)[0].FirstSeen.IsZero());

  // The sleeps keep the three upserts at distinct clock readings. With equal times, the strict
  // last-seen comparison and the expected order below would not be reliable.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s->UpsertPeer(ctx, "carol"));
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(s->UpsertPeer(ctx, "bob"));
  auto peers = s->Peers(ctx);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].Name, "bob");
  EXPECT_EQ((*peers)[1].Name, "carol");
  EXPECT_EQ((*peers)[0].FirstSeen, (*first)[0].FirstSeen);
  EXPECT_GT((*peers)[0].LastSeen, (*first)[0].LastSeen);
  // Reads the stored text directly: both rows must hold a last_seen ending in Z, the UTC suffix.
  EXPECT_EQ(SQL("SELECT count(*) FROM peers WHERE last_seen LIKE '%Z'").at(0).at(0), "2");
}

namespace {

// Status, digest, completion time and booth keep their SlingRecord defaults, so a test sets just
// the ones it is about. The direction is passed through unchecked, which lets a test hand
// AppendSling an invalid one.
SlingRecord sling(std::string id, std::string peer, std::string dir) {
  SlingRecord r;
  r.ID = std::move(id);
  r.Peer = std::move(peer);
  r.Direction = std::move(dir);
  r.Filename = "photo.jpg";
  r.Size = 1234;
  r.Mime = "image/jpeg";
  r.Path = "/catch/bob/photo.jpg";
  r.StartedAt = At(0);
  return r;
}

}  // namespace

TEST_F(StoreTest, AppendSlingDefaultsAndStoredForms) {
  // Taken before the append as a lower bound for the start time the store fills in when the record
  // carries a zero one.
  Time before = Time::Now();
  SlingRecord r = sling("s1", "bob", "in");
  r.Mime = "";
  r.StartedAt = Time();
  ASSERT_TRUE(s->AppendSling(ctx, r));
  // The two kinds of "not given" are stored differently: a blank mime or digest is an empty
  // string, while a missing completion time is a database NULL. A blank status becomes "started".
  EXPECT_EQ(SQL("SELECT status, mime, sha256, completed_at FROM slings"), (Rows{{"started", "", "", "NULL"}}));
  auto got = s->GetSling(ctx, "s1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Status, "started");
  EXPECT_GE(got->StartedAt, before);
  EXPECT_TRUE(got->CompletedAt.IsZero());
  EXPECT_EQ(got->Size, 1234);

  // Directions are matched exactly, so "IN" is refused although "in" is accepted. The row count
  // after the loop shows that a refused append leaves nothing behind.
  for (const char* dir : {"IN", "", "sideways"}) {
    auto e = s->AppendSling(ctx, sling("s2", "bob", dir));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "invalid sling direction " + Quote(dir));
  }
  EXPECT_EQ(SQL("SELECT count(*) FROM slings").at(0).at(0), "1");
}

TEST_F(StoreTest, AppendSlingAgainKeepsIdentityAndReplacesTheRest) {
  SlingRecord r = sling("s1", "bob", "in");
  r.CompletedAt = At(9);
  r.Sha256 = "abc";
  r.Status = "complete";
  ASSERT_TRUE(s->AppendSling(ctx, r));

  // A second append under the same id acts as an update. Peer, direction and start time stay as
  // first written; the remaining fields checked here are overwritten even by blanks, so the digest
  // "abc" becomes empty and the completion time goes back to NULL.
  SlingRecord again = sling("s1", "carol", "out");
  again.Filename = "renamed.jpg";
  again.Size = 99;
  again.Mime = "";
  again.Path = "/elsewhere";
  again.StartedAt = At(50);
  again.Status = "failed";
  ASSERT_TRUE(s->AppendSling(ctx, again));

  auto got = s->GetSling(ctx, "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Peer, "bob");
  EXPECT_EQ(got->Direction, "in");
  EXPECT_EQ(got->StartedAt, At(0));
  EXPECT_EQ(got->Filename, "renamed.jpg");
  EXPECT_EQ(got->Size, 99);
  EXPECT_EQ(got->Mime, "");
  EXPECT_EQ(got->Path, "/elsewhere");
  EXPECT_EQ(got->Sha256, "");
  EXPECT_EQ(got->Status, "failed");
  EXPECT_TRUE(got->CompletedAt.IsZero());
  EXPECT_EQ(SQL("SELECT completed_at FROM slings").at(0).at(0), "NULL");
}

TEST_F(StoreTest, UpdateSlingStatusKeepsWhatItIsNotGiven) {
  SlingRecord r = sling("s1", "bob", "out");
  r.Sha256 = "digest-1";
  ASSERT_TRUE(s->AppendSling(ctx, r));

  struct Step {
    const char* status;
    const char* digest;
    Time at;
    const char* wantDigest;
    Time wantCompleted;
  };
  // The steps run in order on one row, each starting from what the last one left. An empty digest
  // or a zero time means "leave it": the second step keeps digest-2 but moves completion to At(7),
  // and the third changes the status alone.
  const Step steps[] = {
      {"complete", "digest-2", At(5), "digest-2", At(5)},
      {"failed", "", At(7), "digest-2", At(7)},
      {"again", "", Time(), "digest-2", At(7)},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(s->UpdateSlingStatus(ctx, "s1", st.status, st.digest, st.at));
    auto got = s->GetSling(ctx, "s1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, st.status);
    EXPECT_EQ(got->Sha256, st.wantDigest) << st.status;
    EXPECT_EQ(got->CompletedAt, st.wantCompleted) << st.status;
  }
  // Updating an unknown id succeeds and does nothing; it must not create a row.
  ASSERT_TRUE(s->UpdateSlingStatus(ctx, "no-such-sling", "complete", "d", At(1)));
  EXPECT_EQ(SQL("SELECT count(*) FROM slings").at(0).at(0), "1");
}

TEST_F(StoreTest, SlingsByPeerOldestFirst) {
  // Rows go in out of start order, so insertion order cannot pass for the expected one. Carol's
  // sling starts at the same moment as "mid" and must still be left out of bob's list.
  for (auto [id, peer, start] : {std::tuple{"late", "bob", 30}, std::tuple{"early", "bob", 10},
                                 std::tuple{"other", "carol", 20}, std::tuple{"mid", "bob", 20}}) {
    SlingRecord r = sling(id, peer, "in");
    r.StartedAt = At(start);
    ASSERT_TRUE(s->AppendSling(ctx, r));
  }
  // Puts NULLs into the row behind the store's back, to check that reading them yields empty
  // strings rather than an error.
  SQL("UPDATE slings SET mime = NULL, sha256 = NULL WHERE id = 'mid'");
  auto list = s->SlingsByPeer(ctx, "bob");
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (auto& r : *list) order.push_back(r.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "mid", "late"}));
  EXPECT_EQ((*list)[1].Mime, "");
  EXPECT_EQ((*list)[1].Sha256, "");
  // A peer without slings gives an empty list, whereas looking up a single missing id below is an
  // error of kind NoRows.
  EXPECT_TRUE(s->SlingsByPeer(ctx, "nobody")->empty());

  auto missing = s->GetSling(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKind::NoRows));
}

// A sling's booth is kept beside its row: every read of the row carries it,
// a booth lists its own slings only, and setting it again replaces it.
TEST_F(StoreTest, SlingBoothsBesideTheRows) {
  // Start times of 20, 10 and 5 put bob's full list in the order early-shared, private, shared,
  // which is why the sling without a booth is looked for at index 1.
  for (auto [id, start] : {std::pair{"shared", 20}, std::pair{"private", 10}, std::pair{"early-shared", 5}}) {
    SlingRecord r = sling(id, "bob", "in");
    r.StartedAt = At(start);
    ASSERT_TRUE(s->AppendSling(ctx, r));
  }
  ASSERT_TRUE(s->SetSlingBooth(ctx, "shared", "den"));
  ASSERT_TRUE(s->SetSlingBooth(ctx, "early-shared", "other"));
  // The second booth must displace the first: "other" has to list nothing afterwards, and "den"
  // must show this sling once.
  ASSERT_TRUE(s->SetSlingBooth(ctx, "early-shared", "den"));

  auto den = s->SlingsByBooth(ctx, "den");
  ASSERT_TRUE(den);
  std::vector<std::string> order;
  for (auto& r : *den) order.push_back(r.ID + "@" + r.BoothID);
  EXPECT_EQ(order, (std::vector<std::string>{"early-shared@den", "shared@den"}));
  EXPECT_TRUE(s->SlingsByBooth(ctx, "other")->empty());
  EXPECT_EQ(s->GetSling(ctx, "shared")->BoothID, "den");
  EXPECT_EQ(s->GetSling(ctx, "private")->BoothID, "");
  auto bobs = s->SlingsByPeer(ctx, "bob");
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->size(), 3u);  // one row each, booth or not
  EXPECT_EQ((*bobs)[1].ID, "private");
  EXPECT_EQ((*bobs)[1].BoothID, "");
}

// Selection goes by status alone, so both directions appear. The "complete" and "failed" rows
// start earlier than the two expected ones and would come first if they were not filtered out.
TEST_F(StoreTest, UnfinishedSlingsAreTheStartedOnesOldestFirst) {
  for (auto [id, dir, status, start] :
       {std::tuple{"done", "in", "complete", 10}, std::tuple{"late", "out", "started", 30},
        std::tuple{"gone", "in", "failed", 15}, std::tuple{"early", "in", "started", 20}}) {
    SlingRecord r = sling(id, "bob", dir);
    r.Status = status;
    r.StartedAt = At(start);
    ASSERT_TRUE(s->AppendSling(ctx, r));
  }
  auto list = s->UnfinishedSlings(ctx);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> order;
  for (auto& r : *list) order.push_back(r.ID + "/" + r.Direction);
  EXPECT_EQ(order, (std::vector<std::string>{"early/in", "late/out"}));

  // Either final status takes a sling off the list.
  ASSERT_TRUE(s->UpdateSlingStatus(ctx, "early", "failed", "", At(40)));
  ASSERT_TRUE(s->UpdateSlingStatus(ctx, "late", "complete", "d", At(40)));
  EXPECT_TRUE(s->UnfinishedSlings(ctx)->empty());
}

// How a sling's latest run ended is kept beside its row, survives the store
// being closed and opened again, and is read with the row by every list.
// A later run replaces what an earlier one left.
TEST_F(StoreTest, SlingOutcomesOutliveAReopen) {
  // One byte short of the 200-byte limit, so a two-byte character appended to it straddles the cut
  // and has to be dropped whole, leaving 199 bytes.
  const std::string x199(199, 'x');
  struct Write {
    std::string reason;
    int64_t resumedFrom;
  };
  struct Case {
    const char* id;
    std::vector<Write> writes;
    std::string reason;
    int64_t resumedFrom;
    // In these cases a row is expected when the last write has a reason or a positive resume
    // offset. With neither, no row remains, even if an earlier write had made one.
    bool kept;  // a row in sling_outcomes
  };
  // The last write decides both values. "retried" ends with an empty reason and 500, and
  // "retried-whole" loses its earlier reason and offset of 7 altogether. A negative offset reads
  // back as 0. In "cut-four-byte", 198 bytes plus a four-byte character would make 202, so the
  // result stops at 198.
  const Case cases[] = {
      {"failed", {{"sha256 mismatch", 0}}, "sha256 mismatch", 0, true},
      {"failed-resumed", {{"connection closed", 300}}, "connection closed", 300, true},
      {"complete-resumed", {{"", 400}}, "", 400, true},
      {"complete-whole", {{"", 0}}, "", 0, false},
      {"retried", {{"connection closed", 0}, {"", 500}}, "", 500, true},
      {"retried-whole", {{"connection closed", 7}, {"", 0}}, "", 0, false},
      {"negative-resume", {{"cancelled", -5}}, "cancelled", 0, true},
      // A peer's words are kept up to 200 bytes, never half a character.
      {"long", {{std::string(250, 'a'), 0}}, std::string(200, 'a'), 0, true},
      {"cut-two-byte", {{x199 + "\xC3\xA9" + "tail", 0}}, x199, 0, true},
      {"cut-four-byte", {{std::string(198, 'x') + "\xF0\x9F\x98\x80", 0}}, std::string(198, 'x'), 0, true},
  };
  int at = 0;
  for (const auto& c : cases) {
    SlingRecord r = sling(c.id, "bob", "in");
    // Rising start times make the oldest-first list come back in case order, so that the loop
    // below can pair list entry i with case i.
    r.StartedAt = At(at++);
    ASSERT_TRUE(s->AppendSling(ctx, r));
    for (const auto& w : c.writes) ASSERT_TRUE(s->SetSlingOutcome(ctx, c.id, w.reason, w.resumedFrom)) << c.id;
  }
  ASSERT_TRUE(s->SetSlingBooth(ctx, "retried", "den"));
  // Nothing is kept for a sling that has no row.
  ASSERT_TRUE(s->SetSlingOutcome(ctx, "no-such-sling", "gone", 1));

  // The first store is closed before the same directory is opened again. Assigning the result to s
  // makes the checks below read what was persisted.
  ASSERT_TRUE(s->Close());
  auto reopened = Store::Open(dir.path);
  ASSERT_TRUE(reopened) << reopened.error().text();
  s = std::move(*reopened);

  auto list = s->SlingsByPeer(ctx, "bob");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), std::size(cases));
  std::vector<std::string> kept;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ((*list)[i].ID, c.id);
    EXPECT_EQ((*list)[i].Reason, c.reason);
    EXPECT_EQ((*list)[i].ResumedFrom, c.resumedFrom);
    auto one = s->GetSling(ctx, c.id);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->Reason, c.reason);
    EXPECT_EQ(one->ResumedFrom, c.resumedFrom);
    if (c.kept) kept.push_back(c.id);
  }
  // The ids were gathered in case order while the query sorts by id, so they are sorted before
  // comparing.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Column(SQL("SELECT sling_id FROM sling_outcomes ORDER BY sling_id")), kept);
  auto den = s->SlingsByBooth(ctx, "den");
  ASSERT_TRUE(den);
  ASSERT_EQ(den->size(), 1u);
  EXPECT_EQ((*den)[0].ResumedFrom, 500);
  auto unfinished = s->UnfinishedSlings(ctx);  // every row is still "started" here
  ASSERT_TRUE(unfinished);
  ASSERT_EQ(unfinished->size(), std::size(cases));
  EXPECT_EQ((*unfinished)[0].Reason, "sha256 mismatch");
}

// What is kept beside a sling goes with its row, and only its own.
TEST_F(StoreTest, DeletingASlingRemovesWhatIsKeptBesideIt) {
  for (const char* id : {"gone", "stays"}) {
    ASSERT_TRUE(s->AppendSling(ctx, sling(id, "bob", "in")));
    ASSERT_TRUE(s->SetSlingOutcome(ctx, id, "connection closed", 10));
    ASSERT_TRUE(s->SetSlingBooth(ctx, id, "den"));
  }
  // The row is deleted with plain SQL rather than through a store method, so the side rows must
  // disappear as a consequence of the delete itself. Both slings carry the same outcome and booth,
  // which shows that removal goes by sling id and not by content.
  SQL("DELETE FROM slings WHERE id = 'gone'");
  EXPECT_EQ(SQL("SELECT sling_id, reason, resumed_from FROM sling_outcomes"),
            (Rows{{"stays", "connection closed", "10"}}));
  EXPECT_EQ(Column(SQL("SELECT sling_id FROM sling_booths")), std::vector<std::string>{"stays"});
  // A sling made again under that id starts with nothing said.
  ASSERT_TRUE(s->AppendSling(ctx, sling("gone", "bob", "in")));
  // A leftover side row would attach itself to the new sling here, since outcomes and booths are
  // tied to a sling by its id.
  auto again = s->GetSling(ctx, "gone");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Reason, "");
  EXPECT_EQ(again->ResumedFrom, 0);
  EXPECT_EQ(again->BoothID, "");
}
