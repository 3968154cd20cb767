// The event pump's table: every kind of hub event reaches the component
// that handles it, in queue order, and a run of messages is stored as one
// before any of them is shown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/components.h"
#include "app/pump.h"
#include "store/fixture.h"

namespace tandemoor::testing {
namespace {

using nlohmann::json;

// The components of a node called "alice" over a real store, with no hub
// (nothing here is sent), and the UI events they emit.
class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_.path);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    env_.ctx = Context::Background();
    env_.hostname = "alice";
    env_.dataDir = dir_.path;
    env_.store.store(store_.get());
    env_.emit = [this](std::string_view name, const json& v) {
      if (onEmit) onEmit(name, v);
      shown.push_back(std::string(name));
      values.push_back(v);
    };
    parts_ = std::make_unique<Components>(env_, hooks_, [] { return std::string("ready"); }, [] {});
    pump_ = std::make_unique<Pump>(*parts_);
  }

  void TearDown() override {
    pump_.reset();
    parts_.reset();
    if (store_) (void)store_->Close();
  }

  static HubEvent message(std::string uuid, std::string text) {
    return HubEvent{HubEventKind::Message, "bob", std::move(text), MessageEventData{"", std::move(uuid), ""},
                    Time::Now()};
  }

  storetest::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  AppEnv env_;
  ShellHooks hooks_;
  std::unique_ptr<Components> parts_;
  std::unique_ptr<Pump> pump_;

  std::function<void(std::string_view, const json&)> onEmit;
  std::vector<std::string> shown;
  std::vector<json> values;
};

// One event of each kind, each with the body its kind carries, in an order
// in which each one's conditions hold (the booth exists before its notepad,
// the message before its edit): each reaches its own handler, which says
// so with its own UI event.
TEST_F(PumpTest, EveryKindReachesItsHandler) {
  ASSERT_TRUE(parts_->twin.SetTwin("alice-laptop"));
  Time at = Time::Now().UTC();
  proto::BoothInvite invite;
  invite.ID = "b1";
  invite.Name = "club";
  invite.Founder = "bob";
  invite.FoundedAt = at;
  invite.Members = {"alice", "bob"};
  SlingEventData sling{.ID = "s1", .Direction = "in", .Filename = "f.txt", .Size = 4};
  SlingEventData half = sling;
  half.Bytes = 2;
  SlingEventData second = sling;
  second.ID = "s2";
  proto::TwinSyncMessage mirror;
  mirror.OriginalPeer = "carol";
  mirror.Direction = "out";
  mirror.Text = "mirrored";
  mirror.At = at;

  struct Case {
    HubEvent ev;
    std::string shows;  // the UI event the handler emits; empty: none
  };
  const Case cases[] = {
      {{HubEventKind::Info, "bob", "BYE: later", {}, at}, "info"},
      {{HubEventKind::Connect, "bob", "inbound", {}, at}, "peer-state-changed"},
      {{HubEventKind::Disconnect, "bob", "", {}, at}, "peer-state-changed"},
      {message("u1", "hello"), "message"},
      {{HubEventKind::MessageEdit, "bob", "", proto::MessageEdit{"u1", "hello!", "", at}, at}, "message-edited"},
      {{HubEventKind::MessagePin, "bob", "", proto::MessagePin{"u1", true, "", at}, at}, "message-pinned"},
      {{HubEventKind::MessageReaction, "bob", "", proto::MessageReaction{"u1", "👍", "add", "", at}, at}, "reaction"},
      {{HubEventKind::MessageDelete, "bob", "", proto::MessageDelete{"u1", "", at}, at}, "message-deleted"},
      {{HubEventKind::PeerStatus, "bob", "away", proto::PeerStatus{"away", at}, at}, "peer-status"},
      {{HubEventKind::BoothInvited, "bob", "club", invite, at}, "booth"},
      {{HubEventKind::NotepadUpdated, "bob", "", proto::NotepadUpdate{"b1", "notes", 1, "bob", at}, at}, "notepad"},
      {{HubEventKind::ShowtimeStarted, "bob", "", proto::ShowtimeStart{"t1", "b1", "s1", "bob", "f", "", at}, at},
       "showtime-started"},
      {{HubEventKind::ShowtimeState, "bob", "", proto::ShowtimeState{"t1", "b1", true, 1.5, at}, at},
       "showtime-state"},
      {{HubEventKind::ShowtimeEnded, "bob", "", proto::ShowtimeEnd{"t1", "b1", at}, at}, "showtime-ended"},
      {{HubEventKind::TwinSyncedMessage, "alice-laptop", "", mirror, at}, "message"},
      // A receipt for a message this node never sent changes nothing.
      {{HubEventKind::MessageReceipt, "bob", "", proto::MessageReceipt{{"u1"}, at}, at}, ""},
      // A mark is answered to the peer, never shown.
      {{HubEventKind::OutboxMark, "bob", "", proto::OutboxMark{3}, at}, ""},
      {{HubEventKind::SlingStarted, "bob", "", sling, at}, "sling"},
      {{HubEventKind::SlingProgress, "bob", "", half, at}, "sling-progress"},
      {{HubEventKind::SlingCompleted, "bob", "", sling, at}, "sling"},
      {{HubEventKind::SlingStarted, "bob", "", second, at}, "sling"},
      {{HubEventKind::SlingFailed, "bob", "", second, at}, "sling"},
  };
  std::vector<bool> seen(kHubEventKinds);
  for (const Case& c : cases) {
    shown.clear();
    values.clear();
    pump_->Dispatch(std::span(&c.ev, 1));
    seen[static_cast<size_t>(c.ev.Kind)] = true;
    ASSERT_EQ(shown, c.shows.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shows}) << c.ev.Kind;
  }
  for (size_t k = 0; k < kHubEventKinds; k++) EXPECT_TRUE(seen[k]) << static_cast<HubEventKind>(k) << " untested";

  // What the handlers wrote is where the page reads it.
  EXPECT_EQ(values.back()["status"], "failed");
  auto s1 = store_->GetSling(env_.ctx, "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Status, "complete");
  auto mirrored = store_->Messages(env_.ctx, "carol", 10);
  ASSERT_TRUE(mirrored);
  ASSERT_EQ(mirrored->size(), 1u);
  EXPECT_EQ(mirrored->front().Text, "mirrored");
  EXPECT_EQ(parts_->presence.PeerStatuses().at("bob"), "away");
}

// Events keep their queue order across kinds; consecutive messages are
// stored together before the first of them is shown, and a message behind
// another kind waits for its own turn.
TEST_F(PumpTest, RunsOfMessagesAreStoredBeforeShownAndOrderIsKept) {
  Time at = Time::Now();
  std::vector<HubEvent> batch = {
      message("u1", "one"),
      message("u2", "two"),
      {HubEventKind::MessageEdit, "bob", "", proto::MessageEdit{"u1", "one!", "", at}, at},
      message("u3", "three"),
      {HubEventKind::Connect, "carol", "inbound", {}, at},
      {HubEventKind::MessageEdit, "bob", "", {}, at},  // no body: dropped
      message("u4", "four"),
  };
  std::vector<std::string> storedWhenShown;
  onEmit = [&](std::string_view name, const json& v) {
    if (name != "message") return;
    std::string stored;
    for (const char* u : {"u1", "u2", "u3", "u4"})
      if (store_->FindMessageByUUID(env_.ctx, u)) stored += u;
    storedWhenShown.push_back(v["uuid"].get<std::string>() + ":" + stored);
  };
  pump_->Dispatch(batch);

  EXPECT_EQ(shown, (std::vector<std::string>{"message", "message", "message-edited", "message", "peer-state-changed",
                                             "message"}));
  EXPECT_EQ(storedWhenShown, (std::vector<std::string>{"u1:u1u2", "u2:u1u2", "u3:u1u2u3", "u4:u1u2u3u4"}));
  auto edited = store_->FindMessageByUUID(env_.ctx, "u1");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Text, "one!");
}

// A peer sends a message again when it never heard that it arrived (a cut
// before the receipt): the copy is stored once and shown once, whether it
// comes in the same run, alone, or behind a new message. Messages without
// a uuid are never taken for repeats.
TEST_F(PumpTest, ARepeatedMessageIsShownOnce) {
  const std::vector<std::vector<HubEvent>> runs = {
      {message("u1", "one"), message("u1", "one")},
      {message("u1", "one")},
      {message("u2", "two"), message("u1", "one")},
      {message("", "plain"), message("", "plain")},
  };
  for (const auto& run : runs) pump_->Dispatch(run);
  std::vector<std::string> texts;
  for (const json& v : values) texts.push_back(v["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "plain", "plain"}));
  auto stored = store_->Messages(env_.ctx, "bob", 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 4u);
}

// Run drains what the queue holds, in order, and returns once it is closed.
TEST_F(PumpTest, RunDrainsTheQueueUntilItIsClosed) {
  EventQueue q;
  std::thread pump([&] { pump_->Run(q); });
  for (int i = 0; i < 300; i++) q.Put(message("", "m" + std::to_string(i)));  // more than the queue holds
  q.Close();
  pump.join();
  ASSERT_EQ(values.size(), 300u);
  for (int i = 0; i < 300; i++) EXPECT_EQ(values[i]["text"], "m" + std::to_string(i));
  auto stored = store_->Messages(env_.ctx, "bob", 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 300u);
}

}  // namespace
}  // namespace tandemoor::testing
