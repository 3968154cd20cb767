// The outbox between real nodes: sends to a friend who is away, receipts,
// resends after a cut, and peers that know only the base protocol.
#include <algorithm>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/feature_fixture.h"
#include "base/text.h"
#include "peer/frame.h"

namespace tandemoor::testing {
namespace {

using namespace std::chrono_literals;

// A peer written by hand: a tailnet node of its own that greets a feature
// node over TLS with the features it is given (none: a peer of the base
// protocol) and then reads and writes frames as the test says.
class HandPeer {
 public:
  HandPeer(Node& node, std::string name) : node_(node), name_(std::move(name)) {}

  ::testing::AssertionResult Greet(const std::string& to, std::vector<std::string> features) {
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    auto raw = node_.Dial(ctx, "tcp", to + ":" + std::to_string(kPeerPort));
    if (!raw) return ::testing::AssertionFailure() << raw.error().text();
    auto cfg = NewTLSConfig(name_);
    if (!cfg) return ::testing::AssertionFailure() << cfg.error().text();
    auto c = TLSConn::Client(ctx, std::move(*raw), *cfg);
    if (!c) return ::testing::AssertionFailure() << c.error().text();
    conn_ = std::move(*c);
    if (auto st = proto::WriteFrame(*conn_, proto::kHello, proto::Hello{name_, "tandemoor/0.10", std::move(features)});
        !st)
      return ::testing::AssertionFailure() << st.error().text();
    auto hello = Next();
    if (!hello || hello->Type != proto::kHello) return ::testing::AssertionFailure() << "no HELLO back";
    return ::testing::AssertionSuccess();
  }

  // The next frame, within a few seconds.
  Result<proto::Envelope> Next() {
    conn_->Bound(Context::WithTimeout(Context::Background(), 10s));
    auto env = proto::ReadFrame(*conn_);
    conn_->Bound(std::nullopt);
    if (env) seen_.push_back(*env);
    return env;
  }

  // Frames up to and including the first MESSAGE whose text is `text`.
  std::vector<proto::Envelope> Until(const std::string& text) {
    return UntilFrame(text, [&](const proto::Envelope& env) {
      return env.Type == proto::kMessage && proto::DecodeBody<proto::Message>(env.Body)->Text == text;
    });
  }

  // Frames up to and including the first of type `type`.
  std::vector<proto::Envelope> UntilType(std::string_view type) {
    return UntilFrame(std::string(type), [&](const proto::Envelope& env) { return env.Type == type; });
  }

  // Frames up to and including the first that `last` takes (`what` names it
  // when none comes).
  template <class F>
  std::vector<proto::Envelope> UntilFrame(const std::string& what, F last) {
    std::vector<proto::Envelope> out;
    for (;;) {
      auto env = Next();
      if (!env) {
        ADD_FAILURE() << name_ << " never got " << what << ": " << env.error().text();
        return out;
      }
      out.push_back(*env);
      if (last(*env)) return out;
    }
  }

  template <proto::WireBody T>
  void Send(const T& body) {
    ASSERT_TRUE(proto::WriteFrame(*conn_, T::kType, body));
  }

  // What the receipts say, read until one receipts `uuid`.
  struct Answers {
    std::set<std::string> receipted, refused;
  };
  Answers ReceiptsUntil(const std::string& uuid) {
    Answers got;
    while (!got.receipted.contains(uuid)) {
      auto env = Next();
      if (!env) {
        ADD_FAILURE() << name_ << " got no receipt for " << uuid << ": " << env.error().text();
        break;
      }
      if (env->Type != proto::kMessageReceipt) continue;
      auto r = proto::DecodeBody<proto::MessageReceipt>(env->Body);
      if (!r) {
        ADD_FAILURE() << "undecodable receipt: " << env->Body;
        break;
      }
      got.receipted.insert(r->UUIDs.begin(), r->UUIDs.end());
      got.refused.insert(r->Refused.begin(), r->Refused.end());
    }
    return got;
  }

  void Close() { conn_.reset(); }

  // Every frame read so far.
  const std::vector<proto::Envelope>& Seen() const { return seen_; }

 private:
  Node& node_;
  std::string name_;
  std::unique_ptr<TLSConn> conn_;
  std::vector<proto::Envelope> seen_;
};

class OutboxTest : public FeatureTest {
 protected:
  // The delivery of n's stored message `text` (direct, with `peer`; or in
  // booth `booth` when given).
  static std::string Delivery(FeatureNode& n, const std::string& peer, const std::string& text,
                              const std::string& booth = "") {
    auto list = booth.empty() ? n.messaging.ListMessages(peer, 0) : n.booths.ListBoothMessages(booth, 0);
    if (!list) return "list failed: " + list.error().text();
    for (const auto& m : *list)
      if (m.Text == text) return m.Delivery;
    return "missing";
  }

  static std::string UUIDOf(FeatureNode& n, const std::string& peer, const std::string& text) {
    auto list = n.messaging.ListMessages(peer, 0);
    for (const auto& m : *list)
      if (m.Text == text) return m.UUID;
    return "";
  }

  // Rita greets alice with "receipts" and sends her the message `uuid`
  // ("react to me"); back once alice has it.
  static void GreetWithAMessage(FeatureNode& alice, HandPeer& rita, const std::string& uuid) {
    ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
    ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") != nullptr; }));
    rita.Send(proto::Message{uuid, "react to me", Time::Now().UTC(), "", ""});
    ASSERT_FALSE(alice.events.WaitFor("message", [](const json& v) { return v["text"] == "react to me"; }).is_null());
  }

  // Waits until pred holds.
  template <class F>
  static bool Eventually(F pred) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// Everything alice does while bob is not connected is kept, and reaches bob
// in order, once, as soon as they are connected; alice then sees it
// delivered.
TEST_F(OutboxTest, EverythingSentWhileAwayArrivesOnceOnConnect) {
  FeatureNode& alice = Start("alice");
  FeatureNode& bob = Start("bob");
  // Bob is away for alice's dialer until the test connects them.
  alice.dialer.Hold("bob");
  bob.dialer.Hold("alice");

  auto booth = alice.booths.CreateBooth("Den", {"bob"});
  ASSERT_TRUE(booth) << booth.error().text();
  ASSERT_TRUE(alice.messaging.SendMessage("bob", "first"));
  json echo = alice.events.WaitFor("message", [](const json& v) { return v["text"] == "first"; });
  EXPECT_EQ(echo["delivery"], "queued");
  std::string uuid = echo["uuid"];
  ASSERT_TRUE(alice.messaging.SendReply("bob", "second", uuid));
  ASSERT_TRUE(alice.messaging.EditMessage(uuid, "first, edited"));
  ASSERT_TRUE(alice.messaging.ToggleReaction(uuid, "👍"));
  ASSERT_TRUE(alice.booths.SendBoothMessage(*booth, "to the den"));
  ASSERT_TRUE(alice.booths.UpdateNotepad(*booth, "shared notes"));
  EXPECT_EQ(Delivery(alice, "bob", "second"), "queued");
  EXPECT_EQ(Delivery(alice, "", "to the den", *booth), "queued");
  EXPECT_TRUE(bob.events.All().empty());

  alice.Connect(bob);
  EXPECT_FALSE(bob.events.WaitFor("notepad", [](const json& v) { return v["text"] == "shared notes"; }).is_null());
  EXPECT_FALSE(bob.events.WaitFor("reaction").is_null());
  auto list = bob.messaging.ListMessages("alice", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UUID, uuid);
  EXPECT_EQ((*list)[0].Text, "first, edited");
  EXPECT_EQ((*list)[0].Reactions.at("👍"), std::vector<std::string>{"alice"});
  EXPECT_EQ((*list)[1].ParentUUID, uuid);
  EXPECT_TRUE((*list)[0].Delivery.empty());  // only outgoing messages have one
  // The booth post has one uuid on both sides.
  auto posts = bob.booths.ListBoothMessages(*booth, 0);
  ASSERT_TRUE(posts);
  ASSERT_EQ(posts->size(), 1u);
  auto mine = alice.booths.ListBoothMessages(*booth, 0);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_FALSE((*mine)[0].UUID.empty());
  EXPECT_EQ((*posts)[0].UUID, (*mine)[0].UUID);

  // Receipts turn them "delivered" on alice's side, events first.
  EXPECT_FALSE(alice.events
                   .WaitFor(std::string(kDeliveryEvent),
                            [&](const json& v) { return v["uuid"] == uuid && v["delivery"] == "delivered"; })
                   .is_null());
  EXPECT_TRUE(Eventually([&] { return Delivery(alice, "bob", "second") == "delivered"; }));
  EXPECT_TRUE(Eventually([&] { return Delivery(alice, "", "to the den", *booth) == "delivered"; }));
  // A booth post's record names who has it, for the mark's tooltip after a
  // reload.
  EXPECT_EQ(alice.booths.ListBoothMessages(*booth, 0)->front().DeliveredTo, std::vector<std::string>{"bob"});
  EXPECT_FALSE(alice.events
                   .WaitFor(std::string(kDeliveryEvent),
                            [&](const json& v) {
                              return v["uuid"] == (*mine)[0].UUID && v["boothId"] == *booth && v["peer"] == "bob" &&
                                     v["peerDelivery"] == "delivered" && v["delivery"] == "delivered";
                            })
                   .is_null());
  // The edit, the reaction and the notepad leave with bob's answer to the
  // mark after them.
  EXPECT_TRUE(Eventually([&] { return alice.store().OutboxPeers(alice.ctx())->empty(); }));

  // Bob reacts to the booth post: actions on booth posts work for members.
  ASSERT_TRUE(bob.messaging.ToggleReaction((*posts)[0].UUID, "🎉"));
  EXPECT_FALSE(alice.events.WaitFor("reaction", [](const json& v) { return v["emoji"] == "🎉"; }).is_null());
}

// A message deleted while it still waits never leaves; the one written
// before is deleted on the peer too.
TEST_F(OutboxTest, AQueuedMessageDeletedNeverLeaves) {
  FeatureNode& alice = Start("alice");
  FeatureNode& bob = Start("bob");
  ASSERT_TRUE(alice.messaging.SendMessage("bob", "oops"));
  ASSERT_TRUE(alice.messaging.SendMessage("bob", "kept"));
  ASSERT_TRUE(alice.messaging.DeleteMessage(UUIDOf(alice, "bob", "oops")));
  alice.Connect(bob);
  // The queue leaves in order, so once "kept" is there "oops" would have come
  // before it. (A frame written straight on the connection could be lost
  // while the dialer's connection and this one meet, so none is used here.)
  EXPECT_TRUE(Eventually([&] {
    auto got = bob.messaging.ListMessages("alice", 0);
    return got && std::ranges::any_of(*got, [](const auto& m) { return m.Text == "kept"; });
  }));
  auto list = bob.messaging.ListMessages("alice", 0);
  EXPECT_EQ(list->size(), 1u);
  for (const auto& m : *list) EXPECT_NE(m.Text, "oops");
  EXPECT_TRUE(bob.events.Named("message-deleted").empty());
}

// A name the tailnet does not know still fails, and stores nothing.
TEST_F(OutboxTest, OnlyNodesOfTheTailnetQueue) {
  FeatureNode& alice = Start("alice");
  auto st = alice.messaging.SendMessage("nobody", "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not connected to nobody");
  EXPECT_TRUE(alice.store().OutboxPeers(alice.ctx())->empty());
}

// A peer of the base protocol chats as before: it is never sent a frame
// type or a key it does not know, and nothing waits for its receipts.
TEST_F(OutboxTest, APeerOfTheBaseProtocolGetsNothingNew) {
  FeatureNode& alice = Start("alice");
  HandPeer olga(UpNode("olga", "olga", Key()), "olga");
  ASSERT_TRUE(olga.Greet("alice", {}));
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("olga") != nullptr; }));

  olga.Send(proto::Message{"aaaaaaaa-0000-4000-8000-000000000001", "hi from olga", Time::Now().UTC(), "", ""});
  ASSERT_FALSE(alice.events.WaitFor("message", [](const json& v) { return v["text"] == "hi from olga"; }).is_null());
  auto booth = alice.booths.CreateBooth("Old", {"olga"});
  ASSERT_TRUE(booth);
  ASSERT_TRUE(alice.booths.SendBoothMessage(*booth, "post"));
  ASSERT_TRUE(alice.messaging.SendMessage("olga", "hello olga"));
  ASSERT_TRUE(alice.messaging.ToggleReaction("aaaaaaaa-0000-4000-8000-000000000001", "👍"));
  ASSERT_TRUE(alice.messaging.SendMessage("olga", "the end"));

  std::set<std::string> base(proto::kMessageTypes.begin(), proto::kMessageTypes.end());
  for (const auto& env : olga.Until("the end")) {
    EXPECT_TRUE(base.contains(env.Type)) << env.Type;
    // Every key is one the base protocol's record has: re-encoding the
    // decoded record gives the same bytes.
    if (env.Type == proto::kMessage) {
      auto m = proto::DecodeBody<proto::Message>(env.Body);
      ASSERT_TRUE(m);
      EXPECT_EQ(*proto::EncodeBody(*m), env.Body);
    }
  }
  // "sent" is final towards it, and its queue is empty.
  EXPECT_TRUE(Eventually([&] { return Delivery(alice, "olga", "the end") == "sent"; }));
  EXPECT_TRUE(alice.store().OutboxPeers(alice.ctx())->empty());
}

// Receipts: only the peer a message went to can receipt it, never with
// more uuids than allowed; a message written on a connection that was cut
// before its receipt goes again on the next one, and the peer's own
// messages are receipted once stored, again when repeated.
TEST_F(OutboxTest, ReceiptsAreCheckedAndUnreceiptedMessagesGoAgain) {
  FeatureNode& alice = Start("alice");
  FeatureNode& carol = Start("carol");
  carol.Connect(alice);
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") != nullptr; }));

  ASSERT_TRUE(alice.messaging.SendMessage("rita", "for rita"));
  auto got = rita.Until("for rita");
  std::string uuid = proto::DecodeBody<proto::Message>(got.back().Body)->UUID;
  EXPECT_EQ(Delivery(alice, "rita", "for rita"), "sent");

  // Receipts alice must not take: from carol, and rita's with too many uuids.
  carol.Send("alice", proto::MessageReceipt{{uuid}, Time::Now().UTC()});
  std::vector<std::string> tooMany(kMaxReceiptUUIDs, "x");
  tooMany.push_back(uuid);
  rita.Send(proto::MessageReceipt{tooMany, Time::Now().UTC()});
  carol.Sync(alice);
  rita.Send(proto::Message{"", "sync", Time::Now().UTC(), "", ""});
  ASSERT_FALSE(alice.events.WaitFor("message", [](const json& v) { return v["text"] == "sync"; }).is_null());
  EXPECT_EQ(Delivery(alice, "rita", "for rita"), "sent");

  // Cut before any receipt: the message goes again on the next connection.
  rita.Close();
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") == nullptr; }));
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  auto again = rita.Until("for rita");
  EXPECT_EQ(proto::DecodeBody<proto::Message>(again.back().Body)->UUID, uuid);
  rita.Send(proto::MessageReceipt{{uuid}, Time::Now().UTC()});
  EXPECT_TRUE(Eventually([&] { return Delivery(alice, "rita", "for rita") == "delivered"; }));

  // Rita's own message is receipted once stored, and again when repeated;
  // alice stores it once.
  const std::string mine = "bbbbbbbb-0000-4000-8000-000000000002";
  for (int i = 0; i < 2; i++) {
    rita.Send(proto::Message{mine, "from rita", Time::Now().UTC(), "", ""});
    for (;;) {
      auto env = rita.Next();
      ASSERT_TRUE(env) << "no receipt";
      if (env->Type != proto::kMessageReceipt) continue;
      EXPECT_EQ(proto::DecodeBody<proto::MessageReceipt>(env->Body)->UUIDs, std::vector<std::string>{mine});
      break;
    }
  }
  int stored = 0;
  auto list = alice.messaging.ListMessages("rita", 0);
  for (const auto& m : *list) stored += m.UUID == mine;
  EXPECT_EQ(stored, 1);
  // ...and shows it once.
  int shown = 0;
  for (const json& v : alice.events.Named("message")) shown += v["text"] == "from rita";
  EXPECT_EQ(shown, 1);
}

// A repeated uuid is receipted only to the peer whose message is stored
// under it: a second sender's text under the same uuid is not stored, and
// a receipt for it would tell that sender it was.
TEST_F(OutboxTest, ARepeatIsReceiptedOnlyToItsAuthor) {
  FeatureNode& alice = Start("alice");
  HandPeer olga(UpNode("olga", "olga", Key()), "olga");
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  for (HandPeer* p : {&olga, &rita}) ASSERT_TRUE(p->Greet("alice", {"receipts"}));
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("olga") && alice.hub().Get("rita"); }));
  const std::string shared = "cccccccc-0000-4000-8000-000000000003";
  const std::string ritas = "cccccccc-0000-4000-8000-000000000004";
  Time at = Time::Now().UTC();
  olga.Send(proto::Message{shared, "olga's", at, "", ""});
  ASSERT_FALSE(alice.events.WaitFor("message", [](const json& v) { return v["text"] == "olga's"; }).is_null());
  rita.Send(proto::Message{shared, "rita's", at, "", ""});
  rita.Send(proto::Message{ritas, "rita's own", at, "", ""});
  EXPECT_FALSE(rita.ReceiptsUntil(ritas).receipted.contains(shared));
  EXPECT_EQ(alice.store().FindMessageByUUID(alice.ctx(), shared)->Peer, "olga");
}

// A post to a booth alice holds without its sender is refused back only to
// a peer that listed "refusals": an older peer sees receipts as before.
TEST_F(OutboxTest, RefusalsGoOnlyToPeersThatTakeThem) {
  FeatureNode& alice = Start("alice");
  auto booth = alice.booths.CreateBooth("Closed", {});
  ASSERT_TRUE(booth);
  struct Case {
    const char* name;
    std::vector<std::string> features;
    bool refused;
  } cases[] = {{"rita", {"receipts"}, false}, {"rosa", {"receipts", "refusals"}, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer p(UpNode(c.name, c.name, Key()), c.name);
    ASSERT_TRUE(p.Greet("alice", c.features));
    ASSERT_TRUE(Eventually([&] { return alice.hub().Get(c.name) != nullptr; }));
    const std::string post = Strf("dddddddd-0000-4000-8000-%012d", ++n);
    const std::string direct = Strf("eeeeeeee-0000-4000-8000-%012d", n);
    p.Send(proto::Message{post, "let me in", Time::Now().UTC(), *booth, ""});
    p.Send(proto::Message{direct, "hello", Time::Now().UTC(), "", ""});
    auto got = p.ReceiptsUntil(direct);
    EXPECT_EQ(got.refused, c.refused ? std::set<std::string>{post} : std::set<std::string>{});
    EXPECT_FALSE(got.receipted.contains(post));
    EXPECT_TRUE(alice.booths.ListBoothMessages(*booth, 0)->empty());
  }
}

// Items without a uuid (a reaction here) are written again on every new
// connection until the peer answers the mark written after them: a write
// alone proves nothing, the connection may die before the peer reads it.
// Only an answer to a mark alice wrote counts.
TEST_F(OutboxTest, ItemsWithoutAUUIDGoAgainUntilTheMarkIsAnswered) {
  FeatureNode& alice = Start("alice");
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  const std::string hers = "cccccccc-0000-4000-8000-000000000003";
  ASSERT_NO_FATAL_FAILURE(GreetWithAMessage(alice, rita, hers));

  ASSERT_TRUE(alice.messaging.ToggleReaction(hers, "👍"));
  auto marked = [&](std::vector<proto::Envelope> frames) -> int64_t {
    // The reaction, then the mark after it. The receipt for rita's message
    // is answered on a task of its own and may fall anywhere among them.
    std::erase_if(frames, [](const proto::Envelope& e) { return e.Type == proto::kMessageReceipt; });
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2) return 0;
    EXPECT_EQ(frames[frames.size() - 2].Type, proto::kMessageReaction);
    return proto::DecodeBody<proto::OutboxMark>(frames.back().Body)->Mark;
  };
  int64_t first = marked(rita.UntilType(proto::kOutboxMark));
  ASSERT_GT(first, 0);
  EXPECT_FALSE(alice.store().OutboxPeers(alice.ctx())->empty()) << "the reaction left before rita answered";

  // Cut without an answer: the reaction goes again.
  rita.Close();
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") == nullptr; }));
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  int64_t second = marked(rita.UntilType(proto::kOutboxMark));
  ASSERT_GE(second, first);

  // A mark alice never wrote clears nothing; hers does.
  rita.Send(proto::MessageReceipt{{}, Time::Now().UTC(), second + 1000});
  rita.Send(proto::Message{"", "sync", Time::Now().UTC(), "", ""});
  ASSERT_FALSE(alice.events.WaitFor("message", [](const json& v) { return v["text"] == "sync"; }).is_null());
  EXPECT_FALSE(alice.store().OutboxPeers(alice.ctx())->empty());
  rita.Send(proto::MessageReceipt{{}, Time::Now().UTC(), second});
  EXPECT_TRUE(Eventually([&] { return alice.store().OutboxPeers(alice.ctx())->empty(); }));
}

// The other side of the bargain: alice answers rita's mark only once she
// has handled every frame before it.
TEST_F(OutboxTest, AMarkIsAnsweredAfterWhatCameBeforeIt) {
  FeatureNode& alice = Start("alice");
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") != nullptr; }));
  ASSERT_TRUE(alice.messaging.SendMessage("rita", "mine"));
  auto got = rita.Until("mine");
  std::string uuid = proto::DecodeBody<proto::Message>(got.back().Body)->UUID;

  rita.Send(proto::MessageReaction{uuid, "🎉", "add", "", Time::Now().UTC()});
  rita.Send(proto::OutboxMark{7});
  for (;;) {
    auto env = rita.Next();
    ASSERT_TRUE(env) << "no answer to the mark";
    if (env->Type != proto::kMessageReceipt) continue;
    auto r = proto::DecodeBody<proto::MessageReceipt>(env->Body);
    if (r->Mark == 0) continue;  // the receipt of alice's own message's delivery is not ours
    EXPECT_EQ(r->Mark, 7);
    break;
  }
  auto reactions = alice.store().ReactionsForMessages(alice.ctx(), {uuid});
  ASSERT_TRUE(reactions);
  ASSERT_EQ((*reactions)[uuid].size(), 1u) << "answered before the reaction was stored";
  EXPECT_EQ((*reactions)[uuid][0].Emoji, "🎉");
}

// A message to a peer whose queue is empty is written before it is stored;
// it must still keep its place among the items around it, go once on its
// connection, and wait for its receipt like any other.
TEST_F(OutboxTest, MessagesWrittenAheadOfTheirStoreKeepTheirPlace) {
  FeatureNode& alice = Start("alice");
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  const std::string hers = "dddddddd-0000-4000-8000-000000000004";
  ASSERT_NO_FATAL_FAILURE(GreetWithAMessage(alice, rita, hers));

  // What rita reads: messages by text, the rest by type.
  auto outline = [](const std::vector<proto::Envelope>& frames) {
    std::vector<std::string> out;
    for (const auto& env : frames) {
      if (env.Type == proto::kMessage)
        out.push_back(proto::DecodeBody<proto::Message>(env.Body)->Text);
      else if (env.Type != proto::kMessageReceipt)  // alice's receipt of rita's message
        out.push_back(env.Type);
    }
    return out;
  };
  ASSERT_TRUE(alice.messaging.SendMessage("rita", "one"));
  ASSERT_TRUE(alice.messaging.ToggleReaction(hers, "👍"));
  ASSERT_TRUE(alice.messaging.SendMessage("rita", "two"));
  ASSERT_TRUE(alice.messaging.SendMessage("rita", "three"));
  EXPECT_EQ(outline(rita.Until("three")),
            (std::vector<std::string>{"one", std::string(proto::kMessageReaction), std::string(proto::kOutboxMark), "two",
                                      "three"}));
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(Delivery(alice, "rita", text), "sent") << text;

  // Nothing receipted or answered: after a cut all of it goes again, in
  // the order it was sent.
  rita.Close();
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") == nullptr; }));
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  auto again = rita.UntilType(proto::kOutboxMark);
  EXPECT_EQ(outline(again), (std::vector<std::string>{"one", std::string(proto::kMessageReaction), "two", "three",
                                                       std::string(proto::kOutboxMark)}));
  std::vector<std::string> uuids;
  for (const auto& env : again)
    if (env.Type == proto::kMessage) uuids.push_back(proto::DecodeBody<proto::Message>(env.Body)->UUID);
  rita.Send(proto::MessageReceipt{uuids, Time::Now().UTC()});
  rita.Send(proto::MessageReceipt{{}, Time::Now().UTC(), proto::DecodeBody<proto::OutboxMark>(again.back().Body)->Mark});
  EXPECT_TRUE(Eventually([&] { return alice.store().OutboxPeers(alice.ctx())->empty(); }));
  for (const char* text : {"one", "two", "three"}) EXPECT_EQ(Delivery(alice, "rita", text), "delivered") << text;
}

// A peer that answers at once can receipt a message written ahead of its
// store before that store commits: the receipt must still count.
TEST_F(OutboxTest, AReceiptThatOvertakesTheStoreStillCounts) {
  FeatureNode& alice = Start("alice");
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  ASSERT_TRUE(Eventually([&] { return alice.hub().Get("rita") != nullptr; }));
  // Rita receipts each message the moment she reads it, from a thread of
  // her own, while alice sends the next.
  constexpr int kMessages = 200;
  std::thread answering([&] {
    for (int got = 0; got < kMessages;) {
      auto env = rita.Next();
      if (!env) return ADD_FAILURE() << "rita: " << env.error().text();
      if (env->Type != proto::kMessage) continue;
      rita.Send(proto::MessageReceipt{{proto::DecodeBody<proto::Message>(env->Body)->UUID}, Time::Now().UTC()});
      got++;
    }
  });
  for (int i = 0; i < kMessages; i++) ASSERT_TRUE(alice.messaging.SendMessage("rita", "m" + std::to_string(i)));
  answering.join();
  EXPECT_TRUE(Eventually([&] { return alice.store().OutboxPeers(alice.ctx())->empty(); }))
      << "receipted messages still wait";
  for (int i = 0; i < kMessages; i++) EXPECT_EQ(Delivery(alice, "rita", "m" + std::to_string(i)), "delivered") << i;
}

// What waited for a peer goes out in a flush, and the peer receipts each
// message the moment it reads it: a receipt can be taken before the flush
// reports that message written. The page's last word on every message,
// direct or in a booth, is still "delivered".
TEST_F(OutboxTest, AReceiptThatOvertakesAFlushLeavesThePageAtDelivered) {
  FeatureNode& alice = Start("alice");
  HandPeer rita(UpNode("rita", "rita", Key()), "rita");
  auto booth = alice.booths.CreateBooth("Quick", {"rita"});
  ASSERT_TRUE(booth);
  constexpr int kMessages = 120;
  for (int i = 0; i < kMessages; i++) {
    std::string text = "m" + std::to_string(i);
    ASSERT_TRUE(i % 2 == 0 ? alice.messaging.SendMessage("rita", text) : alice.booths.SendBoothMessage(*booth, text));
  }
  ASSERT_TRUE(rita.Greet("alice", {"receipts"}));
  std::set<std::string> uuids;
  while (uuids.size() < kMessages) {
    auto env = rita.Next();
    ASSERT_TRUE(env) << env.error().text();
    if (env->Type != proto::kMessage) continue;
    auto m = proto::DecodeBody<proto::Message>(env->Body);
    ASSERT_TRUE(m);
    rita.Send(proto::MessageReceipt{{m->UUID}, Time::Now().UTC()});
    uuids.insert(m->UUID);
  }
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i < kMessages; i++)
      if (Delivery(alice, "rita", "m" + std::to_string(i), i % 2 == 0 ? "" : *booth) != "delivered") return false;
    return true;
  })) << "receipted messages are not all delivered";
  // A send waits for the flush before it: everything that flush had to
  // say has been said once this one is back.
  ASSERT_TRUE(alice.messaging.SendMessage("rita", "after the flush"));

  std::map<std::string, json> last;
  for (const auto& ev : alice.events.Named("message-delivery")) last[ev.value("uuid", "")] = ev;
  for (const auto& uuid : uuids) {
    SCOPED_TRACE(uuid);
    ASSERT_TRUE(last.contains(uuid));
    EXPECT_EQ(last[uuid].value("delivery", ""), "delivered") << last[uuid].dump();
    EXPECT_EQ(last[uuid].value("peerDelivery", ""), "delivered") << last[uuid].dump();
  }
}

}  // namespace
}  // namespace tandemoor::testing
