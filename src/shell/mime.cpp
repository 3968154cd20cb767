/*
 * Works out a media type in two independent ways: from a file's leading bytes, and from a type
 * given as text. The first tries markup, then fixed signatures, then container formats, and the
 * first match wins; what is left is split into text and binary by its control characters. The
 * second cuts the text down to its bare type and replaces anything malformed with the generic
 * binary type.
 */
#include "shell/mime.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace tandemoor {
namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Case-insensitive prefix test against an upper-case pattern.
bool HasPrefixFold(std::string_view s, std::string_view upper) {
  if (s.size() < upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    // Only the data is folded, so a pattern holding a lower-case letter could never match.
    if (std::toupper(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(upper[i]))
      return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view p) { return data.starts_with(p); };
  using namespace std::string_view_literals;

  // Markup, after leading white space.
  std::string_view text = data;
  while (!text.empty() && IsWS(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHTML{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--"};
  for (auto sig : kHTML) {
    // The tag must end here, so "<B" does not claim "<BLOCK>"; a tag cut off at the end of the
    // data does not count either.
    if (HasPrefixFold(text, sig) && text.size() > sig.size() &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  // Signatures containing a zero byte need the sv suffix: built from a plain literal, the view
  // would stop at the first zero, and the icon entry would become an empty prefix that matches
  // everything.
  static constexpr std::array<Sig, 20> kSigs{{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  }};
  for (const auto& s : kSigs) {
    if (starts(s.prefix)) return s.type;
  }
  // These formats carry a tag in bytes 0 to 3 and their kind in bytes 8 to 11, so shorter data
  // cannot be told apart.
  if (data.size() >= 12) {
    std::string_view tag = data.substr(0, 4), kind = data.substr(8, 4);
    if (tag == "RIFF" && kind == "WEBP") return "image/webp";
    if (tag == "RIFF" && kind == "WAVE") return "audio/wave";
    if (tag == "RIFF" && kind == "AVI ") return "video/avi";
    if (tag == "FORM" && kind == "AIFF") return "audio/aiff";
    // ISO media: a first box "ftyp" naming an mp4 brand.
    if (data.substr(4, 4) == "ftyp") {
      // The box length is big-endian: 00 00 00 18 is 24.
      uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
      // The box must lie wholly within the bytes at hand, which keeps the loop inside the data; a
      // longer one is not searched.
      if (box % 4 == 0 && box <= data.size()) {
        // With a length of 24 this looks at offsets 8, 16 and 20. Three characters are compared,
        // so "mp41" and "mp42" both match.
        for (size_t off = 8; off + 3 <= box; off += 4) {
          if (off == 12) continue;  // the minor version, not a brand
          if (data.substr(off, 3) == "mp4") return "video/mp4";
        }
      }
    }
  }
  // Tab, line feed, form feed, carriage return and escape are allowed in text, and so are bytes
  // from 0x80 up, which lets UTF-8 through. Empty data has no binary byte and ends up as plain
  // text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// " Image/PNG ; q=1" becomes "image/png": the parameters go first, so that the blank before the
// semicolon is then at the end and gets trimmed.
std::string NormalizeMediaType(std::string_view announced) {
  auto blank = [](unsigned char c) { return IsWS(c) || c == '\v'; };
  std::string_view t = announced.substr(0, announced.find(';'));
  while (!t.empty() && blank(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && blank(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return {};
  // A token as HTTP defines it: letters, digits and !#$%&'*+-.^_`|~.
  auto token = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
  };
  size_t slash = t.find('/');
  // A slash is not a token character, so a second one, as in "a/b/c", fails the check on the
  // subtype.
  if (slash == std::string_view::npos || !token(t.substr(0, slash)) || !token(t.substr(slash + 1)))
    return "application/octet-stream";
  return LowerASCII(t);
}

}  // namespace tandemoor
