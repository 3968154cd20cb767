// Byte streams. Read returns at least one byte, or an error: ErrEOF() when
// the stream ended cleanly. Write writes everything or fails.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace tandemoor {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(const void* buf, size_t n) = 0;
};

// Reads exactly n bytes: ErrEOF() when nothing was read before the end,
// ErrUnexpectedEOF() when the end came part way; other errors unchanged.
Status ReadFull(Reader& r, void* buf, size_t n);

}  // namespace tandemoor
