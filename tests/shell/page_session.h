// Talks to a running bridge the way the page does: a launch address is
// traded once for the session (the cookie, the page's secret and the catch
// capability), and each request carries what its route asks for. Shared by
// the tests and benchmarks that drive a bridge without a browser.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shelltest {

struct PageSession {
  std::string origin;    // "http://<address>:<port>"
  std::string cookie;    // "name=value", as the browser sends it
  std::string secret;    // for the X-Tandemoor-Session header
  std::string catchCap;  // for ?cap= on the catch handler's routes
  int status = 0;        // the trade's answer

  explicit operator bool() const { return !cookie.empty() && !secret.empty(); }

  // The cookie alone: enough for the page tree, nothing else.
  httplib::Headers CookieOnly() const { return {{"Cookie", cookie}}; }
  // What the page's calls, uploads and event streams carry.
  httplib::Headers Headers() const {
    return {{"Cookie", cookie}, {"X-Tandemoor-Session", secret}, {"Origin", origin}};
  }
  // A catch address (an escaped path, with or without a query) with the
  // capability added.
  std::string Catch(std::string_view target) const {
    std::string t(target);
    return t + (t.find('?') == std::string::npos ? "?cap=" : "&cap=") + catchCap;
  }

  // Trades "http://<address>:<port>/?token=<t>" as a script does, asking
  // for the answer as JSON. An empty session (and the status) when refused.
  static PageSession Trade(const std::string& launchURL) {
    PageSession s;
    size_t hostAt = launchURL.find("://");
    if (hostAt == std::string::npos) return s;
    size_t pathAt = launchURL.find('/', hostAt + 3);
    if (pathAt == std::string::npos) return s;
    s.origin = launchURL.substr(0, pathAt);
    httplib::Client c(s.origin);
    auto res = c.Get(launchURL.substr(pathAt), httplib::Headers{{"Accept", "application/json"}});
    if (!res) return s;
    s.status = res->status;
    if (res->status != 200) return s;
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains("session") || !body.contains("catch")) return s;
    std::string set = res->get_header_value("Set-Cookie");
    s.cookie = set.substr(0, set.find(';'));
    s.secret = body["session"].get<std::string>();
    s.catchCap = body["catch"].get<std::string>();
    return s;
  }
};

}  // namespace shelltest
