// A client of tailscaled's LocalAPI: HTTP/1.1 on the daemon's Unix socket.
//
// The daemon refuses any request whose Host is not "local-tailscaled.sock"
// and any request that carries an Origin or Referer header (so a web page
// cannot reach it through a browser); this client sends exactly that Host
// and neither header. Every request is bounded by the caller's context: its
// deadline becomes curl's time-out and a cancelled context aborts the
// transfer.
//
// Only the few calls this program needs are here, with the answers read
// into small records; fields the daemon adds that we do not use are ignored.
// Whatever answers on the socket is not trusted further than that: answers
// are bounded in size and in nesting (a document nested thousands deep
// would be copied and printed by recursion, and end the process).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tandemoor {

inline constexpr std::string_view kDefaultTailscaledSocket = "/var/run/tailscale/tailscaled.sock";
inline constexpr std::string_view kLocalAPIHost = "local-tailscaled.sock";

// One node as /localapi/v0/status describes it (a PeerStatus).
struct LocalAPIPeer {
  std::string HostName;                    // the OS host name; not an identity
  std::string DNSName;                     // MagicDNS name with its trailing dot
  std::vector<std::string> TailscaleIPs;   // in the daemon's order
  bool Online = false;
};

// The parts of /localapi/v0/status this program reads.
struct LocalAPIStatus {
  std::string BackendState;  // "NoState", "NeedsLogin", "NeedsMachineAuth", "Stopped", "Starting", "Running"
  std::string AuthURL;
  std::optional<LocalAPIPeer> Self;
  std::vector<LocalAPIPeer> Peers;  // the values of "Peer", keyed by node key there
  std::string MagicDNSSuffix;
};

class LocalAPIClient {
 public:
  explicit LocalAPIClient(std::string socketPath) : socket_(std::move(socketPath)) {}

  const std::string& Socket() const { return socket_; }

  // GET /localapi/v0/status
  Result<LocalAPIStatus> Status(const Context& ctx) const;
  // GET /localapi/v0/whois?addr=IP:PORT; the node's MagicDNS name ("Node"."Name").
  // A 404 (no node owns the address) fails with a text that says so.
  Result<std::string> WhoIsName(const Context& ctx, std::string_view addr) const;
  // GET /localapi/v0/prefs, as the daemon sends it.
  Result<nlohmann::json> Prefs(const Context& ctx) const;
  // PATCH /localapi/v0/prefs with an ipn.MaskedPrefs: only the fields
  // marked with their "...Set": true change. A daemon too old for it fails
  // with an error for which IsNotSupported holds.
  tandemoor::Status EditPrefs(const Context& ctx, const nlohmann::json& masked) const;
  // POST /localapi/v0/start with {"AuthKey": key}, and "UpdatePrefs" when
  // given (which replaces all of the daemon's preferences); without it the
  // daemon keeps the preferences it has.
  tandemoor::Status Start(const Context& ctx, std::string_view authKey,
                          const nlohmann::json* updatePrefs = nullptr) const;
  // POST /localapi/v0/login-interactive
  tandemoor::Status LoginInteractive(const Context& ctx) const;

  // One request; the status code and body of whatever the daemon answered.
  struct Answer {
    long Code = 0;
    std::string Body;
  };
  Result<Answer> Do(const Context& ctx, std::string_view method, std::string_view path,
                    std::string_view body = {}) const;

  // True when a call above failed because the daemon refused it for lack of
  // rights (403: the user is neither root nor the daemon's operator).
  static bool IsAccessDenied(const Error& err);
  // True when a call failed because the daemon does not know it (404, 405).
  static bool IsNotSupported(const Error& err);

 private:
  Result<Answer> expect2xx(const Context& ctx, std::string_view method, std::string_view path,
                           std::string_view body = {}) const;

  std::string socket_;
};

// How deep arrays and objects in an answer may nest; the daemon's own
// answers stay within a handful of levels.
inline constexpr size_t kMaxLocalAPINesting = 64;

// Reads a status answer; fails on anything not shaped like one.
Result<LocalAPIStatus> ParseLocalAPIStatus(std::string_view body);
// Reads a who-is answer; the node's MagicDNS name.
Result<std::string> ParseLocalAPIWhoIs(std::string_view body);

// The first label of a MagicDNS name ("bob" of "bob.tail1234.ts.net.").
std::string FirstLabel(std::string_view dnsName);

}  // namespace tandemoor
