// The event pump: the one consumer of the hub's event queue, and the one
// table from an event's kind to the component handler that takes it.
//
// A received message's road, top to bottom:
//   peer/hub.cpp        Hub::runLoop reads the MESSAGE frame; its route
//                       (messageEvent) makes a "message" HubEvent and
//                       Hub::putEvent stamps the local time
//   peer/event_queue    EventQueue::Put waits for room (TCP pushes back)
//   app/pump.cpp        Pump::Run takes what is waiting (PopBatch) and
//                       Dispatch hands the run of messages to its handler
//   app/messaging.cpp   Messaging::OnMessages drops booth posts of
//                       outsiders, makes the rows (receivedMessageRow in
//                       app/records.cpp) and stores them in one transaction
//                       (Store::AppendMessages), then emits each "message"
//                       UI event from its row and relays it to the twin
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
