// Media types of slung files, from the platform's extension table.
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "peer/sling_names.h"
#include "peer/sling_internal.h"

namespace tandemoor {

namespace {

// Only the ASCII letters A to Z change; other bytes, UTF-8 sequences included, pass through
// whatever the locale. Table keys and looked-up extensions both go through here, so "A.JPG" meets
// the key ".jpg".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr const char* kPlatformTable = "/etc/mime.types";

}  // namespace

// Returns nullopt only when the file cannot be opened. A file that opens but lists nothing gives
// an empty table, which MimeTypeForName then uses without turning to the built-in one.
std::optional<MimeTable> LoadMimeTypes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  MimeTable table;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    // A blank line yields no first field and is skipped like a comment line.
    if (!(fields >> type) || type.starts_with('#')) continue;
    while (fields >> ext) {
      if (ext.starts_with('#')) break;
      // The line "text/html html htm" adds the keys ".html" and ".htm".
      table["." + lower(ext)] = type;  // a later line wins
    }
  }
  return table;
}

const MimeTable& BuiltinMimeTypes() {
  static const MimeTable table = {
      {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},         {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},         {".pdf", "application/pdf"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"}, {".wav", "audio/wav"},
      {".webm", "video/webm"},       {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return table;
}

std::string MimeTypeFromTable(const MimeTable& table, std::string_view filename) {
  size_t dot = filename.rfind('.');
  size_t sep = filename.find_last_of("/\\");
  // A dot inside a directory name is no extension: in "a.b/c" the dot is at 1 and the separator at
  // 3, so the result is empty, meaning unknown.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && sep > dot)) return {};
  auto it = table.find(lower(filename.substr(dot)));
  if (it == table.end()) return {};
  std::string_view type = it->second;
  // Parameters are cut off: "text/css; charset=utf-8" becomes "text/css".
  if (size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return std::string(TrimSpace(type));
}

std::string MimeTypeForName(std::string_view filename) {
  // Read once, on first use; static initialisation is thread-safe.
  static const MimeTable table = LoadMimeTypes(kPlatformTable).value_or(BuiltinMimeTypes());
  return MimeTypeFromTable(table, filename);
}

}  // namespace tandemoor
