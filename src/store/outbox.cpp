// The outbox: frames for peers that could not be written yet, or whose
// receipt is still awaited, and the receipts that came.
#include <algorithm>
#include <optional>
#include <set>

#include "base/text.h"
#include "store/db.h"
#include "store/rows.h"

namespace tandemoor::store {

namespace {

// sent = 1: written at least once and waiting for the peer's receipt (a
// message's, or the answer to a mark written after the item); such an item
// is written again on the peer's next connection, since the write may have
// died with the connection that took it.
constexpr const char* kOutboxSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peer TEXT NOT NULL,
  type TEXT NOT NULL,
  body TEXT NOT NULL,
  message_uuid TEXT,
  sent INTEGER NOT NULL DEFAULT 0,
  queued_at TEXT NOT NULL,
  latest_key TEXT,
  body_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_outbox_peer ON outbox(peer, id);
CREATE INDEX IF NOT EXISTS idx_outbox_uuid ON outbox(message_uuid) WHERE message_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_outbox_latest ON outbox(peer, latest_key) WHERE latest_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_outbox_bytes ON outbox(peer, body_bytes);
CREATE TABLE IF NOT EXISTS message_receipts (
  message_uuid TEXT NOT NULL,
  peer TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (message_uuid, peer)
);
CREATE TABLE IF NOT EXISTS message_refusals (
  message_uuid TEXT NOT NULL,
  peer TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (message_uuid, peer)
);
)sql";

// A write transaction on a borrowed connection, rolled back unless
// committed.
class Tx {
 public:
  // Constructing a Tx starts nothing: Begin must succeed first, and the connection must outlive
  // the Tx, which holds only a reference to it.
  explicit Tx(Conn& c) : c_(c) {}
  // Each early return after Begin, such as one made by TRY, ends up here, so callers need no
  // cleanup of their own. The rollback's result is dropped because a destructor has no way to
  // report it.
  ~Tx() {
    if (open_) (void)c_.Exec("ROLLBACK");
  }
  Status Begin() {
    // IMMEDIATE takes the write lock now, so the commit cannot fail for a
    // lock another writer took meanwhile.
    TRY(c_.Exec("BEGIN IMMEDIATE"));
    // Set only once BEGIN has succeeded, so a failed Begin is not followed by a ROLLBACK of a
    // transaction this object never opened.
    open_ = true;
    return {};
  }
  Status Commit() {
    TRY(c_.Exec("COMMIT"));
    // Cleared only after COMMIT has succeeded. A failed commit can leave the transaction open, and
    // the destructor then rolls it back.
    open_ = false;
    return {};
  }

 private:
  Conn& c_;
  bool open_ = false;
};

// Whether `extra` more items of `bytes` bytes fit in the peer's queue and
// in all the queues together: nothing when they do, else ErrOutboxFull.
Result<std::optional<Error>> noRoom(Conn& c, const std::string& peer, int64_t extra, int64_t bytes) {
  // From the index on (peer, body_bytes) alone: the bodies themselves, up
  // to the bound in all, are not read for every send.
  static constexpr const char* kPeer = "SELECT count(*), coalesce(sum(body_bytes), 0) FROM outbox WHERE peer = ?1";
  static constexpr const char* kAll = "SELECT count(*), coalesce(sum(body_bytes), 0) FROM outbox";
  {
    auto st = TRY(Stmt::Cached(c, kPeer));
    st.Text(1, peer);
    if (TRY(st.Step()) && (st.ColInt(0) + extra > kOutboxMaxItems || st.ColInt(1) + bytes > kOutboxMaxBytes))
      return ErrOutboxFull(peer);
  }
  auto st = TRY(Stmt::Cached(c, kAll));
  if (TRY(st.Step()) && (st.ColInt(0) + extra > kOutboxMaxTotalItems || st.ColInt(1) + bytes > kOutboxMaxTotalBytes))
    return ErrOutboxFull("");
  return std::nullopt;
}

// Stores one peer's items of a send, after taking out what they replace;
// ErrOutboxFull instead when they do not fit (what was taken out is then
// the caller's to roll back).
Result<std::optional<Error>> enqueuePeer(Conn& c, const std::string& peer, const std::vector<const OutboxItem*>& items,
                   std::vector<std::pair<const OutboxItem*, int64_t>>& stored) {
  static constexpr const char* kReplace = "DELETE FROM outbox WHERE peer = ?1 AND latest_key = ?2";
  static constexpr const char* kInsert =
      "INSERT INTO outbox (peer, type, body, message_uuid, sent, queued_at, latest_key, body_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?6, ?5, ?7, ?8)";
  int64_t bytes = 0;
  std::set<std::string_view> latest;
  for (const auto* it : items) {
    bytes += static_cast<int64_t>(it->Body.size());
    if (!it->Latest.empty()) latest.insert(it->Latest);
  }
  for (auto key : latest) {
    auto del = TRY(Stmt::Cached(c, kReplace));
    del.Text(1, peer).Text(2, key);
    TRY(del.Run());
  }
  if (auto full = TRY(noRoom(c, peer, static_cast<int64_t>(items.size()), bytes))) return full;
  for (size_t i = 0; i < items.size(); i++) {
    const OutboxItem& it = *items[i];
    // Of one key within the send, the last item is the one kept.
    if (!it.Latest.empty() && std::any_of(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end(),
                                          [&](const OutboxItem* later) { return later->Latest == it.Latest; }))
      continue;
    auto st = TRY(Stmt::Cached(c, kInsert));
    st.Text(1, it.Peer).Text(2, it.Type).Text(3, it.Body).TextOrNull(4, it.MessageUUID).Timestamp(5, NowIfZero(it.QueuedAt));
    st.Int(6, it.Sent ? 1 : 0).TextOrNull(7, it.Latest).Int(8, static_cast<int64_t>(it.Body.size()));
    TRY(st.Run());
    stored.emplace_back(&it, sqlite3_last_insert_rowid(c.handle()));
  }
  return std::nullopt;
}

// The indexes follow the column order of the SELECT in OutboxAfter, so a column added or moved
// there must be changed here as well.
OutboxItem readItem(const Stmt& st) {
  OutboxItem it;
  it.ID = st.ColInt(0);
  it.Peer = st.ColText(1);
  it.Type = st.ColText(2);
  it.Body = st.ColText(3);
  it.MessageUUID = st.ColText(4);
  it.Sent = st.ColInt(5) != 0;
  it.QueuedAt = st.ColTime(6);
  return it;
}

}  // namespace

Status CreateOutboxTables(Conn& c) {
  // Outboxes of earlier versions lack the later columns (and a fresh
  // database has no outbox yet); the sizes of the items they hold are
  // counted once, as the column comes.
  struct Added {
    const char* column;
    const char* fill;
  } added[] = {
      {"ALTER TABLE outbox ADD COLUMN latest_key TEXT", nullptr},
      {"ALTER TABLE outbox ADD COLUMN body_bytes INTEGER NOT NULL DEFAULT 0",
       "UPDATE outbox SET body_bytes = length(CAST(body AS BLOB))"},
  };
  for (const auto& a : added) {
    auto st = c.Exec(a.column);
    if (st && a.fill != nullptr) TRY(c.Exec(a.fill));
    if (!st && st.error().text().find("duplicate column name") == std::string::npos &&
        st.error().text().find("no such table") == std::string::npos)
      return st;
  }
  return c.Exec(kOutboxSchema);
}

Error ErrOutboxFull(std::string_view peer) {
  if (peer.empty()) return Error("outbox is full");
  return Error("outbox to " + Quote(peer) + " is full");
}

Error ErrNotepadOvertaken() { return Error("a newer notepad is stored"); }

Status Store::Enqueue(const Context& ctx, const std::vector<OutboxItem>& items, const Message* m,
                      std::vector<int64_t>* ids) {
  Outgoing out;
  out.items = items;
  out.message = m;
  auto queued = TRY(Enqueue(ctx, out));
  if (ids != nullptr) *ids = std::move(queued.ids);
  return {};
}

Result<Queued> Store::Enqueue(const Context& ctx, const Outgoing& out) {
  // Per peer, in the order of its first item.
  std::vector<std::pair<std::string, std::vector<const OutboxItem*>>> perPeer;
  for (const auto& it : out.items) {
    auto p = std::find_if(perPeer.begin(), perPeer.end(), [&](const auto& e) { return e.first == it.Peer; });
    if (p == perPeer.end()) p = perPeer.insert(perPeer.end(), {it.Peer, {}});
    p->second.push_back(&it);
  }
  auto c = TRY(db_->Get(ctx));
  Tx tx(*c);
  TRY(tx.Begin());
  if (out.notepad != nullptr && !TRY(UpdateBoothNotepadOn(*c, *out.notepad))) return Fail(ErrNotepadOvertaken());
  if (out.message != nullptr) TRY(AppendMessageOn(*c, *out.message));
  Queued q;
  std::vector<std::pair<const OutboxItem*, int64_t>> stored;
  std::optional<Error> firstFull;
  for (const auto& [peer, items] : perPeer) {
    TRY(c->Exec("SAVEPOINT peer"));
    size_t before = stored.size();
    auto full = enqueuePeer(*c, peer, items, stored);
    if (!full || *full) {
      stored.resize(before);
      TRY(c->Exec("ROLLBACK TO peer"));
    }
    TRY(c->Exec("RELEASE peer"));
    if (!full) return std::unexpected(full.error());
    if (!*full) continue;
    if (!out.leaveOutFull) return Fail(**full);
    q.full.push_back(peer);
    if (!firstFull) firstFull = **full;
  }
  if (!perPeer.empty() && q.full.size() == perPeer.size()) return std::unexpected(*firstFull);
  TRY(tx.Commit());
  // In the order of the send's items (they sit in one vector).
  std::sort(stored.begin(), stored.end());
  for (const auto& [item, id] : stored) q.ids.push_back(id);
  return q;
}

// Reads one page of a peer's queue in id order, both sent and unsent items. To go on, pass the
// last id received as afterID; the bound is exclusive, so no item comes twice.
Result<std::vector<OutboxItem>> Store::OutboxAfter(const Context& ctx, std::string_view peer, int64_t afterID,
                                                   int limit) {
  static constexpr const char* kSql =
      "SELECT id, peer, type, body, message_uuid, sent, queued_at FROM outbox "
      "WHERE peer = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, peer).Int(2, afterID).Int(3, limit);
  std::vector<OutboxItem> out;
  while (TRY(st.Step())) out.push_back(readItem(st));
  return out;
}

// Records the result of a round of writes: items in sent stay queued with the flag set, items in
// done are removed. An id that no longer exists matches no row and is not an error.
Status Store::OutboxWritten(const Context& ctx, const std::vector<int64_t>& sent, const std::vector<int64_t>& done) {
  static constexpr const char* kSent = "UPDATE outbox SET sent = 1 WHERE id = ?1";
  static constexpr const char* kDone = "DELETE FROM outbox WHERE id = ?1";
  if (sent.empty() && done.empty()) return {};
  auto c = TRY(db_->Get(ctx));
  Tx tx(*c);
  TRY(tx.Begin());
  // The sent list runs before the done list, so an id in both ends up deleted.
  for (auto [sql, ids] : {std::pair{kSent, &sent}, std::pair{kDone, &done}}) {
    for (int64_t id : *ids) {
      auto st = TRY(Stmt::Cached(*c, sql));
      st.Int(1, id);
      TRY(st.Run());
    }
  }
  return tx.Commit();
}

namespace {

// A peer's word on messages in its queue (a receipt or a refusal): of
// `uuids`, those in the peer's outbox leave it and are recorded by `record`
// (message uuid, peer, time). The uuids taken.
Result<std::vector<std::string>> takeAnswered(Pool& db, const Context& ctx, const char* record, std::string_view peer,
                                              const std::vector<std::string>& uuids, Time at) {
  static constexpr const char* kTake = "DELETE FROM outbox WHERE peer = ?1 AND message_uuid = ?2";
  std::vector<std::string> taken;
  if (uuids.empty()) return taken;
  auto c = TRY(db.Get(ctx));
  Tx tx(*c);
  TRY(tx.Begin());
  std::set<std::string_view> seen;
  for (const auto& u : uuids) {
    if (u.empty() || !seen.insert(u).second) continue;
    auto del = TRY(Stmt::Cached(*c, kTake));
    del.Text(1, peer).Text(2, u);
    TRY(del.Run());
    if (del.Changes() == 0) continue;
    auto rec = TRY(Stmt::Cached(*c, record));
    rec.Text(1, u).Text(2, peer).Timestamp(3, NowIfZero(at));
    TRY(rec.Run());
    taken.push_back(u);
  }
  TRY(tx.Commit());
  return taken;
}

}  // namespace

Result<std::vector<std::string>> Store::ApplyReceipt(const Context& ctx, std::string_view peer,
                                                     const std::vector<std::string>& uuids, Time at) {
  static constexpr const char* kRecord =
      "INSERT INTO message_receipts (message_uuid, peer, at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(message_uuid, peer) DO NOTHING";
  return takeAnswered(*db_, ctx, kRecord, peer, uuids, at);
}

Result<std::vector<std::string>> Store::ApplyRefusal(const Context& ctx, std::string_view peer,
                                                     const std::vector<std::string>& uuids, Time at) {
  static constexpr const char* kRecord =
      "INSERT INTO message_refusals (message_uuid, peer, at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(message_uuid, peer) DO NOTHING";
  return takeAnswered(*db_, ctx, kRecord, peer, uuids, at);
}

// Removes what a mark confirms and returns how many items went. With upTo 7, a sent item 5 without
// a uuid is removed, while item 6 with a uuid waits for ApplyReceipt and an unsent item 7 stays to
// be written.
Result<int64_t> Store::OutboxMarked(const Context& ctx, std::string_view peer, int64_t upTo) {
  static constexpr const char* kSql =
      "DELETE FROM outbox WHERE peer = ?1 AND id <= ?2 AND message_uuid IS NULL AND sent = 1";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, peer).Int(2, upTo);
  TRY(st.Run());
  return st.Changes();
}

Result<std::vector<std::string>> Store::OutboxPeers(const Context& ctx) {
  static constexpr const char* kSql = "SELECT DISTINCT peer FROM outbox ORDER BY peer";
  return QueryAll(*db_, ctx, kSql, {}, [](const Stmt& st) { return st.ColText(0); });
}

// Withdraws a message from the peers it has not been written to and returns those peers. Items
// with sent = 1 stay, since their peer may already have the message.
Result<std::vector<std::string>> Store::DropQueuedMessage(const Context& ctx, std::string_view uuid) {
  static constexpr const char* kSql = "DELETE FROM outbox WHERE message_uuid = ?1 AND sent = 0 RETURNING peer";
  return QueryAll(*db_, ctx, kSql, {uuid}, [](const Stmt& st) { return st.ColText(0); });
}

Result<std::map<std::string, std::map<std::string, std::string>>> Store::Deliveries(
    const Context& ctx, const std::vector<std::string>& uuids) {
  static constexpr const char* kQueue = "SELECT peer, sent FROM outbox WHERE message_uuid = ?1";
  static constexpr const char* kReceipts = "SELECT peer FROM message_receipts WHERE message_uuid = ?1";
  static constexpr const char* kRefusals = "SELECT peer FROM message_refusals WHERE message_uuid = ?1";
  std::map<std::string, std::map<std::string, std::string>> out;
  auto c = TRY(db_->Get(ctx));
  for (const auto& u : uuids) {
    if (u.empty()) continue;
    std::map<std::string, std::string> peers;
    {
      auto st = TRY(Stmt::Cached(*c, kQueue));
      st.Text(1, u);
      while (TRY(st.Step()))
        peers[st.ColText(0)] = std::string(st.ColInt(1) != 0 ? delivery::kSent : delivery::kQueued);
    }
    {
      auto st = TRY(Stmt::Cached(*c, kReceipts));
      st.Text(1, u);
      while (TRY(st.Step())) peers[st.ColText(0)] = std::string(delivery::kDelivered);
    }
    {
      auto st = TRY(Stmt::Cached(*c, kRefusals));
      st.Text(1, u);
      while (TRY(st.Step())) peers[st.ColText(0)] = std::string(delivery::kRefused);
    }
    if (!peers.empty()) out.emplace(u, std::move(peers));
  }
  return out;
}

}  // namespace tandemoor::store
