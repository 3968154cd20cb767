#include "store/db.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace tandemoor::store {

namespace {

// VM instructions between two looks at the borrower's context.
constexpr int kProgressOps = 1000;

}  // namespace

Error ErrStoreClosed() { return Error("sql: database is closed", ErrKind::Closed); }

std::string TimestampText(const Time& t) { return t.UTC().Format(); }

Time NowIfZero(const Time& t) { return t.IsZero() ? Time::Now() : t; }

// ---- Conn ----

namespace {

// SQLite's allocation statistics take one process-wide mutex on every
// allocation, which every connection of the pool contends for; nothing here
// reads them. The setting only takes before SQLite initialises; later it is
// refused and the statistics simply stay on.
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  configureOnce();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Fail(err);
  }
  std::unique_ptr<Conn> c(new Conn(db));
  // The busy handler waits like SQLite's own busy time-out (same steps, same
  // limit) but gives up as soon as the borrower's context ends.
  sqlite3_busy_handler(db, &Conn::onBusy, c.get());
  sqlite3_progress_handler(db, kProgressOps, &Conn::onProgress, c.get());
  TRY(c->Exec("PRAGMA journal_mode = WAL"));
  TRY(c->Exec("PRAGMA foreign_keys = 1"));
  // With WAL, NORMAL syncs at checkpoints instead of at every commit: a
  // crash of the program loses nothing, a power cut at most the latest
  // commits, and the database stays intact either way.
  TRY(c->Exec("PRAGMA synchronous = NORMAL"));
  return c;
}

Conn::~Conn() { (void)CloseHandle(); }

Status Conn::CloseHandle() {
  if (!db_) return {};
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err(sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(err);
  }
  db_ = nullptr;
  return {};
}

int Conn::onBusy(void* self, int count) {
  auto* c = static_cast<Conn*>(self);
  // A writer holds the lock for a fraction of a millisecond, so the first
  // waits are that short: 50 us doubling to 800 us (1.55 ms in all). Waiting
  // a whole millisecond or more at once, as SQLite does, made two writers
  // that meet (a send and a receipt, say) cost each other milliseconds.
  static constexpr int kFineSteps = 5;
  if (count < kFineSteps) {
    auto d = std::chrono::microseconds(50 << count);
    if (c->ctx_) return c->ctx_->WaitFor(d) ? 0 : 1;
    std::this_thread::sleep_for(d);
    return 1;
  }
  count -= kFineSteps;
  // Then SQLite's default back-off: short sleeps first, then 100 ms steps.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int n = sizeof kDelays / sizeof kDelays[0];
  int delay, prior;
  if (count < n) {
    delay = kDelays[count];
    prior = kTotals[count];
  } else {
    delay = kDelays[n - 1];
    prior = kTotals[n - 1] + delay * (count - (n - 1));
  }
  if (prior + delay > kBusyTimeoutMs) {
    delay = kBusyTimeoutMs - prior;
    if (delay <= 0) return 0;
  }
  if (c->ctx_) return c->ctx_->WaitFor(std::chrono::milliseconds(delay)) ? 0 : 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

int Conn::onProgress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->ctx_ && c->ctx_->Done() ? 1 : 0;
}

Result<sqlite3_stmt*> Conn::Cached(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return Fail(Err(rc));
  stmts_.emplace(sql, st);
  return st;
}

Status Conn::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = Err(rc);
  if (err.kind() == ErrKind::Other && msg) err = Error(msg);
  sqlite3_free(msg);
  return Fail(err);
}

Error Conn::Err(int rc) const {
  if (ctx_ && (rc == SQLITE_INTERRUPT || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)) {
    if (auto st = ctx_->Err(); !st) return st.error();
  }
  return Error(sqlite3_errmsg(db_));
}

// ---- Pool and Lease ----

Lease::~Lease() {
  if (!conn_) return;
  conn_->SetContext(nullptr);
  pool_->Put(std::move(conn_));
}

// The checkpoint thread starts with the pool, so the process's threads
// stay at one level however the load comes and goes.
Pool::Pool(std::string path) : path_(std::move(path)) {
  checkpointer_ = std::jthread([this](std::stop_token stop) { runCheckpoints(stop); });
}

Pool::~Pool() { (void)Close(); }

Result<Lease> Pool::Get(const Context& ctx) {
  TRY(ctx.Err());
  std::unique_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrStoreClosed());
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) c = TRY(Conn::Open(path_));
  // Replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(c->handle(), &Pool::onWal, this);
  c->SetContext(&ctx);
  return Lease(this, std::move(c));
}

int Pool::onWal(void* pool, sqlite3*, const char*, int pages) {
  if (pages >= kCheckpointPages) static_cast<Pool*>(pool)->requestCheckpoint();
  return SQLITE_OK;
}

void Pool::requestCheckpoint() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  checkpointWanted_ = true;
  checkpointCv_.notify_one();
}

void Pool::runCheckpoints(std::stop_token stop) {
  std::unique_ptr<Conn> conn;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (!checkpointCv_.wait(lk, stop, [&] { return checkpointWanted_; })) break;
      checkpointWanted_ = false;
    }
    if (!conn) {
      auto opened = Conn::Open(path_);
      if (!opened) continue;  // the next commit past the limit asks again
      conn = std::move(*opened);
    }
    // PASSIVE: copies what no reader still needs and waits for nobody; a
    // later request finishes the rest.
    (void)conn->Exec("PRAGMA wal_checkpoint(PASSIVE)");
  }
  if (conn) (void)conn->CloseHandle();
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lk(mu_);
  if (!closed_ && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
    return;
  }
  lk.unlock();
  (void)conn->CloseHandle();
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::jthread checkpointer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    checkpointer.swap(checkpointer_);
  }
  if (checkpointer.joinable()) {
    checkpointer.request_stop();
    checkpointer.join();
  }
  Status first;
  for (auto& c : idle) {
    auto st = c->CloseHandle();
    if (!st && first) first = st;
  }
  return first;
}

// ---- Stmt ----

Result<Stmt> Stmt::Cached(Conn& conn, const char* sql) {
  sqlite3_stmt* st = TRY(conn.Cached(sql));
  return Stmt(conn, st, false);
}

Result<Stmt> Stmt::OneOff(Conn& conn, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return Fail(conn.Err(rc));
  }
  return Stmt(conn, st, true);
}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_), owned_(o.owned_), bindRc_(o.bindRc_) {
  o.st_ = nullptr;
}

Stmt::~Stmt() {
  if (!st_) return;
  if (owned_) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void Stmt::bound(int rc) {
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
}

Stmt& Stmt::Text(int i, std::string_view v) {
  // A null data pointer would bind NULL; an empty text must stay text.
  const char* p = v.data() ? v.data() : "";
  bound(sqlite3_bind_text64(st_, i, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::TextOrNull(int i, std::string_view v) { return v.empty() ? Null(i) : Text(i, v); }

Stmt& Stmt::Int(int i, int64_t v) {
  bound(sqlite3_bind_int64(st_, i, v));
  return *this;
}

Stmt& Stmt::Null(int i) {
  bound(sqlite3_bind_null(st_, i));
  return *this;
}

Stmt& Stmt::Timestamp(int i, const Time& t) { return Text(i, TimestampText(t)); }

Stmt& Stmt::TimestampOrNull(int i, const Time& t) { return t.IsZero() ? Null(i) : Timestamp(i, t); }

Result<bool> Stmt::Step() {
  if (bindRc_ != SQLITE_OK) return Fail(Error(sqlite3_errstr(bindRc_)));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // With prepare_v2/v3 the step's code is the error itself.
  return Fail(conn_->Err(rc));
}

Status Stmt::Run() {
  while (TRY(Step())) {
  }
  return {};
}

int64_t Stmt::Changes() const { return sqlite3_changes64(conn_->handle()); }

std::string Stmt::ColText(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}

int64_t Stmt::ColInt(int i) const { return sqlite3_column_int64(st_, i); }

double Stmt::ColDouble(int i) const { return sqlite3_column_double(st_, i); }

bool Stmt::ColNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

Time Stmt::ColTime(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  if (!p) return Time();
  return ParseTimeOrZero(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, i))));
}

}  // namespace tandemoor::store
