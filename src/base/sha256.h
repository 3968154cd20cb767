// SHA-256, as the 64 lower-case hex digits the sling protocol carries, with
// a running digest whose state can be kept and taken back later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

  // The state after the bytes fed so far, as one line of text: a digest of
  // a long prefix goes on later (in another run) from it, without the
  // prefix being read again.
  std::string State() const;
  // Goes on from a State of exactly `length` bytes; false, and nothing
  // changed, for any other text. Only on a digest fed nothing yet.
  bool Resume(std::string_view state, uint64_t length);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  uint64_t length_ = 0;  // bytes fed
  bool ok_ = true;
};

// The digest of data in one call.
std::string Sha256Hex(std::string_view data);

}  // namespace tandemoor
