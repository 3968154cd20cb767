// Booths, their notepad and showtime between real nodes.
#include <gtest/gtest.h>

#include <cctype>

#include "app/feature_fixture.h"
#include "base/text.h"

namespace tandemoor::testing {
namespace {

// An authored id looks like any random identifier and tells its author:
// it is bound to that one name only, and nothing else passes for one.
TEST(AuthoredIDs, AreBoundToTheirAuthorAlone) {
  auto id = newAuthoredID("alice");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4');  // the version digit
  EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;  // the variant digit
  EXPECT_NE(*newAuthoredID("alice"), *id);
  std::string upper = *id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string id, author;
    bool bound;
  } cases[] = {
      {*id, "alice", true},
      {*id, "alicE", false},
      {*id, "bob", false},
      {*id, "", false},
      {*newBoothID(), "alice", false},
      {upper, "alice", false},
      {id->substr(0, 35), "alice", false},
      {id->substr(0, 35) + "g", "alice", false},
      {"", "alice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BoundTo(c.id, c.author), c.bound) << c.id << " " << c.author;
}

// A booth is its founder's. A member cannot claim it at a third member
// before the founder's invitation gets there, nor hand out a booth under an
// id that is not its own; the founder's invitation is then taken. A post to
// a booth held here as another founder's, from someone who is no member of
// it, is refused back to its sender, which takes it out of its queue and
// shows it refused.
TEST_F(FeatureTest, ABoothIsItsFoundersOwn) {
  FeatureNode& alice = Start("alice");
  FeatureNode& bob = Start("bob");
  FeatureNode& carol = Start("carol");
  alice.Connect(bob);
  bob.Connect(carol);
  auto den = alice.booths.CreateBooth("Den", {"bob", "carol"});
  ASSERT_TRUE(den);
  const std::string id = *den;
  ASSERT_FALSE(bob.events.WaitFor("booth", [&](const json& v) { return v["id"] == id; }).is_null());

  Time at = Time::Now().UTC();
  const std::string bobs = *newAuthoredID("bob");
  bob.Send("carol", proto::BoothInvite{id, "Bob's den", "bob", {"bob", "carol"}, "", at});
  bob.Send("carol", proto::BoothInvite{*newBoothID(), "Plain id", "bob", {"bob", "carol"}, "", at});
  bob.Send("carol", proto::BoothInvite{bobs, "Bob's own", "bob", {"bob", "carol"}, "", at});
  bob.Sync(carol);
  // Of bob's three, only his own booth is taken. Alice's invitation may be
  // there already: her outbox dials carol by itself.
  std::vector<json> fromBob;
  for (const auto& v : carol.events.Named("booth"))
    if (v["founder"] == "bob") fromBob.push_back(v);
  ASSERT_EQ(fromBob.size(), 1u);
  EXPECT_EQ(fromBob[0]["name"], "Bob's own");
  if (auto held = carol.store().GetBooth(carol.ctx(), id)) EXPECT_EQ(held->Founder, "alice");

  alice.Connect(carol);
  json invited = carol.events.WaitFor("booth", [&](const json& v) { return v["id"] == id; });
  ASSERT_FALSE(invited.is_null());
  EXPECT_EQ(invited["founder"], "alice");
  ASSERT_TRUE(alice.booths.SendBoothMessage(id, "welcome"));
  ASSERT_FALSE(carol.events.WaitFor("message", [](const json& v) { return v["text"] == "welcome"; }).is_null());

  // Alice holds bob's booth with herself in it; carol holds it without her.
  ASSERT_TRUE(alice.store().UpsertBooth(alice.ctx(), store::Booth{bobs, "Bob's own", "bob", at, ""}));
  for (const char* m : {"bob", "alice", "carol"}) ASSERT_TRUE(alice.store().AddBoothMember(alice.ctx(), bobs, m, at));
  ASSERT_TRUE(alice.booths.SendBoothMessage(bobs, "let me in"));
  std::string uuid = alice.events.WaitFor("message", [](const json& v) { return v["text"] == "let me in"; })["uuid"];
  ASSERT_FALSE(alice.events.WaitFor("message-delivery", [&](const json& v) {
                 return v["uuid"] == uuid && v["peer"] == "carol" && v["peerDelivery"] == "refused";
               }).is_null());
  EXPECT_FALSE(alice.events.WaitFor("info", [](const json& v) {
    return v["peer"] == "carol" && v["text"] == "refused a post to booth \"Bob's own\": not a member there";
  }).is_null());
  for (const auto& it : *alice.store().OutboxAfter(alice.ctx(), "carol", 0, 1000)) EXPECT_NE(it.MessageUUID, uuid);
  EXPECT_EQ((*alice.store().Deliveries(alice.ctx(), {uuid}))[uuid]["carol"], "refused");
  EXPECT_FALSE(carol.events.Has("message", [](const json& v) { return v["text"] == "let me in"; }));
}

class BoothsTest : public PairTest {
 protected:
  // Carol is a node of the tailnet that is not running: posts wait for her.
  void SetUp() override {
    PairTest::SetUp();
    ASSERT_TRUE(UpNode("carol", "carol", Key()).Close());
  }

  // What n's outbox holds for `peer`.
  static std::vector<store::OutboxItem> Queue(FeatureNode& n, const std::string& peer) {
    auto q = n.store().OutboxAfter(n.ctx(), peer, 0, 100000);
    EXPECT_TRUE(q) << q.error().text();
    return q.value_or(std::vector<store::OutboxItem>{});
  }

  // Fills n's outbox for `peer` to its bound.
  static void FillQueue(FeatureNode& n, const std::string& peer) {
    store::OutboxItem filler;
    filler.Peer = peer;
    filler.Type = std::string(proto::kPeerStatus);
    filler.Body = "{}";
    size_t room = store::kOutboxMaxItems - Queue(n, peer).size();
    ASSERT_TRUE(n.store().Enqueue(n.ctx(), std::vector<store::OutboxItem>(room, filler)));
  }

  // A booth founded by alice with bob and the offline carol; waits for
  // bob's copy.
  std::string Found(const std::string& name = "Film club") {
    // Alice is left out of the member list on purpose: the founder becomes a member without being
    // named.
    auto id = alice->booths.CreateBooth(name, {"bob", "carol"});
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, so they do not compile in
    // a function that returns a string.
    EXPECT_TRUE(id) << id.error().text();
    // Matching on the id matters when a test founds two booths: the first booth's event is still
    // in bob's log and would end the second wait too early.
    EXPECT_FALSE(bob->events.WaitFor("booth", [&](const json& v) { return v["id"] == *id; }).is_null());
    return id.value_or("");
  }

  // A completed sling in alice's store, for her to show.
  void StoreSling(const std::string& id, const std::string& direction, const std::string& filename = "",
                  const std::string& mime = "") {
    // Size and Path stay unset, since starting a showtime needs the record but no file on disk. A
    // failed ASSERT in this helper leaves only the helper; the calling test runs on.
    store::SlingRecord sling;
    sling.ID = id;
    sling.Peer = "bob";
    sling.Direction = direction;
    sling.Filename = filename;
    sling.Mime = mime;
    sling.Status = "complete";
    ASSERT_TRUE(alice->store().AppendSling(alice->ctx(), sling));
  }
};

TEST_F(BoothsTest, FoundingInvitesTheConnectedMembers) {
  // The name loses its outer blanks. Of the members, " bob " and "bob" become one, the empty name
  // is dropped, and naming the founder does not list her twice, which leaves alice, bob and carol.
  auto id = alice->booths.CreateBooth("  Film club ", {" bob ", "bob", "", "alice", "carol"});
  ASSERT_TRUE(id) << id.error().text();
  json local = alice->events.WaitFor("booth");
  ASSERT_FALSE(local.is_null());
  EXPECT_EQ(local["name"], "Film club");
  EXPECT_EQ(local["founder"], "alice");
  EXPECT_EQ(local["members"], (json{"alice", "bob", "carol"}));
  // An empty motto is left out of the JSON altogether, not written as an empty string.
  EXPECT_FALSE(local.contains("motto"));

  json invited = bob->events.WaitFor("booth");
  ASSERT_FALSE(invited.is_null());
  // Comparing whole records catches any field that the invitation loses or changes on its way to
  // bob.
  EXPECT_EQ(invited, local);

  auto booths = bob->booths.ListBooths();
  ASSERT_TRUE(booths);
  ASSERT_EQ(booths->size(), 1u);
  // The stored booth must read back exactly as the event announced it, on both nodes, so a list
  // call and a live event agree.
  EXPECT_EQ(json(booths->at(0)), local);
  EXPECT_EQ(json(alice->booths.ListBooths()->at(0)), local);
}

TEST_F(BoothsTest, FoundingAloneSendsNothing) {
  auto id = alice->booths.CreateBooth("solo", {});
  ASSERT_TRUE(id);
  EXPECT_EQ(alice->events.WaitFor("booth")["members"], (json{"alice"}));
  // Bob handles alice's frames in order, so once he shows the sync message an invitation sent
  // before it would already be in his log.
  alice->Sync(*bob);
  EXPECT_TRUE(bob->events.Named("booth").empty());
  EXPECT_TRUE(bob->booths.ListBooths()->empty());

  // Each name consists of white space alone, in one-byte or multi-byte characters, so nothing is
  // left after trimming and the founding is refused.
  for (const char* blank : {" \t", "\xc2\xa0", "\xe3\x80\x80\xe2\x80\xaf"}) {
    auto st = alice->booths.CreateBooth(blank, {"bob"});
    ASSERT_FALSE(st) << Quote(blank);
    EXPECT_EQ(st.error().text(), "name required");
  }
  // Still just "solo": a refused founding must not leave a booth behind.
  EXPECT_EQ(alice->booths.ListBooths()->size(), 1u);
}

// Names trimmed of any white space; a member name that is only white space
// is no member.
TEST_F(BoothsTest, NamesAreTrimmedOfUnicodeWhiteSpace) {
  // The literals are split because a hex escape takes in every hex digit that follows: without the
  // break, the F of "Film" and the first b of "bob" would be read as part of the escape.
  auto id = alice->booths.CreateBooth("\xe3\x80\x80" "Film club\xc2\xa0", {"\xc2\xa0" "bob", "\xe3\x80\x80", "\xe2\x80\x83"});
  ASSERT_TRUE(id) << id.error().text();
  json local = alice->events.WaitFor("booth");
  EXPECT_EQ(local["name"], "Film club");
  EXPECT_EQ(local["members"], (json{"alice", "bob"}));
  // The store is read as well as the event, so a blank member name that was hidden from the page
  // but saved as a row would be caught.
  auto members = alice->store().BoothMembers(alice->ctx(), *id);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);
}

TEST_F(BoothsTest, PostsReachMembersAndStayOutOfDirectConversations) {
  std::string id = Found();
  ASSERT_TRUE(alice->booths.SendBoothMessage(id, "popcorn?\r\n\n"));
  json local = alice->events.WaitFor("message");
  // Bob may have receipted it by the time the record is made; the offline
  // carol has it waiting in alice's outbox either way.
  if (local.contains("deliveredTo")) {
    EXPECT_EQ(local["deliveredTo"], (json{"bob"}));
    local.erase("deliveredTo");
  }
  // The uuid and time are generated, so they are copied from the event itself; everything else is
  // fixed, and an extra key would fail too. The live event carries id 0, not a row id, and
  // delivery stays "queued" because carol has not received the post.
  EXPECT_EQ(local, (json{{"id", 0}, {"uuid", local["uuid"]}, {"peer", "alice"}, {"direction", "out"},
                         {"text", "popcorn?"}, {"at", local["at"]}, {"boothId", id}, {"delivery", "queued"}}));
  // Bob's copy names alice, the author, as its peer, and the booth id is what marks it as a post.
  json got = bob->events.WaitFor("message", [](const json& v) { return v["text"] == "popcorn?"; });
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["peer"], "alice");
  EXPECT_EQ(got["boothId"], id);
  // Every member's copy carries the post's one uuid.
  EXPECT_EQ(got["uuid"], local["uuid"]);
  // A uuid in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(local["uuid"].get<std::string>().size(), 36u);

  ASSERT_TRUE(bob->booths.SendBoothMessage(id, "yes"));
  ASSERT_FALSE(alice->events.WaitFor("message", [](const json& v) { return v["text"] == "yes"; }).is_null());

  for (FeatureNode* n : {alice, bob}) {
    // A limit of 0 returns both posts, while the limit of 1 further down cuts the list to one.
    auto msgs = n->booths.ListBoothMessages(id, 0);
    ASSERT_TRUE(msgs);
    ASSERT_EQ(msgs->size(), 2u) << n->name();
    EXPECT_EQ(msgs->at(0).Text, "popcorn?");
    EXPECT_EQ(msgs->at(0).Peer, "alice");
    EXPECT_EQ(msgs->at(1).Peer, "bob");
    EXPECT_EQ(n->booths.ListBoothMessages(id, 1)->size(), 1u);
  }
  // Booth rows also carry a peer, so a lookup by peer alone would bring bob's copy of "popcorn?"
  // into his conversation with alice. These checks hold the two kinds apart.
  EXPECT_TRUE(bob->messaging.ListMessages("alice", 0)->empty());
  EXPECT_TRUE(alice->messaging.ListMessages("bob", 0)->empty());

  // Nothing remains once the trailing line breaks are cut, so the post is refused.
  auto st = alice->booths.SendBoothMessage(id, "\n\r\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "empty message");
}

TEST_F(BoothsTest, BoothHistoryPagesBackFromACursor) {
  // Carol is offline and bob is not a member, so the paging is tested on alice's own rows with no
  // delivery to wait for.
  auto id = alice->booths.CreateBooth("long", {"carol"});
  ASSERT_TRUE(id);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(alice->booths.SendBoothMessage(*id, "p" + std::to_string(i)));
  // The limit picks the newest rows but returns them oldest first: of p0 to p4, a limit of 2 gives
  // p3, p4.
  auto newest = alice->booths.ListBoothMessages(*id, 2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ(newest->front().Text, "p3");
  // The cursor is the row id of the oldest post already held and is itself excluded, so paging
  // from p3 gives p1, p2 without repeating p3.
  auto older = alice->booths.ListBoothMessages(*id, 2, newest->front().ID);
  ASSERT_TRUE(older) << older.error().text();
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ(older->front().Text, "p1");
  EXPECT_EQ(older->back().Text, "p2");
  // As a limit 0 is accepted, but as a cursor it is an error, because it is no row id.
  EXPECT_FALSE(alice->booths.ListBoothMessages(*id, 2, 0));
}

TEST_F(BoothsTest, PostingWithEveryMemberOfflineIsNoError) {
  auto id = alice->booths.CreateBooth("quiet", {"carol"});
  ASSERT_TRUE(id);
  // Unlike a showtime, which reports that nobody is reachable, a post succeeds here and is kept in
  // the history.
  ASSERT_TRUE(alice->booths.SendBoothMessage(*id, "anyone?"));
  EXPECT_EQ(alice->booths.ListBoothMessages(*id, 0)->size(), 1u);
}

TEST_F(BoothsTest, RepeatedInvitationUpdatesTheBoothAndOnlyFromItsFounder) {
  std::string id = Found();
  // Taken before the second invitation, to show afterwards that the founding time did not move.
  auto before = bob->store().GetBooth(bob->ctx(), id);
  ASSERT_TRUE(before);
  // The founder sends a new invitation for the same booth.
  alice->Send("bob", proto::BoothInvite{id, "Film club 2", "alice", {"alice", "dave"}, "popcorn", Time::Now().UTC()});
  // The predicate is needed because the event of the first invitation is already in bob's log.
  ASSERT_FALSE(bob->events.WaitFor("booth", [](const json& v) { return v["name"] == "Film club 2"; }).is_null());
  auto after = bob->store().GetBooth(bob->ctx(), id);
  // The motto is replaced, but the founding time stays as first stored although the new invitation
  // carries a later one.
  EXPECT_EQ(after->Motto, "popcorn");
  EXPECT_EQ(after->FoundedAt, before->FoundedAt);
  auto members = bob->booths.ListBooths()->at(0).Members;
  // Members are merged, not replaced: the new list names only alice and dave, yet bob and carol
  // stay and dave is added.
  EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob", "carol", "dave"}));

  // An invitation naming another founder than its sender is ignored.
  alice->Send("bob", proto::BoothInvite{"other-booth", "Fake", "carol", {"carol", "bob"}, "", Time::Now().UTC()});
  alice->Sync(*bob);
  // The two are the first invitation and the renaming; a third would be the one that names carol
  // as founder.
  EXPECT_EQ(bob->events.Named("booth").size(), 2u);
  EXPECT_FALSE(bob->store().GetBooth(bob->ctx(), "other-booth"));
}

// A booth has room for a circle of friends, not for a list that makes each
// post thousands of copies: a founding or an invitation past it is refused.
TEST_F(BoothsTest, MembershipIsCapped) {
  auto names = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) out.push_back("friend" + std::to_string(i));
    return out;
  };
  auto full = alice->booths.CreateBooth("Full", names(kMaxBoothMembers - 1));
  ASSERT_TRUE(full) << full.error().text();
  auto over = alice->booths.CreateBooth("Crowd", names(kMaxBoothMembers));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "a booth has at most 64 members");

  struct Case {
    std::string id;
    size_t members;
    bool stored;
  } cases[] = {{*newAuthoredID("bob"), kMaxBoothMembers, true},
               {*newAuthoredID("bob"), 15000, false},
               {*newAuthoredID("bob"), kMaxBoothMembers + 1, false}};
  for (const auto& c : cases) {
    auto members = names(c.members);
    members[0] = "bob";
    bob->Send("alice", proto::BoothInvite{c.id, "Flood", "bob", members, "", Time::Now().UTC()});
  }
  bob->Sync(*alice);
  for (const auto& c : cases) {
    auto got = alice->store().BoothMembers(alice->ctx(), c.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.stored ? c.members : 0u) << c.id;
  }
  // A known booth cannot be grown past the bound by a second invitation.
  auto more = names(kMaxBoothMembers);
  more[0] = "bob";
  more.back() = "one too many";
  bob->Send("alice", proto::BoothInvite{cases[0].id, "Flood", "bob", more, "", Time::Now().UTC()});
  bob->Sync(*alice);
  EXPECT_EQ(alice->store().BoothMembers(alice->ctx(), cases[0].id)->size(), kMaxBoothMembers);
}

// Posts, reactions and notepad saves wait only for members the tailnet
// knows, and of a member's notepad saves only the newest.
TEST_F(BoothsTest, OnlyKnownMembersQueueAndOnlyTheNewestNotepad) {
  std::vector<std::string> members{"alice", "carol"};
  for (int i = 0; i < 20; i++) members.push_back("made-up-" + std::to_string(i));
  auto den = bob->booths.CreateBooth("Den", members);
  ASSERT_TRUE(den) << den.error().text();
  const std::string id = *den;
  ASSERT_FALSE(alice->events.WaitFor("booth", [&](const json& v) { return v["id"] == id; }).is_null());

  ASSERT_TRUE(alice->booths.SendBoothMessage(id, "hello den"));
  std::string uuid = alice->events.WaitFor("message", [](const json& v) { return v["text"] == "hello den"; })["uuid"];
  ASSERT_TRUE(alice->messaging.ToggleReaction(uuid, "👍"));
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(alice->booths.UpdateNotepad(id, text));
  ASSERT_FALSE(bob->events.WaitFor("notepad", [](const json& v) { return v["text"] == "three"; }).is_null());

  auto peers = alice->store().OutboxPeers(alice->ctx());
  ASSERT_TRUE(peers);
  for (const auto& p : *peers) EXPECT_TRUE(p == "carol" || p == "bob") << p << " has a queue";
  std::vector<std::string> notepads;
  for (const auto& it : Queue(*alice, "carol"))
    if (it.Type == proto::kNotepadUpdate) notepads.push_back(proto::DecodeBody<proto::NotepadUpdate>(it.Body)->Text);
  EXPECT_EQ(notepads, std::vector<std::string>{"three"});
}

// One member whose queue is full holds up nobody: a post and a notepad save
// go to the others, and the page hears who was left out. With every member
// full a save fails whole, the notepad kept as it was.
TEST_F(BoothsTest, AMemberWhoIsBehindHoldsUpNobody) {
  std::string id = Found();
  auto alone = alice->booths.CreateBooth("Carol and me", {"carol"});
  ASSERT_TRUE(alone);
  FillQueue(*alice, "carol");
  alice->events.Clear();
  ASSERT_TRUE(alice->booths.SendBoothMessage(id, "still on"));
  ASSERT_FALSE(bob->events.WaitFor("message", [](const json& v) { return v["text"] == "still on"; }).is_null());
  ASSERT_TRUE(alice->booths.UpdateNotepad(id, "for bob"));
  ASSERT_FALSE(bob->events.WaitFor("notepad", [](const json& v) { return v["text"] == "for bob"; }).is_null());
  auto leftOut = alice->events.Named("info");
  ASSERT_EQ(leftOut.size(), 2u);
  EXPECT_EQ(leftOut[0]["peer"], "carol");
  EXPECT_EQ(leftOut[0]["text"], "left out: outbox to \"carol\" is full");
  ASSERT_EQ(alice->booths.ListBoothMessages(id, 0)->size(), 1u);

  alice->events.Clear();
  auto save = alice->booths.UpdateNotepad(*alone, "never kept");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().text(), "outbox to \"carol\" is full");
  EXPECT_EQ(alice->booths.GetNotepad(*alone)->Version, 0);
  EXPECT_TRUE(alice->events.Named("notepad").empty());
}

TEST_F(BoothsTest, NotepadEditsTravelAndTheHigherVersionWins) {
  std::string id = Found();
  // A notepad that was never written reads as an empty text at version 0, not as an error, so the
  // first save becomes version 1.
  auto empty = bob->booths.GetNotepad(id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(json(*empty), (json{{"boothId", id}, {"text", ""}, {"version", 0}, {"lastEditor", ""}}));

  auto v1 = alice->booths.UpdateNotepad(id, "bring snacks");
  ASSERT_TRUE(v1) << v1.error().text();
  EXPECT_EQ(v1->Version, 1);
  EXPECT_EQ(v1->LastEditor, "alice");
  EXPECT_EQ(json(*v1), alice->events.WaitFor("notepad"));
  json seen = bob->events.WaitFor("notepad");
  EXPECT_EQ(seen, json(*v1));
  EXPECT_EQ(*bob->booths.GetNotepad(id), *v1);

  // Emptying the pad is an ordinary edit. Bob must have received version 1 first, as the wait
  // above ensures; otherwise his save would also be numbered 1 and cross with alice's.
  auto v2 = bob->booths.UpdateNotepad(id, "");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->Version, 2);
  ASSERT_FALSE(alice->events.WaitFor("notepad", [](const json& v) { return v["version"] == 2; }).is_null());
  EXPECT_EQ(alice->booths.GetNotepad(id)->Text, "");

  // Stale and equal versions change nothing; a higher one replaces.
  Time at = Time::Now().UTC();
  bob->Send("alice", proto::NotepadUpdate{id, "stale", 1, "bob", at});
  bob->Send("alice", proto::NotepadUpdate{id, "same version", 2, "bob", at});
  bob->Send("alice", proto::NotepadUpdate{id, "jump", 6, "bob", at});
  // The version 6 frame was sent last, so once its event is here the two before it have been
  // handled and the count below is final. The jump from 2 to 6 shows that versions need not be
  // consecutive.
  ASSERT_FALSE(alice->events.WaitFor("notepad", [](const json& v) { return v["version"] == 6; }).is_null());
  EXPECT_EQ(alice->events.Named("notepad").size(), 3u);  // own v1, bob's v2 and v6
  EXPECT_EQ(alice->booths.GetNotepad(id)->Text, "jump");
  // The next version is counted from the stored one, 6 + 1, whoever wrote it.
  EXPECT_EQ(alice->booths.UpdateNotepad(id, "next")->Version, 7);

  // An update whose editor is not its sender is ignored.
  bob->Send("alice", proto::NotepadUpdate{id, "forged", 99, "alice", at});
  // Version 99 would win on its number, so only the mismatch between editor and sender keeps it
  // out.
  bob->Sync(*alice);
  EXPECT_EQ(alice->booths.GetNotepad(id)->Text, "next");
}

// A member cannot use up the notepad's versions: a version too far past the
// stored one is dropped, so the next save still goes past it. A notepad for
// a booth this node does not know is kept neither from a peer nor locally,
// and a stored version at the top of the range fails the save instead of
// keeping the old text.
TEST_F(BoothsTest, NotepadVersionsCannotBeUsedUp) {
  std::string id = Found();
  ASSERT_TRUE(alice->booths.UpdateNotepad(id, "v1"));
  Time at = Time::Now().UTC();
  struct Case {
    const char* name;
    proto::NotepadUpdate upd;
    bool kept;
  } cases[] = {
      {"the top of the range", {id, "frozen", INT64_MAX, "bob", at}, false},
      {"too far ahead", {id, "far", 2 + kNotepadMaxStep, "bob", at}, false},
      {"as far as may be", {id, "near", 1 + kNotepadMaxStep, "bob", at}, true},
      {"a booth not known here", {"no-such-booth", "stray", 1, "bob", at}, false},
  };
  for (const auto& c : cases) {
    alice->events.Clear();
    bob->Send("alice", c.upd);
    bob->Sync(*alice);
    EXPECT_EQ(alice->events.Named("notepad").size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(alice->store().GetBoothNotepad(alice->ctx(), c.upd.BoothID)->Text == c.upd.Text, c.kept) << c.name;
  }
  auto next = alice->booths.UpdateNotepad(id, "mine");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->Version, 2 + kNotepadMaxStep);
  EXPECT_EQ(alice->booths.GetNotepad(id)->Text, "mine");

  auto unknown = alice->booths.UpdateNotepad("no-such-booth", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown booth \"no-such-booth\"");

  // Kept so by an earlier version of the program.
  auto solo = alice->booths.CreateBooth("solo", {});
  ASSERT_TRUE(solo);
  ASSERT_TRUE(alice->store().UpdateBoothNotepad(alice->ctx(), store::BoothNotepad{*solo, "old", INT64_MAX, "bob", at}));
  alice->events.Clear();
  auto stuck = alice->booths.UpdateNotepad(*solo, "lost?");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "notepad version out of range");
  EXPECT_TRUE(alice->events.Named("notepad").empty());
  EXPECT_EQ(alice->booths.GetNotepad(*solo)->Text, "old");
}

// Two saves from the same version cross: neither is written over the other,
// and the page hears of the other's text to offer it.
TEST_F(BoothsTest, NotepadSavesThatCrossAreOffered) {
  std::string id = Found();
  ASSERT_TRUE(alice->booths.UpdateNotepad(id, "alice's"));  // version 1
  Time at = Time::Now().UTC();
  // All cases run against the same stored pad, alice's text at version 1. None may change it, so
  // each starts from the same state.
  struct Case {
    const char* name;
    proto::NotepadUpdate upd;
    bool offered;
  } cases[] = {
      {"same version, other text", {id, "bob's", 1, "bob", at}, true},
      {"same version, same text", {id, "alice's", 1, "bob", at}, false},
      {"older version", {id, "old", 0, "bob", at}, false},
  };
  for (const auto& c : cases) {
    // Alice's own save has already logged a "notepad" event; clearing makes the counts below
    // belong to this case alone.
    alice->events.Clear();
    bob->Send("alice", c.upd);
    bob->Sync(*alice);
    EXPECT_TRUE(alice->events.Named("notepad").empty()) << c.name;
    auto offered = alice->events.Named("notepad-conflict");
    ASSERT_EQ(offered.size(), c.offered ? 1u : 0u) << c.name;
    // The offer carries bob's full record, while the pad itself keeps alice's text.
    if (c.offered)
      EXPECT_EQ(offered[0], json(NotepadRecord{id, "bob's", 1, "bob", UTCText(at)})) << c.name;
    EXPECT_EQ(alice->booths.GetNotepad(id)->Text, "alice's") << c.name;
  }
}

TEST_F(BoothsTest, ShowtimeStartStateAndEnd) {
  std::string id = Found();
  // The path points nowhere, which shows that starting a showtime works from the stored record
  // without opening the file.
  store::SlingRecord sling;
  sling.ID = "sling-1";
  sling.Peer = "bob";
  sling.Direction = "in";
  sling.Filename = "movie.mp4";
  sling.Size = 10;
  sling.Mime = "video/mp4";
  sling.Path = "/nowhere/movie.mp4";
  sling.Status = "complete";
  ASSERT_TRUE(alice->store().AppendSling(alice->ctx(), sling));

  auto session = alice->booths.StartShowtime(id, "sling-1");
  ASSERT_TRUE(session) << session.error().text();
  json local = alice->events.WaitFor("showtime-started");
  json remote = bob->events.WaitFor("showtime-started");
  ASSERT_FALSE(remote.is_null());
  // The leader's page gets the same event as the follower's, so both can set up the session from
  // it.
  EXPECT_EQ(remote, local);
  EXPECT_EQ(remote["sessionId"], *session);
  EXPECT_EQ(remote["boothId"], id);
  EXPECT_EQ(remote["slingId"], "sling-1");
  EXPECT_EQ(remote["leader"], "alice");
  EXPECT_EQ(remote["filename"], "movie.mp4");
  EXPECT_EQ(remote["mime"], "video/mp4");

  // 12.5 is exact in binary floating point, so the position can be compared with plain equality
  // after its trip through JSON.
  ASSERT_TRUE(alice->booths.SendShowtimeState(*session, id, true, 12.5));
  json state = bob->events.WaitFor("showtime-state");
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["sessionId"], *session);
  EXPECT_EQ(state["playing"], true);
  EXPECT_EQ(state["position"], 12.5);
  // The leader's page is the source of the state and gets no echo of it.
  EXPECT_TRUE(alice->events.Named("showtime-state").empty());

  // A follower ends it for everyone.
  ASSERT_TRUE(bob->booths.EndShowtime(*session, id));
  json ended = (json{{"sessionId", *session}, {"boothId", id}});
  EXPECT_EQ(bob->events.WaitFor("showtime-ended"), ended);
  EXPECT_EQ(alice->events.WaitFor("showtime-ended"), ended);
}

TEST_F(BoothsTest, ShowtimeUnknownSlingAndWatchingAlone) {
  std::string id = Found();
  auto unknown = alice->booths.StartShowtime(id, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown sling \"nope\"");
  EXPECT_TRUE(alice->events.Named("showtime-started").empty());

  store::SlingRecord sling;
  sling.ID = "own";
  sling.Peer = "carol";
  sling.Direction = "out";
  ASSERT_TRUE(alice->store().AppendSling(alice->ctx(), sling));
  auto quiet = alice->booths.CreateBooth("quiet", {"carol"});
  ASSERT_TRUE(quiet);
  // This variant returns the id and the status side by side, because here both count: the session
  // does start, and the error only tells the leader that nobody else is watching.
  auto [session, st] = alice->booths.StartShowtimeWithID(*quiet, "own");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no booth members reachable; you'll watch alone");
  EXPECT_EQ(session.size(), 36u);
  json local = alice->events.WaitFor("showtime-started");
  EXPECT_EQ(local["sessionId"], session);
  // An empty filename is still present in the event, unlike an empty motto in a booth.
  EXPECT_EQ(local["filename"], "");
  alice->Sync(*bob);
  // Bob is connected but not a member of this booth, so he must not hear of its showtime.
  EXPECT_TRUE(bob->events.Named("showtime-started").empty());
}

// A page that reloads asks for the booth's session: every member's
// application knows it, with the last state, until it ends.
TEST_F(BoothsTest, ShowtimeIsKnownUntilItEnds) {
  std::string id = Found();
  // No session is a successful null answer, not an error.
  EXPECT_TRUE(alice->booths.CurrentShowtime(id)->is_null());
  StoreSling("song", "out", "song.ogg", "audio/ogg");

  auto session = alice->booths.StartShowtime(id, "song");
  ASSERT_TRUE(session) << session.error().text();
  json started = bob->events.WaitFor("showtime-started");
  ASSERT_FALSE(started.is_null());
  for (FeatureNode* n : {alice, bob}) {
    json cur = *n->booths.CurrentShowtime(id);
    // Before the first state arrives, the session reads as paused at 0. The comparison is exact,
    // so it also proves that "stateAt" is still absent.
    json want = started;
    want["playing"] = false;
    want["position"] = 0.0;
    EXPECT_EQ(cur, want) << n->name();
  }

  ASSERT_TRUE(alice->booths.SendShowtimeState(*session, id, true, 42.5));
  // Bob's copy changes only when the state reaches him, so his event comes before the loop that
  // reads it.
  ASSERT_FALSE(bob->events.WaitFor("showtime-state").is_null());
  for (FeatureNode* n : {alice, bob}) {
    json cur = *n->booths.CurrentShowtime(id);
    EXPECT_EQ(cur["sessionId"], *session) << n->name();
    EXPECT_EQ(cur["playing"], true) << n->name();
    EXPECT_EQ(cur["position"], 42.5) << n->name();
    EXPECT_TRUE(cur.contains("stateAt")) << n->name();
  }
  EXPECT_TRUE(bob->booths.CurrentShowtime("another booth")->is_null());

  // The follower's page cannot drive it.
  auto steer = bob->booths.SendShowtimeState(*session, id, false, 0);
  ASSERT_FALSE(steer);
  EXPECT_EQ(steer.error().text(), "not leading this showtime");
  EXPECT_EQ((*alice->booths.CurrentShowtime(id))["position"], 42.5);

  ASSERT_TRUE(bob->booths.EndShowtime(*session, id));
  ASSERT_FALSE(alice->events.WaitFor("showtime-ended").is_null());
  for (FeatureNode* n : {alice, bob}) EXPECT_TRUE(n->booths.CurrentShowtime(id)->is_null()) << n->name();
  // A last tick of the leader's page after the end goes nowhere.
  ASSERT_TRUE(alice->booths.SendShowtimeState(*session, id, true, 50));
  // The late tick reported success, so only bob's log can show that it was dropped: the one state
  // event is the 42.5 from before the end.
  alice->Sync(*bob);
  EXPECT_EQ(bob->events.Named("showtime-state").size(), 1u);
}

// Nobody drives a session whose leader's connection ended: it ends on the
// followers.
TEST_F(BoothsTest, ShowtimeEndsWhenItsLeaderGoesAway) {
  std::string id = Found();
  StoreSling("film", "in");
  auto session = alice->booths.StartShowtime(id, "film");
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_FALSE(bob->events.WaitFor("showtime-started").is_null());

  // Closing the connection sends no end of the session; bob has to conclude it from losing the
  // leader.
  alice->hub().Get("bob")->Close();
  json ended = bob->events.WaitFor("showtime-ended");
  EXPECT_EQ(ended, (json{{"sessionId", *session}, {"boothId", id}}));
  EXPECT_TRUE(bob->booths.CurrentShowtime(id)->is_null());
  // The leader's own session is not ended by its follower's leaving.
  EXPECT_TRUE(alice->events.Named("showtime-ended").empty());
  EXPECT_FALSE(alice->booths.CurrentShowtime(id)->is_null());
}

// An application that goes away ends the sessions it leads for everyone,
// and only those.
TEST_F(BoothsTest, ShowtimesLedHereEndWhenTheApplicationCloses) {
  std::string mine = Found("mine");
  std::string theirs = Found("theirs");
  StoreSling("film", "in");
  auto led = alice->booths.StartShowtime(mine, "film");
  ASSERT_TRUE(led) << led.error().text();
  // Written straight to the connection, so only alice learns of this session. It gives her one
  // that she follows beside the one she leads.
  bob->Send("alice", proto::ShowtimeStart{"bobs", theirs, "film", "bob", "", "", Time::Now().UTC()});
  ASSERT_FALSE(alice->events.WaitFor("showtime-started", [](const json& v) { return v["leader"] == "bob"; }).is_null());

  // Called directly instead of stopping the node, so that alice can still be examined afterwards.
  alice->booths.EndLedShowtimes();
  json ended = bob->events.WaitFor("showtime-ended");
  EXPECT_EQ(ended, (json{{"sessionId", *led}, {"boothId", mine}}));
  EXPECT_TRUE(alice->booths.CurrentShowtime(mine)->is_null());
  EXPECT_EQ((*alice->booths.CurrentShowtime(theirs))["sessionId"], "bobs");
  alice->Sync(*bob);
  // An end for bob's own session would have gone out before the sync message and made this two.
  EXPECT_EQ(bob->events.Named("showtime-ended").size(), 1u);
}

TEST_F(BoothsTest, ShowtimeStartNamingAnotherLeaderIsIgnored) {
  std::string id = Found();
  // Bob names alice as leader. A start counts only when its sender is the leader it names, so
  // alice's page shows nothing.
  bob->Send("alice", proto::ShowtimeStart{"s", id, "sling", "alice", "f", "", Time::Now().UTC()});
  bob->Sync(*alice);
  EXPECT_TRUE(alice->events.Named("showtime-started").empty());
}

}  // namespace
}  // namespace tandemoor::testing
