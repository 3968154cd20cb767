/*
 * Decides which tailnet backend the program runs on and builds the node for it. ChooseTailnet
 * settles the backend, the daemon's socket and a reason to show. NewNode works from NodeOptions
 * alone, so the caller has to carry the choice over into them. No state is kept here: the
 * environment is read afresh on each call.
 */
#include "tailnet/node.h"

#include <cstdlib>

#include "base/text.h"
#include "tailnet/local.h"
#include "tailnet/tailscaled.h"

namespace tandemoor {

std::string ResolveControlURL() {
  const char* v = std::getenv(kControlURLEnv);
  if (v && *v) return v;
  return std::string(kDefaultControlURL);
}

std::string_view TailnetBackendName(TailnetBackend b) {
  switch (b) {
    case TailnetBackend::Embedded:
      return "embedded";
    case TailnetBackend::Tailscaled:
      return "tailscaled";
    case TailnetBackend::Local:
      break;
  }
  return "local";
}

// The function is a weak symbol, so its address is null in a program linked without the embedded
// node; test this before calling it.
bool EmbeddedNodeBuilt() { return NewEmbeddedNode != nullptr; }

namespace {

bool controlServerURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string notBuilt() {
  return Strf("%s=embedded: this build of tandemoor has no embedded tailnet node (it was built without Go); "
              "use TANDEMOOR_TAILNET=tailscaled with the machine's Tailscale, or the local tailnet",
              kTailnetEnv);
}

}  // namespace

Result<TailnetChoice> ChooseTailnet(const Context& ctx, std::string_view controlURL) {
  const char* v = std::getenv(kTailnetEnv);
  std::string want = v ? v : "";
  TailnetChoice c;
  c.Socket = ResolveTailscaledSocket();
  std::string asked = Strf("%s=%s", kTailnetEnv, want.c_str());
  if (want == "local") {
    c.Why = asked;
    return c;
  }
  if (want == "tailscaled") {
    c.Backend = TailnetBackend::Tailscaled;
    c.Why = asked;
    return c;
  }
  if (want == "embedded") {
    if (!EmbeddedNodeBuilt()) return Fail(notBuilt());
    if (!controlServerURL(controlURL))
      return Fail(Strf("%s=embedded needs a coordination server: set %s to its http:// or https:// address",
                       kTailnetEnv, kControlURLEnv));
    c.Backend = TailnetBackend::Embedded;
    c.Why = asked;
    return c;
  }
  if (!want.empty())
    return Fail(Strf("%s=%s: the tailnet is \"embedded\", \"tailscaled\" or \"local\"", kTailnetEnv,
                     Quote(want).c_str()));
  if (controlServerURL(controlURL) && EmbeddedNodeBuilt()) {
    c.Backend = TailnetBackend::Embedded;
    c.Why = Strf("the coordination server is %s", std::string(controlURL).c_str());
    return c;
  }
  if (controlURL.starts_with("file://")) {
    c.Why = "the control URL names a local control folder";
    return c;
  }
  // Any failure counts as no daemon, including ctx running out, so the choice then falls to the
  // local tailnet instead of returning an error.
  if (LocalAPIClient(c.Socket).Status(ctx)) {
    c.Backend = TailnetBackend::Tailscaled;
    c.Detected = true;
    c.Why = Strf("tailscaled answers on %s", c.Socket.c_str());
    return c;
  }
  c.Why = controlServerURL(controlURL)
              ? Strf("no coordination server can be joined from here (built without the embedded node) and "
                     "tailscaled does not answer on %s",
                     c.Socket.c_str())
              : Strf("no coordination server is set (%s) and tailscaled does not answer on %s", kControlURLEnv,
                     c.Socket.c_str());
  return c;
}

Result<std::unique_ptr<Node>> NewNode(NodeOptions opts) {
  // Filled in before the branches, so whichever backend is built gets a resolved URL.
  if (opts.ControlURL.empty()) opts.ControlURL = ResolveControlURL();
  if (opts.Backend == TailnetBackend::Embedded) {
    if (!EmbeddedNodeBuilt()) return Fail(notBuilt());
    return NewEmbeddedNode(std::move(opts));
  }
  if (opts.Backend == TailnetBackend::Tailscaled) {
    // Taken out of opts first, because opts is moved away in the call that also passes the socket.
    std::string socket = opts.Socket.empty() ? ResolveTailscaledSocket() : opts.Socket;
    return NewTailscaledNode(std::move(opts), std::move(socket));
  }
  auto dir = TRY(LocalControlDir(opts.ControlURL));
  return NewLocalNode(std::move(opts), std::move(dir));
}

}  // namespace tandemoor
