/*
 * Draws a text as a QR code and returns it as a grayscale PNG held in a string. QRCodePNG gets the
 * module grid from libqrencode, paints it into a square buffer with one byte per pixel, and passes
 * that to EncodeGrayPNG. That in turn calls WritePNG, which keeps libpng's jumps away from the
 * frames that own C++ objects.
 */
#include "shell/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/sys.h"
#include "base/text.h"

namespace tandemoor {
namespace {

void AppendToString(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

// Given no flush function, libpng may fall back on its default, which takes the io pointer for a
// FILE; here it is a string.
void NoFlush(png_structp) {}

// libpng reports failures by longjmp; this frame holds nothing that needs a
// destructor, so jumping back into it is safe. Returns false on failure and
// leaves the reason in `why`.
bool WritePNG(const unsigned char* pixels, int width, int height, std::string* out,
              char* why, size_t whyLen) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    std::snprintf(why, whyLen, "png: cannot create writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(why, whyLen, "png: cannot create header");
    return false;
  }
  // The jump target must be set before the first libpng call below that can fail. The direct call
  // returns 0 and goes on; a failure comes back here with a nonzero value, and both structs are
  // freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::snprintf(why, whyLen, "png: encoding failed");
    return false;
  }
  png_set_write_fn(png, out, AppendToString, NoFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // Rows are packed without padding, so row y starts at y * width.
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<size_t>(y) * width));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> EncodeGrayPNG(const unsigned char* pixels, int width, int height) {
  if (width <= 0 || height <= 0) return Fail("png: empty image");
  std::string out;
  char why[128] = {0};
  if (!WritePNG(pixels, width, height, &out, why, sizeof why)) return Fail(why);
  return out;
}

Result<std::string> QRCodePNG(std::string_view text, int pixels) {
  // Cleared first, so that an old value is not reported as the cause of a failure here.
  errno = 0;
  QRcode* code = nullptr;
  // QRcode_encodeString takes a C string and would stop at a zero byte, so text containing one
  // goes through the call that takes a length. Version 0 in both lets the library pick the
  // smallest size that fits.
  if (text.find('\0') == std::string_view::npos) {
    std::string s(text);
    code = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    code = QRcode_encodeData(static_cast<int>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  }
  if (code == nullptr) {
    int e = errno;
    if (e == ERANGE) return Fail("qr encode: text too long for a qr code");
    return Fail(e != 0 ? SysError("qr encode", e) : Error("qr encode: failed"));
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> guard(code, QRcode_free);

  const int modules = code->width;
  // Four modules of quiet zone on each side at least; the leftover pixels
  // widen the margin so the code sits in the middle.
  const int scale = pixels / (modules + 8);
  // This also refuses a zero or negative pixel count, so the buffer size below is positive.
  if (scale < 1) return Fail(Strf("qr encode: %d modules do not fit %d pixels", modules, pixels));
  const int offset = (pixels - modules * scale) / 2;

  std::vector<unsigned char> img(static_cast<size_t>(pixels) * pixels, 255);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // The lowest bit of a module's byte says whether it is dark; the other bits describe its
      // role and are ignored.
      if ((code->data[my * modules + mx] & 1) == 0) continue;
      for (int y = 0; y < scale; ++y) {
        // A dark module becomes a square of scale by scale pixels: with scale 7 and offset 40,
        // module 1 fills columns 47 to 53.
        unsigned char* row = img.data() + static_cast<size_t>(offset + my * scale + y) * pixels;
        std::memset(row + offset + mx * scale, 0, static_cast<size_t>(scale));
      }
    }
  }
  return EncodeGrayPNG(img.data(), pixels, pixels);
}

}  // namespace tandemoor
