/*
 * Formats, quotes, decodes and trims text held as bytes that may not be valid UTF-8. DecodeRune
 * carries the UTF-8 side: ToValidUTF8, Quote and the trimming helpers walk with it, and tell a bad
 * byte from a real character by a length of 1 on a byte of 0x80 or more. Strf and Errorf both
 * format through VStrf, and Quote uses Strf for its numeric escapes.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdio>

namespace tandemoor {

std::string VStrf(const char* fmt, va_list ap) {
  // Formatting uses up a va_list, so the first pass reads a copy and leaves ap fresh for a second
  // one.
  va_list copy;
  va_copy(copy, ap);
  char buf[256];
  int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the closing NUL: 255 characters still fit the buffer, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is for the NUL, which lands on the string's own terminator.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string Strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VStrf(fmt, ap);
  va_end(ap);
  return s;
}

Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VStrf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

// Needs i < s.size(), since the first byte is read unchecked. Any malformed sequence costs one
// byte, so the caller resumes at the very next one and a good character after a bad lead byte is
// not lost.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Tests the length before it reads, so a character cut off at the end of s counts as invalid.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes; they fall
  // through to the last return. C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 1;
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    if (c == 0xE0 && b(1) < 0xA0) return 1;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 1;  // surrogates
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    // Below 90 the form is overlong; after F4, a second byte above 8F would pass U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 1;
    if (c == 0xF4 && b(1) > 0x8F) return 1;
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return 4;
  }
  return 1;
}

// Takes cp as a valid code point and does not check it. U+20AC falls in the three-byte branch and
// becomes E2 82 AC.
void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it is a continuation byte the cut would split a
  // character. With "a" followed by C3 A9 and max 2, s[2] is A9, so n drops to 1 and only "a"
  // stays.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    // A U+FFFD already present in the text decodes with length 3 and is copied as it is. Each bad
    // byte gets its own replacement, so two stray bytes give two.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) AppendRune(out, 0xFFFD);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {

// Characters that %q keeps as they are: graphic characters and the plain
// space. Format, separator and control characters are escaped.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space
  if (cp == 0xAD) return false;                // soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFFF9 || cp == 0xFFFA || cp == 0xFFFB || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xF0000) return false;
  return cp <= 0x10FFFF;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    // The length tells a bad byte from a real U+FFFD, which is three bytes long and printable.
    bool invalid = n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += Strf("\\x%02x", static_cast<unsigned>(cp));
          } else if (cp < 0x10000) {
            out += Strf("\\u%04x", static_cast<unsigned>(cp));
          } else {
            out += Strf("\\U%08x", static_cast<unsigned>(cp));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Items go in unquoted, so one that contains a space looks like two.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string HexLower(const void* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  char32_t cp;
  size_t n = DecodeRune(s, i, cp);
  bool invalid = n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
  return !invalid && IsSpaceRune(cp) ? n : 0;
}

// Length of the white-space character that ends s, or 0. Every white-space
// character is at most three bytes long.
size_t spaceAtEnd(std::string_view s) {
  // Walks back to the lead byte of the last character. For a final U+3000 (E3 80 80) it passes two
  // continuation bytes and decodes at k = 3.
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    size_t at = s.size() - k;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;  // inside a character
    size_t n = spaceAt(s, at);
    // The character must reach exactly to the end: a space followed by a stray 0x80 decodes to
    // length 1 at k = 2, and nothing is trimmed.
    return n == k ? n : 0;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = s.empty() ? 0 : spaceAt(s, 0)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

// Takes off one dot at most: "a.." becomes "a.".
std::string_view WithoutTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace tandemoor
