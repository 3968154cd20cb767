#include "tailnet/node.h"

#include <cstdlib>

#include "tailnet/local.h"

namespace tandemoor {

std::string ResolveControlURL() {
  const char* v = std::getenv(kControlURLEnv);
  if (v && *v) return v;
  return std::string(kDefaultControlURL);
}

Result<std::unique_ptr<Node>> NewNode(NodeOptions opts) {
  if (opts.ControlURL.empty()) opts.ControlURL = ResolveControlURL();
  auto dir = TRY(LocalControlDir(opts.ControlURL));
  return NewLocalNode(std::move(opts), std::move(dir));
}

}  // namespace tandemoor
