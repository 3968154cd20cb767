#include "peer/wire_json.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/base64.h"
#include "base/text.h"

namespace tandemoor::proto::json {

namespace {

constexpr size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII bytes that a string may hold as they are.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 128; c++) safe[c] = true;
    safe['"'] = safe['\\'] = safe['<'] = safe['>'] = safe['&'] = false;
  }
};
constexpr SafeTable kSafe;

void appendU4(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  out.append(buf, 6);
}

// Escapes one ASCII byte that is not safe as it is.
void appendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: appendU4(out, c);
  }
}

// For a non-ASCII sequence at s[i]: appends it, or its escape, and returns
// its length.
size_t appendNonASCII(std::string& out, std::string_view s, size_t i) {
  char32_t cp;
  size_t k = DecodeRune(s, i, cp);
  if (cp == 0xFFFD && k == 1) {
    out += "\\ufffd";
  } else if (cp == 0x2028 || cp == 0x2029) {
    appendU4(out, static_cast<unsigned>(cp));
  } else {
    out.append(s.data() + i, k);
  }
  return k;
}

// Index of the first '"', '\\' or control byte at or after pos; n if none.
// Strings hold whole chunks of base64, so this runs sixteen bytes a step
// where the machine allows, else eight.
#if defined(__SSE2__)
size_t scanString(const char* s, size_t pos, size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  while (pos + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, below), v));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#else
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the word's bytes is '"', '\\' or below 0x20.
inline bool wordNeedsLook(uint64_t w) {
  uint64_t q = w ^ (kOnes * '"');
  uint64_t b = w ^ (kOnes * '\\');
  uint64_t t = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
  return (t & kHighs) != 0;
}

size_t scanString(const char* s, size_t pos, size_t n) {
  while (pos + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, s + pos, 8);
    if (wordNeedsLook(w)) break;
    pos += 8;
  }
#endif
  for (; pos < n; pos++) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == '"' || c == '\\' || c < 0x20) return pos;
  }
  return n;
}

// Index just past the string literal that starts at s[pos] (trusted text).
size_t skipString(std::string_view s, size_t pos) {
  pos++;
  for (;;) {
    pos = scanString(s.data(), pos, s.size());
    if (pos >= s.size()) return s.size();
    if (s[pos] == '"') return pos + 1;
    pos += (s[pos] == '\\') ? 2 : 1;
  }
}

// A byte as syntax errors name it: 'x', '\'', '"', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  AppendRune(r, c);
  std::string q = Quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Checker {
 public:
  // With top set, also notes the document's value and, for an object, the
  // span of each of its members.
  Checker(std::string_view s, Document* top) : s_(s), n_(s.size()), top_(top) {}

  Status Run() {
    std::string stack;  // one '{' or '[' per open container
    bool inMember = false;  // a member value of the outer object is being read
    size_t p = SkipBlanks(s_, 0);
    size_t start = p;
    for (;;) {
      // A value is expected at p.
      p = SkipBlanks(s_, p);
      if (p >= n_) return eof();
      if (top_ != nullptr && stack == "{") {
        top_->members.back().value = s_.substr(p);
        inMember = true;
      }
      char c = s_[p];
      bool opened = false;
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return Fail("exceeded max depth");
        char close = c == '{' ? '}' : ']';
        p = SkipBlanks(s_, p + 1);
        if (p >= n_) return eof();
        if (s_[p] == close) {
          p++;
        } else {
          stack.push_back(c);
          if (c == '{') TRY(key(p, stack.size() == 1));
          opened = true;
        }
      } else if (c == '"') {
        TRY(str(p));
      } else if (c == '-' || isDigit(c)) {
        TRY(num(p));
      } else if (c == 't') {
        TRY(lit(p, "true"));
      } else if (c == 'f') {
        TRY(lit(p, "false"));
      } else if (c == 'n') {
        TRY(lit(p, "null"));
      } else {
        return bad(p, "looking for beginning of value");
      }
      if (opened) continue;
      // After a value: close containers until one wants another value.
      for (;;) {
        if (inMember && stack.size() == 1) {
          std::string_view& v = top_->members.back().value;
          v = v.substr(0, p - static_cast<size_t>(v.data() - s_.data()));
          inMember = false;
        }
        if (stack.empty() && top_ != nullptr) top_->value = s_.substr(start, p - start);
        p = SkipBlanks(s_, p);
        if (stack.empty()) {
          if (p < n_) return bad(p, "after top-level value");
          return {};
        }
        if (p >= n_) return eof();
        bool object = stack.back() == '{';
        if (s_[p] == ',') {
          p = SkipBlanks(s_, p + 1);
          if (object) {
            if (p >= n_) return eof();
            TRY(key(p, stack.size() == 1));
          }
          break;
        }
        if (s_[p] == (object ? '}' : ']')) {
          stack.pop_back();
          p++;
          continue;
        }
        return bad(p, object ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  std::unexpected<Error> eof() const { return Fail("unexpected end of JSON input"); }
  std::unexpected<Error> bad(size_t at, const char* context) const {
    return Fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[at])) + " " + context);
  }

  // An object key and its colon; p is at the key and ends past the colon.
  // outer: a key of the document's own object, noted when asked to.
  Status key(size_t& p, bool outer) {
    if (s_[p] != '"') return bad(p, "looking for beginning of object key string");
    size_t k = p;
    TRY(str(p));
    if (outer && top_ != nullptr) top_->members.push_back({s_.substr(k, p - k), {}});
    p = SkipBlanks(s_, p);
    if (p >= n_) return eof();
    if (s_[p] != ':') return bad(p, "after object key");
    p++;
    return {};
  }

  Status str(size_t& p) {
    p++;
    for (;;) {
      size_t q = scanString(s_.data(), p, n_);
      if (q >= n_) return eof();
      char c = s_[q];
      if (c == '"') {
        p = q + 1;
        return {};
      }
      if (c != '\\') return bad(q, "in string literal");
      if (q + 1 >= n_) return eof();
      char e = s_[q + 1];
      if (e == 'u') {
        for (size_t i = q + 2; i < q + 6; i++) {
          if (i >= n_) return eof();
          if (!isHex(s_[i])) return bad(i, "in \\u hexadecimal character escape");
        }
        p = q + 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        p = q + 2;
      } else {
        return bad(q + 1, "in string escape code");
      }
    }
  }

  Status num(size_t& p) {
    if (s_[p] == '-') {
      p++;
      if (p >= n_) return eof();
      if (!isDigit(s_[p])) return bad(p, "in numeric literal");
    }
    if (s_[p] == '0') {
      p++;
    } else {
      while (p < n_ && isDigit(s_[p])) p++;
    }
    if (p < n_ && s_[p] == '.') {
      p++;
      if (p >= n_) return eof();
      if (!isDigit(s_[p])) return bad(p, "after decimal point in numeric literal");
      while (p < n_ && isDigit(s_[p])) p++;
    }
    if (p < n_ && (s_[p] == 'e' || s_[p] == 'E')) {
      p++;
      if (p < n_ && (s_[p] == '+' || s_[p] == '-')) p++;
      if (p >= n_) return eof();
      if (!isDigit(s_[p])) return bad(p, "in exponent of numeric literal");
      while (p < n_ && isDigit(s_[p])) p++;
    }
    return {};
  }

  Status lit(size_t& p, std::string_view word) {
    for (size_t i = 1; i < word.size(); i++) {
      if (p + i >= n_) return eof();
      if (s_[p + i] != word[i])
        return bad(p + i, ("in literal " + std::string(word) + " (expecting " +
                           quoteChar(static_cast<unsigned char>(word[i])) + ")")
                              .c_str());
    }
    p += word.size();
    return {};
  }

  std::string_view s_;
  size_t n_;
  Document* top_;
};

unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    unsigned d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    v = v << 4 | d;
  }
  return v;
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// ---- writing ----

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && kSafe.safe[c]) {
      i++;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (c < 0x80) {
      appendEscapedASCII(out, c);
      i++;
    } else {
      i += appendNonASCII(out, s, i);
    }
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

Status AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v)) return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // 1e-07 is written 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      n--;
    }
    out.append(buf, n);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return {};
}

Status AppendTime(std::string& out, const Time& t) {
  // Seconds of 0000-01-01T00:00:00 and of 10000-01-01T00:00:00, both UTC.
  constexpr int64_t kYear0 = -62167219200;
  constexpr int64_t kYear10000 = 253402300800;
  int64_t local = t.Unix() + t.Offset();
  if (local < kYear0 || local >= kYear10000) return Fail("time: year outside of range [0,9999]");
  out += '"';
  out += t.Format();
  out += '"';
  return {};
}

void AppendBytes(std::string& out, std::string_view bytes) {
  out += '"';
  AppendBase64(out, bytes.data(), bytes.size());
  out += '"';
}

// ---- reading ----

Status Parse(std::string_view doc, Document& out) {
  out.value = {};
  out.members.clear();
  return Checker(doc, &out).Run();
}

Status Compact(std::string& out, std::string_view doc) {
  TRY(Checker(doc, nullptr).Run());
  out.reserve(out.size() + doc.size());
  size_t p = 0;
  while (p < doc.size()) {
    char c = doc[p];
    if (isBlank(c)) {
      p++;
      continue;
    }
    if (c != '"') {
      out += c;
      p++;
      continue;
    }
    size_t end = skipString(doc, p);
    out += '"';
    for (size_t i = p + 1; i < end - 1;) {
      auto b = static_cast<unsigned char>(doc[i]);
      if (b == '\\') {
        out.append(doc.data() + i, 2);
        i += 2;
      } else if (b == '<' || b == '>' || b == '&') {
        appendU4(out, b);
        i++;
      } else if (b < 0x80) {
        out += static_cast<char>(b);
        i++;
      } else {
        i += appendNonASCII(out, doc.substr(0, end - 1), i);
      }
    }
    out += '"';
    p = end;
  }
  return {};
}

Kind KindOf(std::string_view value) {
  switch (value.empty() ? '\0' : value[0]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

size_t SkipBlanks(std::string_view doc, size_t pos) {
  while (pos < doc.size() && isBlank(doc[pos])) pos++;
  return pos;
}

size_t SkipValue(std::string_view doc, size_t pos) {
  char c = doc[pos];
  if (c == '"') return skipString(doc, pos);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (pos < doc.size()) {
      c = doc[pos];
      if (c == '"') {
        pos = skipString(doc, pos);
        continue;
      }
      if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      pos++;
    }
    return pos;
  }
  while (pos < doc.size()) {
    c = doc[pos];
    if (c == ',' || c == '}' || c == ']' || isBlank(c)) break;
    pos++;
  }
  return pos;
}

bool IsPlainString(std::string_view lit) {
  return std::memchr(lit.data() + 1, '\\', lit.size() - 2) == nullptr;
}

void Unquote(std::string_view lit, std::string& out) {
  std::string_view s = lit.substr(1, lit.size() - 2);
  out.reserve(out.size() + s.size());
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c != '\\') {
      i++;
      continue;
    }
    if (c >= 0x80) {
      char32_t cp;
      size_t k = DecodeRune(s, i, cp);
      if (cp == 0xFFFD && k == 1) {
        flush();
        AppendRune(out, 0xFFFD);
        start = i + 1;
      }
      i += k;
      continue;
    }
    flush();
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = hex4(s.data() + i);
        i += 4;
        if (r >= 0xD800 && r <= 0xDFFF) {
          // A high surrogate followed by an escaped low one is one code
          // point; any other surrogate reads as U+FFFD.
          char32_t r2 = 0;
          if (r <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            r2 = hex4(s.data() + i + 2);
          }
          if (r2 >= 0xDC00 && r2 <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        }
        AppendRune(out, r);
        break;
      }
      default: out += e;  // " \ /
    }
    start = i;
  }
  flush();
}

std::string Unquote(std::string_view lit) {
  std::string out;
  Unquote(lit, out);
  return out;
}

bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < name.size()) {
    auto c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = LowerASCII(static_cast<char>(c));
      i++;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != LowerASCII(name[j])) return false;
    j++;
  }
  return i == key.size() && j == name.size();
}

Result<int64_t> ParseInt(std::string_view lit) {
  int64_t v = 0;
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return v;
  }
  return Fail("number " + std::string(lit));
}

Result<double> ParseFloat(std::string_view lit) {
  std::string text(lit);
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(v))) {
    return Fail("number " + text);
  }
  return v;
}

}  // namespace tandemoor::proto::json
