// The event pump: the one consumer of the hub's event queue, and the one
// table from an event's kind to the component handler that takes it.
//
// A message's road: the hub's receive loop (Hub::runLoop) decodes a MESSAGE
// frame and puts a "message" event on the queue; Pump::Run takes it with
// whatever else is waiting, and Messaging::OnMessages stores the run of
// messages it belongs to, then emits each one's UI event.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>

#include "app/components.h"
#include "peer/event_queue.h"

namespace tandemoor {

// Most events the pump takes from the queue at once.
inline constexpr size_t kPumpBatch = 256;

class Pump {
 public:
  // The handlers are the components'; they must outlive the pump.
  explicit Pump(Components& c);

  // Runs until q is closed and drained. Takes the next event, waiting for
  // it, together with whatever else is waiting already (up to kPumpBatch),
  // and dispatches them. Under load many messages share one store
  // transaction; alone, a message goes through at once.
  void Run(EventQueue& q);

  // Hands the events to their handlers in queue order; each run of
  // consecutive events of one kind goes to its handler in one call.
  void Dispatch(std::span<const HubEvent> events);

  // Takes a run of events of one kind.
  using Handler = std::function<void(std::span<const HubEvent>)>;

 private:
  std::array<Handler, kHubEventKinds> handlers_;
};

}  // namespace tandemoor
