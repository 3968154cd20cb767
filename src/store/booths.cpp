// Booths, their members and their notepads.
#include "store/db.h"
#include "store/rows.h"
#include "store/store.h"

namespace tandemoor::store {

namespace {

// Columns are read by position, so each query passed to this reader must select id, name, founder,
// founded_at, motto in that order.
Booth readBooth(const Stmt& st) {
  return Booth{st.ColText(0), st.ColText(1), st.ColText(2), st.ColTime(3), st.ColText(4)};
}

}  // namespace

// Inserts the booth or, when the id exists, overwrites name, founder and motto. founded_at is left
// out of the update, so the first stored founding time stays even if b carries another one.
Status Store::UpsertBooth(const Context& ctx, const Booth& b) {
  static constexpr const char* kSql =
      "INSERT INTO booths (id, name, founder, founded_at, motto) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, founder = excluded.founder, motto = excluded.motto";
  if (b.ID.empty() || b.Name.empty()) return Fail("booth id and name required");
  auto c = TRY(db_->Get(ctx));
  // The statement is declared after the lease and so destroyed first: it is reset before the
  // connection goes back to the pool.
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, b.ID).Text(2, b.Name).Text(3, b.Founder).Timestamp(4, NowIfZero(b.FoundedAt)).Text(5, b.Motto);
  return st.Run();
}

// Adding a member twice succeeds and keeps the first joined_at. A zero joinedAt is stored as the
// current time.
Status Store::AddBoothMember(const Context& ctx, std::string_view boothID, std::string_view peerName,
                             Time joinedAt) {
  static constexpr const char* kSql =
      "INSERT INTO booth_members (booth_id, peer_name, joined_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(booth_id, peer_name) DO NOTHING";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, boothID).Text(2, peerName).Timestamp(3, NowIfZero(joinedAt));
  return st.Run();
}

// Succeeds as well when no such member exists, since the number of deleted rows is not looked at.
Status Store::RemoveBoothMember(const Context& ctx, std::string_view boothID, std::string_view peerName) {
  static constexpr const char* kSql = "DELETE FROM booth_members WHERE booth_id = ?1 AND peer_name = ?2";
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, boothID).Text(2, peerName);
  return st.Run();
}

Result<std::vector<Booth>> Store::ListBooths(const Context& ctx) {
  static constexpr const char* kSql =
      "SELECT id, name, founder, founded_at, motto FROM booths ORDER BY founded_at DESC";
  return QueryAll(*db_, ctx, kSql, {}, readBooth);
}

Result<Booth> Store::GetBooth(const Context& ctx, std::string_view id) {
  static constexpr const char* kSql = "SELECT id, name, founder, founded_at, motto FROM booths WHERE id = ?1";
  // An unknown id comes back as a NoRows error, not as an empty booth.
  return QueryOne(*db_, ctx, kSql, {id}, readBooth);
}

Result<std::vector<BoothMember>> Store::BoothMembers(const Context& ctx, std::string_view boothID) {
  static constexpr const char* kSql =
      "SELECT booth_id, peer_name, joined_at FROM booth_members WHERE booth_id = ?1 ORDER BY joined_at";
  return QueryAll(*db_, ctx, kSql, {boothID},
                  [](const Stmt& st) { return BoothMember{st.ColText(0), st.ColText(1), st.ColTime(2)}; });
}

Result<BoothNotepad> Store::GetBoothNotepad(const Context& ctx, std::string_view boothID) {
  static constexpr const char* kSql =
      "SELECT booth_id, text, version, last_editor, last_modified FROM booth_notepads WHERE booth_id = ?1";
  auto n = QueryOne(*db_, ctx, kSql, {boothID}, [](const Stmt& st) {
    return BoothNotepad{st.ColText(0), st.ColText(1), st.ColInt(2), st.ColText(3), st.ColTime(4)};
  });
  // Only the missing row becomes a blank notepad; other errors pass through. The booths table is
  // not consulted, so an unknown booth id gets a blank one too.
  if (!n && n.error().kind() == ErrKind::NoRows) {
    // Never edited: an empty notepad at version 0.
    BoothNotepad blank;
    blank.BoothID = boothID;
    return blank;
  }
  return n;
}

// Works on a connection the caller already holds. With version 3 stored, an incoming 3 or 2
// changes nothing and gives false, while 4 replaces the row and gives true. The first notepad of a
// booth is inserted whatever its version.
Result<bool> UpdateBoothNotepadOn(Conn& c, const BoothNotepad& n) {
  // Only a strictly higher version replaces a stored notepad.
  static constexpr const char* kSql =
      "INSERT INTO booth_notepads (booth_id, text, version, last_editor, last_modified) "
      "VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(booth_id) DO UPDATE SET text = excluded.text, version = excluded.version, "
      "last_editor = excluded.last_editor, last_modified = excluded.last_modified "
      "WHERE excluded.version > booth_notepads.version";
  if (n.BoothID.empty()) return Fail("booth id required");
  auto st = TRY(Stmt::Cached(c, kSql));
  st.Text(1, n.BoothID).Text(2, n.Text).Int(3, n.Version).Text(4, n.LastEditor).Timestamp(5, NowIfZero(n.LastModified));
  TRY(st.Run());
  // An upsert stopped by its WHERE clause still runs without error, so the change count alone
  // tells a stale version from a stored one. Read it before another write on this connection
  // replaces the count.
  return st.Changes() > 0;
}

Result<bool> Store::UpdateBoothNotepad(const Context& ctx, const BoothNotepad& n) {
  // Checked here too, so that a missing id fails before a connection is borrowed.
  if (n.BoothID.empty()) return Fail("booth id required");
  auto c = TRY(db_->Get(ctx));
  return UpdateBoothNotepadOn(*c, n);
}

}  // namespace tandemoor::store
