// Message history and reactions.
#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "store/db.h"
#include "store/rows.h"

namespace tandemoor::store {

namespace {

bool validDirection(std::string_view d) { return d == "in" || d == "out"; }

Status requireUUID(std::string_view uuid) {
  if (uuid.empty()) return Fail("uuid required");
  return {};
}

}  // namespace

Message ReadMessage(const Stmt& st, int first) {
  Message m;
  m.ID = st.ColInt(first + 0);
  m.UUID = st.ColText(first + 1);
  m.Peer = st.ColText(first + 2);
  m.Direction = st.ColText(first + 3);
  m.Text = st.ColText(first + 4);
  m.At = st.ColTime(first + 5);
  m.BoothID = st.ColText(first + 6);
  m.ParentUUID = st.ColText(first + 7);
  m.EditedAt = st.ColTime(first + 8);
  m.DeletedAt = st.ColTime(first + 9);
  m.Pinned = st.ColInt(first + 10) != 0;
  return m;
}

namespace {

constexpr const char* kExists = "SELECT 1 FROM messages WHERE uuid = ?1 LIMIT 1";

// Whether a message with this uuid is stored (a failed lookup counts as
// not: it is no reason to drop the message).
bool storedOn(Conn& c, std::string_view uuid) {
  auto st = Stmt::Cached(c, kExists);
  if (!st) return false;
  st->Text(1, uuid);
  auto found = st->Step();
  return found && *found;
}

// Binds one message's columns, in the insert's order, from parameter `first`.
void bindRow(Stmt& st, int first, const Message& m) {
  st.Text(first + 0, m.Peer)
      .Text(first + 1, m.Direction)
      .Text(first + 2, m.Text)
      .Timestamp(first + 3, m.At)
      .TextOrNull(first + 4, m.BoothID)
      .TextOrNull(first + 5, m.UUID)
      .TextOrNull(first + 6, m.ParentUUID);
}

constexpr int kRowParams = 7;

// Inside a transaction every writing statement opens a savepoint, and the
// full-text index writes out the terms it holds at each one (SQLite 3.40's
// FTS5): with one INSERT per message, every message became an index segment
// of its own, and the merging of those segments was most of the cost of a
// batch. So a batch goes in as INSERTs of up to kInsertRows rows each.
constexpr size_t kInsertRows = 64;

// The INSERT of n rows (1 <= n <= kInsertRows; one for a single append);
// built once, so the texts stay put as keys of the connections' statement
// caches.
const char* insertRowsSQL(size_t n) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v(kInsertRows + 1);
    for (size_t rows = 1; rows <= kInsertRows; rows++) {
      std::string& sql = v[rows];
      sql = "INSERT INTO messages (peer, direction, text, at, booth_id, uuid, parent_uuid) VALUES ";
      for (size_t r = 0; r < rows; r++) sql += r ? ",(?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?)";
    }
    return v;
  }();
  return texts[n].c_str();
}

Status checkDirection(const Message& m) {
  if (!validDirection(m.Direction)) return Fail("invalid direction " + Quote(m.Direction));
  return {};
}

// The append of one message on a borrowed connection: nothing when its uuid
// is stored already, else one row (then *added is set, when given).
Status appendOn(Conn& c, const Message& m, bool* added = nullptr) {
  TRY(checkDirection(m));
  if (!m.UUID.empty() && storedOn(c, m.UUID)) return {};
  auto st = TRY(Stmt::Cached(c, insertRowsSQL(1)));
  bindRow(st, 1, m);
  TRY(st.Run());
  if (added != nullptr) *added = true;
  return {};
}

}  // namespace

Status AppendMessageOn(Conn& c, const Message& m) { return appendOn(c, m); }

Status Store::AppendMessageFull(const Context& ctx, const Message& m) {
  auto c = TRY(db_->Get(ctx));
  return appendOn(*c, m);
}

std::vector<Status> Store::AppendMessages(const Context& ctx, const std::vector<Message>& ms,
                                         std::vector<bool>* added) {
  std::vector<Status> out(ms.size());
  // Plain bools: appendOn takes a pointer to each.
  std::vector<char> rowAdded(ms.size(), 0);
  auto report = [&] {
    if (added != nullptr) added->assign(rowAdded.begin(), rowAdded.end());
  };
  auto c = db_->Get(ctx);
  if (!c) {
    for (auto& st : out) st = Fail(c.error());
    report();
    return out;
  }
  Conn& conn = **c;
  auto appendOne = [&](size_t i) {
    bool a = false;
    out[i] = appendOn(conn, ms[i], &a);
    rowAdded[i] = a;
  };
  // After a rolled-back transaction: nothing of it was added.
  auto oneByOne = [&] {
    std::fill(rowAdded.begin(), rowAdded.end(), 0);
    for (size_t i = 0; i < ms.size(); i++) appendOne(i);
    report();
  };
  if (ms.size() <= 1) {
    oneByOne();
    return out;
  }
  // IMMEDIATE takes the write lock at the start (waiting as any write does),
  // so the commit cannot fail for a lock taken by another writer meanwhile.
  if (!conn.Exec("BEGIN IMMEDIATE")) {
    oneByOne();
    return out;
  }
  // The rows to write, as one append at a time would write them: an invalid
  // direction fails its message, and a uuid stored already or earlier in
  // the batch writes nothing.
  std::vector<size_t> rows;
  rows.reserve(ms.size());
  std::unordered_set<std::string_view> batchUUIDs;
  for (size_t i = 0; i < ms.size(); i++) {
    const Message& m = ms[i];
    if (out[i] = checkDirection(m); !out[i]) continue;
    if (!m.UUID.empty() && (!batchUUIDs.insert(m.UUID).second || storedOn(conn, m.UUID))) continue;
    rows.push_back(i);
  }
  // A failed INSERT has undone its own rows only: from its first message
  // on, the batch is appended one message at a time, each with its own
  // outcome (a repeat of a refused message's uuid is then stored, as it
  // would be alone). A failure that ended the whole transaction (an
  // interrupt, a full disk, a trigger's ROLLBACK) left nothing of the batch
  // written, as does a failed commit: then every message is appended on its
  // own.
  size_t chunked = rows.size();  // rows[0..chunked) went in by the multi-row INSERTs
  for (size_t at = 0; at < rows.size(); at += kInsertRows) {
    size_t n = std::min(kInsertRows, rows.size() - at);
    Status st = [&]() -> Status {
      auto ins = TRY(Stmt::Cached(conn, insertRowsSQL(n)));
      for (size_t r = 0; r < n; r++) bindRow(ins, static_cast<int>(r) * kRowParams + 1, ms[rows[at + r]]);
      return ins.Run();
    }();
    if (st) continue;
    if (sqlite3_get_autocommit(conn.handle())) {
      oneByOne();
      return out;
    }
    chunked = at;
    for (size_t i = rows[at]; i < ms.size(); i++) {
      appendOne(i);
      if (!out[i] && sqlite3_get_autocommit(conn.handle())) {
        oneByOne();
        return out;
      }
    }
    break;
  }
  if (!conn.Exec("COMMIT")) {
    (void)conn.Exec("ROLLBACK");
    oneByOne();
    return out;
  }
  for (size_t r = 0; r < chunked; r++) rowAdded[rows[r]] = 1;
  report();
  return out;
}

Status Store::AppendMessage(const Context& ctx, std::string_view peer, std::string_view direction,
                            std::string_view text, Time at) {
  Message m;
  m.Peer = peer;
  m.Direction = direction;
  m.Text = text;
  m.At = at;
  return AppendMessageFull(ctx, m);
}

Status Store::AppendMessageBooth(const Context& ctx, std::string_view peer, std::string_view direction,
                                 std::string_view text, std::string_view boothID, Time at) {
  Message m;
  m.Peer = peer;
  m.Direction = direction;
  m.Text = text;
  m.At = at;
  m.BoothID = boothID;
  return AppendMessageFull(ctx, m);
}

Result<std::vector<Message>> Store::Messages(const Context& ctx, std::string_view peer, int limit,
                                             int64_t beforeID) {
  return listNewest(ctx, false, peer, limit, beforeID);
}

Result<std::vector<Message>> Store::MessagesByBooth(const Context& ctx, std::string_view boothID, int limit,
                                                    int64_t beforeID) {
  return listNewest(ctx, true, boothID, limit, beforeID);
}

// Lists a direct conversation (byBooth false: key is the peer, booth
// messages excluded) or a booth (key is the booth id) in id order; with a
// positive limit only the newest rows, read newest first straight from the
// conversation's id-ordered index. A positive beforeID bounds the rows from
// above, so that the same read pages back through a long conversation.
Result<std::vector<Message>> Store::listNewest(const Context& ctx, bool byBooth, std::string_view key,
                                               int limit, int64_t beforeID) {
#define STORE_LIST_FROM(index, where) \
  "SELECT " STORE_MESSAGE_COLUMNS " FROM messages INDEXED BY " index " WHERE " where
#define STORE_DIRECT STORE_LIST_FROM("idx_messages_direct_id", "peer = ?1 AND booth_id IS NULL")
#define STORE_BOOTH STORE_LIST_FROM("idx_messages_booth_id", "booth_id = ?1 AND booth_id IS NOT NULL")
  // [byBooth][bounded][newest]
  static constexpr const char* kSql[2][2][2] = {
      {{STORE_DIRECT " ORDER BY id", STORE_DIRECT " ORDER BY id DESC LIMIT ?2"},
       {STORE_DIRECT " AND id < ?3 ORDER BY id", STORE_DIRECT " AND id < ?3 ORDER BY id DESC LIMIT ?2"}},
      {{STORE_BOOTH " ORDER BY id", STORE_BOOTH " ORDER BY id DESC LIMIT ?2"},
       {STORE_BOOTH " AND id < ?3 ORDER BY id", STORE_BOOTH " AND id < ?3 ORDER BY id DESC LIMIT ?2"}},
  };
#undef STORE_BOOTH
#undef STORE_DIRECT
#undef STORE_LIST_FROM

  const bool newest = limit > 0;
  const bool bounded = beforeID > 0;
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql[byBooth][bounded][newest]));
  st.Text(1, key);
  if (newest) st.Int(2, limit);
  if (bounded) st.Int(3, beforeID);
  std::vector<Message> out;
  while (TRY(st.Step())) out.push_back(ReadMessage(st, 0));
  if (newest) std::reverse(out.begin(), out.end());
  return out;
}

Result<Message> Store::FindMessageByUUID(const Context& ctx, std::string_view uuid) {
  static constexpr const char* kSql = "SELECT " STORE_MESSAGE_COLUMNS " FROM messages WHERE uuid = ?1";
  return QueryOne(*db_, ctx, kSql, {uuid}, [](const Stmt& st) { return ReadMessage(st, 0); });
}

Result<bool> Store::ApplyMessageEdit(const Context& ctx, std::string_view uuid, std::string_view text,
                                     Time editedAt) {
  static constexpr const char* kSql =
      "UPDATE messages SET text = ?2, edited_at = ?3 "
      "WHERE uuid = ?1 AND (edited_at IS NULL OR edited_at < ?3)";
  TRY(requireUUID(uuid));
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, uuid).Text(2, text).Timestamp(3, NowIfZero(editedAt));
  TRY(st.Run());
  return st.Changes() > 0;
}

Result<bool> Store::ApplyMessageDelete(const Context& ctx, std::string_view uuid, Time deletedAt) {
  static constexpr const char* kSql = "UPDATE messages SET deleted_at = ?2 WHERE uuid = ?1 AND deleted_at IS NULL";
  TRY(requireUUID(uuid));
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, uuid).Timestamp(2, NowIfZero(deletedAt));
  TRY(st.Run());
  return st.Changes() > 0;
}

Status Store::SetMessagePinned(const Context& ctx, std::string_view uuid, bool pinned) {
  static constexpr const char* kSql = "UPDATE messages SET pinned = ?2 WHERE uuid = ?1";
  TRY(requireUUID(uuid));
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, uuid).Int(2, pinned ? 1 : 0);
  return st.Run();
}

// ---- reactions ----

Status Store::AddReaction(const Context& ctx, const Reaction& r) {
  static constexpr const char* kSql =
      "INSERT INTO message_reactions (message_uuid, peer, emoji, at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(message_uuid, peer, emoji) DO NOTHING";
  if (r.MessageUUID.empty() || r.Peer.empty() || r.Emoji.empty()) return Fail("uuid, peer, emoji required");
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, r.MessageUUID).Text(2, r.Peer).Text(3, r.Emoji).Timestamp(4, NowIfZero(r.At));
  return st.Run();
}

Status Store::RemoveReaction(const Context& ctx, std::string_view messageUUID, std::string_view peer,
                             std::string_view emoji) {
  static constexpr const char* kSql =
      "DELETE FROM message_reactions WHERE message_uuid = ?1 AND peer = ?2 AND emoji = ?3";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, messageUUID).Text(2, peer).Text(3, emoji);
  return st.Run();
}

Result<std::map<std::string, std::vector<Reaction>>> Store::ReactionsForMessages(
    const Context& ctx, const std::vector<std::string>& uuids) {
  std::map<std::string, std::vector<Reaction>> out;
  if (uuids.empty()) return out;
  // One placeholder per uuid; only the count comes from the caller.
  std::string sql = "SELECT message_uuid, peer, emoji, at FROM message_reactions WHERE message_uuid IN (";
  for (size_t i = 0; i < uuids.size(); i++) sql += i ? ",?" : "?";
  sql += ") ORDER BY at";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::OneOff(*c, sql));
  for (size_t i = 0; i < uuids.size(); i++) st.Text(static_cast<int>(i + 1), uuids[i]);
  while (TRY(st.Step())) {
    Reaction r{st.ColText(0), st.ColText(1), st.ColText(2), st.ColTime(3)};
    auto& list = out[r.MessageUUID];
    list.push_back(std::move(r));
  }
  return out;
}

}  // namespace tandemoor::store
