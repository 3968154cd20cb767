// Standard base64 (RFC 4648: alphabet A-Z a-z 0-9 + /, with '=' padding), on
// OpenSSL's block coder. Decoding is strict: the text must be whole groups of
// four characters from the alphabet, with at most two '=' at the very end;
// blanks, line breaks, missing padding and any other character are errors
// ("illegal base64 data at input byte N").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tandemoor {

// Length of the encoding of n bytes: 4 * ceil(n / 3).
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of data[0..n) to out.
void AppendBase64(std::string& out, const void* data, size_t n);
std::string Base64Encode(std::string_view data);

// Decodes text into out, replacing its contents (its capacity is reused, so a
// caller that decodes many chunks into one string allocates once). On error
// out is left empty.
Status Base64DecodeInto(std::string_view text, std::string& out);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tandemoor
