// The registers of peers met and of sling records.
#include <algorithm>

#include "base/text.h"
#include "store/db.h"
#include "store/store.h"

namespace tandemoor::store {

namespace {

// Used both as the insert list of AppendSling and as the head of SLING_SELECT. The order is fixed
// by position: it must match ?1 to ?11 in the insert and indexes 0 to 10 in readSling, so a column
// added here also shifts the joined columns behind it.
#define SLING_COLUMNS \
  "id, peer, direction, filename, size, mime, path, sha256, status, started_at, completed_at"
// A sling's row with the booth it was slung to and how it ended, where
// those were kept.
#define SLING_SELECT                                                                                     \
  "SELECT " SLING_COLUMNS ", sb.booth_id, so.reason, so.resumed_from FROM slings "                     \
  "LEFT JOIN sling_booths sb ON sb.sling_id = slings.id LEFT JOIN sling_outcomes so ON so.sling_id = slings.id"

// Reads by position, so every query that passes it to QueryOne or QueryAll must yield these 14
// columns in this order. SlingsByPeer spells out its own list and has to be kept in step by hand.
SlingRecord readSling(const Stmt& st) {
  SlingRecord s;
  s.ID = st.ColText(0);
  s.Peer = st.ColText(1);
  s.Direction = st.ColText(2);
  s.Filename = st.ColText(3);
  s.Size = st.ColInt(4);
  s.Mime = st.ColText(5);
  s.Path = st.ColText(6);
  s.Sha256 = st.ColText(7);
  s.Status = st.ColText(8);
  s.StartedAt = st.ColTime(9);
  s.CompletedAt = st.ColTime(10);
  // The last three come from LEFT JOINs and are NULL in SQL when the sling has no booth or outcome
  // row.
  s.BoothID = st.ColText(11);
  s.Reason = st.ColText(12);
  s.ResumedFrom = st.ColInt(13);
  return s;
}

}  // namespace

// Both times of a new peer come from the single value bound to ?2. A name already stored only has
// last_seen moved, so first_seen keeps the time of the first call.
Status Store::UpsertPeer(const Context& ctx, std::string_view name) {
  static constexpr const char* kSql =
      "INSERT INTO peers (name, first_seen, last_seen) VALUES (?1, ?2, ?2) "
      "ON CONFLICT(name) DO UPDATE SET last_seen = excluded.last_seen";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, name).Timestamp(2, Time::Now());
  return st.Run();
}

Result<std::vector<PeerRecord>> Store::Peers(const Context& ctx) {
  static constexpr const char* kSql = "SELECT name, first_seen, last_seen FROM peers ORDER BY last_seen DESC";
  return QueryAll(*db_, ctx, kSql, {},
                  [](const Stmt& st) { return PeerRecord{st.ColText(0), st.ColTime(1), st.ColTime(2)}; });
}

// Insert or update by id. On a repeat, the peer, direction and started_at first stored stay as
// they were, while completed_at is overwritten even with NULL: appending a finished sling again
// without a completion time clears it.
Status Store::AppendSling(const Context& ctx, const SlingRecord& s) {
  static constexpr const char* kSql =
      "INSERT INTO slings (" SLING_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(id) DO UPDATE SET filename = excluded.filename, size = excluded.size, "
      "mime = excluded.mime, path = excluded.path, sha256 = excluded.sha256, "
      "status = excluded.status, completed_at = excluded.completed_at";
  if (s.Direction != "in" && s.Direction != "out") return Fail("invalid sling direction " + Quote(s.Direction));
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  // An empty status is stored as "started", the value UnfinishedSlings looks for.
  st.Text(1, s.ID)
      .Text(2, s.Peer)
      .Text(3, s.Direction)
      .Text(4, s.Filename)
      .Int(5, s.Size)
      .Text(6, s.Mime)
      .Text(7, s.Path)
      .Text(8, s.Sha256)
      .Text(9, s.Status.empty() ? std::string_view("started") : std::string_view(s.Status))
      .Timestamp(10, NowIfZero(s.StartedAt))
      .TimestampOrNull(11, s.CompletedAt);
  return st.Run();
}

// An omitted digest or completion time is bound as NULL, and COALESCE then keeps what the row
// holds. An unknown id matches no row and is not reported as an error.
Status Store::UpdateSlingStatus(const Context& ctx, std::string_view id, std::string_view status,
                                std::string_view digest, Time completedAt) {
  static constexpr const char* kSql =
      "UPDATE slings SET status = ?2, sha256 = COALESCE(?3, sha256), "
      "completed_at = COALESCE(?4, completed_at) WHERE id = ?1";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, id).Text(2, status).TextOrNull(3, digest).TimestampOrNull(4, completedAt);
  return st.Run();
}

Status Store::SetSlingSize(const Context& ctx, std::string_view id, int64_t size) {
  static constexpr const char* kSql = "UPDATE slings SET size = ?2 WHERE id = ?1";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, id).Int(2, size);
  return st.Run();
}

// The subquery finds slings whose own row names the peer as well as those with a transfer to it;
// UNION drops the duplicates. Completion, reason and resume offset use IIF rather than COALESCE
// because a NULL in the transfer has meaning: if this peer's transfer is still running while the
// sling's row was completed by another's, COALESCE would show the other's completion time.
Result<std::vector<SlingRecord>> Store::SlingsByPeer(const Context& ctx, std::string_view peer) {
  // A transfer to the peer, where there is one, stands in for what the row
  // says of the sling's peer and course (the row follows whichever of a
  // booth sling's transfers spoke last).
  static constexpr const char* kSql =
      "SELECT slings.id, COALESCE(st.peer, slings.peer), direction, filename, size, mime, path, sha256, "
      "COALESCE(st.status, slings.status), COALESCE(st.started_at, slings.started_at) AS started, "
      "IIF(st.sling_id IS NULL, slings.completed_at, st.completed_at), sb.booth_id, "
      "IIF(st.sling_id IS NULL, so.reason, st.reason), IIF(st.sling_id IS NULL, so.resumed_from, st.resumed_from) "
      "FROM slings LEFT JOIN sling_transfers st ON st.sling_id = slings.id AND st.peer = ?1 "
      "LEFT JOIN sling_booths sb ON sb.sling_id = slings.id LEFT JOIN sling_outcomes so ON so.sling_id = slings.id "
      "WHERE slings.id IN (SELECT id FROM slings WHERE peer = ?1 UNION SELECT sling_id FROM sling_transfers WHERE peer = ?1) "
      "ORDER BY started";
  return QueryAll(*db_, ctx, kSql, {peer}, readSling);
}

// A "started" status creates the peer's transfer or reopens it, clearing completed_at but keeping
// the first started_at. Any other status only updates an existing transfer, so an end without a
// recorded start writes nothing. A start for an unknown sling writes nothing either.
Status Store::RecordSlingTransfer(const Context& ctx, std::string_view slingID, std::string_view peer,
                                  std::string_view status, Time at, std::string_view reason, int64_t resumedFrom) {
  static constexpr const char* kStart =
      "INSERT INTO sling_transfers (sling_id, peer, status, started_at, completed_at, reason, resumed_from) "
      "SELECT ?1, ?2, ?3, ?4, NULL, ?5, ?6 WHERE EXISTS (SELECT 1 FROM slings WHERE id = ?1) "
      "ON CONFLICT(sling_id, peer) DO UPDATE SET status = excluded.status, completed_at = NULL, "
      "reason = excluded.reason, resumed_from = excluded.resumed_from";
  static constexpr const char* kEnd =
      "UPDATE sling_transfers SET status = ?3, completed_at = ?4, reason = ?5, resumed_from = ?6 "
      "WHERE sling_id = ?1 AND peer = ?2";
  auto c = TRY(db_->Get(ctx));
  // Both statements number their parameters alike, so one set of binds serves either. Only ?4
  // changes its role: the start time in kStart, the completion time in kEnd.
  auto st = TRY(Stmt::Cached(*c, status == "started" ? kStart : kEnd));
  st.Text(1, slingID)
      .Text(2, peer)
      .Text(3, status)
      .Timestamp(4, NowIfZero(at))
      .Text(5, CutUTF8(reason, kSlingReasonMaxBytes))
      .Int(6, std::max<int64_t>(resumedFrom, 0));
  return st.Run();
}

// Covers the open transfers of all slings and peers in one statement. The status in the slings
// rows is left alone.
Status Store::EndUnfinishedTransfers(const Context& ctx, std::string_view status, std::string_view reason, Time at) {
  static constexpr const char* kSql =
      "UPDATE sling_transfers SET status = ?1, reason = ?2, completed_at = ?3 WHERE status = 'started'";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, status).Text(2, CutUTF8(reason, kSlingReasonMaxBytes)).Timestamp(3, NowIfZero(at));
  return st.Run();
}

Result<SlingRecord> Store::GetSling(const Context& ctx, std::string_view id) {
  // The bare id resolves only while neither joined table has a column of that name; otherwise
  // SQLite rejects it as ambiguous.
  static constexpr const char* kSql = SLING_SELECT " WHERE id = ?1";
  return QueryOne(*db_, ctx, kSql, {id}, readSling);
}

// Goes by the sling row's own status, not by its transfers; oldest first.
Result<std::vector<SlingRecord>> Store::UnfinishedSlings(const Context& ctx) {
  static constexpr const char* kSql =
      SLING_SELECT " WHERE status = 'started' ORDER BY started_at";
  return QueryAll(*db_, ctx, kSql, {}, readSling);
}

// A sling has at most one booth: a second call replaces the first.
Status Store::SetSlingBooth(const Context& ctx, std::string_view slingID, std::string_view boothID) {
  static constexpr const char* kSql =
      "INSERT INTO sling_booths (sling_id, booth_id) VALUES (?1, ?2) "
      "ON CONFLICT(sling_id) DO UPDATE SET booth_id = excluded.booth_id";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, slingID).Text(2, boothID);
  return st.Run();
}

// Replaces the whole outcome, so a reason passed without an offset resets the stored offset to 0.
// An unknown sling gets no row.
Status Store::SetSlingOutcome(const Context& ctx, std::string_view slingID, std::string_view reason,
                              int64_t resumedFrom) {
  static constexpr const char* kUpsert =
      "INSERT INTO sling_outcomes (sling_id, reason, resumed_from) "
      "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM slings WHERE id = ?1) "
      "ON CONFLICT(sling_id) DO UPDATE SET reason = excluded.reason, resumed_from = excluded.resumed_from";
  static constexpr const char* kDelete = "DELETE FROM sling_outcomes WHERE sling_id = ?1";
  reason = CutUTF8(reason, kSlingReasonMaxBytes);
  resumedFrom = std::max<int64_t>(resumedFrom, 0);
  auto c = TRY(db_->Get(ctx));
  // Tested after the clamping above: an empty reason with -3 becomes 0 and deletes the row, while
  // an empty reason with 4096 is stored.
  if (reason.empty() && resumedFrom == 0) {
    auto st = TRY(Stmt::Cached(*c, kDelete));
    st.Text(1, slingID);
    return st.Run();
  }
  auto st = TRY(Stmt::Cached(*c, kUpsert));
  st.Text(1, slingID).Text(2, reason).Int(3, resumedFrom);
  return st.Run();
}

Result<std::vector<SlingRecord>> Store::SlingsByBooth(const Context& ctx, std::string_view boothID) {
  // The condition on sb.booth_id drops slings without a booth row, despite the LEFT JOIN.
  static constexpr const char* kSql = SLING_SELECT " WHERE sb.booth_id = ?1 ORDER BY started_at";
  return QueryAll(*db_, ctx, kSql, {boothID}, readSling);
}

// The prefix is compared as plain text, not by path component: "/in/a" also matches "/in/ab/x", so
// a caller that means a directory needs the trailing separator.
Result<std::vector<std::string>> Store::SlingPathsUnder(const Context& ctx, std::string_view direction,
                                                        std::string_view prefix) {
  // substr, not LIKE: a prefix holding % or _ matches only itself.
  static constexpr const char* kSql =
      "SELECT DISTINCT path FROM slings WHERE direction = ?1 AND substr(path, 1, length(?2)) = ?2";
  return QueryAll(*db_, ctx, kSql, {direction, prefix}, [](const Stmt& st) { return st.ColText(0); });
}

}  // namespace tandemoor::store
