// The bounded queue between the hub's producers (receive loops, transfers,
// handshakes) and its one consumer, the application's event pump.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "peer/hub_event.h"

namespace tandemoor {

// The bounded event queue (64 entries), many producers and one consumer.
// Put waits for room so that nothing the application stores or shows is lost
// (a receive loop then stops reading and TCP pushes back on the sender);
// TryPut drops when full and is used only for "sling-progress". After Close,
// Put no longer waits (events are dropped) and PopBatch drains what is
// left. Events of one producer keep their order.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;
  void Put(HubEvent ev);
  bool TryPut(HubEvent ev);  // false: full or closed, the event is dropped
  // Waits for the next event, then takes it together with those waiting
  // behind it, up to max (at least one), in queue order and in one step: a
  // consumer that keeps up takes one, one that falls behind takes many for
  // one wake-up of the producers. Empty once closed and drained, or when
  // `until` passes first.
  std::vector<HubEvent> PopBatch(size_t max, std::optional<Context::Clock::time_point> until = std::nullopt);
  size_t Size() const;
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<HubEvent> q_;
  bool closed_ = false;
};

}  // namespace tandemoor
