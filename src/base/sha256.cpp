// The digest context is OpenSSL's own SHA-256 one rather than EVP's: EVP
// keeps its state out of reach, and a partial file's digest must be kept
// with it so that going on does not read the whole partial again. The
// block function underneath is the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/sha256.h"

#include <openssl/sha.h>

#include <cstring>
#include <charconv>

#include "base/text.h"

namespace tandemoor {

struct Sha256::Ctx {
  SHA256_CTX c;
};

namespace {

constexpr std::string_view kStateTag = "sha256-state-1";

bool unhex(std::string_view hex, unsigned char* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// The next field of a state line, separated by one space.
std::string_view field(std::string_view& rest) {
  size_t sp = rest.find(' ');
  std::string_view f = rest.substr(0, sp);
  rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  return f;
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { ok_ = SHA256_Init(&ctx_->c) == 1; }

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t n) {
  if (!ok_ || n == 0) return;
  ok_ = SHA256_Update(&ctx_->c, data, n) == 1;
  length_ += n;
}

std::string Sha256::FinishHex() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (!ok_ || SHA256_Final(md, &ctx_->c) != 1) return {};
  ok_ = false;  // once
  return HexLower(md, sizeof md);
}

// "sha256-state-1 <length> <the eight words, hex> <the bytes of the block
// not yet taken, hex>": the words big-endian, as the digest writes them.
std::string Sha256::State() const {
  if (!ok_) return {};
  unsigned char words[32];
  for (int i = 0; i < 8; ++i) {
    uint32_t w = ctx_->c.h[i];
    for (int b = 0; b < 4; ++b) words[4 * i + b] = static_cast<unsigned char>(w >> (24 - 8 * b));
  }
  const auto* pending = reinterpret_cast<const unsigned char*>(ctx_->c.data);
  return std::string(kStateTag) + " " + std::to_string(length_) + " " + HexLower(words, sizeof words) + " " +
         HexLower(pending, length_ % SHA256_CBLOCK);
}

bool Sha256::Resume(std::string_view state, uint64_t length) {
  if (!ok_ || length_ != 0) return false;
  std::string_view rest = state;
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (field(rest) != kStateTag) return false;
  std::string_view len = field(rest);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  if (ec != std::errc() || p != len.data() + len.size() || len.empty() || n != length) return false;
  if (n > UINT64_MAX / 8) return false;
  unsigned char words[32];
  unsigned char pending[SHA256_CBLOCK];
  size_t held = n % SHA256_CBLOCK;
  if (!unhex(field(rest), words, sizeof words) || !unhex(field(rest), pending, held) || !rest.empty()) return false;
  for (int i = 0; i < 8; ++i) {
    ctx_->c.h[i] = uint32_t{words[4 * i]} << 24 | uint32_t{words[4 * i + 1]} << 16 | uint32_t{words[4 * i + 2]} << 8 |
                   uint32_t{words[4 * i + 3]};
  }
  uint64_t bits = n * 8;
  ctx_->c.Nl = static_cast<SHA_LONG>(bits & 0xffffffffu);
  ctx_->c.Nh = static_cast<SHA_LONG>(bits >> 32);
  std::memset(ctx_->c.data, 0, sizeof ctx_->c.data);
  std::memcpy(ctx_->c.data, pending, held);
  ctx_->c.num = static_cast<unsigned int>(held);
  length_ = n;
  return true;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

}  // namespace tandemoor
