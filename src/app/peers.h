// The peer directory and connection control: the page's list of peers,
// merged from the tailnet, the store and the hub; opening and closing peer
// connections; and the handlers of connection events and notices.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/env.h"
#include "base/error.h"
#include "peer/hub.h"
#include "store/store.h"
#include "tailnet/node.h"

namespace tandemoor {

// One row of the peer list.
struct PeerInfo {
  std::string Name;
  std::string TailnetName;                      // DNS name without its trailing dot
  std::optional<std::vector<std::string>> IPs;  // null when the tailnet did not list it
  bool TailnetOnline = false;
  bool Connected = false;
  std::string LastSeen;  // left out of the JSON when empty

  bool operator==(const PeerInfo&) const = default;
};
void to_json(nlohmann::json& j, const PeerInfo& p);

// A DNS name with one trailing dot removed (only one, only when present).
std::string TrimTrailingDot(std::string_view name);

// Joins the three sources by name and sorts the rows: connected first, then
// tailnet-online, then by name in byte order. Nodes without a host name and
// every entry named like this node (`own`) are left out.
std::vector<PeerInfo> MergePeers(const std::string& own, const std::vector<TailnetNode>& tailnet,
                                 const std::vector<store::PeerRecord>& stored,
                                 const std::vector<std::string>& connected);

// The identity lookup handed to the hub: which tailnet node owns an address.
IdentityLookup NodeIdentityLookup(Node* node);

class Peers {
 public:
  // stateWord: the application's current state ("ready", ...).
  Peers(AppEnv& env, std::function<std::string()> stateWord);

  Result<std::vector<PeerInfo>> ListPeers();
  Status Connect(const std::string& name);
  Status Disconnect(const std::string& name);

  // ---- handlers of hub events (the pump's) ----
  // A notice. A failed inbound greeting (an "info" without a peer) is
  // logged; only the first of a burst reaches the page, one notice for
  // every connection a scanner or a flood opens would bury it in toasts.
  void OnInfo(const HubEvent& ev);
  void OnConnect(const HubEvent& ev);
  void OnDisconnect(const HubEvent& ev);

  // Inbound failures closer together than this are one burst.
  static constexpr std::chrono::seconds kFailureBurstGap{30};

 private:
  AppEnv& env_;
  std::function<std::string()> stateWord_;
  // When the last inbound failure arrived; the pump's own.
  std::optional<std::chrono::steady_clock::time_point> lastInboundFailure_;
};

}  // namespace tandemoor
