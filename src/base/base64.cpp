#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tandemoor {

namespace {

// EVP_EncodeBlock / EVP_DecodeBlock take an int length: feed them pieces of
// at most this many input bytes (a multiple of 3 and of 4).
constexpr size_t kBlockPiece = size_t{3} << 28;

bool inAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Index of the first byte that makes text invalid, or npos when it is valid.
// Slow and exact; used to name the culprit once a fast check has failed.
size_t firstBadByte(std::string_view text) {
  size_t n = text.size();
  size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') pad++;
  if (n >= 2 && text[n - 2] == '=') pad++;
  for (size_t i = 0; i < n - pad; i++) {
    if (!inAlphabet(static_cast<unsigned char>(text[i]))) return i;
  }
  if (n % 4 != 0) return n - n % 4;
  return std::string_view::npos;
}

Error illegal(std::string_view text) {
  size_t at = firstBadByte(text);
  if (at == std::string_view::npos) at = 0;
  return Errorf("illegal base64 data at input byte %zu", at);
}

}  // namespace

void AppendBase64(std::string& out, const void* data, size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  size_t start = out.size();
  size_t want = Base64EncodedLen(n);
  // EVP_EncodeBlock writes a NUL after its output: leave room for it.
  out.resize_and_overwrite(start + want + 1, [&](char* buf, size_t) {
    auto* dst = reinterpret_cast<unsigned char*>(buf + start);
    for (size_t done = 0; done < n;) {
      size_t piece = std::min(n - done, kBlockPiece);
      int w = EVP_EncodeBlock(dst, in + done, static_cast<int>(piece));
      dst += w;
      done += piece;
    }
    return start + want;
  });
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, data.data(), data.size());
  return out;
}

Status Base64DecodeInto(std::string_view text, std::string& out) {
  out.clear();
  size_t n = text.size();
  if (n == 0) return {};
  if (n % 4 != 0) return Fail(illegal(text));
  size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
  // EVP_DecodeBlock reads '=' anywhere as zero bits and trims blanks at both
  // ends; it refuses every other stray byte. So check the ends and the place
  // of '=' here and leave the middle to it.
  if (std::memchr(text.data(), '=', n - pad) != nullptr || !inAlphabet(static_cast<unsigned char>(text[0])) ||
      !inAlphabet(static_cast<unsigned char>(text[n - pad - 1])))
    return Fail(illegal(text));
  size_t want = n / 4 * 3;
  bool ok = true;
  out.resize_and_overwrite(want, [&](char* buf, size_t) {
    auto* dst = reinterpret_cast<unsigned char*>(buf);
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t done = 0; done < n;) {
      size_t piece = std::min(n - done, kBlockPiece);
      // Blanks at the ends of an inner piece would be trimmed too.
      bool inner = done + piece < n;
      int w = -1;
      if (!inner || (inAlphabet(src[done]) && inAlphabet(src[done + piece - 1])))
        w = EVP_DecodeBlock(dst, src + done, static_cast<int>(piece));
      if (w < 0) {
        ok = false;
        return size_t{0};
      }
      dst += w;
      done += piece;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    return want - pad;
  });
  if (!ok) {
    out.clear();
    return Fail(illegal(text));
  }
  return {};
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  TRY(Base64DecodeInto(text, out));
  return out;
}

}  // namespace tandemoor
