/*
 * Pins down the JSON form of the peer protocol's records by encoding and decoding them in memory,
 * with no hub or connection. The encoding tests compare exact texts and send records through
 * EncodeBody and back through DecodeBody. The decoding tests feed hand-written bodies and compare
 * the resulting record or the whole error text. Later tests turn to the layers beneath:
 * json::Parse, which outlines a document, and the quick decoder for sling chunks, which is held to
 * the general decoder's results. The tests share two constant times and the helper enc, and none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "base/base64.h"
#include "peer/proto.h"
#include "peer/wire_json.h"

using namespace tandemoor;
using namespace tandemoor::proto;
using namespace std::string_literals;

namespace {

// Has a nine-digit fraction, so a record carrying it shows whether nanoseconds survive. kAt2 is
// the same second without one, and its text then has no fraction at all.
const Time kAt = Time::FromUnix(1700000000, 123456789);  // 2023-11-14T22:13:20.123456789Z
const Time kAt2 = Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z

// Encodes a body that is expected to succeed. A failure is recorded against the running test and
// gives an empty text, so the caller's comparison fails too instead of reading a missing result.
// Bodies that should fail must go to EncodeBody directly.
template <class T>
std::string enc(const T& body) {
  auto r = EncodeBody(body);
  // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
  // called on a successful result.
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : "";
}

using AnyBody = std::variant<Hello, Bye, Message, MessageEdit, MessageDelete, MessagePin, MessageReaction, PeerStatus,
                             BoothInvite, NotepadUpdate, ShowtimeStart, ShowtimeState, ShowtimeEnd, TwinSyncMessage,
                             SlingStart, SlingChunk, SlingEnd, SlingReject, MessageReceipt, OutboxMark>;

}  // namespace

// The exact bytes of every record: key order, omitted keys, null lists.
TEST(ProtoEncode, ExactBytesOfEveryRecord) {
  // The rows come in pairs that show which keys vanish when empty. Hello drops an empty features
  // list and MessageReceipt drops a mark of 0, but an empty uuids or members list is written as
  // null. An empty text in Message or MessageEdit and a false pinned are still written. Members
  // left out of a braced row take their defaults, so Message{} has the zero time, written as year
  // 0001.
  struct Case {
    AnyBody body;
    std::string want;
  } cases[] = {
      {Hello{"alice", "tandemoor/0.10"}, R"({"name":"alice","version":"tandemoor/0.10"})"},
      {Hello{}, R"({"name":"","version":""})"},
      {Hello{"alice", "tandemoor/0.10", {"receipts", "slings2"}},
       R"({"name":"alice","version":"tandemoor/0.10","features":["receipts","slings2"]})"},
      {MessageReceipt{{"u1", "u2"}, kAt2}, R"({"uuids":["u1","u2"],"at":"2023-11-14T22:13:20Z"})"},
      {MessageReceipt{{}, kAt2}, R"({"uuids":null,"at":"2023-11-14T22:13:20Z"})"},
      {MessageReceipt{{}, kAt2, 42}, R"({"uuids":null,"at":"2023-11-14T22:13:20Z","mark":42})"},
      {MessageReceipt{{}, kAt2, 0, {"u3"}}, R"({"uuids":null,"at":"2023-11-14T22:13:20Z","refused":["u3"]})"},
      {OutboxMark{42}, R"({"mark":42})"},
      {Bye{"window closed"}, R"({"reason":"window closed"})"},
      {Bye{}, R"({})"},
      {Message{"u1", "hi", kAt, "b1", "p1"},
       R"({"uuid":"u1","text":"hi","at":"2023-11-14T22:13:20.123456789Z","booth_id":"b1","parent_uuid":"p1"})"},
      {Message{"", "hi", kAt2, "", ""}, R"({"text":"hi","at":"2023-11-14T22:13:20Z"})"},
      {Message{}, R"({"text":"","at":"0001-01-01T00:00:00Z"})"},
      {MessageEdit{"u1", "new", "b1", kAt2},
       R"({"message_uuid":"u1","text":"new","booth_id":"b1","at":"2023-11-14T22:13:20Z"})"},
      {MessageEdit{"u1", "", "", kAt2}, R"({"message_uuid":"u1","text":"","at":"2023-11-14T22:13:20Z"})"},
      {MessageDelete{"u1", "", kAt2}, R"({"message_uuid":"u1","at":"2023-11-14T22:13:20Z"})"},
      {MessagePin{"u1", true, "b", kAt2},
       R"({"message_uuid":"u1","pinned":true,"booth_id":"b","at":"2023-11-14T22:13:20Z"})"},
      {MessagePin{"u1", false, "", kAt2}, R"({"message_uuid":"u1","pinned":false,"at":"2023-11-14T22:13:20Z"})"},
      {MessageReaction{"u1", "👍", "add", "", kAt2},
       R"({"message_uuid":"u1","emoji":"👍","action":"add","at":"2023-11-14T22:13:20Z"})"},
      {PeerStatus{"idle", kAt2}, R"({"status":"idle","at":"2023-11-14T22:13:20Z"})"},
      {BoothInvite{"b1", "Den", "alice", {"alice", "bob"}, "", kAt2},
       R"({"id":"b1","name":"Den","founder":"alice","members":["alice","bob"],"founded_at":"2023-11-14T22:13:20Z"})"},
      {BoothInvite{"b1", "Den", "alice", {}, "hey", kAt2},
       R"({"id":"b1","name":"Den","founder":"alice","members":null,"motto":"hey","founded_at":"2023-11-14T22:13:20Z"})"},
      {NotepadUpdate{"b1", "notes", 7, "bob", kAt2},
       R"({"booth_id":"b1","text":"notes","version":7,"editor":"bob","at":"2023-11-14T22:13:20Z"})"},
      {ShowtimeStart{"s", "b", "sl", "al", "", "", kAt2},
       R"({"session_id":"s","booth_id":"b","sling_id":"sl","leader":"al","at":"2023-11-14T22:13:20Z"})"},
      {ShowtimeStart{"s", "b", "sl", "al", "a.mp4", "video/mp4", kAt2},
       R"({"session_id":"s","booth_id":"b","sling_id":"sl","leader":"al","filename":"a.mp4","mime":"video/mp4","at":"2023-11-14T22:13:20Z"})"},
      {ShowtimeState{"s", "b", true, 12.5, kAt2},
       R"({"session_id":"s","booth_id":"b","playing":true,"position":12.5,"at":"2023-11-14T22:13:20Z"})"},
      {ShowtimeEnd{"s", "b", kAt2}, R"({"session_id":"s","booth_id":"b","at":"2023-11-14T22:13:20Z"})"},
      {TwinSyncMessage{"bob", "in", "yo", kAt2, ""},
       R"({"original_peer":"bob","direction":"in","text":"yo","at":"2023-11-14T22:13:20Z"})"},
      {TwinSyncMessage{"bob", "out", "yo", kAt2, "b9"},
       R"({"original_peer":"bob","direction":"out","text":"yo","at":"2023-11-14T22:13:20Z","booth_id":"b9"})"},
      {SlingStart{"id1", "a.txt", 3, ""}, R"({"id":"id1","filename":"a.txt","size":3})"},
      {SlingStart{"id1", "a.txt", 3, "text/plain"}, R"({"id":"id1","filename":"a.txt","size":3,"mime":"text/plain"})"},
      {SlingStart{"id1", "a.txt", 3, "", "b1"}, R"({"id":"id1","filename":"a.txt","size":3,"booth_id":"b1"})"},
      {SlingChunk{"id1", 65536, "foo"}, R"({"id":"id1","offset":65536,"data":"Zm9v"})"},
      {SlingChunk{"id1", 0, ""}, R"({"id":"id1","offset":0,"data":""})"},
      {SlingEnd{"id1", std::string(64, 'a')}, R"({"id":"id1","sha256":")" + std::string(64, 'a') + R"("})"},
      {SlingReject{"id1", ""}, R"({"id":"id1"})"},
      {SlingReject{"id1", "disk full"}, R"({"id":"id1","reason":"disk full"})"},
  };
  // The generic lambda is compiled once per alternative of AnyBody, so enc gets the concrete
  // record type. Comparing whole texts means that a change in key order fails as well, even though
  // a JSON reader would not notice it.
  for (const auto& c : cases) {
    std::visit([&](const auto& b) { EXPECT_EQ(enc(b), c.want); }, c.body);
  }
}

// Every record, full and empty, reads back as itself.
TEST(ProtoEncode, EveryRecordRoundTrips) {
  // Five nanoseconds and a two-hour zone together: the text must be
  // 2023-11-15T00:13:20.000000005+02:00, which needs the leading zeros of the fraction.
  const Time off = Time::FromUnix(1700000000, 5, 2 * 3600);
  // The values are picked to break careless number and text handling. 9007199254740993 is 2^53 +
  // 1, which a detour through double would round to ...992. 0.1 + 0.2 needs 17 significant digits
  // to come back as the same double. The texts with a NUL byte are given an explicit length, since
  // construction from a bare literal would stop at the NUL.
  AnyBody cases[] = {
      Hello{"alice", "tandemoor/0.10"},
      Hello{"alice", "tandemoor/0.10", {"receipts"}},
      MessageReceipt{{"u1", "u2"}, kAt},
      MessageReceipt{{}, kAt, 9007199254740993},
      OutboxMark{1},
      Bye{"burning"},
      Message{"u", "multi\nline <b>&amp;</b> \"q\" \\ \t é 👍 \u2028", kAt, "b", "p"},
      MessageEdit{"u", "t", "b", off},
      MessageDelete{"u", "b", kAt},
      MessagePin{"u", true, "b", kAt},
      MessageReaction{"u", "🎉", "remove", "b", kAt},
      PeerStatus{"away", kAt},
      BoothInvite{"b", "n", "f", {"a", "", "c"}, "m", kAt},
      NotepadUpdate{"b", std::string("\0nul", 4), std::numeric_limits<int64_t>::min(), "e", kAt},
      ShowtimeStart{"s", "b", "sl", "l", "f", "m", kAt},
      ShowtimeState{"s", "b", true, 0.1 + 0.2, kAt},
      ShowtimeState{"s", "b", false, 1e-9, kAt},
      ShowtimeState{"s", "b", false, -3e300, kAt},
      ShowtimeEnd{"s", "b", kAt},
      TwinSyncMessage{"o", "out", "t", off, "b"},
      SlingStart{"i", "f", std::numeric_limits<int64_t>::max(), "m"},
      SlingChunk{"i", 42, std::string("\0\x01\xff binary", 10)},
      SlingEnd{"i", "h"},
      SlingReject{"i", "r"},
  };
  for (const auto& c : cases) {
    // T is recovered from the variant's current alternative, because DecodeBody needs the record
    // type as a template argument and the JSON body itself does not name it.
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          std::string raw = enc(b);
          auto back = DecodeBody<T>(raw);
          // Inside the lambda a failed ASSERT returns from the lambda alone, so the loop still
          // goes on to the next record. In the tests that assert directly in their loop, the first
          // such failure ends the whole test.
          ASSERT_TRUE(back) << raw << ": " << back.error().text();
          EXPECT_TRUE(*back == b) << raw;
          // The empty record too.
          auto empty = DecodeBody<T>(enc(T{}));
          // This covers the omitted keys: what the encoder leaves out or writes as null must
          // decode to the same default. For example Bye{} becomes {} and must come back with an
          // empty reason.
          ASSERT_TRUE(empty) << T::kType;
          EXPECT_TRUE(*empty == T{}) << T::kType;
        },
        c);
  }
}

// 22:13:20Z plus two hours is 00:13:20 on the next day, so the written text must carry both the
// shifted date and the +02:00 suffix rather than being converted to UTC.
TEST(ProtoEncode, OffsetTimesKeepTheirZone) {
  Message m{"u", "t", Time::FromUnix(1700000000, 0, 2 * 3600)};
  std::string raw = enc(m);
  EXPECT_NE(raw.find(R"("at":"2023-11-15T00:13:20+02:00")"), std::string::npos) << raw;
  auto back = DecodeBody<Message>(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->At, m.At);
  // Times compare equal by instant whatever their zone, as TimesWithOffsetsAreTheSameInstant
  // relies on. The comparison above would therefore pass even if the zone were lost, and the
  // offset needs a check of its own.
  EXPECT_EQ(back->At.Offset(), 2 * 3600);
}

TEST(ProtoEncode, EscapesHtmlSeparatorsAndInvalidUTF8) {
  // Invalid input is replaced byte by byte: the two bytes of the cut sequence give two replacement
  // escapes and the three surrogate bytes give three. A U+FFFD that is already validly encoded
  // stays as its raw bytes, as does 0x7f. The s suffix on the NUL row keeps the literal's full
  // length, which a plain char pointer would cut at the NUL.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},          // truncated sequence: one per byte
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", R"("\n\r\t\b\f\u0001\u001f)" "\x7f\""},
      {"é ü 👍 \xef\xbf\xbd", "\"é ü 👍 \xef\xbf\xbd\""},  // valid text stays as it is
      {""s, R"("")"},
      {"nul \0 byte"s, R"("nul \u0000 byte")"},
  };
  // AppendString adds the surrounding quotes itself, so they are part of each wanted text.
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.text);
    EXPECT_EQ(out, c.want);
  }
  // Through a record: the invalid byte is read back as U+FFFD.
  auto back = DecodeBody<Message>(enc(Message{"", "x\xffy<"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "x\xef\xbf\xbdy<");
}

TEST(ProtoEncode, Positions) {
  // The rows sit on both sides of the switch to exponent form: 1e-6 is still written out and 1e-7
  // is not, 1e20 is written out and 1e21 is not. Exponents carry a sign but no padding zero (1e-7,
  // not 1e-07), whole numbers get no decimal point, and negative zero keeps its sign.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {3, "3"},          {-0.0, "-0"},          {12.5, "12.5"},
      {0.1, "0.1"},      {1e-6, "0.000001"}, {1e-7, "1e-7"},         {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {-2.5e300, "-2.5e+300"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendFloat(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  // JSON has no spelling for these values, so encoding must report an error rather than write a
  // body that the other side could not parse.
  struct Bad {
    double v;
    const char* err;
  } bad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {INFINITY, "json: unsupported value: +Inf"},
      {-INFINITY, "json: unsupported value: -Inf"},
  };
  // Goes through EncodeBody instead of enc, which would record the expected failure as a test
  // failure. It also shows that an error from one field reaches the caller of the whole record.
  for (const auto& b : bad) {
    auto r = EncodeBody(ShowtimeState{"s", "b", true, b.v});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.err);
  }
}

// RFC 3339 years have four digits. The last case is the final second of 9999 in UTC, but at +01:00
// it reads 10000-01-01T00:59:59, so it is refused although the same instant in UTC is accepted.
TEST(ProtoEncode, TimesOutsideYearRangeFail) {
  // 10000-01-01T00:00:00Z cannot be timestamp text; the last second of 9999 can.
  EXPECT_FALSE(EncodeBody(PeerStatus{"idle", Time::FromUnix(253402300800)}));
  EXPECT_TRUE(EncodeBody(PeerStatus{"idle", Time::FromUnix(253402300799)}));
  // The year counts in the time's own zone.
  EXPECT_FALSE(EncodeBody(PeerStatus{"idle", Time::FromUnix(253402300799, 0, 3600)}));
}

// An exact key has no priority over one that matches by letter case; position alone decides. A
// decoder that preferred exact matches would give "exact" for the second row, where "folded" is
// wanted.
TEST(ProtoDecode, KeysInOtherLetterCase) {
  struct Case {
    std::string raw;
    Message want;
  } cases[] = {
      {R"({"TEXT":"a","At":"2023-11-14T22:13:20Z","Booth_ID":"b","PARENT_uuid":"p","UuId":"u"})",
       {"u", "a", kAt2, "b", "p"}},
      // Every key that names the field sets it, so the last one wins.
      {R"({"text":"exact","TEXT":"folded"})", {"", "folded"}},
      {R"({"TEXT":"folded","text":"exact"})", {"", "exact"}},
      {R"({"Text":"one","TEXT":"two"})", {"", "two"}},
      {R"({"text":"one","text":"two"})", {"", "two"}},
      // Escaped keys are unescaped before matching.
      {R"({"\u0074ext":"esc"})", {"", "esc"}},
      // Keys that only look similar are not the field.
      {R"({"text ":"no","boothid":"no","booth-id":"no"})", {}},
  };
  // The whole record is compared, not just the text, so a near miss such as boothid that slipped
  // into the booth field would be caught.
  for (const auto& c : cases) {
    auto m = DecodeBody<Message>(c.raw);
    ASSERT_TRUE(m) << c.raw << ": " << m.error().text();
    EXPECT_TRUE(*m == c.want) << c.raw << " text=" << m->Text;
  }
  // The long s folds to s (and the Kelvin sign to k), as in simple case folding.
  EXPECT_TRUE(json::FoldEqual("\xe2\x84\xaa" "EY", "key"));
  // A different last letter and a mere prefix must both be refused, so the comparison has to reach
  // the end of both texts.
  EXPECT_FALSE(json::FoldEqual("kez", "key"));
  EXPECT_FALSE(json::FoldEqual("ke", "key"));
  // The bytes c5 bf are the long s, so this key is five bytes long while "size" is four. Matching
  // must fold whole characters; a byte-length check done first would wrongly reject the key.
  auto s = DecodeBody<SlingStart>("{\"\xc5\xbfize\":5}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size, 5);
}

TEST(ProtoDecode, MissingNullAndUnknownKeys) {
  // The unknown keys hold a nested object, an array and a number in exponent form, so skipping a
  // value has to find its end correctly for n and the closing brace to parse.
  auto m = DecodeBody<Message>(R"({"text":"hi","uuid":null,"at":null,"extra":{"deep":[1,2,{"x":null}]},"n":-1.5e3})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(*m == (Message{"", "hi"}));
  EXPECT_TRUE(m->At.IsZero());

  // A null list empties it; a null element is an empty text.
  auto b = DecodeBody<BoothInvite>(R"({"members":["a",null,"c"]})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Members, (std::vector<std::string>{"a", "", "c"}));
  // The repeated key makes the effect of null visible. The first members value fills the list and
  // the null must then clear it; with a lone null, "cleared" and "left alone" would look the same.
  b = DecodeBody<BoothInvite>(R"({"members":["a"],"members":null})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Members.empty());
  b = DecodeBody<BoothInvite>(R"({"members":[]})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Members.empty());

  // null leaves a text as it was; null bytes are empty.
  auto e = DecodeBody<MessageEdit>(R"({"text":"kept","text":null})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text, "kept");
  // Unlike a text, bytes are cleared by null: data first decodes to "foo" and the second key
  // empties it. The MessageEdit above keeps its text in the same situation.
  auto c = DecodeBody<SlingChunk>(R"({"data":"Zm9v","data":null})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Data.empty());
}

TEST(ProtoDecode, NullAndEmptyObjectBodiesAreEmptyRecords) {
  // The samples use the four whitespace characters JSON allows around a value: space, tab,
  // carriage return and newline.
  for (const char* raw : {"null", "{}", " \t\r\n{ } ", " null "}) {
    auto m = DecodeBody<MessagePin>(raw);
    ASSERT_TRUE(m) << raw;
    EXPECT_TRUE(*m == MessagePin{}) << raw;
    // SlingChunk is tried as well because it has a quick decoder of its own. That one declines
    // null and {}, so these bodies must still reach the general decoder and succeed there.
    auto c = DecodeBody<SlingChunk>(raw);
    ASSERT_TRUE(c) << raw;
    EXPECT_TRUE(*c == SlingChunk{}) << raw;
  }
}

TEST(ProtoDecode, BodiesThatFail) {
  // The rows mix type errors, which name the record and field, with syntax errors, which name the
  // offending character. Many syntax rows use the unknown key n, which shows that skipped values
  // are still checked. In 01 the number ends after the 0, so the complaint is about a stray 1
  // after the key:value pair and not about a bad number.
  struct Case {
    std::string raw, err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type Message"},
      {"\"text\"", "json: cannot unmarshal string into value of type Message"},
      {"5", "json: cannot unmarshal number into value of type Message"},
      {"true", "json: cannot unmarshal bool into value of type Message"},
      {R"({"text":5})", "json: cannot unmarshal number into field Message.text of type string"},
      {R"({"uuid":["x"]})", "json: cannot unmarshal array into field Message.uuid of type string"},
      {R"({"text":"a","at":5})", "json: cannot unmarshal number into field Message.at of type timestamp"},
      {R"({"at":"yesterday"})", "parsing time \"yesterday\": not an RFC 3339 timestamp"},
      {R"({"at":"2023-11-14 22:13:20Z"})", "parsing time \"2023-11-14 22:13:20Z\": not an RFC 3339 timestamp"},
      {R"({"at":""})", "parsing time \"\": not an RFC 3339 timestamp"},
      {R"({"text":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"text":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"text" "a"})", "invalid character '\"' after object key"},
      {R"({"text":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"text":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"text":"a)", "unexpected end of JSON input"},
      {"{\"text\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"text":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"text":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"n":01})", "invalid character '1' after object key:value pair"},
      {R"({"n":-})", "invalid character '}' in numeric literal"},
      {R"({"n":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"n":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"n":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"n":[1 2]})", "invalid character '2' after array element"},
      {R"({'text':1})", "invalid character '\\'' looking for beginning of object key string"},
  };
  // The texts are compared in full, so rewording a decoder error means changing these rows with
  // it.
  for (const auto& c : cases) {
    auto m = DecodeBody<Message>(c.raw);
    ASSERT_FALSE(m) << c.raw;
    EXPECT_EQ(m.error().text(), c.err) << c.raw;
  }
}

TEST(ProtoDecode, WrongTypesPerKind) {
  // There is no coercion to bool: neither the text "true" nor the number 1 is accepted.
  struct Case {
    std::string raw, err;
  } cases[] = {
      {R"({"pinned":"true"})", "json: cannot unmarshal string into field MessagePin.pinned of type bool"},
      {R"({"pinned":1})", "json: cannot unmarshal number into field MessagePin.pinned of type bool"},
  };
  for (const auto& c : cases) {
    auto m = DecodeBody<MessagePin>(c.raw);
    ASSERT_FALSE(m) << c.raw;
    EXPECT_EQ(m.error().text(), c.err);
  }
  // The two int64 limits must pass and one above the maximum must fail. The minimum is the
  // delicate one, because its magnitude, 9223372036854775808, does not fit in a positive int64.
  // 1.0 and 1e3 are refused although they are whole numbers: a fraction or exponent in the
  // spelling is enough. The want member is read for accepted rows only, and err for refused ones.
  struct IntCase {
    std::string raw;
    bool ok;
    int64_t want;
    std::string err;
  } ints[] = {
      {R"({"size":0})", true, 0, ""},
      {R"({"size":-0})", true, 0, ""},
      {R"({"size":9223372036854775807})", true, std::numeric_limits<int64_t>::max(), ""},
      {R"({"size":-9223372036854775808})", true, std::numeric_limits<int64_t>::min(), ""},
      {R"({"size":9223372036854775808})", false, 0,
       "json: cannot unmarshal number 9223372036854775808 into field SlingStart.size of type int64"},
      {R"({"size":1.0})", false, 0, "json: cannot unmarshal number 1.0 into field SlingStart.size of type int64"},
      {R"({"size":1e3})", false, 0, "json: cannot unmarshal number 1e3 into field SlingStart.size of type int64"},
      {R"({"size":"5"})", false, 0, "json: cannot unmarshal string into field SlingStart.size of type int64"},
  };
  for (const auto& c : ints) {
    auto s = DecodeBody<SlingStart>(c.raw);
    // Stops the test on a mismatch, since the branches below read either the value or the error
    // and need the one that is really there.
    ASSERT_EQ(s.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(s->Size, c.want);
    } else {
      EXPECT_EQ(s.error().text(), c.err);
    }
  }
  // Positions accept each number spelling that the size field refuses. Out-of-range values are
  // treated unevenly: 1e-400 is too small for a double and becomes 0, while 1e400 is too large and
  // fails.
  struct FloatCase {
    std::string raw;
    bool ok;
    double want;
  } floats[] = {
      {R"({"position":3})", true, 3},     {R"({"position":3.0})", true, 3},
      {R"({"position":-1.25E+2})", true, -125}, {R"({"position":1e-400})", true, 0},
      {R"({"position":1e400})", false, 0}, {R"({"position":"3"})", false, 0},
  };
  for (const auto& c : floats) {
    auto s = DecodeBody<ShowtimeState>(c.raw);
    ASSERT_EQ(s.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(s->Position, c.want) << c.raw;
    }
  }
  // A bad element is reported against the element type, string, while a value that is no list at
  // all, as in the next case, is reported against the list type.
  auto l = DecodeBody<BoothInvite>(R"({"members":["a",1]})");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "json: cannot unmarshal number into field BoothInvite.members of type string");
  l = DecodeBody<BoothInvite>(R"({"members":"a"})");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "json: cannot unmarshal string into field BoothInvite.members of type list of strings");
}

TEST(ProtoDecode, BadBase64FailsTheChunk) {
  // The samples are missing padding, a newline, padding in the middle, a leading space, surplus
  // padding and a foreign character. The doubled backslash puts a JSON \n escape into the body, so
  // the newline appears only after unescaping and must still be refused; some base64 decoders skip
  // line breaks.
  for (const char* data : {"Zm9", "Zm9v\\n", "Zm=v", " Zm9v", "Zm9v====", "Zm9v!"}) {
    std::string raw = R"({"id":"i","offset":0,"data":")" + std::string(data) + "\"}";
    auto c = DecodeBody<SlingChunk>(raw);
    ASSERT_FALSE(c) << raw;
    // Looks for the common part of the message, because the byte position that follows it differs
    // between the samples.
    EXPECT_NE(c.error().text().find("illegal base64 data at input byte"), std::string::npos) << c.error().text();
  }
  auto c = DecodeBody<SlingChunk>(R"({"data":5})");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "json: cannot unmarshal number into field SlingChunk.data of type base64 bytes");
}

TEST(ProtoDecode, TimesWithOffsetsAreTheSameInstant) {
  // Offsets are in seconds east of UTC. For -05:30 that is -(18000 + 1800) = -19800, and 16:43:20
  // local time plus 5:30 gives 22:13:20Z. The minutes must take the sign of the hours, or the
  // instant would be an hour off. A zero fraction and lower-case t and z are accepted.
  struct Case {
    const char* text;
    int32_t offset;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 0},
      {"2023-11-15T00:13:20+02:00", 7200},
      {"2023-11-14T16:43:20-05:30", -(5 * 3600 + 30 * 60)},
      {"2023-11-14T22:13:20.000Z", 0},
      {"2023-11-14t22:13:20z", 0},
  };
  for (const auto& c : cases) {
    auto p = DecodeBody<PeerStatus>(R"({"status":"idle","at":")" + std::string(c.text) + "\"}");
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->At, kAt2) << c.text;
    EXPECT_EQ(p->At.Offset(), c.offset) << c.text;
  }
  // Escapes inside the time text are read like any string's.
  auto p = DecodeBody<PeerStatus>(R"({"at":"2023-11-14T22:13:20\u005a"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->At, kAt2);
}

TEST(ProtoDecode, StringEscapesAndInvalidInput) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\ud83d\ude00")", "😀"},                       // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                 // lone high surrogate
      {R"("\ude00\u0041")", "\xef\xbf\xbd" "A"},         // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},         // high surrogate, then no low one
      {R"("\u0000")", "\0"s},
      {"\"raw \xff\xfe bytes\"", "raw \xef\xbf\xbd\xef\xbf\xbd bytes"},
      {"\"\xf0\x9f\x98\x80\"", "😀"},
  };
  for (const auto& c : cases) {
    auto m = DecodeBody<Message>(R"({"text":)" + c.raw + "}");
    ASSERT_TRUE(m) << c.raw << ": " << m.error().text();
    EXPECT_EQ(m->Text, c.want) << c.raw;
  }
}

TEST(ProtoDecode, NestingDepthIsBounded) {
  // Unknown keys are still checked; absurd nesting is refused, not recursed.
  auto nested = [](size_t depth) {
    // The object counts as the first level and the arrays supply the rest, so nested(3) is
    // {"x":[[]]}. The depth must be at least 1, since depth - 1 is unsigned and would wrap for 0.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // The limit is inclusive: 10000 levels pass and 10001 fail. Hello has no field x, so the count
  // also applies inside values that are skipped.
  EXPECT_TRUE(DecodeBody<Hello>(nested(10000)));
  auto r = DecodeBody<Hello>(nested(10001));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exceeded max depth");
  // Here the brackets are never closed, so the body is invalid in any case. What matters is that
  // 200000 open levels end in an ordinary error and do not exhaust the stack.
  EXPECT_FALSE(DecodeBody<Hello>(std::string(200000, '[')));
}

TEST(JsonOutline, MembersOfTheOuterObject) {
  json::Document doc;
  ASSERT_TRUE(json::Parse(" {\"a\" : {\"x\":[1,{\"y\":2}]} ,\"b\\\"\":\"s\\\"}\" , \"c\":[] ,\"d\":-1e3}\n", doc));
  // The outer space and newline are trimmed, but whitespace inside the object stays as written,
  // because value is the source text and not a re-encoding.
  EXPECT_EQ(doc.value, R"({"a" : {"x":[1,{"y":2}]} ,"b\"":"s\"}" , "c":[] ,"d":-1e3})");
  ASSERT_EQ(doc.members.size(), 4u);
  // Keys and values are kept in raw form, with their quotes and escapes. The second member checks
  // this with an escaped quote in the key and a brace inside the string value, neither of which
  // may end the member early.
  EXPECT_EQ(doc.members[0].key, R"("a")");
  EXPECT_EQ(doc.members[0].value, R"({"x":[1,{"y":2}]})");
  EXPECT_EQ(doc.members[1].key, R"("b\"")");
  EXPECT_EQ(doc.members[1].value, R"("s\"}")");
  EXPECT_EQ(doc.members[2].value, "[]");
  EXPECT_EQ(doc.members[3].value, "-1e3");
  // Other documents have no members; a failed parse says why.
  ASSERT_TRUE(json::Parse("[{\"a\":1}]", doc));
  EXPECT_EQ(doc.value, R"([{"a":1}])");
  // The same doc held four members from the previous parse, so Parse has to clear them. The object
  // inside the array is not outlined, since only an outermost object has members.
  EXPECT_TRUE(doc.members.empty());
  ASSERT_TRUE(json::Parse(" \"x\" ", doc));
  EXPECT_EQ(doc.value, R"("x")");
  auto st = json::Parse(R"({"a":1,"b":})", doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid character '}' looking for beginning of value");
}

// The SLING_CHUNK fast path must agree with the general decoder on every
// shape, and take the shapes this program writes.
TEST(SlingChunkFastPath, AgreesWithGeneralDecoder) {
  // 64 KiB of test data. The multiplier 131 is odd, so any 256 consecutive positions produce all
  // 256 byte values and the base64 code sees the full range.
  std::string big(65536, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + 7);
  const std::string b64 = Base64Encode(big);
  // The fast flag pins which decoder handles a shape, not whether the body is valid. Several false
  // rows decode well in the general decoder, such as the one with an unknown key, while others,
  // such as offset 3.0, fail there too.
  struct Case {
    std::string raw;
    bool fast;  // expected to take the fast path
  } cases[] = {
      {enc(SlingChunk{"0f6c3c9e-2b1d-4c1e-9a55-5b1a2d0c7e11", 1 << 20, big}), true},
      {enc(SlingChunk{"id", 0, ""}), true},
      {enc(SlingChunk{"id", -5, "x"}), true},
      {R"({"id":"i","offset":9223372036854775807,"data":"Zm9v"})", true},
      {R"( { "data" : "Zm9v" , "offset" : 3 , "id" : "i" } )", true},
      {"{\n\t\"id\":\"a b/c~\",\r\n\"offset\":0,\"data\":\"Zg==\"}\n", true},
      // Shapes the fast path leaves to the general decoder.
      {R"({"id":"i","offset":3})", false},                              // missing data
      {R"({"id":"i","offset":3,"data":"Zm9v","x":1})", false},           // unknown key
      {R"({"id":"i","offset":3,"data":"Zm9v","id":"j"})", false},        // repeated key
      {R"({"ID":"i","Offset":3,"DATA":"Zm9v"})", false},                 // other letter case
      {R"({"\u0069d":"i","offset":3,"data":"Zm9v"})", false},            // escaped key
      {R"({"id":"\u0069","offset":3,"data":"Zm9v"})", false},            // escape in id
      {"{\"id\":\"\xc3\xa9\",\"offset\":3,\"data\":\"Zm9v\"}", false},    // non-ASCII id
      {"{\"id\":\"\xff\",\"offset\":3,\"data\":\"Zm9v\"}", false},        // invalid UTF-8 id
      {R"({"id":"i","offset":3,"data":"Zm\u0039v"})", false},            // escape in data
      {R"({"id":"i","offset":3,"data":"Zm9v\/"})", false},
      {R"({"id":"i","offset":3,"data":null})", false},
      {R"({"id":null,"offset":3,"data":"Zm9v"})", false},
      {R"({"id":"i","offset":3.0,"data":"Zm9v"})", false},              // fails in general
      {R"({"id":"i","offset":1e2,"data":"Zm9v"})", false},
      {R"({"id":"i","offset":-0,"data":"Zm9v"})", true},
      {R"({"id":"i","offset":01,"data":"Zm9v"})", false},               // bad syntax
      {R"({"id":"i","offset":9223372036854775808,"data":"Zm9v"})", false},
      {R"({"id":"i","offset":"3","data":"Zm9v"})", false},
      {R"({"id":"i","offset":3,"data":"Zm9"})", false},                 // bad base64
      {R"({"id":"i","offset":3,"data":"Zm9v"} x)", false},              // trailing garbage
      {R"({"id":"i","offset":3,"data":"Zm9v",})", false},
      {R"({"id":"i","offset":3,"data":"Zm9v")", false},                 // cut short
      {R"({"id":"i","offset":3,"data":"Zm9v)", false},
      {"null", false},
      {"{}", false},
      {"", false},
      {R"([{"id":"i","offset":3,"data":"Zm9v"}])", false},
  };
  for (const auto& c : cases) {
    SlingChunk general;
    // Runs the general decoder by itself to get the reference result, which both the quick decoder
    // and the public one are measured against.
    Status gst = DecodeBodyInto(c.raw, general);
    SlingChunk fast;
    bool took = TryDecodeSlingChunkFast(c.raw, fast);
    // Checked in both directions: a shape that stops being taken loses the quick path unnoticed
    // otherwise, and one newly taken may bypass a check. The message is cut to 120 characters
    // because the first row is over 87000 long.
    EXPECT_EQ(took, c.fast) << c.raw.substr(0, 120);
    if (took) {
      // Once the quick decoder accepts a body, nothing else examines it, so it must not accept one
      // that the general decoder refuses.
      ASSERT_TRUE(gst) << c.raw.substr(0, 120);
      EXPECT_TRUE(fast == general) << c.raw.substr(0, 120);
    }
    // The public decoder gives the general result either way.
    auto pub = DecodeBody<SlingChunk>(c.raw);
    ASSERT_EQ(pub.has_value(), gst.has_value()) << c.raw.substr(0, 120);
    if (pub) {
      EXPECT_TRUE(*pub == general) << c.raw.substr(0, 120);
    } else {
      // When the quick decoder declines, the caller must see the general decoder's own error text,
      // not a message about the quick attempt.
      EXPECT_EQ(pub.error().text(), gst.error().text());
    }
  }
  // Base64 turns each started group of three bytes into four characters: 65536 bytes make 21846
  // groups, and 21846 * 4 = 87384.
  EXPECT_EQ(b64.size(), 87384u);
}

TEST(SlingChunkFastPath, DecodeIntoOverwritesAndReusesTheBuffer) {
  SlingChunk c;
  ASSERT_TRUE(DecodeSlingChunkInto(enc(SlingChunk{"a", 1, std::string(4096, 'x')}), c));
  // 4096 bytes are far more than a std::string stores inside itself, so this points to heap
  // memory. The pointer is only compared later, to show that the shorter second chunk was written
  // into the same allocation.
  const char* buf = c.Data.data();
  ASSERT_TRUE(DecodeSlingChunkInto(enc(SlingChunk{"b", 2, "yy"}), c));
  EXPECT_TRUE(c == (SlingChunk{"b", 2, "yy"}));
  EXPECT_EQ(c.Data.data(), buf);
  // A general-path body resets the fields it does not name.
  ASSERT_TRUE(DecodeSlingChunkInto(R"({"ID":"c"})", c));
  // The key ID is in the wrong letter case for the quick decoder, so this body takes the general
  // path. Without a reset, offset 2 and data "yy" from the chunk before would remain and look like
  // part of this one.
  EXPECT_TRUE(c == (SlingChunk{"c", 0, ""}));
}

TEST(ProtoCatalogue, TypesAreTheWireTexts) {
  // Receipts and outbox marks belong to AnyBody and have a kType, but they are not among these 18
  // names.
  EXPECT_EQ(kMessageTypes.size(), 18u);
  std::string all;
  // Joins the names with a space after each, the last included, so one comparison checks both
  // spelling and order. The wanted text ends in a space for that reason.
  for (auto t : kMessageTypes) all += std::string(t) + " ";
  EXPECT_EQ(all,
            "HELLO BYE MESSAGE MESSAGE_EDIT MESSAGE_DELETE MESSAGE_PIN MESSAGE_REACTION PEER_STATUS BOOTH_INVITE "
            "NOTEPAD_UPDATE SHOWTIME_START SHOWTIME_STATE SHOWTIME_END TWIN_SYNC_MESSAGE SLING_START SLING_CHUNK "
            "SLING_END SLING_REJECT ");
  EXPECT_EQ(SlingChunk::kType, "SLING_CHUNK");
  EXPECT_EQ(TwinSyncMessage::kType, "TWIN_SYNC_MESSAGE");
}
