// QR code images: a text drawn as a square PNG, black modules on white with
// a quiet margin around the code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tandemoor {

// The PNG bytes of a QR code (error-correction level M, 8-bit data mode)
// holding `text`, `pixels` wide and high. Fails when the text is empty or
// too long for any QR version, or when the code cannot fit the size.
Result<std::string> QRCodePNG(std::string_view text, int pixels = 256);

// Gray pixels (0 black, 255 white), row after row, as an 8-bit grayscale PNG.
Result<std::string> EncodeGrayPNG(const unsigned char* pixels, int width, int height);

}  // namespace tandemoor
