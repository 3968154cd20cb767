// Media types by file-name extension: the one table behind the types the
// bridge serves files with and the types a sling announces.
//
// The built-in entries win over the platform's /etc/mime.types, which only
// adds the extensions they leave out. The built-in types are the ones this
// program makes decisions on: the page's scripts load as modules only when
// served as JavaScript, HTML and SVG are what the catch handler sandboxes,
// and the image, audio, video and PDF types choose a received file's
// preview and whether it can be a showtime. Those must come out the same on
// every machine, whatever its table says (Debian's gives .wav as
// audio/x-wav and .xml as application/xml, and a machine may have no table
// at all).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tandemoor {

// Extension (with its dot, in lower case) to media type.
using MediaTypeTable = std::map<std::string, std::string, std::less<>>;

// The table made from the text of a platform table in the mime.types format
// ("type ext ext ..." per line, "#" starts a comment, a later line wins for
// an extension) with the built-in entries over it. Text types without a
// character set get "; charset=utf-8", as the page and received texts are
// UTF-8.
MediaTypeTable MakeMediaTypeTable(std::string_view platformTable);

// The type for the extension of the name's last element (after the last "/"
// or "\"; from its last "." on, in any letter case); empty when the name has
// no extension or the table does not know it.
std::string MediaTypeFromTable(const MediaTypeTable& table, std::string_view name);

// MediaTypeFromTable on the table made from /etc/mime.types (read once, on
// first use; without the file, the built-in entries alone).
std::string MediaTypeByName(std::string_view name);

// A type without its parameters: what stands before the first ";", white
// space around it trimmed ("text/plain; charset=utf-8" -> "text/plain").
std::string BareMediaType(std::string_view type);

}  // namespace tandemoor
