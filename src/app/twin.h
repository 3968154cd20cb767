// The twin relay: every message this node sends or receives is mirrored, as
// it happens, to one other device of the same user (the twin) while that
// device is connected. The twin stores mirrors as ordinary messages, and
// accepts them only from the device it names as its own twin.
#pragma once

#include <string>
#include <string_view>

#include "app/env.h"
#include "base/error.h"
#include "base/time.h"
#include "peer/hub.h"

namespace tandemoor {

// The settings key of the twin's host name.
inline constexpr std::string_view kTwinSetting = "twin_hostname";

class Twin {
 public:
  explicit Twin(AppEnv& env);

  // The paired host name; empty when unpaired.
  Result<std::string> GetTwin();
  // Pairs with `hostname` (trimmed); not with this node itself.
  Status SetTwin(const std::string& hostname);
  Status ClearTwin();

  // Mirrors one stored message to the twin when paired and connected.
  // Failures are silent: the message is simply not mirrored.
  void relayToTwin(const std::string& originalPeer, const std::string& direction, const std::string& text,
                   const Time& at, const std::string& boothID);

  // The pump's "twin-synced-message" branch.
  bool HandleEvent(const HubEvent& ev);

 private:
  // The configured twin, "" when unpaired or unreadable.
  std::string twinName();

  AppEnv& env_;
};

}  // namespace tandemoor
