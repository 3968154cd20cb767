// What the page hears of a fast sling's progress: a few updates a second,
// never one per chunk, and the newest bytes before the final record.
#include <thread>

#include "app/slings.h"
#include "core_fixture.h"

namespace tandemoor::testing {
namespace {

TEST_F(AppTest, SlingProgressIsPacedAndTheNewestArrivesBeforeTheFinalRecord) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  SlingEventData d;
  d.ID = "fast";
  d.Direction = "in";
  d.Filename = "big.bin";
  d.Size = 2000 * 65536;
  d.Path = a.dir + "/catch/bob/big.bin";
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "bob", "", d, Time()});

  // Three hundred chunks a millisecond apart (slow enough that the hub's
  // queue never drops one): far more than the page should hear.
  for (int64_t i = 1; i <= 300; i++) {
    SlingEventData p = d;
    p.Bytes = i * 65536;
    hub->putEvent(HubEvent{HubEventKind::SlingProgress, "bob", "", p, Time()});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Then, after a pause, two chunks in quick succession: the first goes
  // out, the second is held back until the sling ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int64_t bytes : {int64_t{1001} * 65536, int64_t{1002} * 65536}) {
    SlingEventData p = d;
    p.Bytes = bytes;
    hub->putEvent(HubEvent{HubEventKind::SlingProgress, "bob", "", p, Time()});
  }
  SlingEventData done = d;
  done.Bytes = 1002 * 65536;
  done.Reason = "cut";
  hub->putEvent(HubEvent{HubEventKind::SlingFailed, "bob", "", done, Time()});
  ASSERT_TRUE(a.events.WaitFor("sling", [](const json& v) { return v["id"] == "fast" && v["status"] == "failed"; }));

  auto progress = a.events.All("sling-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_LT(progress.size(), 75u);  // not one per chunk
  EXPECT_EQ(progress.front()["bytes"], 65536);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[progress.size() - 2]["bytes"], 1001 * 65536);
  EXPECT_EQ(progress.back()["bytes"], 1002 * 65536);

  // A new sling under another id starts with an update of its own.
  d.ID = "next";
  SlingEventData p = d;
  p.Bytes = 10;
  hub->putEvent(HubEvent{HubEventKind::SlingProgress, "bob", "", p, Time()});
  EXPECT_TRUE(a.events.WaitFor("sling-progress", [](const json& v) { return v["id"] == "next"; }));
}

}  // namespace
}  // namespace tandemoor::testing
