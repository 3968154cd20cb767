// The twin relay: every message this node sends or receives is mirrored, as
// it happens, to one other device of the same user (the twin) while that
// device is connected. The twin stores mirrors as ordinary messages, and
// accepts them only from the device it names as its own twin.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  // Stops the relay task; mirrors still waiting are dropped. The hub's
  // connections must be closed first (a write to a twin that does not read
  // ends only then).
  ~Twin();
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;

  // The paired host name; empty when unpaired.
  Result<std::string> GetTwin();
  // Pairs with `hostname` (trimmed); not with this node itself.
  Status SetTwin(const std::string& hostname);
  Status ClearTwin();

  // Mirrors one stored message to the twin when paired and connected.
  // Failures are silent: the message is simply not mirrored. Never waits
  // for the twin: the mirror is written by the relay task, and dropped when
  // more than kRelayPendingBytes of text are already waiting.
  void relayToTwin(const std::string& originalPeer, const std::string& direction, const std::string& text,
                   const Time& at, const std::string& boothID);

  // The pump's "twin-synced-message" branch.
  bool HandleEvent(const HubEvent& ev);

 private:
  // The configured twin, "" when unpaired or unreadable.
  std::string twinName();

  struct Mirror {
    std::shared_ptr<PeerConn> conn;
    proto::TwinSyncMessage body;
  };
  void runRelay(std::stop_token stop);

  AppEnv& env_;

  std::mutex relayMu_;
  std::condition_variable_any relayCv_;
  std::deque<Mirror> relayQueue_;  // under relayMu_
  size_t relayBytes_ = 0;          // under relayMu_: text of the mirrors not yet written
  bool dropping_ = false;          // under relayMu_: the last mirror was dropped
  std::jthread relayTask_;         // last: stopped and joined first
};

// How much mirrored text may wait for the twin before mirrors are dropped.
inline constexpr size_t kRelayPendingBytes = size_t{16} << 20;

}  // namespace tandemoor
