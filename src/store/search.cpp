// Full-text search over the message history.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "store/rows.h"

namespace tandemoor::store {

// How a search runs:
//
// bm25 scores every row it is asked about, and asking for the best rows of a
// query means scoring every row that matches it. A common word matches a
// large part of the history (hundreds of thousands of rows in a big store),
// and scoring, sorting and excerpting all of them takes seconds. So the
// matching rows are scored newest first and only the newest
// kSearchScoredMatches of them are ranked; below that many matches (every
// ordinary query) this is exactly the ranking of all matches.
//
// The excerpts are made afterwards in one more pass over the same query,
// limited to the id range of the rows returned and to those rows: no other
// row is excerpted or scored.

namespace {

// What FTS5 puts around each matched term. Stored text is valid UTF-8 (it
// all arrives as JSON), where these two bytes never occur, so they tell the
// engine's markers from anything a message says.
constexpr std::string_view kMatchOpen = "\xFF";
constexpr std::string_view kMatchClose = "\xFE";

// markedExcerpt turns the engine's excerpt into the one the page reads: the
// message's own "&", "<" and ">" escaped, the matches between "<mark>" and
// "</mark>". Unescaped, a "<mark>" someone wrote would highlight as a match.
std::string markedExcerpt(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  for (char c : raw) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (c == kMatchOpen[0]) out += "<mark>";
        else if (c == kMatchClose[0]) out += "</mark>";
        else out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<SearchHit>> Store::SearchMessages(const Context& ctx, std::string_view query, int limit) {
  // The query is bound as given: it is an FTS5 query expression, so phrases,
  // prefixes and operators work, and a malformed one fails with SQLite's
  // syntax error.
  static constexpr const char* kScore =
      "SELECT messages_fts.rowid, bm25(messages_fts) "
      "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
      "WHERE messages_fts MATCH ?1 AND m.deleted_at IS NULL "
      "ORDER BY messages_fts.rowid DESC LIMIT ?2";
  static constexpr const char* kHits =
      "SELECT m.id, m.uuid, m.peer, m.direction, m.text, m.at, m.booth_id, m.parent_uuid, "
      "m.edited_at, m.deleted_at, m.pinned, "
      "snippet(messages_fts, 0, ?5, ?6, '...', 12) "
      "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid "
      "WHERE messages_fts MATCH ?1 AND messages_fts.rowid >= ?2 AND messages_fts.rowid <= ?3 "
      "AND messages_fts.rowid IN (SELECT value FROM json_each(?4)) AND m.deleted_at IS NULL";
  std::vector<SearchHit> out;
  if (TrimSpace(query).empty()) return out;
  if (limit <= 0) limit = 50;
  auto c = TRY(db_->Get(ctx));

  struct Scored {
    int64_t id;
    double score;
  };
  std::vector<Scored> scored;
  {
    auto st = TRY(Stmt::Cached(*c, kScore));
    st.Text(1, query).Int(2, kSearchScoredMatches);
    while (TRY(st.Step())) scored.push_back({st.ColInt(0), st.ColDouble(1)});
  }
  // Best (lowest) score first; equal scores in arrival order.
  auto better = [](const Scored& a, const Scored& b) { return a.score != b.score ? a.score < b.score : a.id < b.id; };
  size_t keep = std::min(scored.size(), static_cast<size_t>(limit));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  scored.resize(keep);

  if (scored.empty()) return out;

  std::string ids = "[";
  int64_t lo = scored[0].id, hi = scored[0].id;
  std::unordered_map<int64_t, size_t> place;
  for (size_t i = 0; i < scored.size(); i++) {
    int64_t id = scored[i].id;
    if (i) ids += ',';
    ids += std::to_string(id);
    lo = std::min(lo, id);
    hi = std::max(hi, id);
    place[id] = i;
  }
  ids += ']';
  std::vector<std::optional<SearchHit>> ranked(scored.size());
  {
    auto st = TRY(Stmt::Cached(*c, kHits));
    st.Text(1, query).Int(2, lo).Int(3, hi).Text(4, ids).Text(5, kMatchOpen).Text(6, kMatchClose);
    while (TRY(st.Step())) {
      auto at = place.find(st.ColInt(0));
      if (at != place.end()) ranked[at->second] = SearchHit{ReadMessage(st, 0), markedExcerpt(st.ColText(11))};
    }
  }
  // A row deleted since it was scored is no hit any more.
  out.reserve(ranked.size());
  for (auto& h : ranked)
    if (h) out.push_back(std::move(*h));
  return out;
}

}  // namespace tandemoor::store
