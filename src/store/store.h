// The local store: everything one node remembers, in one SQLite database
// ("store.db" in the data directory). Peers met, the message history with its
// edits, deletions, pins and reactions, full-text search over it, sling
// records, booths with their members and notepads, and the settings table.
//
// Conventions shared by every operation:
// - Timestamps are written as UTC timestamp text and compared as text.
// - Optional text columns read as "" when NULL; unparsable or empty
//   timestamps read as the zero time.
// - Every operation except Open and Close takes the caller's context and
//   stops when it is cancelled (the error is the context's).
// - Operations that look up one row report a missing row with an error of
//   kind ErrKind::NoRows.
// - SQLite's own errors are returned with SQLite's text unless an operation
//   names its own.
//
// A Store is safe to use from many threads at once: each call borrows its
// own connection from a pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tandemoor::store {

// One row of messages. ID is 0 in a message that was not read from the
// database.
struct Message {
  int64_t ID = 0;
  std::string UUID;
  std::string Peer;       // the other node (direct) or the author (booth)
  std::string Direction;  // "in" or "out"
  std::string Text;
  Time At;
  std::string BoothID;  // empty for a direct message
  std::string ParentUUID;
  Time EditedAt;   // zero when never edited
  Time DeletedAt;  // zero when not deleted
  bool Pinned = false;
};

// One row of message_reactions.
struct Reaction {
  std::string MessageUUID;
  std::string Peer;  // the reacting node
  std::string Emoji;
  Time At;
};

// A search result: the whole message and an excerpt with the matched words
// between "<mark>" and "</mark>".
struct SearchHit {
  tandemoor::store::Message Message;
  std::string Snippet;
};

// One row of peers.
struct PeerRecord {
  std::string Name;
  Time FirstSeen;
  Time LastSeen;
};

// One row of slings: a file transfer in either direction.
struct SlingRecord {
  std::string ID;
  std::string Peer;
  std::string Direction;  // "in" or "out"
  std::string Filename;
  int64_t Size = 0;
  std::string Mime;
  std::string Path;
  std::string Sha256;
  std::string Status;  // "started", "complete", "failed"; any text is kept
  Time StartedAt;
  Time CompletedAt;  // zero while not ended
  // The booth it was slung to (from sling_booths), empty for a file
  // between two nodes. Read only: SetSlingBooth writes it.
  std::string BoothID;
  // How its last run ended (from sling_outcomes), read only: SetSlingOutcome
  // writes them. Why it failed, empty when it did not or nothing was said;
  // and the bytes the receiver already held when a cut sling went on, 0 for
  // a sling sent whole.
  std::string Reason;
  int64_t ResumedFrom = 0;
};

// The most of a failure reason a sling keeps, in bytes: reasons carry a
// peer's words (a rejection's), and a peer must not make us store much.
inline constexpr size_t kSlingReasonMaxBytes = 200;

// One row of booths.
struct Booth {
  std::string ID;
  std::string Name;
  std::string Founder;
  Time FoundedAt;
  std::string Motto;
};

// One row of booth_members.
struct BoothMember {
  std::string BoothID;
  std::string PeerName;
  Time JoinedAt;
};

// One row of booth_notepads.
struct BoothNotepad {
  std::string BoothID;
  std::string Text;
  int64_t Version = 0;
  std::string LastEditor;
  Time LastModified;
};

// One frame waiting in the outbox for a peer: kept until it is written on a
// live connection to that peer and, for a message towards a peer that
// answers with receipts, until its receipt comes.
struct OutboxItem {
  int64_t ID = 0;           // 0 until stored; items go out in ID order
  std::string Peer;
  std::string Type;         // the frame type
  std::string Body;         // the frame's body, encoded
  std::string MessageUUID;  // the message the item carries; empty for the other frames
  bool Sent = false;        // written, its receipt still awaited
  Time QueuedAt;
  // When not empty: only the newest item of this key waits for a peer. An
  // item stored with it replaces the peer's earlier ones of the same key
  // (a notepad's whole text, of which only the last save matters).
  std::string Latest;
};

// What one peer's outbox holds at most. A peer that stays away (or never
// answers with receipts it announced) cannot make the queue grow without
// end: past either bound a new item is refused with ErrOutboxFull.
inline constexpr int64_t kOutboxMaxItems = 10000;
inline constexpr int64_t kOutboxMaxBytes = int64_t{64} << 20;
// What all the queues hold together at most: a booth's members each have a
// queue, and the per-peer bounds alone would let a few of them fill the disk.
inline constexpr int64_t kOutboxMaxTotalItems = 50000;
inline constexpr int64_t kOutboxMaxTotalBytes = int64_t{256} << 20;

// "outbox to %q is full" with the peer's name; "outbox is full" when the
// queues together are at their bound (an empty name).
Error ErrOutboxFull(std::string_view peer);

// A send as the outbox stores it: its items, and what is written with them
// in the same transaction.
struct Outgoing {
  std::vector<OutboxItem> items;
  const Message* message = nullptr;  // stored with the items
  // Saved with the items; when it is not saved (the stored notepad has an
  // equal or higher version) nothing of the send is stored.
  const BoothNotepad* notepad = nullptr;
  // A peer whose queue has no room is left out (and named in Queued::full)
  // instead of failing the send; it fails only when every peer it has items
  // for is left out.
  bool leaveOutFull = false;
};

// What Enqueue stored.
struct Queued {
  std::vector<int64_t> ids;       // the stored items' IDs, in order
  std::vector<std::string> full;  // the peers left out, in the order of their first item
};

// "a newer notepad is stored": a save whose version was overtaken.
Error ErrNotepadOvertaken();

// Where an outgoing message stands with one peer.
namespace delivery {
inline constexpr std::string_view kQueued = "queued";  // not written yet
inline constexpr std::string_view kSent = "sent";      // written; or no receipt will come
inline constexpr std::string_view kDelivered = "delivered";  // the peer receipted it
inline constexpr std::string_view kRefused = "refused";  // the peer will never store it
}  // namespace delivery

class Pool;

// How many matching messages, newest first, a search ranks at most: scoring
// every match of a word that occurs in most of a large history would take
// seconds.
inline constexpr int kSearchScoredMatches = 4000;

// The FTS5 expression SearchMessages runs for a user's text: each word
// quoted, the last one (with LastWord::Prefix) and any ending in "*" as a
// prefix, a double-quoted stretch as a phrase; "" when the text holds no word.
enum class LastWord { Prefix, Whole };
std::string SearchExpression(std::string_view text, LastWord last = LastWord::Prefix);

class Store {
 public:
  // Creates the data directory (0700, parents included), opens or creates
  // store.db in it and brings its schema up to date.
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection; calls made afterwards fail with a Closed error.
  Status Close();

  // Settings. A missing key reads as "".
  Result<std::string> GetSetting(const Context& ctx, std::string_view key);
  Status SetSetting(const Context& ctx, std::string_view key, std::string_view value);
  Status DeleteSetting(const Context& ctx, std::string_view key);

  // Messages. An append whose uuid is already stored writes nothing and
  // succeeds. Only Peer, Direction, Text, At, BoothID, UUID and ParentUUID
  // of the argument are used.
  Status AppendMessageFull(const Context& ctx, const Message& m);
  // AppendMessageFull of each message in order, in one transaction: one
  // commit for the lot. Each message's outcome, in the same order. When the
  // transaction fails, each message is appended on its own instead, so a
  // failing message costs no other one. When `added` is given it is set to
  // one entry per message: whether that message added a row (not a repeat
  // of a stored uuid, or of one earlier in the batch, and not a failure).
  std::vector<Status> AppendMessages(const Context& ctx, const std::vector<Message>& ms,
                                     std::vector<bool>* added = nullptr);
  Status AppendMessage(const Context& ctx, std::string_view peer, std::string_view direction,
                       std::string_view text, Time at);
  Status AppendMessageBooth(const Context& ctx, std::string_view peer, std::string_view direction,
                            std::string_view text, std::string_view boothID, Time at);
  // A direct conversation (never booth messages) or a booth, in arrival
  // order; a positive limit keeps only that many of the newest. A positive
  // beforeID keeps only the rows stored before that row id: the page of
  // history just older than the one the caller holds.
  Result<std::vector<Message>> Messages(const Context& ctx, std::string_view peer, int limit,
                                        int64_t beforeID = 0);
  Result<std::vector<Message>> MessagesByBooth(const Context& ctx, std::string_view boothID, int limit,
                                               int64_t beforeID = 0);
  Result<Message> FindMessageByUUID(const Context& ctx, std::string_view uuid);
  // Last edit wins by edit time; true when a row changed.
  Result<bool> ApplyMessageEdit(const Context& ctx, std::string_view uuid, std::string_view text, Time editedAt);
  // First deletion wins; true when a row changed.
  Result<bool> ApplyMessageDelete(const Context& ctx, std::string_view uuid, Time deletedAt);
  Status SetMessagePinned(const Context& ctx, std::string_view uuid, bool pinned);

  // Reactions. Adding an existing (uuid, peer, emoji) keeps the first one.
  Status AddReaction(const Context& ctx, const Reaction& r);
  Status RemoveReaction(const Context& ctx, std::string_view messageUUID, std::string_view peer,
                        std::string_view emoji);
  // Reactions per message uuid, each list in time order; uuids without
  // reactions have no entry.
  Result<std::map<std::string, std::vector<Reaction>>> ReactionsForMessages(const Context& ctx,
                                                                            const std::vector<std::string>& uuids);

  // Full-text search. The query is what the user typed: its words must all
  // occur, and text in double quotes as a phrase (SearchExpression); no text
  // is a syntax error. The last word is taken whole, and as a prefix when
  // that finds fewer hits than the limit. Hits are best first,
  // deleted messages never among them. A limit
  // of 0 or less means 50. When more than kSearchScoredMatches messages
  // match, the hits are the best of the newest kSearchScoredMatches of them.
  Result<std::vector<SearchHit>> SearchMessages(const Context& ctx, std::string_view query, int limit);

  // Peers, most recently seen first.
  Status UpsertPeer(const Context& ctx, std::string_view name);
  Result<std::vector<PeerRecord>> Peers(const Context& ctx);

  // Sling records. An append of a known id keeps its peer, direction and
  // start time and replaces the rest.
  Status AppendSling(const Context& ctx, const SlingRecord& s);
  // An empty digest and a zero time keep the stored values.
  Status UpdateSlingStatus(const Context& ctx, std::string_view id, std::string_view status,
                           std::string_view digest, Time completedAt);
  // The size of the file a sling left, where it is not the one announced.
  Status SetSlingSize(const Context& ctx, std::string_view id, int64_t size);
  // The peer's slings, oldest first: those of its row, and the outgoing
  // ones with a transfer to it (as that transfer stands).
  Result<std::vector<SlingRecord>> SlingsByPeer(const Context& ctx, std::string_view peer);
  Result<SlingRecord> GetSling(const Context& ctx, std::string_view id);
  // The slings still "started", oldest first.
  Result<std::vector<SlingRecord>> UnfinishedSlings(const Context& ctx);
  // The paths of slings of `direction` ("in" or "out") that start with
  // `prefix` (each once).
  Result<std::vector<std::string>> SlingPathsUnder(const Context& ctx, std::string_view direction,
                                                   std::string_view prefix);
  // How a sling's latest run ended, kept beside its row and replacing what
  // an earlier run left: the reason cut to kSlingReasonMaxBytes (at a
  // character's edge), a negative resume point as 0. With neither a reason
  // nor a resume point nothing is kept; nor for an id without a sling row,
  // so that what is kept always goes with its sling.
  Status SetSlingOutcome(const Context& ctx, std::string_view slingID, std::string_view reason,
                         int64_t resumedFrom);
  // One peer's transfer of an outgoing sling (a booth sling has one per
  // member), which that peer's SlingsByPeer shows in place of the row's own
  // peer, status, times, reason and resume point. "started" (re)starts it
  // at `at`, keeping the first start time; any other status ends it at
  // `at`. Nothing is kept for an id without a sling row.
  Status RecordSlingTransfer(const Context& ctx, std::string_view slingID, std::string_view peer,
                             std::string_view status, Time at, std::string_view reason, int64_t resumedFrom);
  // Ends every transfer still "started" with `status` and `reason` at `at`.
  Status EndUnfinishedTransfers(const Context& ctx, std::string_view status, std::string_view reason, Time at);
  // Files the booth saw: a sling's booth is kept beside its row.
  Status SetSlingBooth(const Context& ctx, std::string_view slingID, std::string_view boothID);
  // The booth's slings in both directions, oldest first.
  Result<std::vector<SlingRecord>> SlingsByBooth(const Context& ctx, std::string_view boothID);

  // Booths, members and notepads.
  Status UpsertBooth(const Context& ctx, const Booth& b);
  Status AddBoothMember(const Context& ctx, std::string_view boothID, std::string_view peerName, Time joinedAt);
  Status RemoveBoothMember(const Context& ctx, std::string_view boothID, std::string_view peerName);
  Result<std::vector<Booth>> ListBooths(const Context& ctx);
  Result<Booth> GetBooth(const Context& ctx, std::string_view id);
  Result<std::vector<BoothMember>> BoothMembers(const Context& ctx, std::string_view boothID);
  // A booth without notepad reads as version 0 with empty text.
  Result<BoothNotepad> GetBoothNotepad(const Context& ctx, std::string_view boothID);
  // Highest version wins: true when the notepad was stored, false when the
  // stored one (of an equal or higher version) was kept.
  Result<bool> UpdateBoothNotepad(const Context& ctx, const BoothNotepad& n);

  // The outbox. Enqueue stores the items (and the message m, when given)
  // in one transaction: all or nothing. It fails with ErrOutboxFull when an
  // item would take its peer's queue, or all the queues together, past a
  // bound. An item stored with Sent
  // was written already and waits for its receipt. ids, when given, gets
  // the stored items' IDs in order.
  Status Enqueue(const Context& ctx, const std::vector<OutboxItem>& items, const Message* m = nullptr,
                 std::vector<int64_t>* ids = nullptr);
  // The same for a whole Outgoing, with its notepad and its way with full
  // queues.
  Result<Queued> Enqueue(const Context& ctx, const Outgoing& out);
  // Up to `limit` items of a peer with an ID above `afterID`, in ID order.
  Result<std::vector<OutboxItem>> OutboxAfter(const Context& ctx, std::string_view peer, int64_t afterID, int limit);
  // After a write: the items `sent` now wait for their receipt, the items
  // `done` leave the outbox. One transaction.
  Status OutboxWritten(const Context& ctx, const std::vector<int64_t>& sent, const std::vector<int64_t>& done);
  // A peer's receipt: of `uuids`, those of messages in the peer's outbox
  // leave it and are recorded as delivered to it; the others (never sent
  // to that peer, or receipted already) are ignored. The uuids taken.
  Result<std::vector<std::string>> ApplyReceipt(const Context& ctx, std::string_view peer,
                                                const std::vector<std::string>& uuids, Time at);
  // A peer's refusal: of `uuids`, those of messages in the peer's outbox
  // leave it and are recorded as refused by it; the others are ignored.
  // The uuids taken.
  Result<std::vector<std::string>> ApplyRefusal(const Context& ctx, std::string_view peer,
                                                const std::vector<std::string>& uuids, Time at);
  // A peer's answer to a mark: it handled every item written before the
  // mark, so the written items without a message uuid up to `upTo` leave
  // the outbox. The number that left.
  Result<int64_t> OutboxMarked(const Context& ctx, std::string_view peer, int64_t upTo);
  // The peers with items waiting, in name order.
  Result<std::vector<std::string>> OutboxPeers(const Context& ctx);
  // Takes the message `uuid` out of every queue it has not left yet; the
  // peers it was taken from.
  Result<std::vector<std::string>> DropQueuedMessage(const Context& ctx, std::string_view uuid);
  // Per message uuid: peer -> delivery word, for every peer that has the
  // message in its outbox, has receipted it or has refused it. A peer not listed was sent
  // the message before anyone waited for its receipt ("sent").
  Result<std::map<std::string, std::map<std::string, std::string>>> Deliveries(const Context& ctx,
                                                                              const std::vector<std::string>& uuids);

 private:
  explicit Store(std::unique_ptr<Pool> pool);
  Result<std::vector<Message>> listNewest(const Context& ctx, bool byBooth, std::string_view key, int limit,
                                          int64_t beforeID);
  // The best `limit` hits of one FTS5 expression.
  Result<std::vector<SearchHit>> searchExpression(const Context& ctx, const std::string& expr, int limit);

  std::unique_ptr<Pool> db_;
};

}  // namespace tandemoor::store
