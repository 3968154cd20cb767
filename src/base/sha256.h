// SHA-256 over OpenSSL's EVP interface, as the 64 lower-case hex digits the
// sling protocol carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tandemoor {

// A running digest: Update with the bytes in order, then FinishHex once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest as 64 lower-case hex digits; empty if the library failed.
  std::string FinishHex();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of data in one call.
std::string Sha256Hex(std::string_view data);

}  // namespace tandemoor
