/*
 * Checks how failures and cancellation travel: wrapped errors up through callers, a context's end
 * down to its children and watches, and the end of a stream through ReadFull. The helper functions
 * and the small reader here exist to produce those situations on demand. Several context tests
 * depend on real time, so their waits have generous upper bounds.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

using namespace tandemoor;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseTestable) {
  // Each Wrap puts its text in front and keeps the wrapped error as cause. Is looks down that
  // chain, so the timeout is found two layers below.
  Error e = Error::Wrap("dial bob", Error::Wrap("read", ErrTimeout()));
  EXPECT_EQ(e.text(), "dial bob: read: i/o timeout");
  EXPECT_TRUE(e.Is(ErrKind::Timeout));
  EXPECT_FALSE(e.Is(ErrKind::EndOfStream));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "read: i/o timeout");
}

Result<int> half(int v) {
  if (v % 2) return Fail(Error::Wrap("odd", ErrNoRows()));
  return v / 2;
}
// TRY hands an error on unchanged, TRY_WRAP puts "quarter" in front. For 6 the first half gives 3
// and the second fails, so the prefix appears; 5 fails at once and has none.
Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY_WRAP(half(h), "quarter");
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "quarter: odd: sql: no rows in result set");
  EXPECT_TRUE(r.error().Is(ErrKind::NoRows));
  EXPECT_EQ(quarter(5).error().text(), "odd: sql: no rows in result set");
}

TEST(Context, DeadlineAndCancelReachChildren) {
  auto parent = Context::WithCancel(Context::Background());
  // The child's own limit is an hour away, so its end below can come only from the parent's
  // cancel.
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  EXPECT_GT(child.PollTimeoutMs(), 0);
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(ErrKind::Canceled));
  EXPECT_EQ(child.PollTimeoutMs(), 0);

  auto shortCtx = Context::WithTimeout(Context::Background(), 20ms);
  auto longer = Context::WithTimeout(shortCtx, 1h);  // inherits the earlier deadline
  EXPECT_TRUE(longer.WaitFor(10s));
  EXPECT_EQ(longer.Err().error().text(), "context deadline exceeded");
  EXPECT_TRUE(longer.Err().error().Is(ErrKind::Timeout));
  // Without a deadline the figure is -1, which poll() takes as waiting without limit; a context
  // that is done gives 0.
  EXPECT_EQ(Context::Background().PollTimeoutMs(), -1);
}

TEST(Context, OnDoneFiresOnceOnCancelAndNotAfterRelease) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0};
  {
    // The watch must outlive the wait below, since its destruction releases it. The function may
    // run on another thread, hence the atomic counter and the polling for up to a second.
    auto w = ctx.OnDone([&] { fired++; });
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
    for (int i = 0; i < 200 && fired == 0; i++) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fired, 1);
  auto other = Context::WithCancel(Context::Background());
  { auto w = other.OnDone([&] { fired++; }); }
  other.Cancel();
  // Gives a call that should not happen time to show itself before the count is read.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fired, 1);
}

// A watch on a context that is already done runs at once; its function
// may use the context (or a lock that is held elsewhere while the context
// is asked) without the context's own lock being held around it.
TEST(Context, OnDoneOfADoneContextMayUseTheContext) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  // Shared with the detached thread, which may outlive this test; a promise on the stack would
  // then be gone.
  auto finished = std::make_shared<std::promise<bool>>();
  auto result = finished->get_future();
  // A thread of its own, left behind if it hangs, so a fault fails the test
  // instead of stopping the suite.
  std::thread([ctx, finished] {
    bool sawDone = false;
    auto w = ctx.OnDone([&] { sawDone = ctx.Done() && !ctx.Err(); });
    finished->set_value(sawDone);
  }).detach();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "OnDone's function ran under the context's lock";
  EXPECT_TRUE(result.get());
}

// Gives out at most step bytes per Read, which forces ReadFull to loop, and reports the end only
// on a call made after the data has run out.
struct ChunkReader : Reader {
  std::string data;
  size_t pos = 0, step;
  ChunkReader(std::string d, size_t s) : data(std::move(d)), step(s) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (pos >= data.size()) return Fail(ErrEOF());
    size_t k = std::min({n, step, data.size() - pos});
    memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

TEST(ReadFull, DistinguishesCleanAndTruncatedEnds) {
  char buf[4];
  ChunkReader whole("abcd", 1);
  ASSERT_TRUE(ReadFull(whole, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Nothing is left to read here, so the end is a clean one. Below, two of four bytes arrive
  // first, and the same end becomes "unexpected EOF".
  EXPECT_TRUE(ReadFull(whole, buf, 4).error().Is(ErrKind::EndOfStream));
  ChunkReader part("ab", 1);
  auto r = ReadFull(part, buf, 4);
  EXPECT_EQ(r.error().text(), "unexpected EOF");
}
