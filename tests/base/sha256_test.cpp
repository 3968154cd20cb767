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
