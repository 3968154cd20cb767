// Full-text search over the message history.
#include "base/text.h"
#include "store/rows.h"

namespace tandemoor::store {

Result<std::vector<SearchHit>> Store::SearchMessages(const Context& ctx, std::string_view query, int limit) {
  // The query is bound as given: it is an FTS5 query expression, so phrases,
  // prefixes and operators work, and a malformed one fails with SQLite's
  // syntax error. The excerpt keeps the stored text unescaped.
  static constexpr const char* kSql =
      "SELECT m.id, m.uuid, m.peer, m.direction, m.text, m.at, m.booth_id, m.parent_uuid, "
      "m.edited_at, m.deleted_at, m.pinned, "
      "snippet(messages_fts, 0, '<mark>', '</mark>', '...', 12) "
      "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
      "WHERE messages_fts MATCH ?1 AND m.deleted_at IS NULL "
      "ORDER BY bm25(messages_fts) LIMIT ?2";
  std::vector<SearchHit> out;
  if (TrimSpace(query).empty()) return out;
  if (limit <= 0) limit = 50;
  auto c = TRY(db_->Get(ctx));
  auto st = TRY(Stmt::Cached(*c, kSql));
  st.Text(1, query).Int(2, limit);
  while (TRY(st.Step())) out.push_back(SearchHit{ReadMessage(st, 0), st.ColText(11)});
  return out;
}

}  // namespace tandemoor::store
