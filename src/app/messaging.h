// Direct messages and replies, the actions on a message (edit, delete, pin,
// react), message search, and the handlers of incoming messages and
// actions that the event pump calls.
//
// Who may act on a message received from a peer:
// - edits and deletions: only its author (the peer that sent it), and only
//   with the message's own booth id;
// - pins and reactions: only a party to its conversation, that is the peer
//   of a direct message, or a member (as stored here) of the booth of a
//   booth message.
// Booth posts for a booth known here are taken only from its members.
//
// A message uuid is its author's: a booth post whose uuid is bound to
// another node than its sender (see BoundTo) is refused, and a repeated uuid
// is receipted only to the peer whose message is stored under it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/env.h"
#include "app/records.h"
#include "app/twin.h"
#include "base/error.h"
#include "peer/hub.h"
#include "store/store.h"

namespace tandemoor {

class Messaging {
 public:
  Messaging(AppEnv& env, Twin& twin);

  // ---- direct messages ----
  // The newest `limit` messages (all of them when limit is not positive),
  // oldest first; with `before`, those stored before that message id, so
  // the page reads a long history one page at a time.
  Result<std::vector<MessageRecord>> ListMessages(const std::string& peer, int64_t limit,
                                                  std::optional<int64_t> before = std::nullopt);
  Status SendMessage(const std::string& peer, const std::string& text);
  Status SendReply(const std::string& peer, const std::string& text, const std::string& parentUUID);

  // ---- actions ----
  Status EditMessage(const std::string& uuid, const std::string& text);
  Status DeleteMessage(const std::string& uuid);
  Status PinMessage(const std::string& uuid, bool pinned);
  // The action taken: "add" or "remove".
  Result<std::string> ToggleReaction(const std::string& uuid, const std::string& emoji);

  // ---- search ----
  Result<std::vector<SearchHitRecord>> SearchMessages(const std::string& query, int64_t limit);

  // ---- handlers of hub events (the pump's) ----
  // A run of consecutive "message" events: all of them stored in one
  // transaction, then their UI events and twin relays in queue order.
  // Nothing is shown before it is stored.
  void OnMessages(std::span<const HubEvent> run);
  void OnEdit(const HubEvent& ev, const proto::MessageEdit& e);
  void OnDelete(const HubEvent& ev, const proto::MessageDelete& d);
  void OnPin(const HubEvent& ev, const proto::MessagePin& p);
  void OnReaction(const HubEvent& ev, const proto::MessageReaction& r);

 private:
  // The stored message a local action names: "no such message" otherwise.
  Result<store::Message> findForAction(const std::string& uuid);
  // Who hears of a local action on m: the booth members other than this
  // node, or the peer of a direct message, connected or not.
  std::vector<std::string> recipients(const store::Message& m);
  // Queues `frame` for each of `to` (the outbox's error when it cannot).
  template <proto::WireBody T>
  Status tell(const std::vector<std::string>& to, const T& frame);

  // Why a booth post from `sender` is not the sender's own, by its uuid:
  // one not bound to a sender who binds its uuids, or one bound to another
  // member of the booth. Nothing when it may be the sender's.
  // `members` caches each booth's members over a run.
  std::optional<std::string> notTheSenders(const std::string& sender, const MessageEventData& d,
                                           std::map<std::string, std::vector<std::string>>& members);
  // Whether the stored message with row's uuid is row's: received from the
  // same peer, in the same booth (or none).
  bool storedAs(const store::Message& row);

  // Whether `sender` may edit or delete the message `uuid` (carrying
  // `boothID` in its frame); the stored message when it may.
  std::optional<store::Message> authoredBy(const std::string& sender, const std::string& uuid,
                                           const std::string& boothID);
  // Whether `sender` may pin or react to the message `uuid` (carrying
  // `boothID` in its frame).
  bool isParty(const std::string& sender, const std::string& uuid, const std::string& boothID);

  AppEnv& env_;
  Twin& twin_;
};

}  // namespace tandemoor
