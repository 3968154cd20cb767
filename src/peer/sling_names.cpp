// Sling ids, and the names under which received files are stored. File names
// and peer names come from other nodes and are never trusted: a received
// file always lands directly inside its sender's folder of the catch root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/id.h"
#include "base/media_type.h"
#include "base/text.h"
#include "peer/sling_internal.h"
#include "peer/sling_names.h"

namespace tandemoor {

// ---- ids ----

Result<std::string> NewSlingID() { return NewRandomID(); }

// ---- file names ----

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: "C:" or "\\server\share" (either slash).
size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) return 2;
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    size_t server = 2;
    while (server < p.size() && !isSep(p[server])) ++server;
    if (server >= p.size()) return 0;  // "\\server" alone is not a share
    size_t share = server + 1;
    size_t end = share;
    while (end < p.size() && !isSep(p[end])) ++end;
    if (end == share) return 0;  // "\\server\" without a share name
    return end;
  }
  return 0;
}

// White space as Unicode defines it (the ASCII blanks, NEL, NBSP and the
// space separators).
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  // Leading: decode forwards.
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    if (!isUnicodeSpace(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t n = DecodeRune(s, start, cp);
    if (start + n != s.size()) break;  // an invalid tail byte: not a space
    if (!isUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool isWindowsDeviceName(std::string_view name) {
  size_t dot = name.find('.');
  std::string base(name.substr(0, dot));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

}  // namespace

std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string safeBasenameFor(std::string_view name, bool windowsRules) {
  std::string last = lastPathElement(name);
  std::string out(trimUnicodeSpace(last));
  if (out.empty() || out == "." || out == "..") return {};
  for (char& c : out) {
    if (isSep(c)) c = '_';
  }
  // A NUL byte cannot be part of a file name here: the name would end
  // early and address some other file.
  if (out.find('\0') != std::string::npos) return {};
  if (windowsRules && (out.find(':') != std::string::npos || isWindowsDeviceName(out))) return {};
  return out;
}

std::string safeBasename(std::string_view name) { return safeBasenameFor(name, kWindowsNames); }

// A sling announces the bare type: the receiver stores it and the page
// compares it as a type/subtype, with no parameters.
std::string MimeTypeForName(std::string_view filename) { return BareMediaType(MediaTypeByName(filename)); }

std::string sanitizeForPath(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      // NUL too: the system would end the name there, and "..\0" would
      // then name the parent of the root.
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '\0':
        c = '_';
        break;
      default:
        break;
    }
  }
  // The folder must be a direct child of the catch root: an empty name
  // becomes "_", and "." and ".." become "_." and "_..".
  if (out.empty() || out == "." || out == "..") out.insert(0, "_");
  return out;
}

namespace {

// The longest file name, in bytes, that the file system of `dir` takes.
size_t nameMax(const std::string& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

}  // namespace

Result<std::string> uniquePath(const std::string& path) {
  // Anything at the path, a dangling link included, makes it taken; so does
  // any failure of the probe other than "not found".
  auto taken = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  };

  size_t lastSep = path.rfind('/');
  std::string dir = lastSep == std::string::npos ? "." : lastSep == 0 ? "/" : path.substr(0, lastSep);
  std::string prefix = lastSep == std::string::npos ? "" : path.substr(0, lastSep + 1);
  std::string name = path.substr(prefix.size());
  size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot == std::string::npos ? name.size() : dot);
  std::string ext = name.substr(stem.size());
  // A name the file system cannot hold is shortened, not refused: the stem
  // loses its tail, the extension stays (unless it is too long to be one).
  const size_t max = nameMax(dir);
  if (ext.size() > max / 4) {
    stem = name;
    ext.clear();
  }
  auto fitted = [&](std::string_view suffix) {
    return prefix + std::string(CutUTF8(stem, max - suffix.size() - ext.size())) + std::string(suffix) + ext;
  };

  if (std::string first = fitted(""); !taken(first)) return first;
  for (int n = 1; n <= kUniquePathLimit; ++n) {
    std::string candidate = fitted(" (" + std::to_string(n) + ")");
    if (!taken(candidate)) return candidate;
  }
  return Fail(Strf("no free name for %s after %d tries", Quote(name).c_str(), kUniquePathLimit));
}

}  // namespace tandemoor
