/*
 * Builds the page's peer list and turns connection requests and hub events into hub calls, store
 * writes and UI events. ListPeers takes one snapshot each from the tailnet, the store and the hub,
 * and MergePeers joins them by name, so a source that is absent or fails costs its details, not
 * the whole list. Connect and Disconnect return only a status; "peer-state-changed" is emitted by
 * the event handlers.
 */
#include "app/peers.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/log.h"
#include "base/text.h"
#include "peer/proto.h"

namespace tandemoor {

using nlohmann::json;

void to_json(json& j, const PeerInfo& p) {
  j = json::object();
  j["name"] = p.Name;
  j["tailnetName"] = p.TailnetName;
  // A set but empty list is written as [], which the page can tell from null, the unset one.
  j["ips"] = p.IPs ? json(*p.IPs) : json(nullptr);
  j["tailnetOnline"] = p.TailnetOnline;
  j["connected"] = p.Connected;
  if (!p.LastSeen.empty()) j["lastSeen"] = p.LastSeen;
}

std::string TrimTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

std::vector<PeerInfo> MergePeers(const std::string& own, const std::vector<TailnetNode>& tailnet,
                                 const std::vector<store::PeerRecord>& stored,
                                 const std::vector<std::string>& connected) {
  std::map<std::string, PeerInfo> rows;
  for (const auto& n : tailnet) {
    if (n.HostName.empty() || n.HostName == own) continue;
    PeerInfo p;
    p.Name = n.HostName;
    p.TailnetName = TrimTrailingDot(n.DNSName);
    p.IPs = n.IPs;
    p.TailnetOnline = n.Online;
    rows[n.HostName] = std::move(p);
  }
  for (const auto& s : stored) {
    if (s.Name == own) continue;
    // Adds the row when the tailnet did not list the peer: it then keeps null IPs and reads as
    // offline. An existing row keeps its tailnet fields.
    PeerInfo& p = rows[s.Name];
    p.Name = s.Name;
    p.LastSeen = s.LastSeen.UTC().Format();
  }
  for (const auto& name : connected) {
    PeerInfo& p = rows[name];
    p.Name = name;
    p.Connected = true;
  }
  std::vector<PeerInfo> out;
  out.reserve(rows.size());
  for (auto& [_, p] : rows) out.push_back(std::move(p));
  // Each flag decides only where the two rows differ. Byte order puts "Zed" before "amy".
  std::stable_sort(out.begin(), out.end(), [](const PeerInfo& a, const PeerInfo& b) {
    if (a.Connected != b.Connected) return a.Connected;
    if (a.TailnetOnline != b.TailnetOnline) return a.TailnetOnline;
    return a.Name < b.Name;
  });
  return out;
}

IdentityLookup NodeIdentityLookup(Node* node) {
  // Holds the bare pointer, so the node must outlive the lookup; null is reported at each call,
  // not when the lookup is made.
  return [node](const Context& ctx, const std::string& addr) -> Result<std::string> {
    if (node == nullptr) return Fail("tailnet node not ready");
    return node->WhoIs(ctx, addr);
  };
}

Peers::Peers(AppEnv& env, std::function<std::string()> stateWord)
    : env_(env), stateWord_(std::move(stateWord)) {}

Result<std::vector<PeerInfo>> Peers::ListPeers() {
  std::string state = stateWord_();
  if (state != "ready") return Fail(Strf("not ready: %s", state.c_str()));

  std::vector<TailnetNode> tailnet;
  if (Node* node = env_.Node()) {
    // Bounded, so a stalled tailnet delays the list by about five seconds at most.
    auto st = node->Status(Context::WithTimeout(env_.ctx, std::chrono::seconds(5)));
    if (st) tailnet = std::move(st->Peers);
  }
  std::vector<store::PeerRecord> stored;
  if (auto* s = env_.Store()) {
    auto r = s->Peers(env_.ctx);
    if (r) stored = std::move(*r);
  }
  std::vector<std::string> connected;
  if (auto* h = env_.Hub()) connected = h->Names();
  return MergePeers(env_.hostname, tailnet, stored, connected);
}

Status Peers::Connect(const std::string& name) {
  auto* hub = TRY(env_.NeedHub());
  if (name.empty()) return Fail("peer name required");
  Node* node = env_.Node();
  DialFunc dial = [node](const Context& ctx, std::string_view network, std::string_view addr)
      -> Result<std::unique_ptr<NetConn>> { return node->Dial(ctx, network, addr); };
  Context ctx = Context::WithTimeout(env_.ctx, kHandshakeTimeout);
  Status st = hub->Dial(ctx, dial, *env_.tls.load(std::memory_order_acquire), name, env_.hostname,
                        NodeIdentityLookup(node));
  // Runs after success and failure alike, as the status is returned only afterwards.
  ctx.Cancel();
  return st;
}

Status Peers::Disconnect(const std::string& name) {
  auto* hub = TRY(env_.NeedHub());
  auto c = hub->Get(name);
  if (!c) return Fail(Strf("not connected to %s", name.c_str()));
  (void)c->WriteFrame(proto::Bye{"user disconnected"});
  // Closes even when the goodbye could not be written.
  c->Close();
  return {};
}

void Peers::OnInfo(const HubEvent& ev) {
  if (ev.Peer.empty()) {
    Logf("peers: %s", ev.Text.c_str());
    auto now = std::chrono::steady_clock::now();
    bool inBurst = lastInboundFailure_ && now - *lastInboundFailure_ < kFailureBurstGap;
    // Moved on by suppressed failures too, so a burst lasts until a full gap passes: of failures
    // at 0, 20, 45 and 75 seconds, the page gets the first and the last.
    lastInboundFailure_ = now;
    if (inBurst) return;
  }
  env_.Emit("info", json{{"peer", ev.Peer}, {"text", ev.Text}, {"at", ev.At.Format()}});
}

void Peers::OnConnect(const HubEvent& ev) {
  // A failed store write does not hold back the event.
  if (auto* s = env_.Store()) (void)s->UpsertPeer(env_.ctx, ev.Peer);
  env_.Emit("peer-state-changed",
            json{{"peer", ev.Peer}, {"connected", true}, {"detail", ev.Text}, {"at", ev.At.Format()}});
}

void Peers::OnDisconnect(const HubEvent& ev) {
  env_.Emit("peer-state-changed", json{{"peer", ev.Peer}, {"connected", false}, {"at", ev.At.Format()}});
}

}  // namespace tandemoor
