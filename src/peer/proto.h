// The peer protocol's message catalogue: the message types and their body
// records, with their JSON encoding and decoding.
//
// Each body record is a plain struct whose `kType` names the message type it
// travels under. Encoding writes the keys in the order of the struct, leaves
// out the keys marked "omitted when empty" when their text is empty, writes
// every other key (empty text as "", an empty list as null), times as
// timestamp text and bytes as padded standard base64. Strings are escaped as
// wire_json.h describes (< > & U+2028 U+2029 escaped, invalid UTF-8 as
// U+FFFD).
//
// Decoding reads one JSON value. An object fills the fields its keys name: a
// key names the field whose key it equals exactly, else the one it equals in
// other letter case; when several keys name one field the last one wins.
// Unknown keys are ignored, and a missing key or null leaves the field as it
// was (a null list or null bytes empty them). JSON null as a whole body
// decodes as the empty record. Everything else fails the whole body: empty
// text, bad syntax, a value that is not an object, a key with a value of the
// wrong type, a time that is not a timestamp string, bad base64.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tandemoor::proto {

// ---- message types (the envelope's "type") ----

inline constexpr std::string_view kHello = "HELLO";
inline constexpr std::string_view kBye = "BYE";
inline constexpr std::string_view kMessage = "MESSAGE";
inline constexpr std::string_view kMessageEdit = "MESSAGE_EDIT";
inline constexpr std::string_view kMessageDelete = "MESSAGE_DELETE";
inline constexpr std::string_view kMessagePin = "MESSAGE_PIN";
inline constexpr std::string_view kMessageReaction = "MESSAGE_REACTION";
inline constexpr std::string_view kPeerStatus = "PEER_STATUS";
inline constexpr std::string_view kBoothInvite = "BOOTH_INVITE";
inline constexpr std::string_view kNotepadUpdate = "NOTEPAD_UPDATE";
inline constexpr std::string_view kShowtimeStart = "SHOWTIME_START";
inline constexpr std::string_view kShowtimeState = "SHOWTIME_STATE";
inline constexpr std::string_view kShowtimeEnd = "SHOWTIME_END";
inline constexpr std::string_view kTwinSyncMessage = "TWIN_SYNC_MESSAGE";
inline constexpr std::string_view kSlingStart = "SLING_START";
inline constexpr std::string_view kSlingChunk = "SLING_CHUNK";
inline constexpr std::string_view kSlingEnd = "SLING_END";
inline constexpr std::string_view kSlingReject = "SLING_REJECT";

// The whole catalogue, in the order above.
inline constexpr std::array<std::string_view, 18> kMessageTypes = {
    kHello,          kBye,           kMessage,        kMessageEdit,     kMessageDelete, kMessagePin,
    kMessageReaction, kPeerStatus,   kBoothInvite,    kNotepadUpdate,   kShowtimeStart, kShowtimeState,
    kShowtimeEnd,    kTwinSyncMessage, kSlingStart,   kSlingChunk,      kSlingEnd,      kSlingReject};

// The version this program puts in its HELLO.
inline constexpr std::string_view kProtocolVersion = "tandemoor/0.10";

// ---- beyond the base protocol ----
//
// A node lists what it understands beyond the catalogue above in its
// HELLO's "features". A peer that lists none knows only the catalogue: it is
// never sent a frame type, a key or a behaviour from here.

// "receipts": the peer answers MESSAGE frames with MESSAGE_RECEIPT once it
// has stored them, and an OUTBOX_MARK with a MESSAGE_RECEIPT naming the
// mark once it has handled every frame that came before the mark (the
// other frames of a conversation carry no uuid to receipt).
inline constexpr std::string_view kFeatureReceipts = "receipts";
inline constexpr std::string_view kMessageReceipt = "MESSAGE_RECEIPT";
inline constexpr std::string_view kOutboxMark = "OUTBOX_MARK";

// "authored-ids": every message uuid and booth id the peer makes is bound to
// its own node name (app/booths.h: BoundTo), so a message or invitation from
// it under an id bound to anyone else is none of its own and is refused. A
// peer that does not list it makes plain random ids, taken as before.
inline constexpr std::string_view kFeatureAuthoredIDs = "authored-ids";

// "refusals": the peer takes "refused" in a MESSAGE_RECEIPT: the uuids of
// its messages that the receiver will never store (a post to a booth the
// receiver holds as another founder's, where the sender is no member). It
// stops sending them and shows them refused.
inline constexpr std::string_view kFeatureRefusals = "refusals";

// ---- body records (JSON key of each field in the comment; "omitted" marks
// the keys left out when empty) ----

struct Hello {
  static constexpr std::string_view kType = kHello;
  std::string Name;                   // "name"
  std::string Version;                // "version"
  std::vector<std::string> Features;  // "features", omitted
  bool operator==(const Hello&) const = default;
};

struct Bye {
  static constexpr std::string_view kType = kBye;
  std::string Reason;  // "reason", omitted
  bool operator==(const Bye&) const = default;
};

struct Message {
  static constexpr std::string_view kType = kMessage;
  std::string UUID;        // "uuid", omitted
  std::string Text;        // "text"
  Time At;                 // "at"
  std::string BoothID;     // "booth_id", omitted
  std::string ParentUUID;  // "parent_uuid", omitted
  bool operator==(const Message&) const = default;
};

struct MessageEdit {
  static constexpr std::string_view kType = kMessageEdit;
  std::string MessageUUID;  // "message_uuid"
  std::string Text;         // "text"
  std::string BoothID;      // "booth_id", omitted
  Time At;                  // "at"
  bool operator==(const MessageEdit&) const = default;
};

struct MessageDelete {
  static constexpr std::string_view kType = kMessageDelete;
  std::string MessageUUID;  // "message_uuid"
  std::string BoothID;      // "booth_id", omitted
  Time At;                  // "at"
  bool operator==(const MessageDelete&) const = default;
};

struct MessagePin {
  static constexpr std::string_view kType = kMessagePin;
  std::string MessageUUID;  // "message_uuid"
  bool Pinned = false;      // "pinned"
  std::string BoothID;      // "booth_id", omitted
  Time At;                  // "at"
  bool operator==(const MessagePin&) const = default;
};

struct MessageReaction {
  static constexpr std::string_view kType = kMessageReaction;
  std::string MessageUUID;  // "message_uuid"
  std::string Emoji;        // "emoji"
  std::string Action;       // "action": "add" or "remove"
  std::string BoothID;      // "booth_id", omitted
  Time At;                  // "at"
  bool operator==(const MessageReaction&) const = default;
};

struct PeerStatus {
  static constexpr std::string_view kType = kPeerStatus;
  std::string Status;  // "status": "active", "idle" or "away"
  Time At;             // "at"
  bool operator==(const PeerStatus&) const = default;
};

struct BoothInvite {
  static constexpr std::string_view kType = kBoothInvite;
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  std::string Founder;               // "founder"
  std::vector<std::string> Members;  // "members" (empty: null)
  std::string Motto;                 // "motto", omitted
  Time FoundedAt;                    // "founded_at"
  bool operator==(const BoothInvite&) const = default;
};

struct NotepadUpdate {
  static constexpr std::string_view kType = kNotepadUpdate;
  std::string BoothID;  // "booth_id"
  std::string Text;     // "text"
  int64_t Version = 0;  // "version"
  std::string Editor;   // "editor"
  Time At;              // "at"
  bool operator==(const NotepadUpdate&) const = default;
};

struct ShowtimeStart {
  static constexpr std::string_view kType = kShowtimeStart;
  std::string SessionID;  // "session_id"
  std::string BoothID;    // "booth_id"
  std::string SlingID;    // "sling_id"
  std::string Leader;     // "leader"
  std::string Filename;   // "filename", omitted
  std::string Mime;       // "mime", omitted
  Time At;                // "at"
  bool operator==(const ShowtimeStart&) const = default;
};

struct ShowtimeState {
  static constexpr std::string_view kType = kShowtimeState;
  std::string SessionID;  // "session_id"
  std::string BoothID;    // "booth_id"
  bool Playing = false;   // "playing"
  double Position = 0;    // "position", seconds; NaN and infinities cannot be encoded
  Time At;                // "at"
  bool operator==(const ShowtimeState&) const = default;
};

struct ShowtimeEnd {
  static constexpr std::string_view kType = kShowtimeEnd;
  std::string SessionID;  // "session_id"
  std::string BoothID;    // "booth_id"
  Time At;                // "at"
  bool operator==(const ShowtimeEnd&) const = default;
};

struct TwinSyncMessage {
  static constexpr std::string_view kType = kTwinSyncMessage;
  std::string OriginalPeer;  // "original_peer"
  std::string Direction;     // "direction": "in" or "out"
  std::string Text;          // "text"
  Time At;                   // "at"
  std::string BoothID;       // "booth_id", omitted
  bool operator==(const TwinSyncMessage&) const = default;
};

// The receiver's word that it has stored these messages (uuids), or handled
// everything up to an OUTBOX_MARK (mark), sent only to a peer whose
// greeting listed "receipts".
struct MessageReceipt {
  static constexpr std::string_view kType = kMessageReceipt;
  std::vector<std::string> UUIDs;    // "uuids"
  Time At;                           // "at"
  int64_t Mark = 0;                  // "mark", omitted
  std::vector<std::string> Refused;  // "refused", omitted: only to a peer with "refusals"
  bool operator==(const MessageReceipt&) const = default;
};

// Written after frames that carry no uuid (edits, reactions, notepad
// updates...) to a peer with "receipts": the peer's answer says they were
// all handled. `Mark` is the sender's own count, opaque to the receiver.
struct OutboxMark {
  static constexpr std::string_view kType = kOutboxMark;
  int64_t Mark = 0;  // "mark"
  bool operator==(const OutboxMark&) const = default;
};

struct SlingStart {
  static constexpr std::string_view kType = kSlingStart;
  std::string ID;        // "id"
  std::string Filename;  // "filename"
  int64_t Size = 0;      // "size"
  std::string Mime;      // "mime", omitted
  // "booth_id", omitted: the booth a file is slung to; a node that does
  // not know the key ignores it and files the sling under its peer only.
  std::string BoothID;
  bool operator==(const SlingStart&) const = default;
};

struct SlingChunk {
  static constexpr std::string_view kType = kSlingChunk;
  std::string ID;       // "id"
  int64_t Offset = 0;   // "offset"
  std::string Data;     // "data": the chunk's bytes, base64 on the wire
  bool operator==(const SlingChunk&) const = default;
};

struct SlingEnd {
  static constexpr std::string_view kType = kSlingEnd;
  std::string ID;      // "id"
  std::string Sha256;  // "sha256": 64 lower-case hex digits
  bool operator==(const SlingEnd&) const = default;
};

struct SlingReject {
  static constexpr std::string_view kType = kSlingReject;
  std::string ID;      // "id"
  std::string Reason;  // "reason", omitted
  bool operator==(const SlingReject&) const = default;
};

// ---- slings beyond the base protocol ----
//
// "sling-binary": the peer takes a sling's file data in binary frames
// (frame.h) as well as in SLING_CHUNK. "sling-resume": the peer answers each
// SLING_START with SLING_ACCEPT (or SLING_REJECT) before any data is sent,
// keeps the partial file of a sling that was cut, and takes the data of a
// sling announced again from the offset it answered. Neither frame, nor the
// wait for an answer, ever reaches a peer whose greeting did not list them.
inline constexpr std::string_view kFeatureSlingBinary = "sling-binary";
inline constexpr std::string_view kFeatureSlingResume = "sling-resume";
// "sling-size": the peer holds a sling to its announced size: the file data
// it takes ends exactly there, and a sling whose data ends sooner fails at
// SLING_END whatever its digest (a file that shrank on its way is no more
// what was announced than one that grew).
inline constexpr std::string_view kFeatureSlingSize = "sling-size";
inline constexpr std::string_view kSlingAccept = "SLING_ACCEPT";

// The receiver's answer to a SLING_START: send the file from `offset` on,
// the bytes it already holds of that very sling (0 for a new one).
struct SlingAccept {
  static constexpr std::string_view kType = kSlingAccept;
  std::string ID;      // "id"
  int64_t Offset = 0;  // "offset"
  bool operator==(const SlingAccept&) const = default;
};

// One of the body records above.
template <class T>
concept WireBody = requires {
  { T::kType } -> std::convertible_to<std::string_view>;
};

// ---- encoding ----

// Appends the JSON of body to out. Fails (leaving out as it was) only for
// values JSON text cannot carry: a NaN or infinite position, a time whose
// year is outside 0..9999.
template <WireBody T>
Status AppendBody(std::string& out, const T& body);

template <WireBody T>
Result<std::string> EncodeBody(const T& body) {
  std::string out;
  TRY(AppendBody(out, body));
  return out;
}

// ---- decoding ----

// The general decoder: decodes raw into out, field by field, with the rules
// at the top of this file (fields whose key is missing keep their value).
template <WireBody T>
Status DecodeBodyInto(std::string_view raw, T& out);

// Decodes a body into a fresh record. For SlingChunk this takes the fast path
// below and falls back to the general decoder, with the same result.
template <WireBody T>
Result<T> DecodeBody(std::string_view raw) {
  T out{};
  TRY(DecodeBodyInto(raw, out));
  return out;
}
template <>
Result<SlingChunk> DecodeBody<SlingChunk>(std::string_view raw);

// SLING_CHUNK bodies carry up to 64 KiB of file data each, so they have a
// decoder of their own. The fast path takes a body of the simple shape that
// this program writes: one object with exactly the keys "id", "offset" and
// "data" in lower case (any order, blanks allowed), an id of printable ASCII
// without escapes, an integer offset, and data that is valid base64 without
// escapes. It returns false, leaving out in an unspecified state, for
// anything else; the general decoder then decides.
bool TryDecodeSlingChunkFast(std::string_view raw, SlingChunk& out);

// Fast path first, general decoder as fallback; out is overwritten entirely
// and its Data's capacity is reused, so one SlingChunk can serve a whole
// transfer without a new allocation per chunk.
Status DecodeSlingChunkInto(std::string_view raw, SlingChunk& out);

}  // namespace tandemoor::proto
