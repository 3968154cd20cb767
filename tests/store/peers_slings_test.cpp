// The peer register and sling records.
#include <thread>

#include "fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;
using namespace std::chrono_literals;

TEST_F(StoreTest, UpsertPeerKeepsFirstSeenAndListsRecentFirst) {
  ASSERT_TRUE(s->UpsertPeer(ctx, "bob"));
  auto first = s->Peers(ctx);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].FirstSeen, (*first)[0].LastSeen);
  EXPECT_FALSE((*first)[0].FirstSeen.IsZero());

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
  EXPECT_EQ(SQL("SELECT count(*) FROM peers WHERE last_seen LIKE '%Z'").at(0).at(0), "2");
}

namespace {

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
  Time before = Time::Now();
  SlingRecord r = sling("s1", "bob", "in");
  r.Mime = "";
  r.StartedAt = Time();
  ASSERT_TRUE(s->AppendSling(ctx, r));
  EXPECT_EQ(SQL("SELECT status, mime, sha256, completed_at FROM slings"), (Rows{{"started", "", "", "NULL"}}));
  auto got = s->GetSling(ctx, "s1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Status, "started");
  EXPECT_GE(got->StartedAt, before);
  EXPECT_TRUE(got->CompletedAt.IsZero());
  EXPECT_EQ(got->Size, 1234);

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
  ASSERT_TRUE(s->UpdateSlingStatus(ctx, "no-such-sling", "complete", "d", At(1)));
  EXPECT_EQ(SQL("SELECT count(*) FROM slings").at(0).at(0), "1");
}

TEST_F(StoreTest, SlingsByPeerOldestFirst) {
  for (auto [id, peer, start] : {std::tuple{"late", "bob", 30}, std::tuple{"early", "bob", 10},
                                 std::tuple{"other", "carol", 20}, std::tuple{"mid", "bob", 20}}) {
    SlingRecord r = sling(id, peer, "in");
    r.StartedAt = At(start);
    ASSERT_TRUE(s->AppendSling(ctx, r));
  }
  SQL("UPDATE slings SET mime = NULL, sha256 = NULL WHERE id = 'mid'");
  auto list = s->SlingsByPeer(ctx, "bob");
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (auto& r : *list) order.push_back(r.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"early", "mid", "late"}));
  EXPECT_EQ((*list)[1].Mime, "");
  EXPECT_EQ((*list)[1].Sha256, "");
  EXPECT_TRUE(s->SlingsByPeer(ctx, "nobody")->empty());

  auto missing = s->GetSling(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKind::NoRows));
}

// A sling's booth is kept beside its row: every read of the row carries it,
// a booth lists its own slings only, and setting it again replaces it.
TEST_F(StoreTest, SlingBoothsBesideTheRows) {
  for (auto [id, start] : {std::pair{"shared", 20}, std::pair{"private", 10}, std::pair{"early-shared", 5}}) {
    SlingRecord r = sling(id, "bob", "in");
    r.StartedAt = At(start);
    ASSERT_TRUE(s->AppendSling(ctx, r));
  }
  ASSERT_TRUE(s->SetSlingBooth(ctx, "shared", "den"));
  ASSERT_TRUE(s->SetSlingBooth(ctx, "early-shared", "other"));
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

  ASSERT_TRUE(s->UpdateSlingStatus(ctx, "early", "failed", "", At(40)));
  ASSERT_TRUE(s->UpdateSlingStatus(ctx, "late", "complete", "d", At(40)));
  EXPECT_TRUE(s->UnfinishedSlings(ctx)->empty());
}
