// The hub's event queue: taking several events at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "peer/hub.h"

namespace tandemoor {
namespace {

HubEvent ev(int i) {
  HubEvent e;
  e.Kind = std::string(hubev::kMessage);
  e.Text = std::to_string(i);
  return e;
}

std::vector<std::string> texts(const std::vector<HubEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Text);
  return out;
}

TEST(EventQueueTest, PopBatchTakesWhatIsWaitingInOrderUpToMax) {
  EventQueue q;
  for (int i = 0; i < 5; i++) q.Put(ev(i));
  EXPECT_EQ(texts(q.PopBatch(3)), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(texts(q.PopBatch(0)), (std::vector<std::string>{"3"}));  // at least one
  EXPECT_EQ(texts(q.PopBatch(100)), (std::vector<std::string>{"4"}));
  EXPECT_EQ(q.Size(), 0u);

  // Waits for the next event; after Close, drains what is left, then empty.
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Put(ev(5));
    q.Put(ev(6));
    q.Close();
  });
  std::vector<std::string> got;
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
  auto first = q.PopBatch(EventQueue::kCapacity);
  EXPECT_EQ(first.size(), EventQueue::kCapacity);
  producers.clear();  // joins: all three got their room
  EXPECT_EQ(put.load(), 3);
  EXPECT_EQ(q.PopBatch(100).size(), 3u);
}

}  // namespace
}  // namespace tandemoor
