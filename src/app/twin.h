// The twin relay: every message this node sends or receives is mirrored, as
// it happens, to one other device of the same user (the twin) while that
// device is connected. The twin stores mirrors as ordinary messages, and
// accepts them only from the device it names as its own twin.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // the mirrors already waiting cost more than kRelayPendingBytes.
  void relayToTwin(const std::string& originalPeer, const std::string& direction, const std::string& text,
                   const Time& at, const std::string& boothID);

  // The handler of "twin-synced-message" events (the pump's): a mirror is
  // stored and shown only when it comes from the device named as the twin.
  void OnMirror(const HubEvent& ev, const proto::TwinSyncMessage& m);

  // How long one mirror's write may wait with the twin taking nothing
  // before the twin's connection is closed (kRelayWriteDeadline unless
  // changed); applies to a write already under way too.
  void SetWriteDeadline(std::chrono::milliseconds d);
  // Mirrors waiting for the relay task.
  size_t PendingMirrors();

 private:
  // The configured twin, "" when unpaired or unreadable.
  std::string twinName();

  struct Mirror {
    std::shared_ptr<PeerConn> conn;
    proto::TwinSyncMessage body;
  };
  static size_t cost(const Mirror& m);
  void runRelay(std::stop_token stop);
  // Closes the twin's connection when a write has waited the deadline with
  // the twin taking no byte of it or of the frames before it: a twin that
  // stopped reading would hold the relay task for ever. One that reads
  // slowly (a busy or slowed twin) is waited for. The twin connects again
  // and mirroring goes on.
  void runWatch(std::stop_token stop);

  AppEnv& env_;

  std::mutex relayMu_;
  std::condition_variable_any relayCv_;
  std::deque<Mirror> relayQueue_;  // under relayMu_
  size_t relayBytes_ = 0;          // under relayMu_: cost of the mirrors not yet written
  bool dropping_ = false;          // under relayMu_: the last mirror was dropped

  // The write under way, under relayMu_; watchCv_ wakes the watch task.
  struct Writing {
    std::shared_ptr<PeerConn> conn;  // null when none
    uint64_t seq = 0;
    // When the twin last took bytes on the connection, and how many the
    // connection had sent by then.
    std::chrono::steady_clock::time_point progressAt;
    uint64_t sentAt = 0;
  } writing_;
  std::chrono::milliseconds writeDeadline_;  // under relayMu_
  uint64_t deadlineGen_ = 0;                 // under relayMu_: changes with writeDeadline_
  std::condition_variable_any watchCv_;

  std::jthread watchTask_;
  std::jthread relayTask_;  // last: stopped and joined first
};

// How much the mirrors waiting for the twin may cost (their texts, names
// and the memory each takes) before mirrors are dropped.
inline constexpr size_t kRelayPendingBytes = size_t{16} << 20;
// What one waiting mirror costs besides its texts: the queue entry, the
// connection's reference and the frame's envelope.
inline constexpr size_t kMirrorOverhead = 256;
inline constexpr std::chrono::milliseconds kRelayWriteDeadline{10000};

}  // namespace tandemoor
