// Many threads at once, waiting for locks, and cancellation.
#include <atomic>
#include <functional>
#include <thread>

#include "fixture.h"
#include "store/db.h"

using namespace tandemoor;
using namespace tandemoor::store;
using namespace storetest;
using namespace std::chrono_literals;

TEST_F(StoreTest, ManyThreadsWriteAndReadAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex errMu;
  auto fail = [&](const Error& e) {
    std::lock_guard lk(errMu);
    if (failures++ == 0) firstError = e.text();
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        Context c;
        std::string peer = "peer" + std::to_string(t);
        for (int i = 0; i < kEach; i++) {
          Message m;
          m.UUID = peer + "-" + std::to_string(i);
          m.Peer = peer;
          m.Direction = i % 2 ? "in" : "out";
          m.Text = "shared word " + std::to_string(i);
          m.At = At(i);
          if (auto r = s->AppendMessageFull(c, m); !r) fail(r.error());
          if (auto r = s->AppendMessageFull(c, m); !r) fail(r.error());  // duplicate, ignored
          if (auto r = s->Messages(c, peer, 10); !r) fail(r.error());
          if (i % 10 == 0) {
            if (auto r = s->SearchMessages(c, "shared", 5); !r) fail(r.error());
            if (auto r = s->SetSetting(c, "k" + std::to_string(t), std::to_string(i)); !r) fail(r.error());
            if (auto r = s->AddReaction(c, Reaction{m.UUID, "x", "👍", At(i)}); !r) fail(r.error());
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << firstError;
  EXPECT_EQ(SQL("SELECT count(*), count(DISTINCT uuid) FROM messages"),
            (Rows{{std::to_string(kThreads * kEach), std::to_string(kThreads * kEach)}}));
  for (int t = 0; t < kThreads; t++) {
    auto list = s->Messages(ctx, "peer" + std::to_string(t), 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; i++) EXPECT_EQ((*list)[i].Text, "shared word " + std::to_string(i));
  }
  EXPECT_EQ(s->SearchMessages(ctx, "shared", 1000)->size(), static_cast<size_t>(kThreads * kEach));
}

namespace {

// Holds the write lock of the database file from a connection of its own.
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    sqlite3_open(file.c_str(), &db_);
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    Release();
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  void Release() {
    if (ok_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    ok_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

}  // namespace

TEST_F(StoreTest, WritersWaitForTheLock) {
  WriteLock lock(DBPath());
  ASSERT_TRUE(lock.ok());
  std::jthread releaser([&] {
    std::this_thread::sleep_for(150ms);
    lock.Release();
  });
  auto r = s->AppendMessage(ctx, "bob", "in", "after the lock", At(0));
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(StoreTest, CancellingEndsTheWaitForALock) {
  WriteLock lock(DBPath());
  ASSERT_TRUE(lock.ok());
  auto c = Context::WithCancel(Context::Background());
  Status r;
  {
    // Cancelled early, unlocked much later: a writer still waiting when the
    // lock goes away would write.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      c.Cancel();
    });
    std::jthread releaser([&] {
      std::this_thread::sleep_for(600ms);
      lock.Release();
    });
    r = s->AppendMessage(c, "bob", "in", "never written", At(0));
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Canceled)) << r.error().text();
  EXPECT_EQ(SQL("SELECT count(*) FROM messages").at(0).at(0), "0");
  // The connection goes back to the pool in working order.
  EXPECT_TRUE(s->AppendMessage(ctx, "bob", "in", "written", At(0)));
}

// The outcome of an operation without its value.
template <class T>
Status drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return {};
}

TEST_F(StoreTest, CancelledContextStopsEveryOperation) {
  auto c = Context::WithCancel(Context::Background());
  c.Cancel();
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"GetSetting", [&] { return drop(s->GetSetting(c, "k")); }},
      {"SetSetting", [&] { return s->SetSetting(c, "k", "v"); }},
      {"AppendMessage", [&] { return s->AppendMessage(c, "bob", "in", "x", At(0)); }},
      {"Messages", [&] { return drop(s->Messages(c, "bob", 10)); }},
      {"ApplyMessageEdit", [&] { return drop(s->ApplyMessageEdit(c, "u", "x", At(0))); }},
      {"ReactionsForMessages", [&] { return drop(s->ReactionsForMessages(c, {"u"})); }},
      {"SearchMessages", [&] { return drop(s->SearchMessages(c, "x", 0)); }},
      {"UpsertPeer", [&] { return s->UpsertPeer(c, "bob"); }},
      {"AppendSling", [&] {
         SlingRecord r;
         r.ID = "s";
         r.Direction = "in";
         return s->AppendSling(c, r);
       }},
      {"UpdateBoothNotepad",
       [&] { return drop(s->UpdateBoothNotepad(c, BoothNotepad{"b", "t", 1, "me"})); }},
  };
  for (auto& [name, op] : ops) {
    auto r = op();
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(ErrKind::Canceled)) << name << ": " << r.error().text();
  }
  EXPECT_EQ(SQL("SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM app_settings) + "
                "(SELECT count(*) FROM peers) + (SELECT count(*) FROM slings) + (SELECT count(*) FROM booth_notepads)")
                .at(0)
                .at(0),
            "0");
}

// A statement that would run for a long time ends when its context does.
TEST(StoreConn, DeadlineInterruptsARunningStatement) {
  TempDir tmp;
  Pool pool(tmp.path + "/x.db");
  {
    auto c = Context::WithTimeout(Context::Background(), 50ms);
    auto lease = pool.Get(c);
    ASSERT_TRUE(lease) << lease.error().text();
    auto st = Stmt::OneOff(**lease, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000000) "
                                    "SELECT count(*) FROM n");
    ASSERT_TRUE(st) << st.error().text();
    auto r = st->Step();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrKind::Timeout)) << r.error().text();
  }
  Context bg;
  auto lease = pool.Get(bg);
  ASSERT_TRUE(lease);
  auto st = Stmt::OneOff(**lease, "SELECT 42");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColInt(0), 42);
}

namespace storetest {
namespace {

// Commits never checkpoint themselves: the pool's own thread copies the log
// into the database file behind them. If it did not, the database file
// would stay at its first size and the log would grow with every commit.
TEST_F(StoreTest, TheLogIsCheckpointedIntoTheDatabaseBehindTheWriters) {
  const std::string text(8192, 'x');
  constexpr int kMessages = 3000;  // about 24 MB of text, many log limits' worth
  for (int i = 0; i < kMessages; i++) {
    ASSERT_TRUE(s->AppendMessage(ctx, "peer", "in", text + std::to_string(i), At(i)));
  }
  namespace fs = std::filesystem;
  const uintmax_t written = uintmax_t{kMessages} * text.size();
  // At most the pages since the last request (under the limit) may still be
  // only in the log.
  const uintmax_t want = written - 2 * uintmax_t{tandemoor::store::Pool::kCheckpointPages} * 4096;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::file_size(DBPath()) < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(fs::file_size(DBPath()), want);
  EXPECT_EQ(Column(SQL("SELECT count(*) FROM messages")), std::vector<std::string>{std::to_string(kMessages)});
}

}  // namespace
}  // namespace storetest
