#include "app/pump.h"

#include <stdexcept>
#include <string>
#include <variant>

namespace tandemoor {

namespace {

using Kind = HubEventKind;

// A handler that takes each event of a run on its own. The event's data
// must be the body its kind carries: an event with other data is dropped,
// so no handler sees a body it did not ask for.
template <class C, class T>
Pump::Handler each(C& c, void (C::*fn)(const HubEvent&, const T&)) {
  return [&c, fn](std::span<const HubEvent> run) {
    for (const HubEvent& ev : run)
      if (const auto* d = std::get_if<T>(&ev.Data)) (c.*fn)(ev, *d);
  };
}

// The same for kinds that carry no body.
template <class C>
Pump::Handler each(C& c, void (C::*fn)(const HubEvent&)) {
  return [&c, fn](std::span<const HubEvent> run) {
    for (const HubEvent& ev : run) (c.*fn)(ev);
  };
}

// Two handlers of one kind, in order.
Pump::Handler both(Pump::Handler first, Pump::Handler second) {
  return [first = std::move(first), second = std::move(second)](std::span<const HubEvent> run) {
    first(run);
    second(run);
  };
}

// A handler that takes the whole run in one call.
template <class C>
Pump::Handler whole(C& c, void (C::*fn)(std::span<const HubEvent>)) {
  return [&c, fn](std::span<const HubEvent> run) { (c.*fn)(run); };
}

}  // namespace

Pump::Pump(Components& c) {
  struct Route {
    Kind kind;
    Handler handler;
  };
  Route table[] = {
      {Kind::Info, each(c.peers, &Peers::OnInfo)},
      // A new connection takes what waits in the peer's outbox; the peers
      // component shows the peer connected.
      {Kind::Connect, both(each(c.outbox, &Outbox::OnConnect), each(c.peers, &Peers::OnConnect))},
      {Kind::Disconnect, both(each(c.peers, &Peers::OnDisconnect), each(c.booths, &Booths::OnPeerGone))},
      {Kind::Message, whole(c.messaging, &Messaging::OnMessages)},
      {Kind::MessageEdit, each(c.messaging, &Messaging::OnEdit)},
      {Kind::MessageDelete, each(c.messaging, &Messaging::OnDelete)},
      {Kind::MessagePin, each(c.messaging, &Messaging::OnPin)},
      {Kind::MessageReaction, each(c.messaging, &Messaging::OnReaction)},
      {Kind::PeerStatus, each(c.presence, &Presence::OnPeerStatus)},
      {Kind::BoothInvited, each(c.booths, &Booths::OnInvite)},
      {Kind::NotepadUpdated, each(c.booths, &Booths::OnNotepad)},
      {Kind::ShowtimeStarted, each(c.booths, &Booths::OnShowtimeStart)},
      {Kind::ShowtimeState, each(c.booths, &Booths::OnShowtimeState)},
      {Kind::ShowtimeEnded, each(c.booths, &Booths::OnShowtimeEnd)},
      {Kind::TwinSyncedMessage, each(c.twin, &Twin::OnMirror)},
      {Kind::SlingStarted, each(c.slings, &Slings::OnSlingStarted)},
      {Kind::SlingProgress, each(c.slings, &Slings::OnSlingProgress)},
      {Kind::SlingCompleted, each(c.slings, &Slings::OnSlingEnded)},
      {Kind::SlingFailed, each(c.slings, &Slings::OnSlingEnded)},
      {Kind::MessageReceipt, each(c.outbox, &Outbox::OnReceipt)},
      {Kind::OutboxMark, each(c.outbox, &Outbox::OnMark)},
  };
  static_assert(sizeof(table) / sizeof(table[0]) == kHubEventKinds, "one route for every kind of hub event");
  for (Route& r : table) {
    Handler& slot = handlers_[static_cast<size_t>(r.kind)];
    // Caught by every test that makes a pump.
    if (slot) throw std::logic_error("two routes for hub events of kind " + std::string(KindText(r.kind)));
    slot = std::move(r.handler);
  }
}

void Pump::Run(EventQueue& q) {
  for (auto batch = q.PopBatch(kPumpBatch); !batch.empty(); batch = q.PopBatch(kPumpBatch)) Dispatch(batch);
}

void Pump::Dispatch(std::span<const HubEvent> events) {
  size_t i = 0;
  while (i < events.size()) {
    size_t j = i + 1;
    while (j < events.size() && events[j].Kind == events[i].Kind) j++;
    size_t k = static_cast<size_t>(events[i].Kind);
    if (k < handlers_.size()) handlers_[k](events.subspan(i, j - i));
    i = j;
  }
}

}  // namespace tandemoor
