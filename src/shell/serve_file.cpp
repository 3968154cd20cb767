#include "shell/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/media_type.h"
#include "shell/mime.h"

namespace tandemoor {
namespace {

// Owns one open file for as long as its response streams.
struct OpenFile {
  int fd;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

constexpr size_t kPiece = 64 * 1024;

constexpr const char* kNoScript = "script-src 'none'";
constexpr const char* kSandboxed = "sandbox; script-src 'none'";

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string ReadHead(int fd) {
  std::string head(512, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return head;
}

// Resolves the one requested range against the file size: false when it
// cannot be satisfied.
bool NormalizeRange(httplib::Range& r, ssize_t size) {
  if (size <= 0) return false;
  if (r.first < 0) {  // the last r.second bytes
    if (r.second <= 0) return false;
    r.first = r.second >= size ? 0 : size - r.second;
    r.second = size - 1;
    return true;
  }
  if (r.first >= size) return false;
  if (r.second < 0 || r.second >= size) r.second = size - 1;
  return r.first <= r.second;
}

}  // namespace

std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::string s(text);
  // Month and day names are English whatever the locale: the program never
  // calls setlocale, so strptime runs in the "C" locale.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

void ReplyText(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body += '\n';
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  // Plain text never needs script; this also covers every answer of the
  // catch handler that is not a file.
  if (!res.has_header("Content-Security-Policy")) res.set_header("Content-Security-Policy", kSandboxed);
  res.set_content(body, "text/plain; charset=utf-8");
}

void ServeFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               std::string contentType, const std::string& contentDisposition) {
  // The request object belongs to this connection's loop; its ranges decide
  // how the library frames the body, so they are settled here.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  // A received file is someone else's content on the page's own origin:
  // whatever its type, nothing in it runs script there, and all but a PDF
  // (below) is kept in an opaque origin of its own.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", kSandboxed);

  // Not blocking: a pipe put where a file was would otherwise hold the
  // request until something writes to it. Regular files ignore the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    ranges.clear();
    if (e == ENOENT || e == ENOTDIR) return ReplyText(res, 404, "404 page not found");
    if (e == EACCES || e == EPERM) return ReplyText(res, 403, "403 Forbidden");
    return ReplyText(res, 500, "500 Internal Server Error");
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ranges.clear();
    return ReplyText(res, 500, "500 Internal Server Error");
  }
  if (!S_ISREG(st.st_mode)) {
    ranges.clear();
    return ReplyText(res, 404, "404 page not found");
  }
  const ssize_t size = st.st_size;
  const std::time_t mtime = st.st_mtim.tv_sec;

  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (mtime > 0) res.set_header("Last-Modified", HTTPDate(mtime));

  if (getOrHead && mtime > 0 && !req.has_header("If-None-Match") &&
      req.has_header("If-Modified-Since")) {
    auto since = ParseHTTPDate(req.get_header_value("If-Modified-Since"));
    if (since && mtime <= *since) {
      ranges.clear();
      res.status = 304;
      return;
    }
  }

  // A given type is a peer's announcement: only a plain type/subtype is
  // passed on, never a list or anything else a browser might read its own way.
  contentType = NormalizeMediaType(contentType);
  if (contentType.empty()) contentType = MediaTypeByName(path);
  if (contentType.empty()) contentType = DetectContentType(ReadHead(fd));

  res.set_header("Accept-Ranges", "bytes");
  // Chromium's PDF viewer does not load in a sandboxed document; a PDF
  // still runs no script of the page's origin.
  if (NormalizeMediaType(contentType) == "application/pdf") {
    res.headers.erase("Content-Security-Policy");  // set_header adds a second one
    res.set_header("Content-Security-Policy", kNoScript);
  }
  if (!contentDisposition.empty() && !HasControl(contentDisposition))
    res.set_header("Content-Disposition", contentDisposition);

  // If-Range with a date: the range applies only to the same version.
  if (!ranges.empty() && req.has_header("If-Range")) {
    auto when = ParseHTTPDate(req.get_header_value("If-Range"));
    if (!when || mtime > *when) ranges.clear();
  }
  if (!getOrHead || ranges.size() > 1) ranges.clear();

  if (ranges.size() == 1) {
    if (!NormalizeRange(ranges[0], size)) {
      ranges.clear();
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return ReplyText(res, 416, "invalid range: failed to overlap");
    }
    res.status = 206;
  } else {
    res.status = 200;
  }

  if (size == 0) {
    res.set_content("", 0, contentType);
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(size), contentType,
      [file](size_t offset, size_t length, httplib::DataSink& sink) {
        std::array<char, kPiece> buf;
        size_t want = length < buf.size() ? length : buf.size();
        ssize_t n;
        do {
          n = ::pread(file->fd, buf.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // shrunk or unreadable: abort the answer
        return sink.write(buf.data(), static_cast<size_t>(n));
      });
}

}  // namespace tandemoor
