// Full-text search over the message history.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// ---- what the user typed, as the engine's query ----
//
// People type text, not FTS5 expressions: "don't", "what?", "c++" or a
// lone quote were syntax errors, and a half-typed word found nothing. So
// the text becomes words, each quoted for the engine (which reads a quoted
// word with its own tokenizer: "don't" is the phrase "don t", "c++" is
// "c"), all of which must occur; the last word, still being typed, matches
// as a prefix ("pumper" finds "pumpernickel") unless punctuation ends it,
// as does any word the user ends with "*". Text between two double quotes is an exact phrase. A quote
// without its partner, and the words AND, OR, NOT and NEAR, are text like
// any other.

bool isQueryBlank(char32_t cp) { return cp == '"' || IsSpaceRune(cp); }

// Whether a character is one the engine indexes. Its tokenizer keeps
// letters and digits and drops the rest; a word of punctuation, symbols
// or emoji alone is no term, and is left out rather than quoted (an empty
// phrase would match nothing where the prefix of the last word belongs).
bool isTermChar(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp <= 0xBF || cp == 0xD7 || cp == 0xF7) return false;      // Latin-1 punctuation and signs
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;                // punctuation, arrows, symbols
  if (cp >= 0x3000 && cp <= 0x303F) return false;                // CJK punctuation
  if (cp >= 0xFE00 && cp <= 0xFE0F) return false;                // variation selectors
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;              // emoji
  return cp != 0xFFFD;
}

bool hasTerm(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += DecodeRune(text, i, cp);
    if (isTermChar(cp)) return true;
  }
  return false;
}

bool endsInTerm(std::string_view text) {
  size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) --start;
  char32_t cp;
  return start < text.size() && DecodeRune(text, start, cp) == text.size() - start && isTermChar(cp);
}

struct QueryPart {
  std::string text;
  bool phrase;
  bool prefix;      // the user ended it with "*"
  bool lastPrefix;  // the last word, unfinished
};

// The words and phrases of a query, in order.
std::vector<QueryPart> queryParts(std::string_view q) {
  std::vector<QueryPart> parts;
  std::string word;
  auto endWord = [&] {
    bool prefix = false;
    while (!word.empty() && word.back() == '*') {
      word.pop_back();
      prefix = true;
    }
    if (hasTerm(word)) parts.push_back({word, false, prefix, false});
    word.clear();
  };
  for (size_t i = 0; i < q.size();) {
    char32_t cp;
    size_t n = DecodeRune(q, i, cp);
    if (cp == '"') {
      size_t close = q.find('"', i + 1);
      if (close != std::string_view::npos) {
        endWord();
        std::string_view inner = q.substr(i + 1, close - i - 1);
        if (hasTerm(inner)) parts.push_back({std::string(inner), true, false, false});
        i = close + 1;
        continue;
      }
    }
    if (isQueryBlank(cp)) endWord();
    else word.append(q.substr(i, n));
    i += n;
  }
  endWord();
  // A word that ends in punctuation ("c++", "what?") is finished already.
  if (!parts.empty() && !parts.back().phrase && endsInTerm(parts.back().text)) parts.back().lastPrefix = true;
  return parts;
}

}  // namespace

// The engine's expression for what the user typed ("" when it holds no
// word): each part a quoted string, the ones that match as prefixes marked.
// No part holds a double quote, so quoting is only putting it between two.
std::string SearchExpression(std::string_view text, LastWord last) {
  std::string out;
  for (const auto& p : queryParts(text)) {
    if (!out.empty()) out += ' ';
    out += '"';
    out += p.text;
    out += '"';
    if (p.prefix || (p.lastPrefix && last == LastWord::Prefix)) out += '*';
  }
  return out;
}

// A word is found from its own list of messages, read newest first only as
// far as the ranking needs. A prefix makes the engine merge the whole lists
// of every word it begins first: for the last word of "the and" that is most
// of the history, ten times the time of the whole word. So the last word is
// looked up whole first, and as a prefix only when that finds fewer hits
// than asked for ("pumper" then finds "pumpernickel"; "the and" is answered
// from the whole words).
Result<std::vector<SearchHit>> Store::SearchMessages(const Context& ctx, std::string_view query, int limit) {
  std::vector<SearchHit> out;
  if (TrimSpace(query).empty()) return out;
  std::string prefixed = SearchExpression(query, LastWord::Prefix);
  if (prefixed.empty()) return out;
  if (limit <= 0) limit = 50;
  std::string whole = SearchExpression(query, LastWord::Whole);
  if (whole != prefixed) {
    out = TRY(searchExpression(ctx, whole, limit));
    if (out.size() >= static_cast<size_t>(limit)) return out;
  }
  return searchExpression(ctx, prefixed, limit);
}

Result<std::vector<SearchHit>> Store::searchExpression(const Context& ctx, const std::string& expr, int limit) {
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
  auto c = TRY(db_->Get(ctx));

  struct Scored {
    int64_t id;
    double score;
  };
  std::vector<Scored> scored;
  {
    auto st = TRY(Stmt::Cached(*c, kScore));
    st.Text(1, expr).Int(2, kSearchScoredMatches);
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
    st.Text(1, expr).Int(2, lo).Int(3, hi).Text(4, ids).Text(5, kMatchOpen).Text(6, kMatchClose);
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
