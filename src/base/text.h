// Small text helpers shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tandemoor {

// printf-style formatting into a std::string.
std::string Strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VStrf(const char* fmt, va_list ap);

// Error with printf-style text.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The %q form: the text in double quotes, with \" \\ and the usual escapes
// (\a \b \f \n \r \t \v), other control and non-printing characters as \xNN,
// \uNNNN or \UNNNNNNNN, and each invalid UTF-8 byte as \xNN. Printable
// non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

// %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Each invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The longest start of `s` of at most `max` bytes that does not end inside
// a UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t max);

// Lower-case hexadecimal of bytes.
std::string HexLower(const void* data, size_t n);

// Unicode white space (the White_Space property): the ASCII blanks and
// controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsSpaceRune(char32_t cp);
// s without the white space (as above) at both ends; whole characters only.
std::string_view TrimSpace(std::string_view s);
// Whether s is empty or nothing but white space: what every check for a
// required, non-blank value asks.
bool IsBlank(std::string_view s);

// ASCII letters in lower case, every other byte unchanged. Unlike
// std::tolower it never reads the locale: the texts it lowers (extensions,
// header names, host names, the system's error texts) are compared as ASCII,
// and the bytes of UTF-8 characters must stay as they are.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerASCII(std::string_view s);

// Equal but for the case of ASCII letters (host and DNS names).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// A DNS name without its final root dot ("bob.example." -> "bob.example").
std::string_view WithoutTrailingDot(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns its length (1 for an invalid
// byte, with cp set to U+FFFD).
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);
void AppendRune(std::string& out, char32_t cp);

}  // namespace tandemoor
