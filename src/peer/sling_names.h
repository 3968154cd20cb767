// Sling ids, and the names under which received files are stored. File
// names from peers are never trusted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tandemoor {

Result<std::string> NewSlingID();  // see NewRandomID
std::string safeBasename(std::string_view name);
std::string sanitizeForPath(std::string_view name);
Result<std::string> uniquePath(const std::string& path);
// The media type for a file name, from the table of base/media_type.h;
// parameters dropped.
std::string MimeTypeForName(std::string_view filename);

}  // namespace tandemoor
