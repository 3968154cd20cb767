/*
 * Checks the Base64 functions against fixed texts and against each other: the encoder, its
 * predicted length, the appending form, and a strict decoder whose error names an input byte. The
 * tests share no state, and each decode result is tested before its value or error is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

using namespace tandemoor;

TEST(Base64, KnownVectors) {
  // RFC 4648, section 10.
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.plain;
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded << ": " << d.error().text();
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // Lengths 0 to 10 run one by one, so all three remainders modulo 3, and with them each padding
  // form, occur. Then steps of 37 give 47, 84 and so on up to 232.
  for (size_t n = 0; n <= all.size(); n += (n < 10 ? 1 : 37)) {
    std::string plain = all.substr(0, n);
    std::string enc = Base64Encode(plain);
    EXPECT_EQ(enc.size(), Base64EncodedLen(n));
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(*d, plain) << n;
  }
}

TEST(Base64, ChunkSizeMatchesWireFigure) {
  std::string chunk(65536, '\x5a');
  // 65536 is 3 * 21845 + 1, so the last byte needs a padded group of its own: 21846 groups of 4
  // characters make 87384.
  EXPECT_EQ(Base64Encode(chunk).size(), 87384u);
  EXPECT_EQ(Base64EncodedLen(65536), 87384u);
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "data:";
  AppendBase64(out, "foo", 3);
  EXPECT_EQ(out, "data:Zm9v");
}

TEST(Base64, RejectsInvalidText) {
  // Each of these the block decoder alone would take, or is malformed.
  using namespace std::string_literals;
  struct Case {
    // A std::string, not a C string, so that the case ending in a NUL byte keeps it.
    std::string text;
    // A character that may not stand where it does is reported at its own index ("Zm9-" gives 3),
    // an incomplete last group at the index where the group starts ("Zm9vYg" gives 4).
    size_t badByte;
  } cases[] = {
      {"Zg", 0},           // unpadded
      {"Zm9vYg", 4},       // unpadded after a whole group
      {"Zg=", 0},          // short padding
      {"Z===", 1},         // three '='
      {"====", 0},         // padding only
      {"Zm=v", 2},         // '=' inside
      {"Zg==Zm9v", 2},     // padding in the middle
      {" Zm9v", 0},        // leading blank (would be trimmed)
      {"Zm9v    ", 4},     // trailing blanks (would be trimmed)
      {"Zm9v\n", 4},       // line break
      {"Zm\n9v", 2},       // line break inside
      {"Zm9-", 3},         // URL alphabet
      {"Zm9_", 3},
      {"Zm9\xc3\xa9", 3},  // non-ASCII
      {"Zm9\0"s, 3},
  };
  for (const auto& c : cases) {
    auto d = Base64Decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().text(), "illegal base64 data at input byte " + std::to_string(c.badByte)) << c.text;
  }
}

TEST(Base64, DecodeIntoReusesTheBufferAndEmptiesItOnError) {
  std::string out;
  ASSERT_TRUE(Base64DecodeInto(Base64Encode(std::string(3000, 'x')), out));
  EXPECT_EQ(out, std::string(3000, 'x'));
  const char* before = out.data();
  ASSERT_TRUE(Base64DecodeInto("Zm9vYmFy", out));
  EXPECT_EQ(out, "foobar");
  EXPECT_EQ(out.data(), before);  // no new allocation
  // An incomplete group fails while out still holds "foobar"; it must come back empty so that old
  // bytes can't pass for a result.
  EXPECT_FALSE(Base64DecodeInto("Zm9", out));
  EXPECT_TRUE(out.empty());
}
