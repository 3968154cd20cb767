// Presence: this node's own status (active, idle, away), broadcast to the
// connected peers when it changes, and the last status each peer reported.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/env.h"
#include "base/error.h"
#include "peer/hub.h"

namespace tandemoor {

// Trimmed and in lower case, as SetStatus compares it.
std::string CleanStatus(std::string_view status);

class Presence {
 public:
  explicit Presence(AppEnv& env);

  Status SetStatus(const std::string& status);
  std::map<std::string, std::string> PeerStatuses();

  // The handler of "peer-status" events (the pump's).
  void OnPeerStatus(const HubEvent& ev, const proto::PeerStatus& ps);

 private:
  AppEnv& env_;
  std::mutex statusMu_;  // guards peerStatus_ and myStatus_
  std::optional<std::map<std::string, std::string>> peerStatus_;
  std::string myStatus_;
};

}  // namespace tandemoor
