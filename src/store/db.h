// The store's SQLite plumbing: connections with their settings and their
// statement cache, the pool that lends them out, and a small statement
// wrapper that binds, steps and reads columns.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tandemoor::store {

// How long a statement waits for another connection's lock before it fails
// with SQLite's busy error.
inline constexpr int kBusyTimeoutMs = 5000;

// One SQLite connection, used by one caller at a time. While lent out it
// carries the borrower's context: a cancelled context interrupts running
// statements and ends waits for locks.
class Conn {
 public:
  // Opens the database file and applies the connection settings: WAL
  // journal, foreign-key enforcement, the busy time-out.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }

  // The prepared statement for `sql`, prepared once per connection. The
  // cache is keyed by the text's address, so `sql` must be a string with
  // static storage.
  Result<sqlite3_stmt*> Cached(const char* sql);

  // Runs one or more statements that return nothing of interest.
  Status Exec(const char* sql);

  // The error for a failed SQLite call: the context's when it ended the
  // call, SQLite's message otherwise.
  Error Err(int rc) const;

  void SetContext(const Context* ctx) { ctx_ = ctx; }
  const Context* context() const { return ctx_; }

  // Closes the handle; the first error, if any.
  Status CloseHandle();

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  static int onBusy(void* self, int count);
  static int onProgress(void* self);

  sqlite3* db_;
  const Context* ctx_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

class Pool;

// A connection borrowed from the pool for one operation; returned when the
// lease ends.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// The pool of connections to one database file. Idle connections are kept
// for reuse (with their prepared statements); more are opened on demand.
class Pool {
 public:
  explicit Pool(std::string path);
  ~Pool();

  // A connection for the caller, bound to its context.
  Result<Lease> Get(const Context& ctx);
  // Hands a connection (the first, opened by the caller) to the pool.
  void Put(std::unique_ptr<Conn> conn);
  // Closes the idle connections now and the lent ones as they come back.
  Status Close();

  // Write-ahead log pages after which a commit asks for a checkpoint
  // (SQLite's own automatic checkpoint uses the same figure).
  static constexpr int kCheckpointPages = 1000;

 private:
  static constexpr size_t kMaxIdle = 8;

  // Checkpoints run on a thread of the pool's own: with synchronous=NORMAL
  // a checkpoint is where the data is synced to disk, and the commit that
  // crossed the limit would otherwise wait for that sync.
  static int onWal(void* pool, sqlite3* db, const char* name, int pages);
  void requestCheckpoint();
  void runCheckpoints(std::stop_token stop);

  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
  bool checkpointWanted_ = false;  // under mu_
  std::condition_variable_any checkpointCv_;
  std::jthread checkpointer_;  // under mu_; last: the members above outlive it
};

// A statement in use: binds parameters (1-based), steps, reads columns
// (0-based). A cached statement is reset when this ends; a one-off
// statement is finalized.
class Stmt {
 public:
  // The connection's cached statement for a static SQL text.
  static Result<Stmt> Cached(Conn& conn, const char* sql);
  // A statement prepared for this use only (SQL built at run time).
  static Result<Stmt> OneOff(Conn& conn, const std::string& sql);

  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& Text(int i, std::string_view v);
  // NULL when empty.
  Stmt& TextOrNull(int i, std::string_view v);
  Stmt& Int(int i, int64_t v);
  Stmt& Null(int i);
  // The time as UTC timestamp text.
  Stmt& Timestamp(int i, const Time& t);
  // UTC timestamp text, or NULL for the zero time.
  Stmt& TimestampOrNull(int i, const Time& t);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps until done.
  Status Run();
  // Rows changed by the last Run (not counting trigger changes).
  int64_t Changes() const;

  // NULL reads as "" and 0.
  std::string ColText(int i) const;
  int64_t ColInt(int i) const;
  double ColDouble(int i) const;
  bool ColNull(int i) const;
  // Timestamp text; NULL, empty or unparsable text reads as the zero time.
  Time ColTime(int i) const;

 private:
  Stmt(Conn& conn, sqlite3_stmt* st, bool owned) : conn_(&conn), st_(st), owned_(owned) {}
  void bound(int rc);

  Conn* conn_;
  sqlite3_stmt* st_;
  bool owned_;
  int bindRc_ = SQLITE_OK;
};

// The rows of a cached statement whose parameters are texts (bound in order),
// each turned into a value by `read`.
template <class Read>
auto QueryAll(Pool& db, const Context& ctx, const char* sql, std::initializer_list<std::string_view> params,
              Read read) -> Result<std::vector<std::invoke_result_t<Read, const Stmt&>>> {
  auto c = TRY(db.Get(ctx));
  auto st = TRY(Stmt::Cached(*c, sql));
  int i = 1;
  for (auto p : params) st.Text(i++, p);
  std::vector<std::invoke_result_t<Read, const Stmt&>> out;
  while (TRY(st.Step())) out.push_back(read(st));
  return out;
}

// As QueryAll, for the first row only; an ErrNoRows() error when there is
// none.
template <class Read>
auto QueryOne(Pool& db, const Context& ctx, const char* sql, std::initializer_list<std::string_view> params,
              Read read) -> Result<std::invoke_result_t<Read, const Stmt&>> {
  auto c = TRY(db.Get(ctx));
  auto st = TRY(Stmt::Cached(*c, sql));
  int i = 1;
  for (auto p : params) st.Text(i++, p);
  if (!TRY(st.Step())) return Fail(ErrNoRows());
  return read(st);
}

// "sql: database is closed": the store was closed.
Error ErrStoreClosed();

// The stored form of a time: UTC timestamp text.
std::string TimestampText(const Time& t);

// The zero time replaced by the current time.
Time NowIfZero(const Time& t);

}  // namespace tandemoor::store
