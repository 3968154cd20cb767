// A stand-in for tailscaled's LocalAPI: a small HTTP/1.1 server on a Unix
// socket that answers the few calls the tailscaled backend makes, with JSON
// shaped like the daemon's (field names and nesting of ipnstate.Status,
// ipnstate.PeerStatus, apitype.WhoIsResponse, tailcfg.Node and ipn.Prefs),
// and that refuses what the daemon refuses: a Host other than
// "local-tailscaled.sock" (or none), and any Origin or Referer header, with
// 403 "invalid localapi request"; writes without rights with 403 as the
// daemon words them ("access denied", "login access denied").
//
// The real daemon cannot run here (no package, no WireGuard in the kernel),
// so this is what the backend's tests talk to; everything above it is real.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin {

using nlohmann::json;

// A PeerStatus as tailscaled writes it (the fields this program reads, and
// enough of the others to make the object look like the daemon's).
inline json PeerStatusJSON(const std::string& dnsName, const std::string& osHostName,
                           const std::vector<std::string>& ips, bool online) {
  return json{{"ID", "n" + std::to_string(std::hash<std::string>{}(dnsName) % 100000) + "CNTRL"},
              {"PublicKey", "nodekey:" + std::string(64, 'a')},
              {"HostName", osHostName},
              {"DNSName", dnsName},
              {"OS", "linux"},
              {"UserID", 12345},
              {"TailscaleIPs", ips},
              {"Addrs", nullptr},
              {"CurAddr", ""},
              {"Relay", "fra"},
              {"RxBytes", 0},
              {"TxBytes", 0},
              {"Created", "2025-01-02T03:04:05.678Z"},
              {"LastWrite", "0001-01-01T00:00:00Z"},
              {"LastSeen", "0001-01-01T00:00:00Z"},
              {"LastHandshake", "0001-01-01T00:00:00Z"},
              {"Online", online},
              {"ExitNode", false},
              {"ExitNodeOption", false},
              {"Active", false},
              {"PeerAPIURL", nullptr},
              {"InNetworkMap", true},
              {"InMagicSock", false},
              {"InEngine", false}};
}

// An ipnstate.Status: "Self" is a PeerStatus, "Peer" a map keyed by node key.
inline json StatusJSON(const std::string& backendState, const json& self, const std::vector<json>& peers,
                       const std::string& suffix = "tail1234.ts.net") {
  json peerMap = peers.empty() ? json(nullptr) : json::object();
  int i = 0;
  for (const auto& p : peers) {
    std::string key = "nodekey:" + std::string(63, 'b') + std::to_string(i++ % 10);
    peerMap[key] = p;
  }
  json selfIPs = self.is_object() ? self.value("TailscaleIPs", json::array()) : json(nullptr);
  return json{{"Version", "1.76.6-t1234abcd-g1234abcd"},
              {"TUN", true},
              {"BackendState", backendState},
              {"HaveNodeKey", backendState == "Running"},
              {"AuthURL", ""},
              {"TailscaleIPs", selfIPs},
              {"Self", self},
              {"Health", json::array()},
              {"MagicDNSSuffix", suffix},
              {"CurrentTailnet", json{{"Name", "friends@example.com"}, {"MagicDNSSuffix", suffix}, {"MagicDNSEnabled", true}}},
              {"CertDomains", nullptr},
              {"Peer", peerMap},
              {"User", json::object()},
              {"ClientVersion", nullptr}};
}

// An apitype.WhoIsResponse: "Node" is a tailcfg.Node, whose "Name" is the
// MagicDNS name and "Addresses" are prefixes.
inline json WhoIsJSON(const std::string& dnsName, const std::string& osHostName, const std::vector<std::string>& ips) {
  json prefixes = json::array();
  for (const auto& ip : ips) prefixes.push_back(ip + (ip.find(':') == std::string::npos ? "/32" : "/128"));
  return json{{"Node",
               {{"ID", 42},
                {"StableID", "nXYZ123CNTRL"},
                {"Name", dnsName},
                {"User", 12345},
                {"Key", "nodekey:" + std::string(64, 'c')},
                {"KeyExpiry", "2026-06-01T00:00:00Z"},
                {"Machine", "mkey:" + std::string(64, 'd')},
                {"DiscoKey", "discokey:" + std::string(64, 'e')},
                {"Addresses", prefixes},
                {"AllowedIPs", prefixes},
                {"Endpoints", json::array()},
                {"HomeDERP", 4},
                {"Hostinfo", {{"OS", "linux"}, {"Hostname", osHostName}}},
                {"Created", "2025-01-02T03:04:05Z"},
                {"Cap", 106},
                {"Online", true},
                {"MachineAuthorized", true},
                {"ComputedName", dnsName.substr(0, dnsName.find('.'))},
                {"ComputedNameWithHost", dnsName.substr(0, dnsName.find('.'))}}},
              {"UserProfile", {{"ID", 12345}, {"LoginName", "friend@example.com"}, {"DisplayName", "Friend"}}},
              {"CapMap", nullptr}};
}

// An ipn.Prefs as GET /localapi/v0/prefs gives it (the fields a login touches and a few others).
inline json PrefsJSON(bool loggedOut) {
  return json{{"ControlURL", "https://controlplane.tailscale.com"},
              {"RouteAll", false},
              {"ExitNodeID", ""},
              {"ExitNodeIP", ""},
              {"CorpDNS", true},
              {"RunSSH", false},
              {"WantRunning", !loggedOut},
              {"LoggedOut", loggedOut},
              {"ShieldsUp", false},
              {"AdvertiseTags", nullptr},
              {"Hostname", ""},
              {"NotepadURLs", false},
              {"AdvertiseRoutes", nullptr},
              {"NoSNAT", false},
              {"NetfilterMode", 2},
              {"Persist", nullptr}};
}

struct Request {
  std::string Method, Target, Host, Body;
  std::map<std::string, std::string> Headers;  // names in lower case
};

// The server. Knobs may be changed at any time from the test.
class LocalAPI {
 public:
  explicit LocalAPI(std::string socketPath) : path_(std::move(socketPath)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalAPI() { Stop(); }

  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Stops answering and removes the socket (the daemon is gone).
  void Stop() {
    if (stop_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  // What the daemon knows.
  void SetStatus(json s) { std::lock_guard lk(mu_); status_ = std::move(s); }
  void SetWhoIs(const std::string& ip, json answer) { std::lock_guard lk(mu_); whois_[ip] = std::move(answer); }
  void SetPrefs(json p) { std::lock_guard lk(mu_); prefs_ = std::move(p); }
  // A daemon too old for masked edits (PATCH /localapi/v0/prefs).
  void SetEditPrefsSupported(bool v) { std::lock_guard lk(mu_); editPrefs_ = v; }
  json Prefs() const { std::lock_guard lk(mu_); return prefs_; }
  // What GET /localapi/v0/prefs answers instead, as raw text.
  void SetPrefsText(std::optional<std::string> text) { std::lock_guard lk(mu_); prefsText_ = std::move(text); }
  // Root or operator: writes allowed.
  void SetPermitWrite(bool v) { std::lock_guard lk(mu_); permitWrite_ = v; }
  // What a successful login-interactive turns the status into.
  void SetStatusAfterLogin(json s) { std::lock_guard lk(mu_); afterLogin_ = std::move(s); }
  // Replaces every answer with these raw bytes (then the connection closes).
  void SetRawAnswer(std::optional<std::string> raw) { std::lock_guard lk(mu_); raw_ = std::move(raw); }
  // Waits this long before answering.
  void SetDelay(std::chrono::milliseconds d) { std::lock_guard lk(mu_); delay_ = d; }

  std::vector<Request> Requests() const { std::lock_guard lk(mu_); return requests_; }
  // The body of the last accepted POST /localapi/v0/start (ipn.Options).
  json Started() const { std::lock_guard lk(mu_); return started_; }

 private:
  void serve() {
    std::vector<std::thread> conns;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.emplace_back([this, c] { handle(c); ::close(c); });
    }
    for (auto& t : conns) t.join();
  }

  // Reads until the end of the headers and the body; false when the peer left.
  bool readRequest(int c, Request& r) {
    std::string buf;
    char tmp[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!waitReadable(c)) return false;
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.Method = first.substr(0, s1);
    r.Target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd;
    while (pos != std::string::npos && pos < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.Headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    r.Host = r.Headers.count("host") ? r.Headers["host"] : "";
    size_t want = r.Headers.count("content-length") ? std::stoul(r.Headers["content-length"]) : 0;
    while (rest.size() < want) {
      if (!waitReadable(c)) return false;
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      rest.append(tmp, n);
    }
    r.Body = rest.substr(0, want);
    return true;
  }

  bool waitReadable(int c) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  static void writeAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }

  static std::string reply(int code, const std::string& reason, const std::string& type, const std::string& body) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    if (!type.empty()) r += "Content-Type: " + type + "\r\n";
    r += "Tailscale-Version: 1.76.6-t1234abcd-g1234abcd\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  // http.Error: plain text with a line break.
  static std::string error(int code, const std::string& reason, const std::string& text) {
    return reply(code, reason, "text/plain; charset=utf-8", text + "\n");
  }

  void handle(int c) {
    Request r;
    while (readRequest(c, r)) {
      std::chrono::milliseconds delay;
      std::optional<std::string> raw;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
        delay = delay_;
        raw = raw_;
      }
      auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stop_) return;
      if (raw) {
        writeAll(c, *raw);
        return;
      }
      writeAll(c, answer(r));
      if (r.Headers.count("connection") && r.Headers["connection"] == "close") return;
    }
  }

  std::string answer(const Request& r) {
    // As the daemon's ServeHTTP: any Referer or Origin, or a Host other than
    // its own (or none), is refused before any handler runs.
    if (r.Headers.count("referer") || r.Headers.count("origin") ||
        !(r.Host.empty() || r.Host == "local-tailscaled.sock"))
      return error(403, "Forbidden", "invalid localapi request");
    std::string path = r.Target.substr(0, r.Target.find('?'));
    std::string query = r.Target.find('?') == std::string::npos ? "" : r.Target.substr(r.Target.find('?') + 1);
    std::lock_guard lk(mu_);
    if (path == "/localapi/v0/status") return reply(200, "OK", "application/json", status_.dump(1, '\t'));
    if (path == "/localapi/v0/prefs" && r.Method == "GET")
      return reply(200, "OK", "application/json", prefsText_ ? *prefsText_ : prefs_.dump(1, '\t'));
    if (path == "/localapi/v0/prefs" && r.Method == "PATCH") {
      if (!editPrefs_) return error(405, "Method Not Allowed", "unsupported method");
      if (!permitWrite_) return error(403, "Forbidden", "prefs write access denied");
      // An ipn.MaskedPrefs: a field changes only with its "...Set": true.
      json mp = json::parse(r.Body, nullptr, false);
      if (!mp.is_object()) return error(400, "Bad Request", "invalid character in JSON");
      for (const auto& [key, value] : mp.items())
        if (key.size() > 3 && key.ends_with("Set") && value == true) prefs_[key.substr(0, key.size() - 3)] = mp.value(key.substr(0, key.size() - 3), json());
      return reply(200, "OK", "application/json", prefs_.dump(1, '\t'));
    }
    if (path == "/localapi/v0/whois") {
      if (!query.starts_with("addr=")) return error(400, "Bad Request", "missing 'addr' parameter");
      std::string addr = unescape(query.substr(5));
      std::string ip = addr;
      if (addr.find('.') != std::string::npos && addr.find(':') != std::string::npos) ip = addr.substr(0, addr.rfind(':'));
      auto it = whois_.find(ip);
      if (it == whois_.end()) return error(404, "Not Found", "no match for IP:port");
      return reply(200, "OK", "application/json", it->second.dump(1, '\t'));
    }
    if (path == "/localapi/v0/start") {
      if (!permitWrite_) return error(403, "Forbidden", "access denied");
      if (r.Method != "POST") return error(400, "Bad Request", "want POST");
      json o = json::parse(r.Body, nullptr, false);
      if (o.is_discarded()) return error(400, "Bad Request", "invalid character in JSON");
      started_ = o;
      return reply(204, "No Content", "", "");
    }
    if (path == "/localapi/v0/login-interactive") {
      if (!permitWrite_) return error(403, "Forbidden", "login access denied");
      if (r.Method != "POST") return error(400, "Bad Request", "want POST");
      if (afterLogin_ && started_.is_object() && !started_.value("AuthKey", "").empty()) status_ = *afterLogin_;
      return reply(204, "No Content", "", "");
    }
    return error(404, "Not Found", "404 page not found");
  }

  static std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  json status_ = StatusJSON("NoState", nullptr, {});
  json prefs_ = PrefsJSON(true);
  std::map<std::string, json> whois_;
  bool permitWrite_ = true;
  bool editPrefs_ = true;
  std::optional<std::string> prefsText_;
  std::optional<json> afterLogin_;
  std::optional<std::string> raw_;
  std::chrono::milliseconds delay_{0};
  json started_;
  std::vector<Request> requests_;
};

}  // namespace standin
