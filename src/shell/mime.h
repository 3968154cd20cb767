// Media types for served files: by file name (a built-in table for the
// common web types, then the platform's /etc/mime.types) or, failing that,
// by the file's first bytes.
#pragma once

#include <string>
#include <string_view>

namespace tandemoor {

// The media type for the file name's extension (case-insensitive), or
// empty text when none is known. Text types carry "; charset=utf-8".
std::string MimeTypeByName(std::string_view name);

// The media type that the first bytes of a file suggest (at most the first
// 512 are looked at); "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view head);

// Types a browser would run as a document with scripts (HTML, XML, SVG).
bool IsActiveContentType(std::string_view type);

}  // namespace tandemoor
