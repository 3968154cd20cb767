// Booths, members and notepads.
#include "fixture.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;

// The second upsert differs in every field but the id. Name, founder and motto take the new
// values, while FoundedAt stays At(0) and the At(99) is ignored.
TEST_F(StoreTest, UpsertBoothReplacesNameAndMottoButNotTheFounding) {
  ASSERT_TRUE(s->UpsertBooth(ctx, Booth{"b1", "Den", "alice", At(0), "hello"}));
  ASSERT_TRUE(s->UpsertBooth(ctx, Booth{"b1", "Lair", "bob", At(99), ""}));
  auto b = s->GetBooth(ctx, "b1");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->Name, "Lair");
  EXPECT_EQ(b->Founder, "bob");
  EXPECT_EQ(b->FoundedAt, At(0));
  EXPECT_EQ(b->Motto, "");
  // Read through the raw connection, because GetBooth returns "" for an empty motto and for NULL
  // alike, as the next step shows.
  EXPECT_EQ(SQL("SELECT motto FROM booths").at(0).at(0), "");  // empty text, not NULL

  SQL("UPDATE booths SET motto = NULL");
  EXPECT_EQ(s->GetBooth(ctx, "b1")->Motto, "");

  // A zero FoundedAt is replaced by the current time. The clock is read first, so the stored time
  // can only be equal or later.
  Time before = Time::Now();
  ASSERT_TRUE(s->UpsertBooth(ctx, Booth{"b2", "Now", "alice", Time(), ""}));
  EXPECT_GE(s->GetBooth(ctx, "b2")->FoundedAt, before);

  // Each booth lacks one of the two required fields, and both give the same message.
  for (const Booth& bad : {Booth{"", "name"}, Booth{"id", ""}}) {
    auto e = s->UpsertBooth(ctx, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "booth id and name required");
  }
  auto missing = s->GetBooth(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrKind::NoRows));
}

// Inserted as mid, old, new, so neither insertion order nor its reverse gives the expected list;
// only sorting by FoundedAt does.
TEST_F(StoreTest, ListBoothsNewestFoundingFirst) {
  ASSERT_TRUE(s->UpsertBooth(ctx, Booth{"mid", "M", "a", At(20)}));
  ASSERT_TRUE(s->UpsertBooth(ctx, Booth{"old", "O", "a", At(10)}));
  ASSERT_TRUE(s->UpsertBooth(ctx, Booth{"new", "N", "a", At(30)}));
  auto list = s->ListBooths(ctx);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (auto& b : *list) order.push_back(b.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));
}

// Carol is added before alice but joined later, so the list must follow JoinedAt and not
// insertion. Alice's second join at At(50) succeeds and leaves At(10) in place.
TEST_F(StoreTest, MembersKeepTheFirstJoinAndListInJoinOrder) {
  ASSERT_TRUE(s->AddBoothMember(ctx, "b1", "carol", At(20)));
  ASSERT_TRUE(s->AddBoothMember(ctx, "b1", "alice", At(10)));
  ASSERT_TRUE(s->AddBoothMember(ctx, "b1", "alice", At(50)));  // already a member
  ASSERT_TRUE(s->AddBoothMember(ctx, "b2", "dave", At(1)));
  ASSERT_TRUE(s->AddBoothMember(ctx, "b1", "bob", At(30)));
  ASSERT_TRUE(s->RemoveBoothMember(ctx, "b1", "bob"));
  // Removing a peer who is not a member succeeds and changes nothing.
  ASSERT_TRUE(s->RemoveBoothMember(ctx, "b1", "never-joined"));

  auto members = s->BoothMembers(ctx, "b1");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].PeerName, "alice");
  EXPECT_EQ((*members)[0].JoinedAt, At(10));
  EXPECT_EQ((*members)[0].BoothID, "b1");
  EXPECT_EQ((*members)[1].PeerName, "carol");
  EXPECT_TRUE(s->BoothMembers(ctx, "empty")->empty());

  Time before = Time::Now();
  ASSERT_TRUE(s->AddBoothMember(ctx, "b3", "erin", Time()));
  EXPECT_GE(s->BoothMembers(ctx, "b3")->at(0).JoinedAt, before);
}

TEST_F(StoreTest, NotepadHighestVersionWins) {
  // A booth without a notepad reads as a blank one at version 0 with its id filled in, not as a
  // NoRows error.
  auto blank = s->GetBoothNotepad(ctx, "b1");
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(blank->BoothID, "b1");
  EXPECT_EQ(blank->Version, 0);
  EXPECT_EQ(blank->Text, "");
  EXPECT_EQ(blank->LastEditor, "");
  EXPECT_TRUE(blank->LastModified.IsZero());

  struct Step {
    const char* text;
    int64_t version;
    bool applied;
    const char* stored;
  };
  // The steps build on each other: the stored version goes 0, 0, 1, 1, 1, 7. After the first write
  // only a strictly higher version replaces the text.
  const Step steps[] = {
      {"first", 0, true, "first"},       // the first notepad is always stored
      {"same version", 0, false, "first"},
      {"second", 1, true, "second"},
      {"rival", 1, false, "second"},     // equal version: the earlier text stays
      {"older", -4, false, "second"},
      {"jump", 7, true, "jump"},
  };
  for (const auto& st : steps) {
    // A refused update is still a success; the bool inside tells whether it was written. The time
    // is derived from the version, so At(7) below belongs to the "jump" step.
    auto r = s->UpdateBoothNotepad(ctx, BoothNotepad{"b1", st.text, st.version, "alice", At(st.version)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, st.applied) << st.text;
    EXPECT_EQ(s->GetBoothNotepad(ctx, "b1")->Text, st.stored) << st.text;
  }
  auto n = s->GetBoothNotepad(ctx, "b1");
  EXPECT_EQ(n->Version, 7);
  EXPECT_EQ(n->LastEditor, "alice");
  EXPECT_EQ(n->LastModified, At(7));

  // A negative first version is stored too; a zero time means now.
  Time before = Time::Now();
  // -3 is lower than the 0 a blank notepad reports, so a first write must not be compared with
  // that blank.
  EXPECT_TRUE(*s->UpdateBoothNotepad(ctx, BoothNotepad{"b2", "neg", -3, "bob", Time()}));
  EXPECT_GE(s->GetBoothNotepad(ctx, "b2")->LastModified, before);

  auto e = s->UpdateBoothNotepad(ctx, BoothNotepad{"", "x", 1, "bob"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "booth id required");
}
