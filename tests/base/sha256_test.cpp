// The digest slings carry: FIPS 180-2 vectors, and a digest fed in uneven
// pieces equals the one over the whole.
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

using namespace tandemoor;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PiecesEqualTheWhole) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  Sha256 h;
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    h.Update(data.data() + at, std::min(step, data.size() - at));
  h.Update(nullptr, 0);
  EXPECT_EQ(h.FinishHex(), Sha256Hex(data));
}

// A digest kept as its state and taken back (in another object: another
// run) goes on to the digest of the whole, at every place in a block.
TEST(Sha256, AKeptStateGoesOnToTheWholeDigest) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  for (size_t cut : {0, 1, 55, 63, 64, 65, 128, 999, 1000}) {
    SCOPED_TRACE(cut);
    Sha256 first;
    first.Update(data.substr(0, cut));
    std::string state = first.State();
    Sha256 later;
    ASSERT_TRUE(later.Resume(state, cut)) << state;
    later.Update(data.substr(cut));
    EXPECT_EQ(later.FinishHex(), Sha256Hex(data));
  }
}

TEST(Sha256, AStateOfOtherBytesOrNoneIsNotTakenBack) {
  Sha256 h;
  h.Update("some bytes");  // 10
  const std::string state = h.State();
  struct Case {
    std::string state;
    uint64_t length;
  } cases[] = {
      {state, 9},                                       // of another length
      {state.substr(0, state.size() - 2), 10},          // cut short
      {state + "00", 10},                               // too long
      {"sha256-state-2" + state.substr(14), 10},        // another form
      {"", 0},
      {"garbage", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Sha256 fresh;
    EXPECT_FALSE(fresh.Resume(c.state, c.length));
    EXPECT_EQ(fresh.FinishHex(), Sha256Hex(""));  // unchanged
  }
  Sha256 fed;  // a digest under way takes no state
  fed.Update("x");
  EXPECT_FALSE(fed.Resume(state, 10));
}
