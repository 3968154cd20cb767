/*
 * Converts between store rows, hub events and the JSON the page reads. Rows become records with
 * their times as UTC text, message records get their reactions from one further store read, and
 * the to_json overloads leave out optional fields that are empty. In the other direction, received
 * and mirrored messages become rows. The last helpers check or clamp paging values before they
 * reach the store.
 */
#include "app/records.h"

#include <climits>

#include "base/text.h"

namespace tandemoor {

using nlohmann::json;
using nlohmann::ordered_json;

void to_json(json& j, const MessageRecord& r) {
  j = json::object();
  // Written even when it is 0, as in records made for UI events, so the key is there in every
  // message object.
  j["id"] = r.ID;
  if (!r.UUID.empty()) j["uuid"] = r.UUID;
  j["peer"] = r.Peer;
  j["direction"] = r.Direction;
  j["text"] = r.Text;
  j["at"] = r.At;
  if (!r.BoothID.empty()) j["boothId"] = r.BoothID;
  if (!r.ParentUUID.empty()) j["parentUuid"] = r.ParentUUID;
  if (!r.EditedAt.empty()) j["editedAt"] = r.EditedAt;
  if (!r.DeletedAt.empty()) j["deletedAt"] = r.DeletedAt;
  if (r.Pinned) j["pinned"] = true;
  if (!r.Reactions.empty()) j["reactions"] = r.Reactions;
  if (!r.Delivery.empty()) j["delivery"] = r.Delivery;
  if (!r.DeliveredTo.empty()) j["deliveredTo"] = r.DeliveredTo;
}

void to_json(json& j, const SearchHitRecord& r) {
  j = json::object();
  if (!r.UUID.empty()) j["uuid"] = r.UUID;
  j["peer"] = r.Peer;
  j["direction"] = r.Direction;
  j["text"] = r.Text;
  j["snippet"] = r.Snippet;
  j["at"] = r.At;
  if (!r.BoothID.empty()) j["boothId"] = r.BoothID;
}

void to_json(ordered_json& j, const BoothRecord& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["founder"] = r.Founder;
  if (!r.Motto.empty()) j["motto"] = r.Motto;
  j["foundedAt"] = r.FoundedAt;
  // Set to an array before the loop, so a booth without members gives [] and not null.
  j["members"] = ordered_json::array();
  for (const auto& m : r.Members) j["members"].push_back(m);
}

// Goes through the ordered overload, so the list of keys and the rules for leaving them out exist
// once. Plain json then sorts the keys by name.
void to_json(json& j, const BoothRecord& r) { j = ordered_json(r); }

void to_json(ordered_json& j, const NotepadRecord& r) {
  j = ordered_json::object();
  j["boothId"] = r.BoothID;
  j["text"] = r.Text;
  j["version"] = r.Version;
  j["lastEditor"] = r.LastEditor;
  if (!r.LastModified.empty()) j["lastModified"] = r.LastModified;
}

void to_json(json& j, const NotepadRecord& r) { j = ordered_json(r); }

std::string UTCText(const Time& t) { return t.UTC().Format(); }

std::string UTCTextOrEmpty(const Time& t) { return t.IsZero() ? std::string() : UTCText(t); }

// Delivery and DeliveredTo are not taken from the row. They stay empty, and so out of the JSON,
// unless a caller fills them.
MessageRecord toMessageRecord(const store::Message& m) {
  MessageRecord r;
  r.ID = m.ID;
  r.UUID = m.UUID;
  r.Peer = m.Peer;
  r.Direction = m.Direction;
  r.Text = m.Text;
  r.At = UTCText(m.At);
  r.BoothID = m.BoothID;
  r.ParentUUID = m.ParentUUID;
  // An unset time must become empty text here, since to_json would otherwise send the zero time
  // and the message would look edited.
  r.EditedAt = UTCTextOrEmpty(m.EditedAt);
  r.DeletedAt = UTCTextOrEmpty(m.DeletedAt);
  r.Pinned = m.Pinned;
  return r;
}

void attachReactions(store::Store& st, const Context& ctx, std::vector<MessageRecord>& recs) {
  std::vector<std::string> uuids;
  for (const auto& r : recs)
    if (!r.UUID.empty()) uuids.push_back(r.UUID);
  if (uuids.empty()) return;
  // One read for the whole list instead of one per message. Without any uuid the store is not
  // asked at all.
  auto got = st.ReactionsForMessages(ctx, uuids);
  if (!got || got->empty()) return;
  for (auto& r : recs) {
    if (r.UUID.empty()) continue;
    auto it = got->find(r.UUID);
    if (it == got->end()) continue;
    std::map<std::string, std::vector<std::string>> byEmoji;
    // Peers are appended in the order the store returned the reactions, and that order is kept
    // within each emoji. The emoji themselves are sorted by the map.
    for (const auto& re : it->second) byEmoji[re.Emoji].push_back(re.Peer);
    r.Reactions = std::move(byEmoji);
  }
}

std::vector<MessageRecord> toMessageRecords(store::Store& st, const Context& ctx,
                                            const std::vector<store::Message>& msgs) {
  std::vector<MessageRecord> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) out.push_back(toMessageRecord(m));
  attachReactions(st, ctx, out);
  return out;
}

store::Message receivedMessageRow(const HubEvent& ev, const MessageEventData& d) {
  store::Message row;
  row.UUID = d.UUID;
  row.Peer = ev.Peer;
  row.Direction = "in";
  row.Text = ev.Text;
  row.At = ev.At;  // the local time of arrival: the sender's clock is not trusted
  row.BoothID = d.BoothID;
  row.ParentUUID = d.ParentUUID;
  return row;
}

store::Message mirroredMessageRow(const proto::TwinSyncMessage& m) {
  // No UUID is set, so attachReactions passes over the record made from this row and its JSON has
  // no "uuid". The time is the one the twin sent, unlike in receivedMessageRow, which takes the
  // local arrival time.
  store::Message row;
  row.Peer = m.OriginalPeer;
  row.Direction = m.Direction;
  row.Text = m.Text;
  row.At = m.At;
  row.BoothID = m.BoothID;
  return row;
}

std::string TrimTrailingLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

int clampLimit(int64_t limit) {
  // A bare cast would wrap: 3000000000 would become -1294967296 with a 32-bit int, where the clamp
  // gives 2147483647.
  if (limit > INT_MAX) return INT_MAX;
  if (limit < INT_MIN) return INT_MIN;
  return static_cast<int>(limit);
}

Result<int64_t> historyCursor(std::optional<int64_t> before) {
  if (!before) return 0;
  // An explicit 0 is refused, because passed on it would mean "no bound" and return the newest
  // page instead of an error.
  if (*before <= 0) return Fail(Strf("no message id %lld", static_cast<long long>(*before)));
  return *before;
}

SearchHitRecord toSearchHitRecord(const store::SearchHit& h) {
  // Filled by position, so the values must follow the order of the struct's fields. Most are
  // strings, and a swapped pair would still compile. The booth and notepad records below depend on
  // order in the same way.
  return SearchHitRecord{h.Message.UUID, h.Message.Peer, h.Message.Direction, h.Message.Text,
                         h.Snippet,      UTCText(h.Message.At), h.Message.BoothID};
}

BoothRecord toBoothRecord(const store::Booth& b, std::vector<std::string> members) {
  return BoothRecord{b.ID, b.Name, b.Founder, b.Motto, UTCText(b.FoundedAt), std::move(members)};
}

NotepadRecord toNotepadRecord(const store::BoothNotepad& n) {
  // A notepad that was never edited has a zero time, which becomes empty text and keeps
  // "lastModified" out of the JSON.
  return NotepadRecord{n.BoothID, n.Text, n.Version, n.LastEditor, UTCTextOrEmpty(n.LastModified)};
}

}  // namespace tandemoor
