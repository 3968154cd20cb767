/*
 * Decides which tailnet backend carries the program and builds the node for it. NewNode goes by
 * opts.Backend and never reads the backend variable, so a result of ChooseTailnet takes effect
 * only once it is copied into the options.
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

Result<TailnetChoice> ChooseTailnet(const Context& ctx, std::string_view controlURL) {
  const char* v = std::getenv(kTailnetEnv);
  std::string want = v ? v : "";
  TailnetChoice c;
  c.Socket = ResolveTailscaledSocket();
  if (want == "local") return c;
  if (want == "tailscaled") {
    c.Backend = TailnetBackend::Tailscaled;
    return c;
  }
  if (!want.empty())
    return Fail(Strf("%s=%s: the tailnet is \"local\" or \"tailscaled\"", kTailnetEnv, Quote(want).c_str()));
  if (controlURL.starts_with("file://")) return c;
  // Any failure here, an absent daemon or an ended ctx alike, falls through to the local backend
  // instead of becoming an error.
  if (LocalAPIClient(c.Socket).Status(ctx)) {
    c.Backend = TailnetBackend::Tailscaled;
    c.Detected = true;
  }
  return c;
}

Result<std::unique_ptr<Node>> NewNode(NodeOptions opts) {
  if (opts.ControlURL.empty()) opts.ControlURL = ResolveControlURL();
  if (opts.Backend == TailnetBackend::Tailscaled) {
    // Taken out before opts is moved, since the order of argument evaluation is unspecified.
    std::string socket = opts.Socket.empty() ? ResolveTailscaledSocket() : opts.Socket;
    return NewTailscaledNode(std::move(opts), std::move(socket));
  }
  auto dir = TRY(LocalControlDir(opts.ControlURL));
  return NewLocalNode(std::move(opts), std::move(dir));
}

}  // namespace tandemoor
