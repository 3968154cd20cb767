/*
 * Checks the text forms the program gives to times, quoted strings, lists and random ids, and the
 * parsing and trimming that go the other way. Most tests walk a table of inputs and expected
 * results, chosen at the edges of a rule: the last valid value, the first invalid one, or bytes
 * that only resemble a match. Nothing is shared between tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/id.h"
#include "base/text.h"
#include "base/time.h"

using namespace tandemoor;

TEST(Time, ZeroValue) {
  // A default Time is the first instant of year 1, not the Unix epoch; second 0 in the next test
  // formats as 1970.
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Format(), "0001-01-01T00:00:00Z");
}

TEST(Time, FormatDropsTrailingZeros) {
  struct Case {
    int64_t sec;
    // The offset is in seconds east of UTC and changes only how the instant is shown: 7200 turns
    // 22:13:20Z into 00:13:20+02:00 on the next day.
    int32_t nsec, offset;
    const char* want;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, 0, "2023-11-14T22:13:20.5Z"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 1000, 0, "2023-11-14T22:13:20.000001Z"},
      {1700000000, 0, 7200, "2023-11-15T00:13:20+02:00"},
      {1700000000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Time::FromUnix(c.sec, c.nsec, c.offset).Format(), c.want);
}

TEST(Time, ParseRoundTripsAndKeepsInstant) {
  // The last text lies one nanosecond before the Unix epoch, where the count of seconds is
  // negative and rounding the wrong way would shift it by a second.
  const char* texts[] = {"2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20.123456789Z", "2023-11-15T00:13:20+02:00",
                         "0001-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z"};
  for (const char* t : texts) {
    auto p = ParseTimestamp(t);
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(p->Format(), t);
  }
  // Equality goes by the instant, not by the offset it was written with.
  EXPECT_EQ(*ParseTimestamp("2023-11-15T00:13:20+02:00"), *ParseTimestamp("2023-11-14T22:13:20Z"));
  // Digits count by their place after the point, so .100 is 100000000 nanoseconds. This text is
  // not in the round trip above because Format would shorten it to .1.
  EXPECT_EQ(ParseTimestamp("2023-11-14T22:13:20.100Z")->Nanosecond(), 100000000);
}

TEST(Time, UnparsableIsZero) {
  // The dated texts each break one rule: a blank for the T, no zone, month 13, 29 February in a
  // common year, hour 24, a point without digits, ten fraction digits, a one-digit offset hour,
  // and text after the end.
  const char* bad[] = {"", "yesterday", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z",
                       "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z",
                       "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20+2:00", "2023-11-14T22:13:20Zjunk"};
  for (const char* t : bad) {
    EXPECT_FALSE(ParseTimestamp(t)) << t;
    EXPECT_TRUE(ParseTimeOrZero(t).IsZero()) << t;
  }
}

TEST(Time, StoredUtcTextOrdersLikeTime) {
  // The earlier time has the larger nanosecond part, so comparing must start with the seconds. The
  // gap is 100 ms, and adding it has to carry into the next second.
  Time a = Time::FromUnix(1700000000, 900000000), b = Time::FromUnix(1700000001, 0);
  EXPECT_LT(a, b);
  EXPECT_EQ(b.Sub(a).count(), 100000000);
  EXPECT_EQ(a.Add(std::chrono::milliseconds(100)), b);
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r\x07", "\"a\\nb\\tc\\r\\a\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x8e\x89", "\"caf\xc3\xa9 \xf0\x9f\x8e\x89\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, ValidUTF8AndList) {
  // One replacement character (ef bf bd) stands for each bad byte, so the three bytes of the
  // surrogate below give three.
  EXPECT_EQ(ToValidUTF8("ok\xff\xc3"), "ok\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate is invalid
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

// Blank checks and trimming see all of Unicode's white space, and cut only
// whole characters: bytes that merely look like the tail of a space stay.
TEST(Text, TrimSpaceAndIsBlankSeeUnicodeWhiteSpace) {
  struct Case {
    // Some literals are split in two because a hex escape takes in all hex digits that follow:
    // "\x80" directly before "club" would swallow the c.
    std::string in, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\xa0", ""},                                  // U+00A0 no-break space
      {"\xe3\x80\x80\xe3\x80\x80", ""},                  // U+3000 ideographic space
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a", ""},  // U+0085 U+1680 U+2000 U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", ""},  // U+2028 U+2029 U+202F U+205F
      {"\xe3\x80\x80" "club \xc2\xa0", "club"},
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},                        // inner white space stays
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},                  // U+200B zero-width space is no white space
      {"\xe2\x80\x8b\xe2\x81\xa0", "\xe2\x80\x8b\xe2\x81\xa0"},  // nor U+2060 word joiner
      {"x\xa0", "x\xa0"},                                // a stray continuation byte is no space
      {"\xa0" "x", "\xa0" "x"},
      {"x\x80\x80", "x\x80\x80"},                          // the tail of U+3000 without its lead
      {"\xe3\x80", "\xe3\x80"},                            // a cut-off U+3000
      {"\xe9\xa0 ", "\xe9\xa0"},                           // invalid lead + continuation: kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << Quote(c.in);
    // Blank must mean the same as trimmed to nothing, so both functions have to use one idea of
    // white space.
    EXPECT_EQ(IsBlank(c.in), c.trimmed.empty()) << Quote(c.in);
  }
}

TEST(Text, LowerASCIIChangesOnlyASCIILetters) {
  // The signs @, [, ` and { sit right beside the letter ranges in ASCII, so a bound that is off by
  // one would change them.
  EXPECT_EQ(LowerASCII("Content-TYPE: Ä Z@[`{"), "content-type: Ä z@[`{");
  EXPECT_EQ(LowerASCII('Q'), 'q');
  EXPECT_EQ(LowerASCII('\xC3'), '\xC3');
}

TEST(RandomID, Version4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto id = NewRandomID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    for (size_t p : {8, 13, 18, 23}) EXPECT_EQ((*id)[p], '-');
    // Index 14 holds the version digit. Index 19 carries the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    for (char c : *id) EXPECT_TRUE(c == '-' || isdigit(c) || (c >= 'a' && c <= 'f'));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}
