/*
 * Builds a map from file extension to media type and looks names up in it. The platform's text is
 * parsed first and the built-in list laid over it, so the order of these steps decides which entry
 * wins. MediaTypeByName builds its table once per process and keeps it.
 */
#include "base/media_type.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "base/text.h"

namespace tandemoor {

namespace {

// Keys need their dot and lower case, because lookups are made in that form. The array size must
// follow the list: a larger number would leave empty pairs that end up in the table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kBuiltin{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

MediaTypeTable MakeMediaTypeTable(std::string_view platformTable) {
  MediaTypeTable t;
  std::istringstream lines{std::string(platformTable)};
  std::string line;
  while (std::getline(lines, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    // A line left blank once its comment is cut has no type and is skipped; a type without
    // extensions adds nothing.
    if (!(fields >> type)) continue;
    while (fields >> ext) t["." + LowerASCII(ext)] = withCharset(type);
  }
  // insert_or_assign replaces what the platform table gave for the same extension; a plain insert
  // would keep it.
  for (const auto& [ext, type] : kBuiltin) t.insert_or_assign(std::string(ext), std::string(type));
  return t;
}

std::string MediaTypeFromTable(const MediaTypeTable& table, std::string_view name) {
  // The folders are cut off first so that a dot in one is not taken for an extension: "a.d/readme"
  // gives an empty type.
  if (size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The last dot counts, so "x.tar.GZ" is looked up as ".gz".
  auto it = table.find(LowerASCII(name.substr(dot)));
  return it == table.end() ? std::string() : it->second;
}

std::string MediaTypeByName(std::string_view name) {
  // Static initialisation is thread-safe: the first callers wait for one read.
  static const MediaTypeTable table = MakeMediaTypeTable(readFile("/etc/mime.types"));
  return MediaTypeFromTable(table, name);
}

std::string BareMediaType(std::string_view type) {
  // Without a ";" find returns npos and substr takes the whole string.
  return std::string(TrimSpace(type.substr(0, type.find(';'))));
}

}  // namespace tandemoor
