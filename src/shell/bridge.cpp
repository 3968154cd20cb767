#include "shell/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <openssl/crypto.h>

#include "base/id.h"
#include "base/log.h"
#include "base/media_type.h"
#include "base/sys.h"
#include "base/text.h"
#include "shell/conn_watch.h"
#include "shell/mime.h"
#include "shell/serve_file.h"

namespace tandemoor {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kAnyPath = R"([\s\S]*)";
// Sent in place of events a stream lost: the page reloads what it shows.
// It has no id, so the page's count of the last event seen stays put.
constexpr std::string_view kResyncEvent = "event: resync\ndata: {}\n\n";

// Requests one kept-alive connection of the page may carry before the
// server closes it.
constexpr size_t kKeepAliveRequests = 10000;

// The page's second secret travels in this header on every call, upload and
// ticket request; the catch capability in this query parameter.
constexpr const char* kSessionHeader = "X-Tandemoor-Session";
constexpr const char* kCatchParam = "cap";
// Where the handshake page leaves the page's credentials for the page tree.
constexpr const char* kStorageKey = "tandemoor-session";

// Launch addresses made and not yet used, and event-stream tickets given
// and not yet used; past these the oldest is forgotten.
constexpr size_t kMaxLaunchTokens = 8;
constexpr size_t kMaxTickets = 16;

// The token and the session are random and of fixed length: their length is
// no secret, but how many leading bytes of a guess match would be.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// 32 random bytes as 64 hex digits.
Result<std::string> NewSecret() {
  unsigned char raw[32];
  TRY(RandomBytes(raw, sizeof raw));
  return HexLower(raw, sizeof raw);
}

// Takes `value` out of `pending` when it is there: each is good for one use.
bool TakeOnce(std::deque<std::string>& pending, std::string_view value) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (ConstantTimeEqual(*it, value)) {
      pending.erase(it);
      return true;
    }
  }
  return false;
}

// The request target without the query's `name=...` items: the catch
// capability is the bridge's, not the application's.
std::string WithoutParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  std::string_view rest = target.substr(q + 1);
  char sep = '?';
  while (true) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    if (!(item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=')) {
      out += sep;
      out += item;
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

void KeepBounded(std::deque<std::string>& pending, std::string value, size_t most) {
  pending.push_back(std::move(value));
  while (pending.size() > most) pending.pop_front();
}

// What the browser gets for its launch address: it keeps the page's
// credentials in the origin's own storage (which no other port can read)
// and goes on to the page, leaving neither the token nor the credentials in
// an address or in the history.
std::string HandshakePage(const std::string& credentials) {
  return Strf(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Tandemoor</title>
<script type="application/json" id="credentials">%s</script>
<script>
localStorage.setItem(%s, document.getElementById('credentials').textContent);
location.replace('/');
</script>
</head><body></body></html>
)",
              credentials.c_str(), json(kStorageKey).dump().c_str());
}

// Values reach the page with their keys in the order they were built with.
std::string DumpJSON(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void ReplyJSON(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(DumpJSON(body), "application/json");
}

void ReplyError(httplib::Response& res, int status, const std::string& text) {
  ReplyJSON(res, status, json{{"error", text}});
}

// Every response that is not a file ignores Range: the library would
// otherwise cut the body to the requested bytes.
void NoRanges(const httplib::Request& req) {
  const_cast<httplib::Request&>(req).ranges.clear();
}

bool IsLoopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// The value of one cookie among all Cookie headers of the request.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest(header);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string CatchRequest::Header(std::string_view name) const {
  std::string want = LowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (LowerASCII(k) == want) return v;
  }
  return {};
}

CatchResponse CatchResponse::Text(int status, std::string text) {
  CatchResponse r;
  r.status = status;
  r.text = std::move(text);
  return r;
}

CatchResponse CatchResponse::File(std::string path, std::string contentType,
                                  std::string contentDisposition) {
  CatchResponse r;
  r.file = std::move(path);
  r.contentType = std::move(contentType);
  r.contentDisposition = std::move(contentDisposition);
  return r;
}

std::string SafeUploadName(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string clean;
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = DecodeRune(name, i, cp);
    if (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0)) clean.append(name.substr(i, n));
    i += n;
  }
  std::string out(TrimSpace(clean));
  if (out.size() > 255) {
    // Keep the extension when it is short, and cut on a character boundary.
    size_t dot = out.rfind('.');
    std::string ext = (dot != std::string::npos && out.size() - dot <= 16) ? out.substr(dot) : "";
    size_t keep = 255 - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  if (out.empty() || out == "." || out == "..") return "upload";
  return out;
}

// ---------------------------------------------------------------------------

struct BridgeServer::Impl {
  BridgeOptions opts;
  httplib::Server svr;
  std::jthread listener;
  int port = -1;
  std::string address;  // the loopback address bound, e.g. "127.83.4.201"
  int listenFd = -1;    // the socket last made for listening (see Bind)
  std::string cookie;      // the session cookie's value
  std::string pageSecret;  // asked for beside the cookie on every call (kSessionHeader)
  std::string catchCap;    // asked for beside the cookie by the catch handler's routes
  // Launch tokens are made by LaunchURL and good for one trade; tickets
  // open one event stream each (an EventSource cannot send a header).
  mutable std::mutex onceMu;
  mutable std::deque<std::string> launchTokens;
  std::deque<std::string> tickets;
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> stopping{false};
  std::once_flag stopOnce;
  bool started = false;
  std::unique_ptr<ConnWatch> watch;

  // Event streams.
  struct Stream {
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    bool missed = false;  // events were dropped: "resync" goes out next
  };
  mutable std::mutex evMu;
  std::condition_variable evCv;
  std::list<std::shared_ptr<Stream>> streams;
  std::deque<std::pair<uint64_t, std::string>> recent;
  size_t recentBytes = 0;
  uint64_t nextEventID = 1;

  explicit Impl(BridgeOptions o) : opts(std::move(o)) {}

  std::string CookieName() const { return "tandemoor_" + std::to_string(port); }

  // --- access -------------------------------------------------------------

  // The Host header names this server: its own address and port ("localhost"
  // only names it when it had to fall back to 127.0.0.1).
  bool HostAllowed(const httplib::Request& req, std::string* host) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string h = LowerASCII(req.get_header_value("Host"));
    std::string p = ":" + std::to_string(port);
    if (h != address + p && !(address == "127.0.0.1" && h == "localhost" + p)) return false;
    *host = h;
    return true;
  }

  // Set by Deny for the request this thread is gating.
  static inline thread_local bool tDenied = false;

  void Deny(const httplib::Request& req, httplib::Response& res) {
    tDenied = true;
    NoRanges(req);
    ReplyText(res, 403, "forbidden");
  }

  // Runs before any routing or body reading. The watch learns that the
  // connection is busy with a request, and whether it was let in: a refused
  // one may not stay.
  httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res) {
    watch->RequestStarted(req.remote_addr, req.remote_port);
    tDenied = false;
    auto out = Admit(req, res);
    watch->RequestAuthenticated(req.remote_addr, req.remote_port, !tDenied);
    return out;
  }

  httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res) {
    std::string host;
    if (!IsLoopback(req.remote_addr) || !HostAllowed(req, &host)) {
      Deny(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string self = "http://" + host;
    if (req.has_header("Origin") && req.get_header_value("Origin") != self) {
      Deny(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool safeMethod = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    if (!safeMethod && !req.has_header("Origin") && req.has_header("Referer")) {
      std::string ref = req.get_header_value("Referer");
      if (ref != self && !ref.starts_with(self + "/")) {
        Deny(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // The launch address: trade the token for the session.
    if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
      TradeToken(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The cookie opens the page tree. The browser sends it to every port
    // of this address, whoever listens there, so it is not enough for
    // anything else: calls and streams also need the page's secret, the
    // catch handler the capability.
    auto given = CookieValue(req, CookieName());
    if (!given || !ConstantTimeEqual(*given, cookie)) {
      Deny(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET" || req.method == "HEAD") {
      HandleGet(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/_/") ? !SecretGiven(req) : !CatchCapGiven(req)) {
      Deny(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  bool SecretGiven(const httplib::Request& req) const {
    return req.get_header_value_count(kSessionHeader) == 1 &&
           ConstantTimeEqual(req.get_header_value(kSessionHeader), pageSecret);
  }

  bool CatchCapGiven(const httplib::Request& req) const {
    return req.has_param(kCatchParam) && ConstantTimeEqual(req.get_param_value(kCatchParam), catchCap);
  }

  // An event stream opens with the page's secret, or with a ticket bought
  // with it.
  bool StreamAllowed(const httplib::Request& req) {
    if (SecretGiven(req)) return true;
    if (!req.has_param("ticket")) return false;
    std::lock_guard lk(onceMu);
    return TakeOnce(tickets, req.get_param_value("ticket"));
  }

  // The launch token buys the cookie and, in the answer's body, the page's
  // secret and the catch capability: a script that asks for JSON gets them
  // as {"session", "catch"}, a browser the handshake page. The token is
  // spent: it may have been seen in a process list or the history.
  void TradeToken(const httplib::Request& req, httplib::Response& res) {
    bool known;
    {
      std::lock_guard lk(onceMu);
      known = TakeOnce(launchTokens, req.get_param_value("token"));
    }
    if (!known) return Deny(req, res);
    NoRanges(req);
    res.set_header("Set-Cookie", CookieName() + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Referrer-Policy", "no-referrer");
    ordered_json credentials{{"session", pageSecret}, {"catch", catchCap}};
    if (req.get_header_value("Accept").find("application/json") != std::string::npos)
      return ReplyJSON(res, 200, credentials);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; frame-ancestors 'none'");
    res.set_content(HandshakePage(DumpJSON(credentials)), "text/html; charset=utf-8");
  }

  std::string LaunchURL() const {
    auto tok = NewSecret();
    if (!tok) {
      Logf("bridge: no launch token: %s", tok.error().text().c_str());
      return Origin() + "/";
    }
    std::lock_guard lk(onceMu);
    KeepBounded(launchTokens, *tok, kMaxLaunchTokens);
    return Origin() + "/?token=" + *tok;
  }

  std::string Origin() const { return "http://" + address + ":" + std::to_string(port); }

  // --- GET: the page, events, or the catch handler -------------------------

  void HandleGet(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/_/events") {
      if (!StreamAllowed(req)) return Deny(req, res);
      NoRanges(req);
      return HandleEvents(req, res);
    }
    if (ServeAsset(req, res)) return;
    if (!CatchCapGiven(req)) return Deny(req, res);
    Catch(req, res, std::string());
  }

  bool ServeAsset(const httplib::Request& req, httplib::Response& res) {
    if (req.path.empty() || req.path[0] != '/') return false;
    std::string rel = req.path.substr(1);
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    if (!ValidTreePath(rel)) return false;
    const std::string_view* data = opts.assets.Find(rel);
    if (data == nullptr) return false;
    NoRanges(req);
    std::string type = MediaTypeByName(rel);
    if (type.empty()) type = DetectContentType(*data);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(data->data(), data->size(), type);
    return true;
  }

  void HandleEvents(const httplib::Request& req, httplib::Response& res) {
    auto st = std::make_shared<Stream>();
    {
      std::lock_guard lk(evMu);
      if (stopping) return ReplyText(res, 503, "server stopping");
      if (streams.size() >= opts.maxEventStreams) return ReplyText(res, 503, "too many event streams");
      // A reconnecting page says what it saw last (the browser's
      // Last-Event-ID, or "last" from a page that had to make a new
      // stream); send it what it missed, or "resync" when that is gone.
      std::string last = req.get_header_value("Last-Event-ID");
      if (last.empty()) last = req.get_param_value("last");
      if (!last.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long seen = std::strtoull(last.c_str(), &end, 10);
        uint64_t firstKept = recent.empty() ? nextEventID : recent.front().first;
        bool known = errno == 0 && end != nullptr && *end == '\0' && last[0] != '-';
        if (!known || seen >= nextEventID || seen + 1 < firstKept) {
          st->missed = true;
        } else {
          for (const auto& [id, msg] : recent) {
            if (id > seen) Enqueue(*st, msg);
          }
        }
      }
      streams.push_back(st);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, st, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out = ": connected\nretry: 2000\n\n";
          }
          {
            std::unique_lock lk(evMu);
            if (out.empty()) {
              evCv.wait_for(lk, opts.pingInterval,
                            [&] { return stopping.load() || st->missed || !st->queue.empty(); });
            }
            if (stopping) {
              lk.unlock();
              sink.done();
              return true;
            }
            if (st->missed) {
              st->missed = false;
              out += kResyncEvent;
            }
            for (auto& m : st->queue) out += m;
            st->queue.clear();
            st->queuedBytes = 0;
          }
          if (out.empty()) out = ": ping\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, st](bool) {
          std::lock_guard lk(evMu);
          streams.remove(st);
        });
  }

  void Emit(std::string_view name, const ordered_json& value) {
    std::string clean;
    for (char c : name) {
      if (c != '\r' && c != '\n') clean += c;
    }
    std::string data = DumpJSON(value);
    std::lock_guard lk(evMu);
    uint64_t id = nextEventID++;
    std::string msg = "id: " + std::to_string(id) + "\nevent: " + clean + "\ndata: " + data + "\n\n";
    recentBytes += msg.size();
    recent.emplace_back(id, msg);
    while (!recent.empty() && (recent.size() > opts.replayEvents || recentBytes > opts.replayBytes)) {
      recentBytes -= recent.front().second.size();
      recent.pop_front();
    }
    for (auto& st : streams) Enqueue(*st, msg);
    evCv.notify_all();
  }

  // Queues an event for one stream. A stream that has fallen too far behind
  // loses its whole backlog and gets "resync" in its place: the page then
  // reloads what it shows, which costs less than any backlog.
  void Enqueue(Stream& st, const std::string& msg) {
    if (st.queue.size() + 1 > opts.maxStreamBacklog ||
        st.queuedBytes + msg.size() > opts.maxStreamBacklogBytes) {
      st.queue.clear();
      st.queuedBytes = 0;
      st.missed = true;
      if (msg.size() > opts.maxStreamBacklogBytes || opts.maxStreamBacklog == 0) return;
    }
    st.queue.push_back(msg);
    st.queuedBytes += msg.size();
  }

  EventBacklog Backlog() const {
    std::lock_guard lk(evMu);
    EventBacklog b;
    b.replayEvents = recent.size();
    b.replayBytes = recentBytes;
    b.streams = streams.size();
    for (const auto& st : streams) {
      b.queuedEvents += st->queue.size();
      b.queuedBytes += st->queuedBytes;
      b.largestStreamBytes = std::max(b.largestStreamBytes, st->queuedBytes);
    }
    return b;
  }

  // --- POST routes -------------------------------------------------------

  // Reads the whole body, up to the limit; false with an answer set.
  bool ReadBody(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader, std::string* body) {
    if (req.is_multipart_form_data()) {
      ReplyError(res, 400, "multipart bodies are not accepted");
      return false;
    }
    bool tooBig = false;
    bool ok = reader([&](const char* data, size_t n) {
      if (body->size() + n > opts.maxBody) {
        tooBig = true;
        return false;
      }
      body->append(data, n);
      return true;
    });
    if (tooBig) {
      ReplyError(res, 413, "request body too large");
      return false;
    }
    if (!ok) {
      ReplyError(res, 400, "request body could not be read");
      return false;
    }
    return true;
  }

  void HandleCall(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
    NoRanges(req);
    std::string name = req.path.substr(std::strlen("/_/call/"));
    std::string body;
    if (!ReadBody(req, res, reader, &body)) return;
    if (!opts.operations) return ReplyError(res, 404, "unknown operation " + Quote(name));
    CallOutcome out = opts.operations->Invoke(name, body);
    ReplyJSON(res, out.status, out.body);
  }

  // A ticket for one event stream.
  void HandleTicket(const httplib::Request& req, httplib::Response& res) {
    NoRanges(req);
    auto t = NewSecret();
    if (!t) return ReplyError(res, 500, "ticket: " + t.error().text());
    {
      std::lock_guard lk(onceMu);
      KeepBounded(tickets, *t, kMaxTickets);
    }
    ReplyJSON(res, 200, json{{"ticket", *t}});
  }

  void HandleUpload(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
    NoRanges(req);
    if (opts.stagingDir.empty()) return ReplyError(res, 503, "uploads are not available");
    if (req.is_multipart_form_data())
      return ReplyError(res, 400, "send the file's bytes as the body, not a form");
    if (!req.has_param("name") || req.get_param_value("name").empty())
      return ReplyError(res, 400, "file name required");
    std::string name = SafeUploadName(req.get_param_value("name"));
    auto id = NewRandomID();
    if (!id) return ReplyError(res, 500, "upload: " + id.error().text());
    // The page shows these errors to the user: they name the file, never
    // the staging folder (an internal place in the data folder); the log
    // keeps the whole story.
    auto failed = [&](const std::string& full, const std::string& shown) {
      Logf("shell: upload of %s: %s", Quote(name).c_str(), full.c_str());
      return ReplyError(res, 500, Strf("upload %s: %s", Quote(name).c_str(), shown.c_str()));
    };
    if (Status st = MakeDirs(opts.stagingDir, 0700); !st)
      return failed(st.error().text(), "cannot make the staging folder");
    std::string dir = opts.stagingDir + "/" + *id;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      int e = errno;
      return failed(SysError("create " + dir, e).text(), SysError("cannot make the staging folder", e).text());
    }
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      ::rmdir(dir.c_str());
      return failed(SysError("create " + path, e).text(), SysError("create", e).text());
    }
    int writeErr = 0;
    bool ok = reader([&](const char* data, size_t n) {
      if (stopping) return false;
      while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
          if (errno == EINTR) continue;
          writeErr = errno;
          return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
      }
      return true;
    });
    if (::close(fd) != 0 && writeErr == 0) writeErr = errno;
    if (!ok || writeErr != 0) {
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
      if (writeErr != 0)
        return failed(SysError("write " + path, writeErr).text(), SysError("write", writeErr).text());
      return ReplyError(res, 400, "upload: the body ended early");
    }
    ReplyJSON(res, 200, json{{"path", path}});
  }

  // --- the catch handler ---------------------------------------------------

  void Catch(const httplib::Request& req, httplib::Response& res, std::string body) {
    if (!opts.catchHandler) {
      NoRanges(req);
      return ReplyText(res, 404, "404 page not found");
    }
    CatchRequest cr;
    cr.method = req.method;
    cr.path = req.path;
    cr.target = WithoutParam(req.target, kCatchParam);
    for (const auto& [k, v] : req.headers) cr.headers.emplace_back(k, v);
    cr.body = std::move(body);
    cr.remoteAddr = req.remote_addr;
    cr.ctx = ctx;
    CatchResponse out;
    try {
      out = opts.catchHandler(cr);
    } catch (const std::exception& e) {
      Logf("shell: catch handler for %s: %s", Quote(req.path).c_str(), e.what());
      NoRanges(req);
      return ReplyText(res, 500, "500 Internal Server Error");
    }
    // The address carries the capability: a caught document that loads
    // anything does not pass it on.
    res.set_header("Referrer-Policy", "no-referrer");
    if (!out.file.empty())
      return ServeFile(req, res, out.file, out.contentType, out.contentDisposition);
    NoRanges(req);
    ReplyText(res, out.status, out.text);
  }

  void CatchWithBody(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) {
    std::string body;
    if (!ReadBody(req, res, reader, &body)) {
      NoRanges(req);
      return;
    }
    Catch(req, res, std::move(body));
  }

  // --- life ----------------------------------------------------------------

  Status Start() {
    if (started) return Fail("bridge: already started");
    started = true;
    for (std::string* secret : {&cookie, &pageSecret, &catchCap}) {
      auto s = NewSecret();
      if (!s) return Fail("bridge: session", s.error());
      *secret = std::move(*s);
    }

    svr.set_address_family(AF_INET);
    svr.set_keep_alive_timeout(2);
    // The library closes a connection after 5 requests by default; the page
    // makes a call for every message, and each new connection costs the
    // caller a connect and the accept its wait for headers.
    svr.set_keep_alive_max_count(kKeepAliveRequests);
    svr.set_write_timeout(opts.writeTimeout);
    // Answers and events are small writes; without this each one after the
    // first waits for the page's delayed acknowledgement (40 ms).
    svr.set_tcp_nodelay(true);
    svr.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Gate(req, res); });

    // Paths reach these handlers already percent-decoded, so the catch-all
    // pattern must match line breaks too.
    svr.Post(R"(/_/call/[^/]+)", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
      HandleCall(req, res, reader);
    });
    // Before the catch-all: the library tries routes that read their own
    // body first.
    svr.Post("/_/events/ticket", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
      std::string ignored;
      if (ReadBody(req, res, reader, &ignored)) HandleTicket(req, res);
    });
    svr.Post("/_/upload", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      HandleUpload(req, res, reader);
    });
    auto other = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { CatchWithBody(req, res, reader); };
    svr.Post(kAnyPath, other);
    svr.Put(kAnyPath, other);
    svr.Patch(kAnyPath, other);
    svr.Delete(kAnyPath, other);
    svr.Options(kAnyPath, [this](const httplib::Request& req, httplib::Response& res) {
      Catch(req, res, std::string());
    });

    TRY(Bind());
    // Each open event stream holds a worker: 64 leave room for calls.
    watch = std::make_unique<ConnWatch>(ConnWatchOptions{
        .address = address, .port = port, .workers = 64, .headerTime = opts.headerTime,
        .keepAlive = std::chrono::seconds(2), .refusedGrace = std::chrono::seconds(1)});
    svr.new_task_queue = [w = watch.get()] { return w->NewTaskQueue(); };
    svr.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      watch->RequestDone(req.remote_addr, req.remote_port);
    });
    auto exited = std::make_shared<std::atomic<bool>>(false);
    listener = std::jthread([this, exited] {
      svr.listen_after_bind();
      *exited = true;
    });
    // stop() only takes effect once the accept loop runs.
    while (!svr.is_running() && !*exited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*exited) return Fail("bridge: the server ended at once");
    return {};
  }

  // The library listens with a backlog of 5: a burst of new connections
  // beyond that (a page that opens several at once) has its SYN dropped and
  // waits a second for the retry. The backlog is raised once bound.
  Status Bind() {
    svr.set_socket_options([this](int fd) {
      httplib::default_socket_options(fd);
      listenFd = fd;
    });
    TRY(bindSomewhere());
    if (::listen(listenFd, SOMAXCONN) != 0) Logf("bridge: listen backlog: %s", std::strerror(errno));
    return {};
  }

  // Browsers send a host's cookies to every port of it, so on 127.0.0.1 any
  // local service could collect the session cookie. An address of this run's
  // own in 127.0.0.0/8 keeps it to this server. 127.0.0.0/16 holds the usual
  // loopback names and 127.100.0.0/16 the local tailnet's addresses.
  Status bindSomewhere() {
    for (int attempt = 0; attempt < 4; ++attempt) {
      unsigned char r[3];
      TRY_WRAP(RandomBytes(r, sizeof r), "bridge: address");
      if (r[0] == 0 || r[0] == 100 || r[0] == 255 || r[2] == 0 || r[2] == 255) continue;
      std::string a = Strf("127.%d.%d.%d", r[0], r[1], r[2]);
      port = svr.bind_to_any_port(a);
      if (port > 0) {
        address = a;
        return {};
      }
    }
    Logf("bridge: cannot listen on an address of its own in 127.0.0.0/8; using 127.0.0.1");
    port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) return Fail("bridge: cannot listen on 127.0.0.1");
    address = "127.0.0.1";
    return {};
  }

  void Stop() {
    if (!started) return;
    std::call_once(stopOnce, [this] {
      {
        std::lock_guard lk(evMu);
        stopping = true;
      }
      evCv.notify_all();
      ctx.Cancel();
      svr.stop();
      if (listener.joinable()) listener.join();
    });
  }
};

BridgeServer::BridgeServer(BridgeOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

BridgeServer::~BridgeServer() { Stop(); }

Status BridgeServer::Start() { return impl_->Start(); }
void BridgeServer::Stop() { impl_->Stop(); }
int BridgeServer::Port() const { return impl_->port; }
std::string BridgeServer::Address() const { return impl_->address; }
std::string BridgeServer::Origin() const { return impl_->Origin(); }
std::string BridgeServer::LaunchURL() const { return impl_->LaunchURL(); }
std::string BridgeServer::CookieName() const { return impl_->CookieName(); }
void BridgeServer::Emit(std::string_view name, const nlohmann::ordered_json& value) {
  impl_->Emit(name, value);
}
EventBacklog BridgeServer::Backlog() const { return impl_->Backlog(); }

}  // namespace tandemoor
