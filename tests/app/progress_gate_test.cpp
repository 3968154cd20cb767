// The pacing of progress updates: how many pass, which are held back, and
// that the newest held-back one comes out when the transfer ends.
#include "app/progress_gate.h"

#include <gtest/gtest.h>

namespace tandemoor::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

TEST(ProgressGateTest, PacesEachTransferAndKeepsTheNewestHeldBack) {
  ProgressGate gate(milliseconds(50));
  auto t0 = ProgressGate::Clock::time_point{} + std::chrono::hours(1);

  // A chunk every millisecond for one second: the first passes, then one
  // per 50 ms.
  int passed = 0;
  for (int i = 0; i < 1000; i++) {
    if (gate.Offer("a", json{{"bytes", i}}, false, t0 + milliseconds(i))) passed++;
  }
  EXPECT_EQ(passed, 20);

  // Another transfer has a gate of its own.
  EXPECT_TRUE(gate.Offer("b", json{{"bytes", 1}}, false, t0 + milliseconds(999)));

  // The newest held back comes out once, at the end.
  auto held = gate.Finish("a");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["bytes"], 999);
  EXPECT_FALSE(gate.Finish("a"));
  EXPECT_EQ(gate.Open(), 1u);
}

TEST(ProgressGateTest, FinalUpdatePassesAndLeavesNothingHeld) {
  ProgressGate gate(milliseconds(50));
  auto t0 = ProgressGate::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(gate.Offer("a", json{{"bytes", 1}}, false, t0));
  EXPECT_FALSE(gate.Offer("a", json{{"bytes", 2}}, false, t0 + milliseconds(1)));
  auto last = gate.Offer("a", json{{"bytes", 3}}, true, t0 + milliseconds(2));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["bytes"], 3);
  EXPECT_FALSE(gate.Finish("a"));      // nothing newer was held back
  EXPECT_FALSE(gate.Finish("never"));  // an unknown transfer
}

}  // namespace
}  // namespace tandemoor::testing
