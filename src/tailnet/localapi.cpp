/*
 * Talks HTTP to the tailscaled daemon over its Unix socket with libcurl and turns the JSON answers
 * into checked values. Do runs one request on a handle of its own and returns whatever HTTP status
 * came back; expect2xx turns other codes into errors, and the calls for status, prefs, start and
 * login go through it. Who-is calls Do directly, because it gives 404 a meaning of its own.
 * Parsing is kept apart from transport: answers pass a nesting check before the JSON parser sees
 * them. Cancellation and deadlines come from the caller's context.
 */
#include "tailnet/localapi.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/text.h"

namespace tandemoor {

namespace {

using json = nlohmann::json;

// A daemon's answers are small (a status with a few hundred peers is well
// under a megabyte); anything beyond this is not an answer we can use.
constexpr size_t kMaxAnswer = 16 << 20;

// What the two curl callbacks share with Do. The context is borrowed and must outlive the
// transfer.
struct Transfer {
  const Context* ctx;
  std::string body;
  bool tooLarge = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The limit is 16777216 bytes in total, and exactly that many still pass. With 16777000 bytes
  // held, a chunk of 300 would make 16777300 and stops the transfer. The flag lets Do tell this
  // from other write errors.
  if (t->body.size() + len > kMaxAnswer) {
    t->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, len);
  return len;
}

// Called by curl during the transfer (also while it waits for bytes):
// a cancelled context stops it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero result makes curl end with CURLE_ABORTED_BY_CALLBACK, which Do turns into the
  // context's error.
  return t->ctx->Done() ? 1 : 0;
}

// Frees handle and header list on every return path. curl does not copy the list, so it has to
// live as long as the transfer.
struct CurlHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Typed reads that never throw: a field of the wrong type reads as absent.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolean(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Names of the wrong type read as empty, but a malformed address list fails the whole peer. A
// missing or null list means no addresses. `what` only labels the error.
Result<LocalAPIPeer> parsePeer(const json& j, std::string_view what) {
  if (!j.is_object()) return Fail(Strf("%s is not an object", std::string(what).c_str()));
  LocalAPIPeer p;
  p.HostName = str(j, "HostName");
  p.DNSName = str(j, "DNSName");
  p.Online = boolean(j, "Online");
  if (auto it = j.find("TailscaleIPs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Strf("%s: TailscaleIPs is not a list", std::string(what).c_str()));
    for (const auto& ip : *it) {
      if (!ip.is_string()) return Fail(Strf("%s: TailscaleIPs holds a non-text", std::string(what).c_str()));
      p.TailscaleIPs.push_back(ip.get<std::string>());
    }
  }
  return p;
}

// Whether arrays and objects in a JSON text nest at most `max` deep
// (brackets inside strings do not count). Checked before parsing: the tree
// the parser would build is copied, compared and printed by recursion.
bool nestedWithin(std::string_view s, size_t max) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string and brackets after
      // it stay uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With max 1, "[[1]]" fails at its second bracket, where depth becomes 2; "[1][2]" passes
      // here, since depth drops back to 0 in between.
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket is ignored, which keeps the unsigned depth from wrapping; judging
      // whether brackets match is left to the parser.
      --depth;
    }
  }
  return true;
}

Result<json> parseObject(std::string_view body, const char* what) {
  if (!nestedWithin(body, kMaxLocalAPINesting))
    return Fail(Strf("malformed %s answer from tailscaled: nested deeper than %zu", what, kMaxLocalAPINesting));
  // With exceptions off, bad JSON comes back as a discarded value, which has to be tested before
  // any other use.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Strf("malformed %s answer from tailscaled", what));
  if (!j.is_object()) return Fail(Strf("malformed %s answer from tailscaled: not an object", what));
  return j;
}

}  // namespace

std::string FirstLabel(std::string_view dnsName) {
  // "web.tandemoor.local." gives "web"; a name without a dot comes back whole, because substr
  // accepts npos as a length.
  return std::string(dnsName.substr(0, dnsName.find('.')));
}

Result<LocalAPIStatus> ParseLocalAPIStatus(std::string_view body) {
  json j = TRY(parseObject(body, "status"));
  LocalAPIStatus st;
  st.BackendState = str(j, "BackendState");
  // The one field a status must have. The other texts may be missing and then stay empty.
  if (st.BackendState.empty()) return Fail("malformed status answer from tailscaled: no BackendState");
  st.AuthURL = str(j, "AuthURL");
  st.MagicDNSSuffix = str(j, "MagicDNSSuffix");
  if (auto it = j.find("CurrentTailnet"); it != j.end() && it->is_object()) {
    // The value inside CurrentTailnet wins over the top-level one, but only when it is not empty.
    if (auto s = str(*it, "MagicDNSSuffix"); !s.empty()) st.MagicDNSSuffix = s;
  }
  if (auto it = j.find("Self"); it != j.end() && !it->is_null()) {
    st.Self = TRY_WRAP(parsePeer(*it, "Self"), "malformed status answer from tailscaled");
  }
  if (auto it = j.find("Peer"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("malformed status answer from tailscaled: Peer is not a map");
    // The map's key is used just to name the peer in an error; it is not kept in the result.
    for (const auto& [key, v] : it->items()) {
      st.Peers.push_back(TRY_WRAP(parsePeer(v, "peer " + key), "malformed status answer from tailscaled"));
    }
  }
  return st;
}

Result<std::string> ParseLocalAPIWhoIs(std::string_view body) {
  json j = TRY(parseObject(body, "who-is"));
  auto node = j.find("Node");
  if (node == j.end() || !node->is_object()) return Fail("malformed who-is answer from tailscaled: no Node");
  std::string name = str(*node, "Name");
  if (name.empty()) return Fail("malformed who-is answer from tailscaled: the node has no name");
  return name;
}

// Fails only when no complete answer arrives; a 403 or 500 is still an Answer, and the caller must
// look at Code.
Result<LocalAPIClient::Answer> LocalAPIClient::Do(const Context& ctx, std::string_view method,
                                                   std::string_view path, std::string_view body) const {
  static std::once_flag once;
  // Global set-up must come before the first handle and is not thread-safe in every libcurl, so
  // concurrent first calls wait for one to finish it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (ctx.Done()) return Fail(ctx.Err().error());

  CurlHandle c;
  if (!c.h) return Fail("tailscaled: curl_easy_init failed");
  Transfer t{&ctx, {}, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The connection goes to the socket set below; the host in the URL does not choose where to
  // connect, but still appears in the request.
  std::string url = "http://" + std::string(kLocalAPIHost) + std::string(path);
  // A string_view need not end in a NUL, and curl's text options need one.
  std::string methodText(method);
  curl_easy_setopt(c.h, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
  // Despite its name, this must be 0 for onProgress to be called; without it a cancelled context
  // would go unnoticed during the transfer.
  curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http");
  // A redirect is handed back as a 3xx answer, which expect2xx reports as an error.
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  // No "Expect: 100-continue" round trip for a request body.
  c.headers = curl_slist_append(c.headers, "Expect:");
  // A body given with another method is not sent.
  if (method == "POST" || method == "PATCH") {
    c.headers = curl_slist_append(c.headers, "Content-Type: application/json");
    // curl keeps this pointer without copying, so body must stay valid until the transfer ends.
    // The explicit size is needed because the view may lack a final NUL.
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    // curl reads 0 as no time limit, so the value is at least 1: 1500 ms left gives 1500, while
    // 0.4 ms rounds down to 0 and becomes 1.
    curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }

  // The query is cut off for messages, so a who-is request appears as "GET /localapi/v0/whois"
  // without the address.
  std::string what = methodText + " " + std::string(path.substr(0, path.find('?')));
  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    // curl may leave the buffer empty; the general text for the code then fills in.
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
        return Fail(Strf("tailscaled is not running (nothing answers on %s): %s", socket_.c_str(), detail.c_str()));
      case CURLE_OPERATION_TIMEDOUT:
        return Fail(Error::Wrap("tailscaled " + what, ErrDeadline()));
      case CURLE_ABORTED_BY_CALLBACK:
        // The context's own error is preferred, so an expired deadline is not reported as a
        // cancellation; ErrCanceled covers a context that reports no error.
        return Fail(Error::Wrap("tailscaled " + what, ctx.Err() ? ErrCanceled() : ctx.Err().error()));
      case CURLE_WRITE_ERROR:
        if (t.tooLarge) return Fail(Strf("tailscaled %s: answer larger than %zu bytes", what.c_str(), kMaxAnswer));
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
        return Fail(Strf("tailscaled %s: truncated answer: %s", what.c_str(), detail.c_str()));
      default:
        break;
    }
    return Fail(Strf("tailscaled %s: %s", what.c_str(), detail.c_str()));
  }
  long code = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &code);
  return Answer{code, std::move(t.body)};
}

Result<LocalAPIClient::Answer> LocalAPIClient::expect2xx(const Context& ctx, std::string_view method,
                                                          std::string_view path, std::string_view body) const {
  Answer a = TRY(Do(ctx, method, path, body));
  if (a.Code >= 200 && a.Code < 300) return a;
  std::string text(TrimSpace(a.Body));
  // Cut at 200 bytes, so a long error page does not flood the message.
  if (text.size() > 200) text = text.substr(0, 200) + "…";
  std::string p(path.substr(0, path.find('?')));
  // IsAccessDenied and IsNotSupported search for the ": CODE " part of this text, so the layout
  // must change together with them. A refused edit reads "tailscaled PATCH /localapi/v0/prefs: 403
  // " and then the daemon's words; the space after the code is there even for an empty body.
  return Fail(Strf("tailscaled %s %s: %ld %s", std::string(method).c_str(), p.c_str(), a.Code, text.c_str()));
}

bool LocalAPIClient::IsAccessDenied(const Error& err) {
  return err.text().find(": 403 ") != std::string::npos;
}

bool LocalAPIClient::IsNotSupported(const Error& err) {
  // Either code counts: 404 for a path the daemon does not know, 405 for a method it does not
  // accept there.
  return err.text().find(": 404 ") != std::string::npos || err.text().find(": 405 ") != std::string::npos;
}

Result<LocalAPIStatus> LocalAPIClient::Status(const Context& ctx) const {
  Answer a = TRY(expect2xx(ctx, "GET", "/localapi/v0/status"));
  return ParseLocalAPIStatus(a.Body);
}

Result<std::string> LocalAPIClient::WhoIsName(const Context& ctx, std::string_view addr) const {
  std::string path = "/localapi/v0/whois?addr=";
  for (char ch : addr) {
    // An address is digits, dots, colons, brackets and hex letters; escape
    // everything else so a hostile text cannot add parameters.
    auto c = static_cast<unsigned char>(ch);
    // The cast above matters here: isalnum is undefined for negative char values.
    if (std::isalnum(c) || ch == '.' || ch == ':' || ch == '-') {
      path += ch;
    } else {
      // "[" becomes "%5B" and "&" becomes "%26"; the unsigned value keeps a byte such as 0xC3 to
      // two digits.
      path += Strf("%%%02X", c);
    }
  }
  Answer a = TRY(Do(ctx, "GET", path));
  // This wording carries no status code, so an unknown address does not look like an unsupported
  // call to IsNotSupported.
  if (a.Code == 404) return Fail(Strf("who-is %s: no tailnet node has that address", std::string(addr).c_str()));
  if (a.Code < 200 || a.Code >= 300)
    return Fail(Strf("tailscaled GET /localapi/v0/whois: %ld %s", a.Code, std::string(TrimSpace(a.Body)).c_str()));
  return ParseLocalAPIWhoIs(a.Body);
}

Result<nlohmann::json> LocalAPIClient::Prefs(const Context& ctx) const {
  Answer a = TRY(expect2xx(ctx, "GET", "/localapi/v0/prefs"));
  return parseObject(a.Body, "prefs");
}

tandemoor::Status LocalAPIClient::EditPrefs(const Context& ctx, const nlohmann::json& masked) const {
  // The caller's JSON goes out unchanged, and the daemon's answer is dropped once its code is in
  // the 2xx range.
  TRY(expect2xx(ctx, "PATCH", "/localapi/v0/prefs", masked.dump()));
  return {};
}

tandemoor::Status LocalAPIClient::Start(const Context& ctx, std::string_view authKey,
                                        const nlohmann::json* updatePrefs) const {
  json opts = json::object();
  opts["AuthKey"] = std::string(authKey);
  // The key is left out altogether when there are no prefs to change, rather than sent as null.
  if (updatePrefs) opts["UpdatePrefs"] = *updatePrefs;
  TRY(expect2xx(ctx, "POST", "/localapi/v0/start", opts.dump()));
  return {};
}

tandemoor::Status LocalAPIClient::LoginInteractive(const Context& ctx) const {
  // Success means only that the daemon accepted the request. No login address is returned; a
  // status has the AuthURL field for that.
  TRY(expect2xx(ctx, "POST", "/localapi/v0/login-interactive"));
  return {};
}

}  // namespace tandemoor
