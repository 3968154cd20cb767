/*
 * Wraps an OpenSSL digest context owned by the object; a null context marks a failed set-up, after
 * which Update does nothing and FinishHex returns an empty string.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace tandemoor {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // Nulled after the free, or the destructor would free it again.
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t n) {
  if (ctx_ && n > 0) EVP_DigestUpdate(ctx_, data, n);
}

std::string Sha256::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
  return HexLower(md, len);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

}  // namespace tandemoor
