// What the hub tells the application: one HubEvent per thing that happened
// on a connection (a greeting, a frame, a sling's step, a goodbye), with a
// kind the event pump dispatches on and the frame's decoded body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "base/time.h"
#include "peer/proto.h"

namespace tandemoor {

// The kinds of hub events. Count stays last: the pump's table has one slot
// per kind before it.
enum class HubEventKind : uint8_t {
  Info,  // a notice: a failed greeting, a read error, a peer's goodbye
  Connect,
  Disconnect,
  Message,
  MessageEdit,
  MessageDelete,
  MessagePin,
  MessageReaction,
  PeerStatus,
  BoothInvited,
  NotepadUpdated,
  ShowtimeStarted,
  ShowtimeState,
  ShowtimeEnded,
  TwinSyncedMessage,
  SlingStarted,
  SlingProgress,
  SlingCompleted,
  SlingFailed,
  // MESSAGE_RECEIPT and OUTBOX_MARK, from a peer that greeted with
  // "receipts".
  MessageReceipt,
  OutboxMark,
  Count
};

inline constexpr size_t kHubEventKinds = static_cast<size_t>(HubEventKind::Count);

// The kind's name for logs and test output ("message-edit", "sling-failed").
std::string_view KindText(HubEventKind k);
std::ostream& operator<<(std::ostream& os, HubEventKind k);

// The data of a "message" event.
struct MessageEventData {
  std::string BoothID;
  std::string UUID;
  std::string ParentUUID;
  bool operator==(const MessageEventData&) const = default;
};

// The data of every sling event, in both directions.
struct SlingEventData {
  std::string ID;
  std::string Direction;  // "out" or "in"
  std::string Filename;
  int64_t Size = 0;
  std::string Mime;
  std::string Path;
  int64_t Bytes = 0;
  std::string Sha256;
  std::string Reason;
  // "sling-started" only: the booth the sender named (as announced; the
  // application checks it against the booth's members).
  std::string BoothID;
  // Bytes the receiver already held when a cut sling went on again (0 for
  // a sling sent whole); Bytes counts them too.
  int64_t ResumedFrom = 0;
  bool operator==(const SlingEventData&) const = default;
};

using HubEventData =
    std::variant<std::monostate, MessageEventData, proto::MessageEdit, proto::MessageDelete, proto::MessagePin,
                 proto::MessageReaction, proto::PeerStatus, proto::BoothInvite, proto::NotepadUpdate,
                 proto::ShowtimeStart, proto::ShowtimeState, proto::ShowtimeEnd, proto::TwinSyncMessage,
                 SlingEventData, proto::MessageReceipt, proto::OutboxMark>;

struct HubEvent {
  HubEventKind Kind = HubEventKind::Info;
  std::string Peer;
  std::string Text;
  HubEventData Data;
  Time At;  // local time when the hub made the event
};

}  // namespace tandemoor
