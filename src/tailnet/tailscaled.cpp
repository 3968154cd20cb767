/*
 * Implements Node on top of the local tailscaled, which it asks through LocalAPIClient. Up brings
 * the daemon to "Running", with a login if one is needed, and remembers this node's own identity;
 * Listen and Dial need that identity and fail without it, while Status and WhoIs ask the daemon
 * afresh and work before Up. Addresses in the daemon's status pass the tailnet filter in toNode
 * before they are used. Close marks the node closed for good and closes the listeners it handed
 * out.
 */
#include "tailnet/tailscaled.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace tandemoor {

namespace {

using json = nlohmann::json;

// Tells the two families apart by the colon alone and does not parse. That is enough for addresses
// that have already passed the tailnet filter.
bool isIPv4(std::string_view ip) { return ip.find(':') == std::string_view::npos && !ip.empty(); }

std::vector<std::string> ipv4s(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips)
    if (isIPv4(ip)) out.push_back(ip);
  return out;
}


// Waits for `d` or until ctx ends; false when it ended.
bool sleepFor(const Context& ctx, std::chrono::milliseconds d) {
  // Sleeps in slices of 20 ms so that a cancelled ctx is noticed soon, not only after the whole
  // wait.
  auto until = Context::Clock::now() + d;
  while (Context::Clock::now() < until) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !ctx.Done();
}

// mu_ guards closed_, self_, controlURL_ and listeners_. It is not held across calls to the daemon
// or while dialing, so a slow daemon does not block Close; the price is that state read before
// such a call may be out of date after it.
class TailscaledNode final : public Node {
 public:
  TailscaledNode(NodeOptions opts, std::string socket, TailnetIPFilter isTailnetIP)
      : opts_(std::move(opts)), api_(std::move(socket)), isTailnetIP_(std::move(isTailnetIP)) {}
  // Close does nothing the second time, so an explicit Close before destruction is fine.
  ~TailscaledNode() override { (void)Close(); }

  Result<TailnetNode> Up(const Context& ctx) override;
  Result<std::unique_ptr<NetListener>> Listen(std::string_view network, std::string_view addr) override;
  Result<std::unique_ptr<NetConn>> Dial(const Context& ctx, std::string_view network,
                                        std::string_view addr) override;
  Result<TailnetStatus> Status(const Context& ctx) override;
  Result<std::string> WhoIs(const Context& ctx, std::string_view remoteAddr) override;
  tandemoor::Status Close() override;
  std::string CoordinationURL() const override {
    std::lock_guard lk(mu_);
    return controlURL_;
  }

 private:
  void log(const std::string& line) const {
    if (opts_.Log) opts_.Log(line);
  }
  tandemoor::Status checkOpen() const {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("tailnet node closed");
    return {};
  }
  tandemoor::Status login(const Context& ctx);
  Result<TailnetNode> finishUp(const Context& ctx, const LocalAPIStatus& st);
  bool httpsControl() const { return opts_.ControlURL.starts_with("https://"); }
  // A node as the daemon reports it, with its addresses outside the
  // tailnet's ranges left out.
  TailnetNode toNode(const LocalAPIPeer& p) const {
    // The first label is the node's identity: "den.example.ts.net" is known as "den".
    TailnetNode n{FirstLabel(p.DNSName), p.DNSName, {}, p.Online};
    std::ranges::copy_if(p.TailscaleIPs, std::back_inserter(n.IPs), isTailnetIP_);
    return n;
  }

  NodeOptions opts_;
  LocalAPIClient api_;
  const TailnetIPFilter isTailnetIP_;
  mutable std::mutex mu_;
  bool closed_ = false;
  // Empty until Up succeeds. finishUp stores it only with at least one IPv4 address in it, and
  // Listen and Dial rely on that when they take front() of the IPv4 list.
  std::optional<TailnetNode> self_;
  std::string controlURL_;  // the daemon's ControlURL preference, read once up
  // Weak, so that this list does not keep a listener's state alive once its owner has dropped it.
  std::vector<std::weak_ptr<NetListener::State>> listeners_;
};

// Only sets the login going; the daemon finishes it in its own time, and Up polls for the result.
// The preferences have to be in place before Start and LoginInteractive, since they decide which
// coordination server is used.
tandemoor::Status TailscaledNode::login(const Context& ctx) {
  auto refused = [&](const Error& e) -> tandemoor::Status {
    if (LocalAPIClient::IsAccessDenied(e))
      return Fail(TailscaledLoginAdvice(opts_.AuthKey, httpsControl() ? opts_.ControlURL : ""));
    return Fail(e);
  };
  // Only what a login changes is sent: the daemon keeps the rest of its
  // preferences, and nothing the daemon said is copied back to it.
  json edit = {{"WantRunning", true}, {"WantRunningSet", true}, {"LoggedOut", false}, {"LoggedOutSet", true}};
  // With any other URL the field is left out of the edit, and the daemon keeps the server it
  // already has.
  if (httpsControl()) {
    edit["ControlURL"] = opts_.ControlURL;
    edit["ControlURLSet"] = true;
  }
  if (auto edited = api_.EditPrefs(ctx, edit); edited) {
    if (auto st = api_.Start(ctx, opts_.AuthKey); !st) return refused(st.error());
  } else if (LocalAPIClient::IsNotSupported(edited.error())) {
    // A daemon without masked edits replaces all of its preferences with
    // UpdatePrefs, so the current ones go back with only what a login
    // changes.
    auto prefs = api_.Prefs(ctx);
    if (!prefs) return refused(prefs.error());
    // The "...Set" entries are only the mask of an edit and are no preferences themselves:
    // "WantRunning" is copied, "WantRunningSet" is skipped.
    for (const auto& [key, value] : edit.items())
      if (!key.ends_with("Set")) (*prefs)[key] = value;
    if (auto st = api_.Start(ctx, opts_.AuthKey, &*prefs); !st) return refused(st.error());
  } else {
    return refused(edited.error());
  }
  if (auto st = api_.LoginInteractive(ctx); !st) return refused(st.error());
  log("tailscaled: login started with an auth key");
  return {};
}

// Called once the daemon says "Running". Everything is checked before anything is stored, so a
// failure leaves self_ empty and a later Up starts over.
Result<TailnetNode> TailscaledNode::finishUp(const Context& ctx, const LocalAPIStatus& st) {
  if (!st.Self) return Fail("tailscaled reports no own node");
  std::string control;
  // The control URL is extra information: when the preferences can't be read, or the URL is not
  // https, it stays empty and Up still succeeds.
  if (auto prefs = api_.Prefs(ctx); prefs && (*prefs)["ControlURL"].is_string()) {
    control = (*prefs)["ControlURL"].get<std::string>();
    if (!control.starts_with("https://")) control.clear();
  }
  TailnetNode self = toNode(*st.Self);
  if (self.HostName.empty()) return Fail("tailscaled reports no MagicDNS name for this node");
  if (ipv4s(self.IPs).empty())
    return Fail("tailscaled reports no IPv4 tailnet address for this node (none in 100.64.0.0/10)");
  self.Online = true;
  std::lock_guard lk(mu_);
  // Close may have run during the calls to the daemon, so the flag is read again under the lock
  // that stores the result.
  if (closed_) return Fail("tailnet node closed");
  self_ = self;
  controlURL_ = control;
  return self;
}

Result<TailnetNode> TailscaledNode::Up(const Context& ctx) {
  TRY(checkOpen());
  {
    std::lock_guard lk(mu_);
    // A second Up answers from memory and does not ask the daemon again.
    if (self_) return *self_;
  }
  auto st = TRY(api_.Status(ctx));
  if (st.BackendState == "Running") return finishUp(ctx, st);
  if (st.BackendState == "NeedsLogin" || st.BackendState == "NoState") {
    // Checked before login, so that without a key the daemon's preferences are not touched.
    if (opts_.AuthKey.empty()) return Fail("tailscaled is not logged in to a tailnet and no invite key is at hand");
    TRY(login(ctx));
  } else if (st.BackendState == "Stopped") {
    return Fail("tailscaled is logged in but stopped: run \"tailscale up\"");
  }
  // Starting, or a login under way: wait for the daemon to run.
  std::string last = st.BackendState;
  // There is no time limit here besides ctx: the daemon is asked about every 250 ms until it runs,
  // a call fails or ctx ends.
  while (sleepFor(ctx, std::chrono::milliseconds(250))) {
    auto now = api_.Status(ctx);
    if (!now) {
      // An error caused by the end of ctx is not reported as such; leaving the loop gives the
      // message below, which names the last state seen.
      if (ctx.Done()) break;
      return Fail(now.error());
    }
    if (now->BackendState == "Running") return finishUp(ctx, *now);
    last = now->BackendState;
  }
  if (last == "NeedsMachineAuth")
    return Fail("tailscaled is waiting for the tailnet's admin to approve this machine");
  // Both ways out of the loop require ctx to be done, so ctx.Err() has an error to attach here.
  return Fail(Strf("tailscaled did not reach the tailnet (state %s)", last.c_str()), ctx.Err().error());
}

Result<TailnetStatus> TailscaledNode::Status(const Context& ctx) {
  TRY(checkOpen());
  auto st = TRY(api_.Status(ctx));
  TailnetStatus out;
  if (st.Self) out.Self = toNode(*st.Self);
  for (const auto& p : st.Peers) out.Peers.push_back(toNode(p));
  // Ordered by name, so the list does not depend on the order of the daemon's answer.
  std::sort(out.Peers.begin(), out.Peers.end(),
            [](const TailnetNode& a, const TailnetNode& b) { return a.HostName < b.HostName; });
  return out;
}

Result<std::string> TailscaledNode::WhoIs(const Context& ctx, std::string_view remoteAddr) {
  TRY(checkOpen());
  // Cut to the first label like the names in toNode, so the result can be compared with a HostName
  // from Status.
  std::string name = FirstLabel(TRY(api_.WhoIsName(ctx, remoteAddr)));
  if (name.empty()) return Fail(Strf("who-is %s: the node has no name", std::string(remoteAddr).c_str()));
  return name;
}

Result<std::unique_ptr<NetListener>> TailscaledNode::Listen(std::string_view network, std::string_view addr) {
  if (network != "tcp" && network != "tcp4")
    return Fail(Strf("network %s is not supported by the tailnet", Quote(network).c_str()));
  auto [host, port] = TRY(SplitHostPort(addr));
  std::vector<std::string> own;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("tailnet node closed");
    if (!self_) return Fail("tailnet node is not up");
    own = ipv4s(self_->IPs);
  }
  // An empty host means the node's first IPv4 address, not the wildcard address as is usual for
  // sockets.
  std::string ip = host.empty() ? own.front() : host;
  if (std::find(own.begin(), own.end(), ip) == own.end())
    return Fail(Strf("listen %s: not a tailnet address of this node", ip.c_str()));
  auto ln = ListenTCP(ip, port);
  if (!ln) {
    if (ln.error().text().find("address already in use") != std::string::npos)
      return Fail(Strf("port %d of %s is taken: is another copy of tandemoor running on this machine?", port,
                       ip.c_str()),
                  ln.error());
    return Fail(ln.error());
  }
  std::lock_guard lk(mu_);
  // Only a handle is kept for Close; the listener itself goes to the caller.
  listeners_.push_back((*ln)->Handle());
  return std::move(*ln);
}

Result<std::unique_ptr<NetConn>> TailscaledNode::Dial(const Context& ctx, std::string_view network,
                                                      std::string_view addr) {
  if (network != "tcp" && network != "tcp4")
    return Fail(Strf("network %s is not supported by the tailnet", Quote(network).c_str()));
  auto [target, port] = TRY(SplitHostPort(addr));
  std::string from;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("tailnet node closed");
    if (!self_) return Fail("tailnet node is not up");
    // The connection is made from the node's own tailnet address.
    from = ipv4s(self_->IPs).front();
  }
  auto st = TRY(api_.Status(ctx));
  std::string_view bare = WithoutTrailingDot(target);
  const LocalAPIPeer* peer = nullptr;
  // Keeps the first hit and makes later calls do nothing, so the order of the three searches below
  // is their priority: address, then first label, then full DNS name. Each search covers all peers
  // before the next begins.
  auto find = [&](auto&& match) {
    if (peer) return;
    auto it = std::find_if(st.Peers.begin(), st.Peers.end(), match);
    if (it != st.Peers.end()) peer = &*it;
  };
  // Without this an empty target would match a peer that has no DNS name.
  if (!bare.empty()) {
    find([&](const LocalAPIPeer& p) {
      // Compares filtered addresses, so a peer can't be found by one outside the tailnet's ranges.
      auto ips = toNode(p).IPs;
      return std::ranges::find(ips, bare) != ips.end();
    });
    find([&](const LocalAPIPeer& p) { return EqualFoldASCII(FirstLabel(p.DNSName), bare); });
    find([&](const LocalAPIPeer& p) { return EqualFoldASCII(WithoutTrailingDot(p.DNSName), bare); });
  }
  if (!peer) return Fail(Strf("no node named %s on the tailnet", Quote(target).c_str()));
  std::string name = FirstLabel(peer->DNSName);
  if (!peer->Online) return Fail(Strf("%s is offline on the tailnet", name.c_str()));
  auto addrs = ipv4s(toNode(*peer).IPs);
  if (addrs.empty()) return Fail(Strf("%s has no IPv4 tailnet address", name.c_str()));
  Error last;
  // Tries the addresses in the daemon's order until one connects. If none does, the error of the
  // last attempt is the one attached.
  for (const auto& ip : addrs) {
    auto c = DialTCP(ctx, from, ip, port);
    if (c) return std::move(*c);
    last = c.error();
    if (ctx.Done()) break;
  }
  return Fail(Strf("%s (%s)", name.c_str(), addrs.front().c_str()), last);
}

tandemoor::Status TailscaledNode::Close() {
  std::vector<std::weak_ptr<NetListener::State>> lns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // The list is taken out under the lock and the handles are closed after it is released, so
    // closing them never runs with mu_ held.
    lns.swap(listeners_);
  }
  for (const auto& h : lns) NetListener::CloseHandle(h);
  return {};
}

}  // namespace

bool IsTailnetIP(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    static constexpr unsigned char kULA[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};  // fd7a:115c:a1e0::/48
    // Six bytes are the 48 bits of the prefix; the other ten may be anything.
    return std::equal(std::begin(kULA), std::end(kULA), v6.s6_addr);
  }
  return false;
}

std::string ResolveTailscaledSocket() {
  const char* v = std::getenv(kTailscaledSocketEnv);
  if (v && *v) return v;
  return std::string(kDefaultTailscaledSocket);
}

Result<bool> TailscaledNeedsLogin(const Context& ctx, const std::string& socket) {
  auto st = TRY(LocalAPIClient(socket).Status(ctx));
  // "Stopped" gives false as well: a key would not help there, and Up fails with advice to run
  // "tailscale up".
  return st.BackendState == "NeedsLogin" || st.BackendState == "NoState";
}

std::string TailscaledLoginAdvice(std::string_view authKey, std::string_view controlURL) {
  std::string up = "sudo tailscale up --auth-key=" + std::string(authKey);
  // An empty URL leaves the flag out; login passes one when the configured server is not https.
  if (!controlURL.empty()) up += " --login-server=" + std::string(controlURL);
  return "tailscaled refused the login (access denied: only root and its operator may log it in). Run \"" + up +
         "\" yourself, or give your user operator rights once with \"sudo tailscale set --operator=$USER\" "
         "and restart tandemoor";
}

Result<std::unique_ptr<Node>> NewTailscaledNode(NodeOptions opts, std::string socket, TailnetIPFilter isTailnetIP) {
  return std::unique_ptr<Node>(
      std::make_unique<TailscaledNode>(std::move(opts), std::move(socket), std::move(isTailnetIP)));
}

}  // namespace tandemoor
