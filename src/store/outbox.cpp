// The outbox: frames for peers that could not be written yet, or whose
// receipt is still awaited, and the receipts that came.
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
  queued_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outbox_peer ON outbox(peer, id);
CREATE INDEX IF NOT EXISTS idx_outbox_uuid ON outbox(message_uuid) WHERE message_uuid IS NOT NULL;
CREATE TABLE IF NOT EXISTS message_receipts (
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

// Whether `extra` more items of `bytes` bytes fit in the peer's queue.
Status checkRoom(Conn& c, const std::string& peer, int64_t extra, int64_t bytes) {
  // sum over no rows is NULL, hence the coalesce: a peer with nothing queued counts as 0 items and
  // 0 bytes.
  static constexpr const char* kSql = "SELECT count(*), coalesce(sum(length(body)), 0) FROM outbox WHERE peer = ?1";
  auto st = TRY(Stmt::Cached(c, kSql));
  st.Text(1, peer);
  if (!TRY(st.Step())) return {};
  // Reaching a limit exactly still fits. With kOutboxMaxItems - 2 items held, an extra of 2 passes
  // and an extra of 3 is refused.
  if (st.ColInt(0) + extra > kOutboxMaxItems || st.ColInt(1) + bytes > kOutboxMaxBytes)
    return Fail(ErrOutboxFull(peer));
  return {};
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

// Every statement in the schema is IF NOT EXISTS, so running it on a database that has the tables
// changes nothing. For the same reason, a column added to the schema text does not reach a table
// that already exists.
Status CreateOutboxTables(Conn& c) { return c.Exec(kOutboxSchema); }

Error ErrOutboxFull(std::string_view peer) { return Error("outbox to " + Quote(peer) + " is full"); }

// Stores the items, and the message if one is given, in one transaction: either all of it is
// written or none. One peer without room refuses the whole batch, including items for other peers.
Status Store::Enqueue(const Context& ctx, const std::vector<OutboxItem>& items, const Message* m,
                      std::vector<int64_t>* ids) {
  // The last two parameters are numbered out of column order: ?6 is sent and ?5 is queued_at. The
  // binds below go by these numbers.
  static constexpr const char* kInsert =
      "INSERT INTO outbox (peer, type, body, message_uuid, sent, queued_at) VALUES (?1, ?2, ?3, ?4, ?6, ?5)";
  auto c = TRY(db_->Get(ctx));
  // Declared after the connection, so it is destroyed before it, and a rollback runs while the
  // connection is still held.
  Tx tx(*c);
  TRY(tx.Begin());
  // Totals are built per peer first, so that the batch is checked as a whole. Two items of 100 and
  // 50 bytes for one peer are checked once as 2 items and 150 bytes, not as two items that would
  // each fit alone.
  std::map<std::string, std::pair<int64_t, int64_t>> perPeer;  // items, bytes
  for (const auto& it : items) {
    auto& [n, bytes] = perPeer[it.Peer];
    ++n;
    bytes += static_cast<int64_t>(it.Body.size());
  }
  // Checked after Begin: the write lock is already held, so no other writer can fill the queue
  // between this count and the inserts.
  for (const auto& [peer, add] : perPeer) TRY(checkRoom(*c, peer, add.first, add.second));
  std::vector<int64_t> stored;
  stored.reserve(items.size());
  // A message whose uuid is stored already is skipped without an error, and the items are queued
  // all the same.
  if (m != nullptr) TRY(AppendMessageOn(*c, *m));
  for (const auto& it : items) {
    auto st = TRY(Stmt::Cached(*c, kInsert));
    st.Text(1, it.Peer).Text(2, it.Type).Text(3, it.Body).TextOrNull(4, it.MessageUUID).Timestamp(5, NowIfZero(it.QueuedAt));
    st.Int(6, it.Sent ? 1 : 0);
    TRY(st.Run());
    // Must be read straight after the item's insert, since the next insert on this connection
    // replaces it. The ids therefore line up with items by index.
    stored.push_back(sqlite3_last_insert_rowid(c->handle()));
  }
  TRY(tx.Commit());
  // Handed over only after the commit, so on failure the caller's vector is left as it was.
  if (ids != nullptr) *ids = std::move(stored);
  return {};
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

// Settles a peer's receipt for messages and returns the uuids that were still queued for that
// peer. Removal and receipt share a transaction, so an item cannot leave the queue without its
// receipt being recorded.
Result<std::vector<std::string>> Store::ApplyReceipt(const Context& ctx, std::string_view peer,
                                                     const std::vector<std::string>& uuids, Time at) {
  // Matching the peer too leaves the same message queued for other peers.
  static constexpr const char* kTake = "DELETE FROM outbox WHERE peer = ?1 AND message_uuid = ?2";
  static constexpr const char* kRecord =
      "INSERT INTO message_receipts (message_uuid, peer, at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(message_uuid, peer) DO NOTHING";
  std::vector<std::string> taken;
  if (uuids.empty()) return taken;
  auto c = TRY(db_->Get(ctx));
  Tx tx(*c);
  TRY(tx.Begin());
  // The views point into uuids, which outlives the set.
  std::set<std::string_view> seen;
  for (const auto& u : uuids) {
    if (u.empty() || !seen.insert(u).second) continue;
    auto del = TRY(Stmt::Cached(*c, kTake));
    del.Text(1, peer).Text(2, u);
    TRY(del.Run());
    // Nothing was queued for this peer under this uuid, as with a receipt that comes a second
    // time: it is neither recorded nor returned.
    if (del.Changes() == 0) continue;
    auto rec = TRY(Stmt::Cached(*c, kRecord));
    rec.Text(1, u).Text(2, peer).Timestamp(3, NowIfZero(at));
    TRY(rec.Run());
    taken.push_back(u);
  }
  TRY(tx.Commit());
  return taken;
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

// Maps each uuid to its peers and their delivery states. A uuid with neither a queued item nor a
// receipt is absent from the result, not present with an empty map.
Result<std::map<std::string, std::map<std::string, std::string>>> Store::Deliveries(
    const Context& ctx, const std::vector<std::string>& uuids) {
  static constexpr const char* kQueue = "SELECT peer, sent FROM outbox WHERE message_uuid = ?1";
  static constexpr const char* kReceipts = "SELECT peer FROM message_receipts WHERE message_uuid = ?1";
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
      // Read after the queue so that a receipt overrides a queued or sent state for the same peer.
      auto st = TRY(Stmt::Cached(*c, kReceipts));
      st.Text(1, u);
      while (TRY(st.Step())) peers[st.ColText(0)] = std::string(delivery::kDelivered);
    }
    if (!peers.empty()) out.emplace(u, std::move(peers));
  }
  return out;
}

}  // namespace tandemoor::store
