// Random identifiers: 16 bytes from the system's cryptographic random source
// with the version-4 UUID bits set, as 36 characters of lower-case hex.
#pragma once

#include <string>

#include "base/error.h"

namespace tandemoor {

// Both id generators of the system (sling ids, booth ids, message uuids and
// session ids) are this function; the random source's failure is returned.
Result<std::string> NewRandomID();

// Fills `buf` from the cryptographic random source.
Status RandomBytes(void* buf, size_t n);

}  // namespace tandemoor
