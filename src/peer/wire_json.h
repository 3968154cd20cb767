// The JSON dialect of the peer protocol, written and read by hand so that the
// bytes are exactly ours and the chunk path stays fast.
//
// Writing: strings escape ", \ and control characters, the HTML characters
// < > & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and
// each invalid UTF-8 byte as \ufffd. Numbers are plain decimal; times are
// timestamp text; bytes are standard padded base64.
//
// Reading: strict JSON syntax (RFC 8259) for the whole document, nesting at
// most 10000 deep; strings may hold any valid escape, and invalid UTF-8 or a
// lone surrogate reads as U+FFFD. Syntax errors read like "invalid character
// 'x' looking for beginning of value" or "unexpected end of JSON input".
//
// Why not nlohmann::json, which the rest of the program uses: what a peer
// sends must be read the way every other node reads it, and nlohmann reads
// it otherwise. It refuses a whole document for one invalid UTF-8 byte or a
// lone surrogate escape, where a peer's message must arrive with U+FFFD in
// its place; it matches keys exactly, where "Type", "TYPE" or a Kelvin sign
// for "k" must name the field; it has no nesting limit for a hostile
// document; it cannot hand back the envelope's body as the span of text it
// was (the body is decoded later, by its type); and its error texts are not
// the ones this protocol's logs and events give. Null as "no value" is in
// proto.cpp. The writer is here so that the escaping of < > & and U+2028
// is exactly ours, and a 64 KiB chunk is scanned once, not built as a tree.
//
// Most callers want proto.h (bodies) and frame.h (frames) instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tandemoor::proto::json {

// ---- writing ----

void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
// Shortest text that reads back as the same double; whole values without a
// fraction ("3"), exponent form below 1e-6 and from 1e21 on. NaN and the
// infinities fail with "json: unsupported value: NaN" (or "+Inf", "-Inf").
Status AppendFloat(std::string& out, double v);
// Timestamp text in the time's own zone, quoted. A year outside 0..9999
// cannot be written as such text and fails.
Status AppendTime(std::string& out, const Time& t);
// The standard padded base64 of bytes, quoted.
void AppendBytes(std::string& out, std::string_view bytes);

// ---- reading ----

// The outline of a document: its one value (blanks around it left out) and,
// when that value is an object, its members in order, each as the key's
// string literal (quotes included) and the value's span.
struct Member {
  std::string_view key;
  std::string_view value;
};
struct Document {
  std::string_view value;
  std::vector<Member> members;
};

// Checks that doc holds exactly one JSON value, blanks around it allowed,
// noting the outline on the way (one pass over the text, so a
// 64 KiB base64 string is scanned once).
Status Parse(std::string_view doc, Document& out);

// Validates doc and appends it to out without insignificant blanks, with the
// string escaping of AppendString applied to < > & U+2028 U+2029 and to
// invalid UTF-8 (escapes already present are kept as they are).
Status Compact(std::string& out, std::string_view doc);

enum class Kind { Null, Bool, Number, String, Array, Object };

// The functions below work on text that Parse accepted. `value` is the
// span of one value with no blanks before it.
Kind KindOf(std::string_view value);
// "null", "bool", "number", "string", "array", "object".
const char* KindName(Kind k);

// Index just past the value that starts at doc[pos] (no blanks before it).
size_t SkipValue(std::string_view doc, size_t pos);
// Index of the first non-blank byte at or after pos.
size_t SkipBlanks(std::string_view doc, size_t pos);

// Appends the text of a string literal (quotes included in `lit`) to out.
void Unquote(std::string_view lit, std::string& out);
std::string Unquote(std::string_view lit);
// True when the literal holds no escape (its text is the bytes between the
// quotes, apart from invalid UTF-8).
bool IsPlainString(std::string_view lit);

// Whether an object key names a field in other letter case: equal under
// simple case folding (ASCII letters either case; the Kelvin sign matches k and the
// long s matches s).
bool FoldEqual(std::string_view key, std::string_view name);

// Calls fn(value) for each element of an array value in order.
template <class Fn>
Status ForEachElement(std::string_view array, Fn&& fn) {
  size_t pos = SkipBlanks(array, 1);
  if (array[pos] == ']') return {};
  for (;;) {
    size_t end = SkipValue(array, pos);
    Status st = fn(array.substr(pos, end - pos));
    if (!st) return st;
    pos = SkipBlanks(array, end);
    if (array[pos] == ']') return {};
    pos = SkipBlanks(array, pos + 1);
  }
}

// A number literal as a signed 64-bit integer: fails for fractions,
// exponents and values out of range ("number 1.5").
Result<int64_t> ParseInt(std::string_view lit);
// A number literal as a double: fails when it overflows ("number 1e400").
Result<double> ParseFloat(std::string_view lit);

}  // namespace tandemoor::proto::json
