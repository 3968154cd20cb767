// The worker that writes incoming slings behind the receive loops: jobs run
// in the order posted, a full queue holds the poster back, and stopping runs
// what was taken and refuses the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/serial_worker.h"

using namespace tandemoor;

namespace {

// Records the order jobs ran in.
struct Trail {
  std::mutex mu;
  std::vector<int> ran;
  void add(int i) {
    std::lock_guard lk(mu);
    ran.push_back(i);
  }
  std::vector<int> get() {
    std::lock_guard lk(mu);
    return ran;
  }
};

}  // namespace

TEST(SerialWorker, RunsJobsInTheOrderPostedFromManyThreadsEach) {
  Trail trail;
  {
    SerialWorker w(1 << 20);
    // Two posters: each one's jobs keep their order among themselves.
    auto poster = [&](int base) {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.Post(100, [&trail, base, i] { trail.add(base + i); }));
    };
    std::thread a(poster, 0), b(poster, 10000);
    a.join();
    b.join();
    w.Stop();
  }
  std::vector<int> ran = trail.get();
  ASSERT_EQ(ran.size(), 1000u);
  int lastA = -1, lastB = 9999;
  for (int v : ran) {
    int& last = v < 10000 ? lastA : lastB;
    EXPECT_EQ(v, last + 1);
    last = v;
  }
}

TEST(SerialWorker, AFullQueueHoldsThePosterUntilAJobFinishes) {
  SerialWorker w(10);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Trail trail;
  // Larger than the bound on its own: taken, since nothing is held.
  ASSERT_TRUE(w.Post(25, [&, gate] {
    gate.wait();
    trail.add(1);
  }));
  std::atomic<bool> posted{false};
  std::thread late([&] {
    EXPECT_TRUE(w.Post(1, [&] { trail.add(2); }));
    posted = true;
  });
  // The running job still holds its bytes: the second waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(posted.load());
  release.set_value();
  late.join();
  w.Stop();
  EXPECT_EQ(trail.get(), (std::vector<int>{1, 2}));
}

TEST(SerialWorker, StopRunsWhatWasTakenAndRefusesTheRest) {
  SerialWorker w(1 << 20);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Trail trail;
  ASSERT_TRUE(w.Post(1, [&, gate] {
    gate.wait();
    trail.add(1);
  }));
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(w.Post(1, [&trail, i] { trail.add(i); }));
  std::thread stopper([&] { w.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(trail.get(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(w.Post(1, [&] { trail.add(5); }));
  w.Stop();  // again: nothing happens
  EXPECT_EQ(trail.get().size(), 4u);
}

TEST(SerialWorker, AWorkerNeverPostedToStopsWithoutAThread) {
  SerialWorker w(1);
  w.Stop();
  EXPECT_FALSE(w.Post(0, [] { FAIL() << "ran after Stop"; }));
}

namespace {

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// A hub that received one file long ago keeps no thread for it; the next
// file gets one again.
TEST(SerialWorker, AnIdleThreadEndsAndTheNextJobStartsAnother) {
  SerialWorker w(1 << 20);
  // Counted while the worker's thread runs a job (a sanitizer's own helper
  // thread, started with the first thread, is then counted too).
  std::promise<void> counted;
  std::shared_future<void> gate = counted.get_future().share();
  std::promise<void> ran;
  ASSERT_TRUE(w.Post(1, [&, gate] {
    gate.wait();
    ran.set_value();
  }));
  const size_t during = threadsOfThisProcess();
  counted.set_value();
  ran.get_future().wait();
  // Gone some time after kIdle (bounded generously for a loaded machine).
  auto deadline = std::chrono::steady_clock::now() + SerialWorker::kIdle + std::chrono::seconds(20);
  while (threadsOfThisProcess() >= during && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(threadsOfThisProcess(), during - 1);
  std::promise<void> again;
  ASSERT_TRUE(w.Post(1, [&] { again.set_value(); }));
  again.get_future().wait();
  w.Stop();
  // A joined thread may stay listed by the kernel for a moment after.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threadsOfThisProcess() >= during && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threadsOfThisProcess(), during - 1);
}
