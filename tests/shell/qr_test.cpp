// QR images: read the PNG back with libpng, find the code's grid from the
// pixels alone and check what a scanner would check.
#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

#include "shell/qr.h"

using namespace tandemoor;

namespace {

struct Gray {
  int width = 0, height = 0;
  std::vector<unsigned char> px;
  bool dark(int x, int y) const { return px[static_cast<size_t>(y) * width + x] < 128; }
};

Gray DecodePNG(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Gray g;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return g;
  img.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return g;
  g.width = static_cast<int>(img.width);
  g.height = static_cast<int>(img.height);
  g.px = std::move(px);
  return g;
}

// The code as modules, read from the pixels: the module size comes from the
// top-left finder pattern, which is 7 modules wide.
struct Modules {
  int n = 0, scale = 0, left = 0, top = 0;
  std::vector<std::vector<bool>> m;  // m[y][x], true = dark
  bool at(int x, int y) const { return m[y][x]; }
};

Modules ReadModules(const Gray& g) {
  Modules out;
  int minX = g.width, minY = g.height, maxX = -1, maxY = -1;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      if (g.dark(x, y)) {
        minX = std::min(minX, x), minY = std::min(minY, y);
        maxX = std::max(maxX, x), maxY = std::max(maxY, y);
      }
  if (maxX < 0) return out;
  int run = 0;
  while (minX + run < g.width && g.dark(minX + run, minY)) ++run;
  out.scale = run / 7;
  if (out.scale == 0) return out;
  out.n = (maxX - minX + 1) / out.scale;
  out.left = minX, out.top = minY;
  out.m.assign(out.n, std::vector<bool>(out.n));
  for (int y = 0; y < out.n; ++y)
    for (int x = 0; x < out.n; ++x)
      out.m[y][x] = g.dark(minX + x * out.scale + out.scale / 2, minY + y * out.scale + out.scale / 2);
  return out;
}

bool FinderAt(const Modules& q, int ox, int oy) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (q.at(ox + x, oy + y) != (ring || core)) return false;
    }
  return true;
}

// The 15 format bits beside the top-left finder, and their copy split
// between the other two finders.
int FormatBits(const Modules& q, bool copy) {
  int v = 0;
  auto bit = [&](int x, int y) { v = (v << 1) | (q.at(x, y) ? 1 : 0); };
  if (!copy) {
    for (int x = 0; x < 6; ++x) bit(x, 8);
    bit(7, 8);
    bit(8, 8);
    bit(8, 7);
    for (int y = 5; y >= 0; --y) bit(8, y);
  } else {
    for (int y = q.n - 1; y >= q.n - 7; --y) bit(8, y);
    for (int x = q.n - 8; x < q.n; ++x) bit(x, 8);
  }
  return v;
}

// BCH(15,5) code word for five format data bits.
int FormatCode(int data) {
  int v = data << 10;
  for (int i = 14; i >= 10; --i)
    if (v & (1 << i)) v ^= 0x537 << (i - 10);
  return (data << 10) | v;
}

TEST(QR, ShortTextGivesA256SquareWithTheRightModules) {
  const std::string text = "https://invite.example/join#k=hskey-auth-abc%2Fdef%3D";
  auto png = QRCodePNG(text);
  ASSERT_TRUE(png) << png.error().text();
  ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));

  Gray g = DecodePNG(*png);
  ASSERT_EQ(g.width, 256);
  ASSERT_EQ(g.height, 256);

  Modules q = ReadModules(g);
  ASSERT_GT(q.scale, 0);
  // A code of 21 + 4k modules, sitting in the middle with at least four
  // modules of white around it.
  EXPECT_EQ((q.n - 21) % 4, 0) << q.n;
  EXPECT_GE(q.left, 4 * q.scale);
  EXPECT_GE(q.top, 4 * q.scale);
  EXPECT_LE(std::abs((256 - q.left - q.n * q.scale) - q.left), 1);
  EXPECT_EQ(q.left, q.top);
  // Every pixel is pure black or white: no blurred edges.
  for (unsigned char p : g.px) ASSERT_TRUE(p == 0 || p == 255);

  EXPECT_TRUE(FinderAt(q, 0, 0));
  EXPECT_TRUE(FinderAt(q, q.n - 7, 0));
  EXPECT_TRUE(FinderAt(q, 0, q.n - 7));

  // Format information: a valid code word, the same in both copies, naming
  // error-correction level M (bits 00 after unmasking).
  int f1 = FormatBits(q, false), f2 = FormatBits(q, true);
  EXPECT_EQ(f1, f2);
  int data = (f1 ^ 0x5412) >> 10;
  EXPECT_EQ(FormatCode(data), f1 ^ 0x5412);
  EXPECT_EQ(data >> 3, 0) << "error-correction level";

  // And module for module the encoder's own symbol for this text.
  QRcode* want = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(want, nullptr);
  std::unique_ptr<QRcode, void (*)(QRcode*)> guard(want, QRcode_free);
  ASSERT_EQ(q.n, want->width);
  int wrong = 0;
  for (int y = 0; y < q.n; ++y)
    for (int x = 0; x < q.n; ++x)
      if (q.at(x, y) != static_cast<bool>(want->data[y * q.n + x] & 1)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

TEST(QR, DifferentTextsDifferentImages) {
  auto a = QRCodePNG("key-one");
  auto b = QRCodePNG("key-two");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *QRCodePNG("key-one"));  // the same text always draws the same image
}

TEST(QR, LongestTextsStillFitAndTooLongFails) {
  // Version 40 at level M holds 2331 bytes; 177 modules still fit 256 px.
  auto big = QRCodePNG(std::string(2300, 'x'));
  ASSERT_TRUE(big) << big.error().text();
  Gray g = DecodePNG(*big);
  EXPECT_EQ(g.width, 256);
  EXPECT_EQ(ReadModules(g).n, 177);

  auto tooLong = QRCodePNG(std::string(5000, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "qr encode: text too long for a qr code");

  EXPECT_FALSE(QRCodePNG(""));
  EXPECT_FALSE(QRCodePNG("x", 20));  // no room for the code and its margin
}

}  // namespace
