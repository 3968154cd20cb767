// The embedded node: a Tailscale node inside this process (see tmnode.h),
// joining the coordination server at opts.ControlURL with user-space
// networking. No daemon and no root; the node's state is the data folder's
// "tailscaled.state", so a restart needs no key.
//
// Names follow the daemon's backend: a node is the first label of its
// MagicDNS name. The peer port is opened on the node's IPv4 tailnet address
// only (the node's stack has no other addresses anyway).
#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tailnet/embedded/tmnode/tmnode.h"
#include "tailnet/node.h"

namespace tandemoor {

namespace {

using json = nlohmann::json;

constexpr size_t kErrLen = 1024;
constexpr size_t kAddrLen = 96;

// One call into the node: its time-out from ctx's deadline, a cancel
// handle fired when ctx ends, and the call's own error text.
class NodeCall {
 public:
  explicit NodeCall(const Context& ctx) : ctx_(ctx), cancel_(tmnode_cancel_new()) {
    watch_ = ctx.OnDone([c = cancel_] { tmnode_cancel(c); });
  }
  ~NodeCall() {
    watch_.reset();  // no firing after the handle is freed
    tmnode_cancel_free(cancel_);
  }
  NodeCall(const NodeCall&) = delete;
  NodeCall& operator=(const NodeCall&) = delete;

  int64_t TimeoutMs() const {
    auto d = ctx_.Deadline();
    if (!d) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
    return std::max<int64_t>(left, 0);
  }
  tmnode_cancel_t Cancel() const { return cancel_; }
  char* Err() { return err_; }
  size_t ErrLen() const { return sizeof err_; }

  // The call's failure, wrapping ctx's reason when ctx ended it.
  std::unexpected<Error> Failed(std::string_view what) const {
    std::string text = what.empty() ? std::string(err_) : std::string(what) + ": " + err_;
    if (auto done = ctx_.Err(); !done) return Fail(std::move(text), done.error());
    return Fail(std::move(text));
  }

 private:
  const Context& ctx_;
  tmnode_cancel_t cancel_;
  std::unique_ptr<Context::Watch> watch_;
  char err_[kErrLen] = {};
};

// Takes a string the node allocated.
std::string takeString(char* p) {
  std::string s = p ? p : "";
  tmnode_free(p);
  return s;
}

Result<TailnetNode> parseNode(const json& j) {
  if (!j.is_object()) return Fail("the embedded node's answer is not an object");
  TailnetNode n;
  n.HostName = j.value("HostName", "");
  n.DNSName = j.value("DNSName", "");
  n.Online = j.value("Online", false);
  if (auto ips = j.find("IPs"); ips != j.end() && ips->is_array())
    for (const auto& ip : *ips)
      if (ip.is_string()) n.IPs.push_back(ip.get<std::string>());
  return n;
}

Result<TailnetStatus> parseStatus(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail("the embedded node's status is not JSON");
  TailnetStatus st;
  st.Self = TRY(parseNode(j.value("Self", json::object())));
  if (auto ps = j.find("Peers"); ps != j.end() && ps->is_array())
    for (const auto& p : *ps) st.Peers.push_back(TRY(parseNode(p)));
  return st;
}

std::string firstIPv4(const std::vector<std::string>& ips) {
  for (const auto& ip : ips)
    if (ip.find(':') == std::string::npos) return ip;
  return {};
}

class EmbeddedNode final : public Node {
 public:
  explicit EmbeddedNode(NodeOptions opts) : opts_(std::move(opts)) {}
  ~EmbeddedNode() override { (void)Close(); }

  Result<TailnetNode> Up(const Context& ctx) override;
  Result<std::unique_ptr<NetListener>> Listen(std::string_view network, std::string_view addr) override;
  Result<std::unique_ptr<NetConn>> Dial(const Context& ctx, std::string_view network,
                                        std::string_view addr) override;
  Result<TailnetStatus> Status(const Context& ctx) override;
  Result<std::string> WhoIs(const Context& ctx, std::string_view remoteAddr) override;
  tandemoor::Status Close() override;
  std::string CoordinationURL() const override {
    return opts_.ControlURL.starts_with("https://") ? opts_.ControlURL : std::string();
  }

 private:
  static void logLine(void* arg, const char* line, size_t len) {
    auto* self = static_cast<EmbeddedNode*>(arg);
    if (self->opts_.Log) self->opts_.Log(std::string_view(line, len));
  }
  // The node's handle, made at the first call; 0 once closed.
  Result<tmnode_t> handle();

  NodeOptions opts_;
  mutable std::mutex mu_;
  tmnode_t h_ = 0;
  bool closed_ = false;
  std::optional<TailnetNode> self_;
};

Result<tmnode_t> EmbeddedNode::handle() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail("tailnet node closed");
  if (h_ != 0) return h_;
  char err[kErrLen] = {};
  h_ = tmnode_new(opts_.Dir.c_str(), opts_.Hostname.c_str(), opts_.ControlURL.c_str(), opts_.AuthKey.c_str(),
                  &EmbeddedNode::logLine, this, err, sizeof err);
  if (h_ == 0) return Fail(err);
  return h_;
}

Result<TailnetNode> EmbeddedNode::Up(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (self_ && !closed_) return *self_;
  }
  tmnode_t h = TRY(handle());
  NodeCall call(ctx);
  char* out = nullptr;
  if (tmnode_up(h, call.TimeoutMs(), call.Cancel(), &out, call.Err(), call.ErrLen()) != 0) {
    if (ctx.Done()) return call.Failed("the tailnet did not answer in time");
    return call.Failed("");
  }
  auto st = TRY(parseStatus(takeString(out)));
  TailnetNode self = st.Self;
  if (self.HostName.empty()) return Fail("the tailnet gave this node no MagicDNS name");
  if (firstIPv4(self.IPs).empty()) return Fail("the tailnet gave this node no IPv4 address");
  self.Online = true;
  std::lock_guard lk(mu_);
  if (closed_) return Fail("tailnet node closed");
  self_ = self;
  return self;
}

Result<TailnetStatus> EmbeddedNode::Status(const Context& ctx) {
  tmnode_t h = TRY(handle());
  NodeCall call(ctx);
  char* out = nullptr;
  if (tmnode_status(h, call.TimeoutMs(), call.Cancel(), &out, call.Err(), call.ErrLen()) != 0)
    return call.Failed("tailnet status");
  return parseStatus(takeString(out));
}

Result<std::string> EmbeddedNode::WhoIs(const Context& ctx, std::string_view remoteAddr) {
  tmnode_t h = TRY(handle());
  NodeCall call(ctx);
  char* out = nullptr;
  std::string addr(remoteAddr);
  if (tmnode_whois(h, addr.c_str(), call.TimeoutMs(), call.Cancel(), &out, call.Err(), call.ErrLen()) != 0)
    return call.Failed("");
  json j = json::parse(takeString(out), nullptr, false);
  auto n = TRY(parseNode(j));
  if (n.HostName.empty()) return Fail(Strf("who-is %s: the node has no name", addr.c_str()));
  return n.HostName;
}

Result<std::unique_ptr<NetListener>> EmbeddedNode::Listen(std::string_view network, std::string_view addr) {
  if (network != "tcp" && network != "tcp4")
    return Fail(Strf("network %s is not supported by the tailnet", Quote(network).c_str()));
  auto [host, port] = TRY(SplitHostPort(addr));
  std::string own;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("tailnet node closed");
    if (!self_) return Fail("tailnet node is not up");
    own = firstIPv4(self_->IPs);
  }
  std::string ip = host.empty() ? own : host;
  if (ip != own) return Fail(Strf("listen %s: not a tailnet address of this node", ip.c_str()));
  tmnode_t h = TRY(handle());
  std::string where = ip + ":" + std::to_string(port);
  char err[kErrLen] = {};
  tmnode_listener_t l = tmnode_listen(h, where.c_str(), err, sizeof err);
  if (l == 0) return Fail(Strf("listen %s: %s", where.c_str(), err));
  auto accept = [l](const Context& ctx) -> Result<std::unique_ptr<NetConn>> {
    NodeCall call(ctx);
    tmnode_socket_t sock = -1;
    char local[kAddrLen] = {}, remote[kAddrLen] = {};
    if (tmnode_accept(l, call.TimeoutMs(), call.Cancel(), &sock, local, sizeof local, remote, sizeof remote,
                      call.Err(), call.ErrLen()) != 0)
      return call.Failed("accept");
    return std::make_unique<NetConn>(static_cast<int>(sock), local, remote);
  };
  // Listeners close with the node too (tmnode_close), so the handle may
  // already be gone when this one closes: closing it again is harmless.
  return NewStackListener(where, accept, [l] { tmnode_listener_close(l); });
}

Result<std::unique_ptr<NetConn>> EmbeddedNode::Dial(const Context& ctx, std::string_view network,
                                                    std::string_view addr) {
  if (network != "tcp" && network != "tcp4")
    return Fail(Strf("network %s is not supported by the tailnet", Quote(network).c_str()));
  {
    std::lock_guard lk(mu_);
    if (!self_ && !closed_) return Fail("tailnet node is not up");
  }
  tmnode_t h = TRY(handle());
  NodeCall call(ctx);
  std::string target(addr);
  tmnode_socket_t sock = -1;
  char local[kAddrLen] = {}, remote[kAddrLen] = {};
  if (tmnode_dial(h, target.c_str(), call.TimeoutMs(), call.Cancel(), &sock, local, sizeof local, remote,
                  sizeof remote, call.Err(), call.ErrLen()) != 0)
    return call.Failed("");
  return std::make_unique<NetConn>(static_cast<int>(sock), local, remote);
}

tandemoor::Status EmbeddedNode::Close() {
  tmnode_t h;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    h = h_;
  }
  // Ends every call pending on the node, and its log calls, before this
  // object (the log's argument) can go.
  if (h != 0) tmnode_close(h);
  return {};
}

}  // namespace

Result<std::unique_ptr<Node>> NewEmbeddedNode(NodeOptions opts) {
  if (opts.Hostname.empty()) return Fail("host name required");
  if (opts.Dir.empty()) return Fail("state directory required");
  return std::unique_ptr<Node>(std::make_unique<EmbeddedNode>(std::move(opts)));
}

}  // namespace tandemoor
