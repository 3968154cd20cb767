// The hub's event queue and the kinds of its events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "peer/event_queue.h"

namespace tandemoor {
namespace {

using namespace std::chrono_literals;

// The text is the number itself, so a list of texts shows both which events came out and in what
// order.
HubEvent ev(int i) {
  HubEvent e;
  e.Kind = HubEventKind::Message;
  e.Text = std::to_string(i);
  return e;
}

HubEvent info(std::string text) { return HubEvent{HubEventKind::Info, "", std::move(text), {}, {}}; }

std::vector<std::string> texts(const std::vector<HubEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Text);
  return out;
}

TEST(EventQueueTest, PopBatchTakesWhatIsWaitingInOrderUpToMax) {
  EventQueue q;
  // Five events wait. PopBatch(3) takes 0 to 2, PopBatch(0) still takes 3, and PopBatch(100)
  // returns with 4 alone instead of waiting for more.
  for (int i = 0; i < 5; i++) q.Put(ev(i));
  EXPECT_EQ(texts(q.PopBatch(3)), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(texts(q.PopBatch(0)), (std::vector<std::string>{"3"}));  // at least one
  EXPECT_EQ(texts(q.PopBatch(100)), (std::vector<std::string>{"4"}));
  EXPECT_EQ(q.Size(), 0u);

  // Waits for the next event; after Close, drains what is left, then empty.
  std::jthread later([&] {
    // The pause lets the loop below reach PopBatch on an empty queue first, so the waiting path is
    // exercised. The expected result is the same if it does not.
    std::this_thread::sleep_for(50ms);
    q.Put(ev(5));
    q.Put(ev(6));
    q.Close();
  });
  std::vector<std::string> got;
  // With no deadline given, an empty batch means closed and drained, so it ends the loop. The two
  // events may come as one batch or two, hence the flat list.
  for (auto b = q.PopBatch(100); !b.empty(); b = q.PopBatch(100))
    for (auto& t : texts(b)) got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"5", "6"}));
}

TEST(EventQueueTest, PopBatchFreesRoomForBlockedProducers) {
  EventQueue q;
  for (size_t i = 0; i < EventQueue::kCapacity; i++) q.Put(ev(static_cast<int>(i)));
  std::atomic<int> put{0};
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; p++)
    producers.emplace_back([&, p] {
      q.Put(ev(1000 + p));  // waits for room
      put++;
    });
  // One call frees many slots at once, so all three producers have to be woken by it. If only one
  // were, the join below would hang.
  auto first = q.PopBatch(EventQueue::kCapacity);
  EXPECT_EQ(first.size(), EventQueue::kCapacity);
  producers.clear();  // joins: all three got their room
  EXPECT_EQ(put.load(), 3);
  EXPECT_EQ(q.PopBatch(100).size(), 3u);
}

TEST(EventQueueTest, PutWaitsForRoomAndResumesWhenTheConsumerTakesOne) {
  EventQueue q;
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) ASSERT_TRUE(q.TryPut(info(std::to_string(i))));
  // A refused event leaves no trace: the batches checked below run from "0" to "late" without it.
  EXPECT_FALSE(q.TryPut(info("dropped")));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    q.Put(info("late"));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "Put did not wait for room";
  EXPECT_EQ(q.Size(), EventQueue::kCapacity);
  EXPECT_EQ(texts(q.PopBatch(1)), std::vector<std::string>{"0"});
  // Joining before the next pop guarantees that "late" is in the queue. Otherwise that batch could
  // come back one event short.
  producer.join();
  auto rest = texts(q.PopBatch(EventQueue::kCapacity));
  ASSERT_EQ(rest.size(), EventQueue::kCapacity);
  EXPECT_EQ(rest.front(), "1");
  EXPECT_EQ(rest.back(), "late");
}

TEST(EventQueueTest, CloseReleasesProducersAndDrains) {
  EventQueue q;
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) q.Put(info("x"));
  std::thread producer([&] { q.Put(info("blocked")); });
  std::this_thread::sleep_for(50ms);
  // Close has to wake the producer waiting for room, and its event is given up: the drained list
  // below holds the original "x" events and no "blocked".
  q.Close();
  producer.join();
  q.Put(info("after close"));  // returns at once, dropped
  EXPECT_FALSE(q.TryPut(info("after close")));
  std::vector<std::string> got;
  for (auto b = q.PopBatch(7); !b.empty(); b = q.PopBatch(7))
    for (auto& t : texts(b)) got.push_back(t);
  EXPECT_EQ(got, std::vector<std::string>(EventQueue::kCapacity, "x"));
}

TEST(EventQueueTest, PopBatchGivesUpAtItsDeadline) {
  EventQueue q;
  // With a deadline, an empty batch can also mean that time ran out while the queue is still open,
  // as the second half of the test shows.
  EXPECT_TRUE(q.PopBatch(1, std::chrono::steady_clock::now() + 50ms).empty());
  // An event that comes before the deadline is taken.
  std::jthread later([&] {
    std::this_thread::sleep_for(20ms);
    q.Put(info("in time"));
  });
  EXPECT_EQ(texts(q.PopBatch(1, std::chrono::steady_clock::now() + 10s)), std::vector<std::string>{"in time"});
}

// The pump dispatches on the kind and the logs show its text: every kind
// has a text of its own.
TEST(HubEventKindTest, EveryKindHasItsOwnText) {
  std::set<std::string_view> seen;
  // The cast relies on the kinds being numbered from 0 to kHubEventKinds - 1 without gaps.
  for (size_t i = 0; i < kHubEventKinds; i++) {
    std::string_view t = KindText(static_cast<HubEventKind>(i));
    EXPECT_FALSE(t.empty()) << "kind " << i;
    EXPECT_NE(t, "unknown") << "kind " << i;
    EXPECT_TRUE(seen.insert(t).second) << t << " twice";
  }
  struct Case {
    HubEventKind kind;
    std::string_view text;
  };
  // These spellings are fixed one by one, since the loop above would accept two kinds with their
  // texts swapped.
  for (const Case& c : {Case{HubEventKind::Info, "info"}, Case{HubEventKind::Message, "message"},
                        Case{HubEventKind::MessageReaction, "message-reaction"},
                        Case{HubEventKind::TwinSyncedMessage, "twin-synced-message"},
                        Case{HubEventKind::SlingFailed, "sling-failed"},
                        Case{HubEventKind::MessageReceipt, "message-receipt"},
                        Case{HubEventKind::OutboxMark, "outbox-mark"}})
    EXPECT_EQ(KindText(c.kind), c.text);
  std::ostringstream os;
  os << HubEventKind::BoothInvited;
  EXPECT_EQ(os.str(), "booth-invited");
}

}  // namespace
}  // namespace tandemoor
