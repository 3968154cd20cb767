// The records the page receives: messages, search hits, booths and
// notepads as JSON objects with lower-camel-case keys, and their making
// from the store's rows; and the rows the store keeps of hub events. A UI
// event about something received is made from the row that stores it,
// never from the hub event a second time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/time.h"
#include "peer/hub_event.h"
#include "store/store.h"

namespace tandemoor {

// A message as the page sees it. Times are UTC timestamp text.
struct MessageRecord {
  int64_t ID = 0;           // store row; 0 in records of UI events
  std::string UUID;         // left out when empty
  std::string Peer;         // the other node (direct) or the author (booth)
  std::string Direction;    // "in" or "out"
  std::string Text;
  std::string At;
  std::string BoothID;      // left out when empty
  std::string ParentUUID;   // left out when empty
  std::string EditedAt;     // left out when empty
  std::string DeletedAt;    // left out when empty
  bool Pinned = false;      // left out when false
  // Emoji -> reacting node names, oldest reaction first; left out when empty.
  std::map<std::string, std::vector<std::string>> Reactions;
  // Outgoing messages only: "queued", "sent" or "delivered"; left out when empty.
  std::string Delivery;
  // Outgoing booth posts only: the members that receipted it, in name order
  // (the mark's tooltip names them); left out when empty.
  std::vector<std::string> DeliveredTo;

  bool operator==(const MessageRecord&) const = default;
};
void to_json(nlohmann::json& j, const MessageRecord& r);

// One search hit; the snippet marks the matched words with <mark></mark>.
struct SearchHitRecord {
  std::string UUID;  // left out when empty
  std::string Peer;
  std::string Direction;
  std::string Text;
  std::string Snippet;
  std::string At;
  std::string BoothID;  // left out when empty

  bool operator==(const SearchHitRecord&) const = default;
};
void to_json(nlohmann::json& j, const SearchHitRecord& r);

struct BoothRecord {
  std::string ID;
  std::string Name;
  std::string Founder;
  std::string Motto;  // left out when empty
  std::string FoundedAt;
  std::vector<std::string> Members;  // always a list

  bool operator==(const BoothRecord&) const = default;
};
// Booth and notepad records go to the page with their keys in the order
// below (not sorted); the plain json form holds the same keys and values.
void to_json(nlohmann::ordered_json& j, const BoothRecord& r);
void to_json(nlohmann::json& j, const BoothRecord& r);

struct NotepadRecord {
  std::string BoothID;
  std::string Text;
  int64_t Version = 0;
  std::string LastEditor;
  std::string LastModified;  // left out when empty (never edited)

  bool operator==(const NotepadRecord&) const = default;
};
void to_json(nlohmann::ordered_json& j, const NotepadRecord& r);
void to_json(nlohmann::json& j, const NotepadRecord& r);

// UTC timestamp text of t (also for the zero time).
std::string UTCText(const Time& t);
// UTC timestamp text of t, or "" for the zero time.
std::string UTCTextOrEmpty(const Time& t);

// A stored message as the page's record, without reactions.
MessageRecord toMessageRecord(const store::Message& m);
// Fills the reactions of the records that have a uuid. A failed read
// leaves them without reactions.
void attachReactions(store::Store& st, const Context& ctx, std::vector<MessageRecord>& recs);
// toMessageRecord of each message, in order, then attachReactions.
std::vector<MessageRecord> toMessageRecords(store::Store& st, const Context& ctx,
                                            const std::vector<store::Message>& msgs);

// ---- hub events as store rows ----

// A received "message" event (and its data) as the row that stores it.
store::Message receivedMessageRow(const HubEvent& ev, const MessageEventData& d);
// A twin's mirror of one of its messages as the row that stores it here.
store::Message mirroredMessageRow(const proto::TwinSyncMessage& m);

// text without its trailing carriage returns and line feeds (any number,
// any mix); nothing else is trimmed.
std::string TrimTrailingLineBreaks(std::string_view text);

// A list limit from the page as the store takes it (values beyond the
// range of int are clamped).
int clampLimit(int64_t limit);
// The store row bound of a history page: 0 (none) without a cursor; a
// cursor must name a message id, which is positive.
Result<int64_t> historyCursor(std::optional<int64_t> before);

SearchHitRecord toSearchHitRecord(const store::SearchHit& h);

BoothRecord toBoothRecord(const store::Booth& b, std::vector<std::string> members);
NotepadRecord toNotepadRecord(const store::BoothNotepad& n);

}  // namespace tandemoor
