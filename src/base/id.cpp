/*
 * Fills buffers from getrandom and formats 16 such bytes as a version-4 UUID.
 */
#include "base/id.h"

#include <sys/random.h>

#include <cerrno>

#include "base/sys.h"
#include "base/text.h"

namespace tandemoor {

Status RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read random", errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> NewRandomID() {
  unsigned char b[16];
  TRY(RandomBytes(b, sizeof b));
  // The high half of byte 6 becomes 4, so 0xAB turns into 0x4B; the top bits of byte 8 become 10,
  // so 0xFF turns into 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string hex = HexLower(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace tandemoor
