// The outbox: everything this node sends to a peer as part of a
// conversation or a booth (messages, replies, booth posts, edits,
// deletions, pins, reactions, notepad updates, invitations) goes through a
// persistent queue in the store, one per peer, and leaves it in order as
// soon as the peer has a live connection, in either direction.
//
// A send is stored before anything is written, so a send that succeeded is
// never lost: not to a peer that is away, nor to a cut connection, nor to a
// stop or a SIGKILL of either side. Towards a peer whose greeting listed
// "receipts" an item stays until the peer says it has it: a message until
// its MESSAGE_RECEIPT names it, any other item until the peer answers an
// OUTBOX_MARK written after it. Until then it is written again on every new
// connection (the receiver stores a uuid once and receipts it again; edits,
// deletions, pins, reactions, invitations and notepad versions taken twice
// change nothing the second time). Towards a peer without receipts an item
// leaves the queue once written, and a written message is "sent" for good:
// such a peer is sent nothing but the base protocol's frames.
//
// The receiving side of the same bargain: messages from a peer with
// "receipts" are receipted once they are committed to the store. A message
// the receiver will never store (a booth post from a peer it does not hold
// as a member) is answered, to a peer that listed "refusals" too, with a
// refusal: the sender takes it out of the queue, where it would wait for
// ever, and shows it refused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/env.h"
#include "app/records.h"
#include "base/error.h"
#include "peer/hub.h"
#include "store/store.h"

namespace tandemoor {

// Most uuids one MESSAGE_RECEIPT may carry; a receipt with more is dropped
// whole. The receiver sends one per batch of the pump, which takes at most
// kPumpBatch (256) events at a time.
inline constexpr size_t kMaxReceiptUUIDs = 512;

// The UI event that tells the page where an outgoing message stands after a
// change with one peer: {uuid, peer, delivery, boothId, peerDelivery}, with
// "delivery" the message's state as MessageRecord has it (a booth post's
// over all its members) and "peerDelivery" its state with `peer`.
inline constexpr std::string_view kDeliveryEvent = "message-delivery";

// Whether the tailnet lists `peer` as one of its nodes (online or not).
bool OnTailnet(const AppEnv& env, const std::string& peer);

// Of `names`, in their order, those a queued frame can ever reach: peers
// with a live connection and the other nodes of the tailnet (asked once).
// A name the tailnet does not know would keep its items for ever.
std::vector<std::string> KnownPeers(const AppEnv& env, const std::vector<std::string>& names);

// The longest text the page lets a message have: one a frame carries
// whatever its characters (each at most six bytes in the frame's JSON, a
// control character as \u00XX). Longer texts that cannot be carried are
// refused with the same words.
inline constexpr size_t kMaxMessageChars = 40000;

// Fills Delivery of the outgoing records (direction "out") of recs: towards
// the record's peer, or for a booth post towards every member but its
// author. A failed read leaves them without.
void AttachDelivery(store::Store& st, const Context& ctx, std::vector<MessageRecord>& recs);

class Outbox {
 public:
  explicit Outbox(AppEnv& env);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // An item for `peer` carrying `body`; `messageUUID` names the message of
  // a MESSAGE frame (receipts and delivery follow it). An item no frame can
  // carry (a text past the frame's size) is refused here: stored, it would
  // wait for ever, every write of it refused.
  template <proto::WireBody T>
  static Result<store::OutboxItem> Item(const std::string& peer, const T& body, const std::string& messageUUID = "") {
    store::OutboxItem it;
    it.Peer = peer;
    it.Type = std::string(T::kType);
    it.Body = TRY(proto::EncodeBody(body));
    it.MessageUUID = messageUUID;
    TRY(checkFits(it));
    return it;
  }

  // Stores the items (together with the message m, when given) and writes
  // what the peers' live connections take now. A peer whose queue is at
  // its bound is left out, and the page told (an "info" naming it): one
  // friend who stays away holds up nobody else. Fails only when nothing was
  // stored: the store's error, or ErrOutboxFull when every peer is full. A
  // peer without a live connection is dialled.
  //
  // Messages to one peer whose queue is empty and whose connection is live
  // are written first and stored right after, as written (see sendNow).
  Status Send(const std::vector<store::OutboxItem>& items, const store::Message* m = nullptr);
  // The same, with what else goes into the store with the items (a
  // notepad save: when that fails, nothing is stored or sent).
  Status Send(store::Outgoing out);

  // Writes the peer's waiting items on its live connection, in order, on
  // the caller's thread. Items written on this connection already are not
  // written again; on a new connection every item still waiting is.
  void Flush(const std::string& peer);

  // ---- handlers of hub events (the pump's) ----
  // A new connection: its flush runs on a task of the outbox's own, so the
  // pump never waits on a peer.
  void OnConnect(const HubEvent& ev);
  void OnReceipt(const HubEvent& ev, const proto::MessageReceipt& r);
  // The peer asks whether everything before its mark arrived: the pump has
  // handled it all by now, so the answer goes at once.
  void OnMark(const HubEvent& ev, const proto::OutboxMark& m);

  // The receiving side: tells `peer`, when it listed "receipts", that the
  // messages `uuids` are stored. Never waits for the peer.
  void Receipt(const std::string& peer, const std::vector<std::string>& uuids);

  // The receiving side's no: tells `peer`, when it listed "receipts" and
  // "refusals", that the messages `uuids` will never be stored here, so
  // that it stops sending them. Never waits for the peer.
  void Refuse(const std::string& peer, const std::vector<std::string>& uuids);

  // Where the outgoing message stands: over `peers` (its one peer, or the
  // booth's members but this node), "queued" while any still waits to be
  // written, "delivered" once every one receipted it, "sent" otherwise.
  // `byPeer` is the store's word per peer (Deliveries).
  static std::string Overall(const std::vector<std::string>& peers, const std::map<std::string, std::string>& byPeer);

  // Called when a peer without a live connection has items waiting.
  std::function<void(const std::string& peer)> onWaiting;

  // Ends the flush tasks (after the hub's connections are closed).
  void Stop();

 private:
  // "message too long (at most 40000 characters)" for an item whose frame
  // would be past the frame's size.
  static Status checkFits(const store::OutboxItem& it);

  struct PeerState {
    std::mutex mu;                  // one flush at a time per peer: items leave in order
    std::weak_ptr<PeerConn> conn;   // the connection `written` counts for
    int64_t written = 0;            // highest item id written on it
    // Guards the three fields below. Their own lock: a send takes it, and
    // must never wait on mu, which a flush holds while it writes to the peer.
    std::mutex countMu;
    // Sends between the start and the end of their store.
    int storing = 0;
    // A send has stored since the running flush began (which may not have
    // seen its items): cleared as a flush begins.
    bool stored = false;
    // The last flush on `conn` found nothing more waiting, and no send
    // stored meanwhile: a message may go out ahead of its store (sendNow).
    bool drained = false;
    // Receipts that may come before their message is stored (sendNow):
    // the uuids being written ahead of their store, and those of them
    // receipted already. Their own lock: the pump takes it, and must never
    // wait on mu, which a flush holds while it writes to the peer.
    std::mutex earlyMu;
    std::set<std::string> inFlight;
    std::set<std::string> early;
    // Highest mark written to the peer since start; read without mu, which
    // a flush holds while it waits on the peer.
    std::atomic<int64_t> asked = 0;
  };
  std::shared_ptr<PeerState> state(const std::string& peer);
  // Send's quick way for messages to one peer that is drained: written on
  // the live connection, then stored as written, awaiting a receipt (or, to
  // a peer without receipts, as the message alone). Nothing sent: the
  // conditions do not hold, and Send takes the usual way.
  std::optional<Status> sendNow(const std::string& peer, const std::vector<store::OutboxItem>& items,
                                const store::Message* m);
  // Emits "sent" for a message item just written (its booth, if any, from
  // its body).
  void emitSent(const std::string& peer, const store::OutboxItem& it);
  // Emits "delivered" for each receipted message.
  void delivered(const std::string& peer, const std::vector<std::string>& uuids);
  // Takes the messages the peer refused out of its queue and shows them
  // refused.
  void refused(const std::string& peer, const std::vector<std::string>& uuids);
  void emitDelivery(const std::string& uuid, const std::string& peer, std::string_view delivery,
                    const std::string& boothID);
  // Runs fn on a task that Stop joins.
  void startTask(std::function<void()> fn);
  // Queues a MESSAGE_RECEIPT to a peer with "receipts", written by a task.
  void answer(const std::string& peer, proto::MessageReceipt r);
  // Answers about `uuids` in receipts of at most kMaxReceiptUUIDs each,
  // the uuids in the receipt's `list` (its receipted or its refused ones).
  void answerAbout(const std::string& peer, const std::vector<std::string>& uuids,
                   std::vector<std::string> proto::MessageReceipt::*list);

  AppEnv& env_;
  std::mutex emitMu_;  // one delivery report at a time (emitDelivery)
  std::mutex mu_;      // guards the fields below
  std::map<std::string, std::shared_ptr<PeerState>> peers_;
  std::map<uint64_t, std::jthread> tasks_;
  std::vector<uint64_t> finished_;  // tasks whose function has returned
  uint64_t nextTask_ = 0;
  bool stopping_ = false;
};

}  // namespace tandemoor
