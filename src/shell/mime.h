// Media types for served files that the name does not give (the table by
// extension is base/media_type.h): by the file's first bytes, and the check
// of a type a peer announced.
#pragma once

#include <string>
#include <string_view>

namespace tandemoor {

// The media type that the first bytes of a file suggest (at most the first
// 512 are looked at); "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view head);

// A media type someone else announced, as one that is safe to decide on
// and to send: white space around it trimmed, parameters after ";" dropped,
// lower case. Empty for an empty (or blank) announcement; anything that is
// not then a single "type/subtype" of token characters (a list such as
// "image/png,text/html", control characters, inner blanks) becomes
// "application/octet-stream", which no browser renders as a document.
std::string NormalizeMediaType(std::string_view announced);

}  // namespace tandemoor
