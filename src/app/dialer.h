// The dialer keeps friends connected without anyone pressing Connect: it
// dials every peer this node has met, shares a booth with or has items
// waiting for, whenever the tailnet shows that peer online and no
// connection to it is up. A failed try makes the next one wait longer
// (kDialFirstPause doubling up to kDialMaxPause, with some jitter so that
// two nodes dialling each other drift apart); a peer with waiting items is
// tried at once when its pause allows. Of two nodes that both want a
// connection, the one with the lower name dials first and the other only
// when none came for kDialYield: two greetings crossing each other would
// each close the connection the other side kept.
//
// A user's Disconnect holds the dialer off that peer until the user's next
// Connect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/env.h"
#include "base/error.h"

namespace tandemoor {

inline constexpr auto kDialTick = std::chrono::seconds(2);
inline constexpr auto kDialFirstPause = std::chrono::seconds(1);
inline constexpr auto kDialMaxPause = std::chrono::seconds(60);
inline constexpr auto kDialYield = std::chrono::seconds(5);

class Dialer {
 public:
  using ConnectFn = std::function<Status(const std::string& peer)>;
  Dialer(AppEnv& env, ConnectFn connect);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Starts the dialling task (once the hub and the node are up).
  void Start();
  // Ends it; waits for a dial in progress.
  void Stop();

  // `peer` has items waiting: try it now, unless its pause says otherwise.
  void Poke(const std::string& peer);
  void Hold(const std::string& peer);
  void Release(const std::string& peer);

  // The pause after `failures` failed tries in a row, before jitter.
  static std::chrono::milliseconds PauseAfter(int failures);

 private:
  struct Try {
    int failures = 0;
    std::chrono::steady_clock::time_point next{};
    // When this node, the higher name of the two, first saw the peer
    // online without a connection (zero: not waiting).
    std::chrono::steady_clock::time_point waitingSince{};
  };
  void run(std::stop_token stop);
  // The peers worth a connection: met, booth members, waiting items.
  std::set<std::string> wanted();
  void dialRound();

  AppEnv& env_;
  ConnectFn connect_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable_any wake_;
  std::set<std::string> poked_;
  std::set<std::string> held_;
  std::map<std::string, Try> tries_;
  std::jthread task_;
};

}  // namespace tandemoor
