// Opening and closing the store, its schema and migration, and settings.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/sys.h"
#include "base/text.h"
#include "store/db.h"
#include "store/rows.h"

namespace tandemoor::store {

namespace {

// The whole schema. Every statement carries IF NOT EXISTS, so running it on
// a current database changes nothing.
//
// idx_messages_direct_id and idx_messages_booth_id hold every message once,
// under its conversation, in id order (an index keeps equal keys in rowid
// order): they serve the lists of a conversation's newest messages without
// sorting the whole conversation.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS peers (
  name TEXT PRIMARY KEY,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peer TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
  text TEXT NOT NULL,
  at TEXT NOT NULL,
  booth_id TEXT,
  uuid TEXT,
  parent_uuid TEXT,
  edited_at TEXT,
  deleted_at TEXT,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_messages_peer_at ON messages(peer, at);
CREATE INDEX IF NOT EXISTS idx_messages_booth_at ON messages(booth_id, at);
CREATE INDEX IF NOT EXISTS idx_messages_uuid ON messages(uuid) WHERE uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_messages_direct_id ON messages(peer) WHERE booth_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_messages_booth_id ON messages(booth_id) WHERE booth_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS message_reactions (
  message_uuid TEXT NOT NULL,
  peer TEXT NOT NULL,
  emoji TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (message_uuid, peer, emoji)
);
CREATE INDEX IF NOT EXISTS idx_reactions_message ON message_reactions(message_uuid);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  content='messages',
  content_rowid='id'
);
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS booths (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  founder TEXT NOT NULL,
  founded_at TEXT NOT NULL,
  motto TEXT
);
CREATE TABLE IF NOT EXISTS booth_members (
  booth_id TEXT NOT NULL,
  peer_name TEXT NOT NULL,
  joined_at TEXT NOT NULL,
  PRIMARY KEY (booth_id, peer_name)
);
CREATE TABLE IF NOT EXISTS booth_notepads (
  booth_id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  version INTEGER NOT NULL,
  last_editor TEXT NOT NULL,
  last_modified TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS slings (
  id TEXT PRIMARY KEY,
  peer TEXT NOT NULL,
  direction TEXT NOT NULL CHECK (direction IN ('in', 'out')),
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  mime TEXT,
  path TEXT NOT NULL,
  sha256 TEXT,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_slings_peer_started ON slings(peer, started_at);
)sql";

// Tables added beside the original schema: made where missing. The slings
// table keeps the columns it always had (older stores and their readers
// know it so); what a sling gained since lives in side tables keyed by its
// id, which go with its row.
//  - sling_booths: the booth a sling was slung to, one row per sling that
//    had one (a file between two nodes has none).
//  - sling_outcomes: how a sling's latest run ended (why it failed, where a
//    resumed one went on from), one row per sling that has something to say.
//  - sling_transfers: each transfer of an outgoing sling, one row per peer
//    it went to: a booth sling goes to every member under one id, and each
//    member's conversation shows how its own transfer stands.
constexpr const char* kAddedTables = R"sql(
CREATE TABLE IF NOT EXISTS sling_booths (
  sling_id TEXT PRIMARY KEY,
  booth_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sling_booths_booth ON sling_booths(booth_id);
CREATE TABLE IF NOT EXISTS sling_outcomes (
  sling_id TEXT PRIMARY KEY,
  reason TEXT NOT NULL,
  resumed_from INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER IF NOT EXISTS slings_ad AFTER DELETE ON slings BEGIN
  DELETE FROM sling_booths WHERE sling_id = old.id;
  DELETE FROM sling_outcomes WHERE sling_id = old.id;
END;
CREATE TABLE IF NOT EXISTS sling_transfers (
  sling_id TEXT NOT NULL,
  peer TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  reason TEXT NOT NULL DEFAULT '',
  resumed_from INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (sling_id, peer)
);
CREATE INDEX IF NOT EXISTS idx_sling_transfers_peer ON sling_transfers(peer);
CREATE TRIGGER IF NOT EXISTS slings_ad_transfers AFTER DELETE ON slings BEGIN
  DELETE FROM sling_transfers WHERE sling_id = old.id;
END;
)sql";

// Columns that messages tables of older databases lack, in the order they
// were added.
constexpr const char* kMessageColumns[] = {
    "ALTER TABLE messages ADD COLUMN booth_id TEXT",
    "ALTER TABLE messages ADD COLUMN uuid TEXT",
    "ALTER TABLE messages ADD COLUMN parent_uuid TEXT",
    "ALTER TABLE messages ADD COLUMN edited_at TEXT",
    "ALTER TABLE messages ADD COLUMN deleted_at TEXT",
    "ALTER TABLE messages ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
};

// Indexes every message the full-text index does not hold yet. The index is
// external-content, so a rowid lookup in messages_fts itself would read the
// messages table and find every row; its document-size table is what lists
// the rows it has really indexed. The full comparison reads every row, so it
// runs only when the index holds a different number of documents than there
// are messages (rows leave both only together, through the delete trigger).
constexpr const char* kBackfillNeeded =
    "SELECT (SELECT count(*) FROM messages) <> (SELECT count(*) FROM messages_fts_docsize)";
constexpr const char* kBackfill = R"sql(
INSERT INTO messages_fts(rowid, text)
SELECT id, text FROM messages
WHERE NOT EXISTS (SELECT 1 FROM messages_fts_docsize d WHERE d.id = messages.id)
)sql";

Status backfill(Conn& c) {
  auto st = TRY(Stmt::OneOff(c, kBackfillNeeded));
  if (!TRY(st.Step()) || st.ColInt(0) == 0) return {};
  return c.Exec(kBackfill);
}

Status addMessageColumns(Conn& c) {
  for (const char* sql : kMessageColumns) {
    auto st = c.Exec(sql);
    if (!st && st.error().text().find("duplicate column name") == std::string::npos)
      return Fail("migrate " + Quote(sql), st.error());
  }
  return {};
}

Result<bool> tableExists(Conn& c, const char* name) {
  static constexpr const char* kSql = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
  auto st = TRY(Stmt::OneOff(c, kSql));
  st.Text(1, name);
  return st.Step();
}

// Brings a database of any earlier version up to date: the schema, the
// columns added to messages over time, the full-text index of rows written
// before it existed.
Status migrate(Conn& c) {
  // The schema indexes columns that older messages tables lack, so such a
  // table gets them before the schema runs.
  if (TRY(tableExists(c, "messages"))) TRY(addMessageColumns(c));
  TRY(c.Exec(kSchema));
  TRY(c.Exec(kAddedTables));
  TRY(addMessageColumns(c));
  TRY(CreateOutboxTables(c));
  TRY_WRAP(backfill(c), "backfill messages_fts");
  return {};
}

// Makes the database file (and its journal files, when there) the owner's
// alone, creating the database 0600 when missing; SQLite gives its journal
// files the database's mode. A link in place of any of them is refused.
Status makePrivateFiles(const std::string& dbPath) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = dbPath + suffix;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (*suffix ? 0 : O_CREAT);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      if (errno == ENOENT && *suffix) continue;
      return Fail(SysError("open " + path, errno));
    }
    struct stat st{};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
    if (!regular) return Fail(Error(path + " is not a regular file"));
  }
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<Pool> pool) : db_(std::move(pool)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  if (auto st = MakeDirs(dataDir, 0700); !st) return Fail("mkdir " + Quote(dataDir), st.error());
  std::string path = (std::filesystem::path(dataDir) / "store.db").lexically_normal().string();

  if (auto st = makePrivateFiles(path); !st) return Fail("open sqlite at " + Quote(path), st.error());
  auto conn = Conn::Open(path);
  if (!conn) return Fail("open sqlite at " + Quote(path), conn.error());
  Conn& c = **conn;
  Context bg = Context::Background();
  c.SetContext(&bg);
  if (auto st = c.Exec("SELECT count(*) FROM sqlite_master"); !st)
    return Fail("ping sqlite at " + Quote(path), st.error());
  if (auto st = migrate(c); !st) return Fail("migrate", st.error());
  c.SetContext(nullptr);

  auto pool = std::make_unique<Pool>(path);
  pool->Put(std::move(*conn));
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

Status Store::Close() { return db_->Close(); }

// ---- settings ----

Result<std::string> Store::GetSetting(const Context& ctx, std::string_view key) {
  static constexpr const char* kSql = "SELECT value FROM app_settings WHERE key = ?1";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, key);
  if (!TRY(st.Step())) return std::string();
  return st.ColText(0);
}

Status Store::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  static constexpr const char* kSql =
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, key).Text(2, value);
  return st.Run();
}

Status Store::DeleteSetting(const Context& ctx, std::string_view key) {
  static constexpr const char* kSql = "DELETE FROM app_settings WHERE key = ?1";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, key);
  return st.Run();
}

}  // namespace tandemoor::store
