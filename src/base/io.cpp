/*
 * Gathers short reads into one full read; n of 0 succeeds without calling the reader.
 */
#include "base/io.h"

namespace tandemoor {

Status ReadFull(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(p + got, n - got);
    if (!k) {
      // A wrapped end of stream has kind Other and passes unchanged.
      if (k.error().kind() == ErrKind::EndOfStream && got > 0) return Fail(ErrUnexpectedEOF());
      return Fail(k.error());
    }
    got += *k;
  }
  return {};
}

}  // namespace tandemoor
