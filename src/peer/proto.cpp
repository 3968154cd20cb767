/*
 * Turns the peer protocol's body records into JSON and back by walking one compile-time field
 * table per record type. AppendBody goes through a record's table in order and writes each field
 * by its kind; DecodeBodyInto parses the whole text first, then looks each key up in the same
 * table and stores its value. Both are templates defined here, so each record needs a table and an
 * explicit instantiation. Sling chunks have a hand-written scanner that is tried first, with the
 * table-driven decoder behind it. No state is kept between calls; everything goes into the
 * caller's string or record.
 */
#include "peer/proto.h"

#include <charconv>
#include <cstring>
#include <type_traits>

#include "base/base64.h"
#include "base/text.h"
#include "peer/wire_json.h"

namespace tandemoor::proto {

namespace {

// Text and Bytes are both stored in a std::string, so the member's type alone cannot tell them
// apart; the other kinds each have a storage type of their own.
enum class FieldKind { Text, Int, Float, Bool, Time, Bytes, TextList };

// One field of a body record: its key, how it is written, and where it lives.
// Exactly one member pointer is set, the one that matches `kind`.
template <class T>
struct Field {
  std::string_view key;
  // Decides which member pointer the encoder and decoder dereference; the others are null and must
  // not be followed.
  FieldKind kind;
  // May be set on text, byte, integer and list fields only, because isEmpty has no case for a
  // flag, a float or a time.
  bool omitEmpty = false;
  std::string T::*text = nullptr;  // Text and Bytes
  int64_t T::*integer = nullptr;
  double T::*number = nullptr;
  bool T::*flag = nullptr;
  Time T::*time = nullptr;
  std::vector<std::string> T::*list = nullptr;
};

// Names for the two trailing bool arguments of field(), so that a table row reads without counting
// positions.
constexpr bool kOmit = true;
constexpr bool kAsBytes = true;

// A field of member m; the kind follows the member's type (text unless
// asBytes, for the one byte array).
template <class T, class M>
constexpr Field<T> field(std::string_view key, M T::*m, bool omit = false, bool asBytes = false) {
  Field<T> f{key, FieldKind::Text, omit};
  if constexpr (std::is_same_v<M, std::string>) {
    f.kind = asBytes ? FieldKind::Bytes : FieldKind::Text;
    f.text = m;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    f.kind = FieldKind::Int;
    f.integer = m;
  } else if constexpr (std::is_same_v<M, double>) {
    f.kind = FieldKind::Float;
    f.number = m;
  } else if constexpr (std::is_same_v<M, bool>) {
    f.kind = FieldKind::Bool;
    f.flag = m;
  } else if constexpr (std::is_same_v<M, Time>) {
    f.kind = FieldKind::Time;
    f.time = m;
  } else {
    // A member of any other type stops the build here instead of getting a wrong kind.
    static_assert(std::is_same_v<M, std::vector<std::string>>);
    f.kind = FieldKind::TextList;
    f.list = m;
  }
  return f;
}

// The field tables: keys in the order they are written.
template <class T>
struct Schema;

// #Type turns the record's name into the text used in error messages. The row list is variadic
// because it contains commas. Schema itself is only declared, so using a record without a table
// fails to compile.
#define TM_SCHEMA(Type, ...)                                          \
  template <>                                                         \
  struct Schema<Type> {                                               \
    static constexpr std::string_view name = #Type;                   \
    static constexpr Field<Type> fields[] = {__VA_ARGS__};            \
  };

// Row order is the order on the wire. Keys are written between quotes without escaping, so they
// must hold no quote, backslash or control character. An omission noted beside a struct member
// takes effect only through kOmit in its row here.
TM_SCHEMA(Hello, field("name", &Hello::Name), field("version", &Hello::Version),
          field("features", &Hello::Features, kOmit))
TM_SCHEMA(Bye, field("reason", &Bye::Reason, kOmit))
TM_SCHEMA(Message, field("uuid", &Message::UUID, kOmit), field("text", &Message::Text), field("at", &Message::At),
          field("booth_id", &Message::BoothID, kOmit), field("parent_uuid", &Message::ParentUUID, kOmit))
TM_SCHEMA(MessageEdit, field("message_uuid", &MessageEdit::MessageUUID), field("text", &MessageEdit::Text),
          field("booth_id", &MessageEdit::BoothID, kOmit), field("at", &MessageEdit::At))
TM_SCHEMA(MessageDelete, field("message_uuid", &MessageDelete::MessageUUID),
          field("booth_id", &MessageDelete::BoothID, kOmit), field("at", &MessageDelete::At))
TM_SCHEMA(MessagePin, field("message_uuid", &MessagePin::MessageUUID), field("pinned", &MessagePin::Pinned),
          field("booth_id", &MessagePin::BoothID, kOmit), field("at", &MessagePin::At))
TM_SCHEMA(MessageReaction, field("message_uuid", &MessageReaction::MessageUUID),
          field("emoji", &MessageReaction::Emoji), field("action", &MessageReaction::Action),
          field("booth_id", &MessageReaction::BoothID, kOmit), field("at", &MessageReaction::At))
TM_SCHEMA(PeerStatus, field("status", &PeerStatus::Status), field("at", &PeerStatus::At))
TM_SCHEMA(BoothInvite, field("id", &BoothInvite::ID), field("name", &BoothInvite::Name),
          field("founder", &BoothInvite::Founder), field("members", &BoothInvite::Members),
          field("motto", &BoothInvite::Motto, kOmit), field("founded_at", &BoothInvite::FoundedAt))
TM_SCHEMA(NotepadUpdate, field("booth_id", &NotepadUpdate::BoothID), field("text", &NotepadUpdate::Text),
          field("version", &NotepadUpdate::Version), field("editor", &NotepadUpdate::Editor),
          field("at", &NotepadUpdate::At))
TM_SCHEMA(ShowtimeStart, field("session_id", &ShowtimeStart::SessionID), field("booth_id", &ShowtimeStart::BoothID),
          field("sling_id", &ShowtimeStart::SlingID), field("leader", &ShowtimeStart::Leader),
          field("filename", &ShowtimeStart::Filename, kOmit), field("mime", &ShowtimeStart::Mime, kOmit),
          field("at", &ShowtimeStart::At))
TM_SCHEMA(ShowtimeState, field("session_id", &ShowtimeState::SessionID), field("booth_id", &ShowtimeState::BoothID),
          field("playing", &ShowtimeState::Playing), field("position", &ShowtimeState::Position),
          field("at", &ShowtimeState::At))
TM_SCHEMA(ShowtimeEnd, field("session_id", &ShowtimeEnd::SessionID), field("booth_id", &ShowtimeEnd::BoothID),
          field("at", &ShowtimeEnd::At))
TM_SCHEMA(TwinSyncMessage, field("original_peer", &TwinSyncMessage::OriginalPeer),
          field("direction", &TwinSyncMessage::Direction), field("text", &TwinSyncMessage::Text),
          field("at", &TwinSyncMessage::At), field("booth_id", &TwinSyncMessage::BoothID, kOmit))
TM_SCHEMA(SlingStart, field("id", &SlingStart::ID), field("filename", &SlingStart::Filename),
          field("size", &SlingStart::Size), field("mime", &SlingStart::Mime, kOmit),
          field("booth_id", &SlingStart::BoothID, kOmit))
TM_SCHEMA(SlingChunk, field("id", &SlingChunk::ID), field("offset", &SlingChunk::Offset),
          field("data", &SlingChunk::Data, false, kAsBytes))
TM_SCHEMA(SlingEnd, field("id", &SlingEnd::ID), field("sha256", &SlingEnd::Sha256))
TM_SCHEMA(MessageReceipt, field("uuids", &MessageReceipt::UUIDs), field("at", &MessageReceipt::At),
          field("mark", &MessageReceipt::Mark, kOmit), field("refused", &MessageReceipt::Refused, kOmit))
TM_SCHEMA(OutboxMark, field("mark", &OutboxMark::Mark))
TM_SCHEMA(SlingReject, field("id", &SlingReject::ID), field("reason", &SlingReject::Reason, kOmit))
TM_SCHEMA(SlingAccept, field("id", &SlingAccept::ID), field("offset", &SlingAccept::Offset))

#undef TM_SCHEMA

const char* typeName(FieldKind k) {
  switch (k) {
    case FieldKind::Text: return "string";
    case FieldKind::Int: return "int64";
    case FieldKind::Float: return "float64";
    case FieldKind::Bool: return "bool";
    case FieldKind::Time: return "timestamp";
    case FieldKind::Bytes: return "base64 bytes";
    case FieldKind::TextList: return "list of strings";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "value";
}

// ---- encoding ----

template <class T>
Status appendValue(std::string& out, const Field<T>& f, const T& v) {
  switch (f.kind) {
    case FieldKind::Text: json::AppendString(out, v.*f.text); return {};
    case FieldKind::Bytes: json::AppendBytes(out, v.*f.text); return {};
    case FieldKind::Int: json::AppendInt(out, v.*f.integer); return {};
    // Floats and times can fail to encode, so their status is handed on to appendObject; the other
    // kinds report success.
    case FieldKind::Float: return json::AppendFloat(out, v.*f.number);
    case FieldKind::Bool: out += (v.*f.flag) ? "true" : "false"; return {};
    case FieldKind::Time: return json::AppendTime(out, v.*f.time);
    case FieldKind::TextList: {
      const auto& items = v.*f.list;
      // Lists marked kOmit never get here empty, as appendObject skips them first; this serves
      // lists such as BoothInvite's members.
      if (items.empty()) {
        out += "null";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) out += ',';
        json::AppendString(out, items[i]);
      }
      out += ']';
      return {};
    }
  }
  return {};
}

// Whether an omittable field holds nothing (an empty text or list, a zero).
template <class T>
bool isEmpty(const Field<T>& f, const T& v) {
  switch (f.kind) {
    case FieldKind::TextList: return (v.*f.list).empty();
    case FieldKind::Int: return v.*f.integer == 0;
    // Reads the text pointer, which is set for Text and Bytes alone.
    default: return (v.*f.text).empty();
  }
}

// Writes one record as an object. A Bye with an empty Reason gives {}, and a Message without a
// UUID starts with "text".
template <class T>
Status appendObject(std::string& out, const T& v) {
  size_t start = out.size();
  out += '{';
  // The loop index cannot decide the comma, since the first row of a table may be omitted.
  bool first = true;
  for (const Field<T>& f : Schema<T>::fields) {
    if (f.omitEmpty && isEmpty(f, v)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.key;
    out += "\":";
    if (Status st = appendValue(out, f, v); !st) {
      // Cuts off the opening brace and the fields written so far, so a failure leaves whatever the
      // caller already had in out, and nothing more.
      out.resize(start);
      return st;
    }
  }
  out += '}';
  return {};
}

// ---- decoding ----

template <class T>
const Field<T>* findField(std::string_view key) {
  for (const Field<T>& f : Schema<T>::fields) {
    if (f.key == key) return &f;
  }
  // A second pass, so that an exact match further down the table beats an earlier one that differs
  // in letter case.
  for (const Field<T>& f : Schema<T>::fields) {
    if (json::FoldEqual(key, f.key)) return &f;
  }
  return nullptr;
}

// Builds the error for a value that does not fit its field, ending for example in "into field
// Hello.version of type string". The lengths are passed explicitly because a string_view need not
// end in a zero byte. A caller gives type when the mismatch is in a list element and not in the
// field itself.
template <class T>
std::unexpected<Error> typeError(const Field<T>& f, std::string_view what, const char* type = nullptr) {
  return Fail(Strf("json: cannot unmarshal %.*s into field %.*s.%.*s of type %s", static_cast<int>(what.size()),
                   what.data(), static_cast<int>(Schema<T>::name.size()), Schema<T>::name.data(),
                   static_cast<int>(f.key.size()), f.key.data(), type != nullptr ? type : typeName(f.kind)));
}

// Stores one raw JSON value in the field that f describes. The kind is checked before the value is
// converted, and numbers, times and lists are assigned only after their conversion succeeds.
template <class T>
Status decodeValue(const Field<T>& f, std::string_view val, T& out) {
  json::Kind kind = json::KindOf(val);
  if (kind == json::Kind::Null) {
    // null leaves a value as it is and empties a list or a byte array.
    if (f.kind == FieldKind::Bytes) (out.*f.text).clear();
    if (f.kind == FieldKind::TextList) (out.*f.list).clear();
    return {};
  }
  switch (f.kind) {
    case FieldKind::Text:
      if (kind != json::Kind::String) return typeError(f, json::KindName(kind));
      (out.*f.text).clear();
      json::Unquote(val, out.*f.text);
      return {};
    case FieldKind::Bytes: {
      if (kind != json::Kind::String) return typeError(f, json::KindName(kind));
      // A plain string is decoded straight from the raw text between its quotes, with no unquoted
      // copy: "QUI=" is 6 characters with its quotes, and substr(1, 4) leaves QUI=. Others are
      // unquoted first.
      if (json::IsPlainString(val)) return Base64DecodeInto(val.substr(1, val.size() - 2), out.*f.text);
      return Base64DecodeInto(json::Unquote(val), out.*f.text);
    }
    case FieldKind::Int: {
      if (kind != json::Kind::Number) return typeError(f, json::KindName(kind));
      auto n = json::ParseInt(val);
      // The value is a number but not one an int64 field can take, so the parser's own error text
      // takes the place of the kind name.
      if (!n) return typeError(f, n.error().text());
      out.*f.integer = *n;
      return {};
    }
    case FieldKind::Float: {
      if (kind != json::Kind::Number) return typeError(f, json::KindName(kind));
      auto n = json::ParseFloat(val);
      if (!n) return typeError(f, n.error().text());
      out.*f.number = *n;
      return {};
    }
    case FieldKind::Bool:
      if (kind != json::Kind::Bool) return typeError(f, json::KindName(kind));
      // The kind check leaves only true and false, so the first letter settles it.
      out.*f.flag = val[0] == 't';
      return {};
    case FieldKind::Time: {
      if (kind != json::Kind::String) return typeError(f, json::KindName(kind));
      out.*f.time = TRY(ParseTimestamp(json::Unquote(val)));
      return {};
    }
    case FieldKind::TextList: {
      if (kind != json::Kind::Array) return typeError(f, json::KindName(kind));
      // Collected aside and moved in at the end, so a bad element leaves the field's old list in
      // place.
      std::vector<std::string> items;
      TRY(json::ForEachElement(val, [&](std::string_view item) -> Status {
        json::Kind k = json::KindOf(item);
        if (k != json::Kind::String && k != json::Kind::Null) return typeError(f, json::KindName(k), "string");
        // A null element still takes a place, as empty text: ["a",null] gives two items, "a" and
        // "".
        items.emplace_back();
        if (k == json::Kind::String) json::Unquote(item, items.back());
        return {};
      }));
      out.*f.list = std::move(items);
      return {};
    }
  }
  return {};
}

// Parsing finishes before any field is touched, so a syntax error leaves out as it was. A value
// that fails later does not undo the fields stored before it.
template <class T>
Status decodeObject(std::string_view raw, T& out) {
  json::Document doc;
  TRY(json::Parse(raw, doc));
  json::Kind kind = json::KindOf(doc.value);
  if (kind == json::Kind::Null) return {};
  if (kind != json::Kind::Object) {
    return Fail(Strf("json: cannot unmarshal %s into value of type %.*s", json::KindName(kind),
                     static_cast<int>(Schema<T>::name.size()), Schema<T>::name.data()));
  }
  std::string key;
  // Members are applied in sequence, which lets a later duplicate overwrite an earlier one. A
  // later null does not reset a text: {"text":"a","text":null} keeps "a".
  for (const json::Member& m : doc.members) {
    // The buffer is reused from member to member, so the previous key has to go first.
    key.clear();
    json::Unquote(m.key, key);
    const Field<T>* f = findField<T>(key);
    if (f != nullptr) TRY(decodeValue(*f, m.value, out));
  }
  return {};
}

// A plain range test is defined for every char value, while std::isdigit is not for negative ones.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The definition is out of reach of the header's users, so they link against the instances listed
// below.
template <WireBody T>
Status AppendBody(std::string& out, const T& body) {
  return appendObject(out, body);
}

template <WireBody T>
Status DecodeBodyInto(std::string_view raw, T& out) {
  return decodeObject(raw, out);
}

// A record with a table but no line here compiles, yet its callers in other source files fail to
// link.
#define TM_INSTANTIATE(Type)                                              \
  template Status AppendBody<Type>(std::string&, const Type&);          \
  template Status DecodeBodyInto<Type>(std::string_view, Type&);

TM_INSTANTIATE(Hello)
TM_INSTANTIATE(Bye)
TM_INSTANTIATE(Message)
TM_INSTANTIATE(MessageEdit)
TM_INSTANTIATE(MessageDelete)
TM_INSTANTIATE(MessagePin)
TM_INSTANTIATE(MessageReaction)
TM_INSTANTIATE(PeerStatus)
TM_INSTANTIATE(BoothInvite)
TM_INSTANTIATE(NotepadUpdate)
TM_INSTANTIATE(ShowtimeStart)
TM_INSTANTIATE(ShowtimeState)
TM_INSTANTIATE(ShowtimeEnd)
TM_INSTANTIATE(TwinSyncMessage)
TM_INSTANTIATE(MessageReceipt)
TM_INSTANTIATE(OutboxMark)
TM_INSTANTIATE(SlingStart)
TM_INSTANTIATE(SlingChunk)
TM_INSTANTIATE(SlingEnd)
TM_INSTANTIATE(SlingReject)
TM_INSTANTIATE(SlingAccept)

#undef TM_INSTANTIATE

// ---- the SLING_CHUNK fast path ----

bool TryDecodeSlingChunkFast(std::string_view s, SlingChunk& out) {
  const size_t n = s.size();
  size_t p = json::SkipBlanks(s, 0);
  if (p >= n || s[p] != '{') return false;
  p++;
  // One bit for each key met: 1 for id, 2 for offset, 4 for data.
  unsigned seen = 0;
  for (;;) {
    p = json::SkipBlanks(s, p);
    if (p >= n || s[p] != '"') return false;
    size_t k = p + 1;
    // The scan for the closing quote gives up after seven characters. The longest accepted key,
    // offset, has six, so an overlong key is not walked to its end.
    size_t q = k;
    while (q < n && q - k <= 6 && s[q] != '"') q++;
    if (q >= n || s[q] != '"') return false;
    std::string_view key = s.substr(k, q - k);
    p = json::SkipBlanks(s, q + 1);
    if (p >= n || s[p] != ':') return false;
    p = json::SkipBlanks(s, p + 1);
    if (p >= n) return false;
    unsigned bit;
    if (key == "id") {
      bit = 1;
      if (s[p] != '"') return false;
      size_t e = p + 1;
      for (; e < n && s[e] != '"'; e++) {
        auto c = static_cast<unsigned char>(s[e]);
        // Control bytes, escapes and non-ASCII bytes need checking or converting, which is left to
        // the general decoder.
        if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      }
      if (e >= n) return false;
      out.ID.assign(s.data() + p + 1, e - p - 1);
      p = e + 1;
    } else if (key == "offset") {
      bit = 2;
      // d is the first digit after an optional minus and e ends up just past the last one.
      size_t d = s[p] == '-' ? p + 1 : p;
      size_t e = d;
      while (e < n && isDigit(s[e])) e++;
      // Follows JSON's number grammar: a lone "-" and "007" are refused, while "0" and "-0" pass.
      if (e == d || (s[d] == '0' && e - d > 1)) return false;
      // from_chars would stop at the digits of 1.5 or 1e3, so a fraction or exponent is turned
      // away here.
      if (e < n && (s[e] == '.' || s[e] == 'e' || s[e] == 'E')) return false;
      auto r = std::from_chars(s.data() + p, s.data() + e, out.Offset);
      // Catches an offset beyond the int64 range.
      if (r.ec != std::errc() || r.ptr != s.data() + e) return false;
      p = e;
    } else if (key == "data") {
      bit = 4;
      if (s[p] != '"') return false;
      const char* b = s.data() + p + 1;
      const void* close = std::memchr(b, '"', n - p - 1);
      if (close == nullptr) return false;
      size_t len = static_cast<size_t>(static_cast<const char*>(close) - b);
      // A backslash before the quote that was found may mean that quote is itself escaped and not
      // the end of the string.
      if (std::memchr(b, '\\', len) != nullptr) return false;
      // Valid base64 is plain ASCII, so the string needs no unquoting.
      if (!Base64DecodeInto(std::string_view(b, len), out.Data)) return false;
      // p is still on the opening quote, so the step covers the data and both quotes.
      p += len + 2;
    } else {
      return false;
    }
    // A repeated key is refused although its value has already been written to out, one reason a
    // false result leaves out unusable.
    if ((seen & bit) != 0) return false;
    seen |= bit;
    p = json::SkipBlanks(s, p);
    if (p >= n) return false;
    if (s[p] == '}') break;
    if (s[p] != ',') return false;
    // The loop then requires a quote, so a comma directly before the closing brace is refused.
    p++;
  }
  // 7 is 1 + 2 + 4, so all three keys were present, and only blanks may follow the closing brace.
  return seen == 7 && json::SkipBlanks(s, p + 1) == n;
}

// A successful fast pass has met all three keys, so no field keeps a value from the previous
// chunk. On an error out may be partly filled.
Status DecodeSlingChunkInto(std::string_view raw, SlingChunk& out) {
  if (TryDecodeSlingChunkFast(raw, out)) return {};
  // The general decoder leaves fields with missing keys alone, so leftovers must go first. Without
  // this, a body lacking "offset" would keep the offset of the last chunk or of the failed fast
  // attempt.
  out.ID.clear();
  out.Offset = 0;
  out.Data.clear();
  return DecodeBodyInto(raw, out);
}

// The header declares this specialization, so callers get it in place of the generic DecodeBody,
// which would go straight to the general decoder.
template <>
Result<SlingChunk> DecodeBody<SlingChunk>(std::string_view raw) {
  SlingChunk out;
  TRY(DecodeSlingChunkInto(raw, out));
  return out;
}

}  // namespace tandemoor::proto
