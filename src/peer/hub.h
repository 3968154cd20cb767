// The Hub: the registry of live, greeted peer connections, one receive loop
// per connection, the send family, slings in both directions, and one bounded
// queue of HubEvents that the application's event pump consumes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/serial_worker.h"
#include "peer/event_queue.h"
#include "peer/hub_event.h"
#include "peer/peer_conn.h"
#include "peer/proto.h"
#include "peer/tls.h"
#include "tailnet/netconn.h"

namespace tandemoor {

// Identity lookup: the host name of the tailnet node owning a remote address.
using IdentityLookup = std::function<Result<std::string>(const Context&, const std::string& remoteAddr)>;
// Dial function: opens a TCP connection through the tailnet ("tcp", "name:port").
using DialFunc =
    std::function<Result<std::unique_ptr<NetConn>>(const Context&, std::string_view network, std::string_view addr)>;

inline constexpr int kPeerPort = 41642;

// How long the accept loop gives one inbound connection for TLS, greeting
// and identity check, and Connect gives one Dial.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// How long ByeAll waits for each goodbye before it closes that connection
// regardless (a peer that stopped reading never takes it).
inline constexpr auto kByeTimeout = std::chrono::seconds(2);

// Inbound greetings (TLS, HELLO, identity check) in flight at once, in all
// and from one remote address. Each holds a descriptor and a thread until
// its deadline, so a flood of connections that never greet must not pile
// them up: one address past its share is refused at once, and when the
// whole table is full the oldest greeting gives way to the newcomer.
inline constexpr size_t kMaxGreetings = 64;
inline constexpr size_t kMaxGreetingsPerAddress = 8;

// "no active connection to %q" with the peer's name.
Error ErrNoConnection(std::string_view peer);

class Hub {
 public:
  Hub();
  ~Hub();  // Shutdown()
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  EventQueue Events;
  // Folder where received files are written ("catch" in the data directory);
  // empty: receiving is not configured. Set once before connections exist.
  std::string CatchRoot;
  // Whether sling `id` is on record as anything but an incoming sling from
  // `peer` (another peer's, or one this node sent). Asked on the receive
  // loop when `peer` announces `id`: such an announcement is refused with
  // "sling id in use", as is one under an id that another peer's incoming
  // sling or an outgoing one holds here now, so that no peer's file lands
  // where no record of it can be kept. Set once before connections exist;
  // unset, only the slings in flight count.
  std::function<bool(const std::string& peer, const std::string& id)> SlingIDTaken;
  // Bounds on the partial files kept for slings that may go on later (from
  // peers with "sling-resume"): the bytes one peer's may hold, and all
  // peers' together; beyond them the oldest go. A partial in flight is never
  // removed, but counts. Set once before connections exist.
  int64_t PartialBytesPerPeer = int64_t{16} << 30;
  int64_t PartialBytesTotal = int64_t{64} << 30;
  // Free space the disk of the catch folder keeps: a sling that would take
  // it is refused at its start, one that reaches it on its way fails. Set
  // once before connections exist.
  int64_t DiskReserve = int64_t{1} << 30;
  // The free bytes of the disk that holds `dir` (nothing when unknown);
  // unset, the file system is asked. For tests. Set once before
  // connections exist.
  std::function<std::optional<int64_t>(const std::string& dir)> DiskFree;
  // Removes the kept partials of every peer that are too old, too many or
  // too large for the bounds above (the oldest first), and leftovers of
  // partials that are gone.
  void SweepPartials();
  // SweepPartials now, then every kPartialSweepEvery on a hub task, until
  // Shutdown. Called once CatchRoot is in use.
  void StartPartialSweeps();
  // The bytes kept aside of `peer`'s sling `id` for it to go on with; 0
  // when nothing is kept.
  int64_t KeptPartialBytes(const std::string& peer, const std::string& id) const;
  // Removes that partial, so that the sling starts from nothing if it is
  // announced again. Errors: "no partial kept for sling %q", "sling %q is in
  // flight".
  Status DropPartial(const std::string& peer, const std::string& id);
  // The write deadline of every connection (see PeerConn::WriteEncoded).
  // Set once before connections exist.
  std::chrono::milliseconds WriteTimeout = kWriteTimeout;
  // What this node lists in its greeting beyond the base protocol; empty
  // makes it a node of the base protocol alone, which takes and sends
  // nothing newer. Set once before connections exist.
  std::vector<std::string> Features{std::string(proto::kFeatureReceipts), std::string(proto::kFeatureSlingBinary),
                                    std::string(proto::kFeatureSlingResume), std::string(proto::kFeatureSlingSize),
                                    std::string(proto::kFeatureAuthoredIDs), std::string(proto::kFeatureRefusals)};
  // True when both this node and the peer listed the feature.
  bool Shares(const PeerConn& c, std::string_view feature) const;

  // ---- handshake (tls + greeting + identity check) ----

  // Inbound: never returns an error; failures become "info" events. Starts
  // the receive loop on success. ctx bounds everything up to registration.
  // After Shutdown the connection is closed at once.
  void Accept(const Context& ctx, std::unique_ptr<NetConn> raw, const TLSConfig& tls, const std::string& ownName,
              const IdentityLookup& lookup);
  // Accept on a task of the hub's own (joined by Shutdown): what the accept
  // loop runs for each inbound connection, with a deadline in ctx. Admits
  // at most kMaxGreetings at once: a remote address that already has
  // kMaxGreetingsPerAddress in flight is refused (the connection closed and
  // the refusal logged); with the table full, the oldest greeting is
  // cancelled and this call waits until it has gone.
  void AcceptAsync(Context ctx, std::unique_ptr<NetConn> raw, TLSConfig tls, std::string ownName,
                   IdentityLookup lookup);
  // Outbound: dials "peerName:41642" with `dial`, greets, checks the peer's
  // identity, registers the connection under the name from the peer's
  // greeting and starts its receive loop. Errors: "dial %s: %w", "tls
  // handshake to %s: %w", "send HELLO: %w", "receive HELLO: %w", "expected
  // HELLO, got %q", "decode HELLO: %w", an identity mismatch, or "hub is shut
  // down"; nothing is registered and no event is put then.
  Status Dial(const Context& ctx, const DialFunc& dial, const TLSConfig& tls, const std::string& peerName,
              const std::string& ownName, const IdentityLookup& lookup);

  // ---- registry ----
  std::shared_ptr<PeerConn> Get(const std::string& name) const;
  std::vector<std::string> Names() const;

  // ---- sends (each: "no active connection to %q" or the write's error) ----
  Status SendBooth(const std::string& peer, const std::string& boothID, const std::string& text);
  Status SendBoothInvite(const std::string& peer, const proto::BoothInvite& b);
  Status SendShowtimeStart(const std::string& peer, const proto::ShowtimeStart& b);
  Status SendShowtimeState(const std::string& peer, const proto::ShowtimeState& b);
  Status SendShowtimeEnd(const std::string& peer, const proto::ShowtimeEnd& b);
  Status SendNotepadUpdate(const std::string& peer, const proto::NotepadUpdate& b);
  Status SendTwinSyncMessage(const std::string& peer, const proto::TwinSyncMessage& b);
  Status SendMessageReaction(const std::string& peer, const proto::MessageReaction& b);
  Status SendMessageEdit(const std::string& peer, const proto::MessageEdit& b);
  Status SendMessageDelete(const std::string& peer, const proto::MessageDelete& b);
  Status SendMessagePin(const std::string& peer, const proto::MessagePin& b);
  Status SendPeerStatus(const std::string& peer, const proto::PeerStatus& b);
  // Queues the status for every connection and returns at once; each
  // peer's copy is written by a hub task under the write deadline.
  void BroadcastPeerStatus(const proto::PeerStatus& b);
  // Says BYE with the reason on every connection and closes it; each
  // goodbye is given up after kByeTimeout on its own, all side by side.
  void ByeAll(const std::string& reason);

  // ---- outgoing slings ----
  // The id is returned together with the error (empty only when no id could be made).
  std::pair<std::string, Status> SendSling(const std::string& peer, const std::string& path);
  // boothID, when not empty, tells the receiver which booth the file is for.
  Status SendSlingWithID(const std::string& peer, const std::string& path, const std::string& id,
                         const std::string& boothID = "");
  // Stops a transfer in flight with `peer`, in either direction, and tells
  // the peer with a SLING_REJECT: an outgoing one stops before its next
  // chunk, an incoming one ends at once and its partial file is removed.
  // Fails when no such sling is in flight.
  Status CancelSling(const std::string& peer, const std::string& id);
  // Whether a file is being sent to `peer` now. Its transfer takes the
  // connection's turn to write a frame at a time, and towards a peer that
  // stopped reading holds it until the write deadline: a caller that must
  // not wait has its frames written by a task meanwhile.
  bool SendingSlingTo(const std::string& peer);
  // An outgoing sling that was cut on its way to a peer with "sling-resume"
  // can be announced again now (the peer is back, the source unchanged):
  // RetrySling does so, as the hub does by itself when the peer comes back.
  // Errors: "sling %q cannot be resumed", "no active connection to %q",
  // "not resumed: the file changed or is gone" (the sling is then over), or
  // SendSlingWithID's.
  bool CanRetrySling(const std::string& peer, const std::string& id);
  Status RetrySling(const std::string& peer, const std::string& id);
  // Where the outgoing slings that may go on later (cut ones, and those on
  // their way to a peer that resumes) are kept, so that a restart of this
  // node, even after a kill, forgets none; empty: in memory only. Set once
  // before connections exist, then LoadCutSlings takes in what it holds.
  std::string CutSlingsFile;
  void LoadCutSlings();
  // For tests: called with the sling's id on the task that reads a held
  // partial back, before it reads. Set once before connections exist.
  std::function<void(const std::string& id)> BeforePartialCheck;

  // Refuses new handshakes and cancels those in progress, closes the queue
  // (Put stops waiting, PopBatch drains what is left), closes every connection
  // and joins every task of the hub: handshakes, receive loops, transfers.
  // Idempotent; the destructor calls it. Not to be called from a hub task.
  void Shutdown();

  // ---- used by the receive loop and the sling code ----
  // Sets At (local time) and puts the event; waits for room in the queue,
  // except for "sling-progress", which is dropped when the queue is full.
  // Never call it while holding a lock that the event pump may need.
  void putEvent(HubEvent ev);
  void add(const std::shared_ptr<PeerConn>& c);
  void remove(const std::shared_ptr<PeerConn>& c);
  void runLoop(std::shared_ptr<PeerConn> c);

  void handleSlingStart(const std::shared_ptr<PeerConn>& from, const proto::SlingStart& b);
  // Held: slingMu_. Whether `id` is in flight here as anything but an
  // incoming sling of `peer` (see SlingIDTaken).
  bool slingIDInFlightElsewhereLocked(const std::string& peer, const std::string& id) const;
  void handleSlingChunk(const std::shared_ptr<PeerConn>& from, const proto::SlingChunk& b);
  void handleSlingEnd(const std::shared_ptr<PeerConn>& from, const proto::SlingEnd& b);
  void handleSlingReject(const std::string& peer, const proto::SlingReject& b);
  void sendReject(const std::string& peer, const std::string& id, const std::string& reason);
  // Fails the incoming slings that arrived on a connection that has ended.
  void connectionEnded(const std::shared_ptr<PeerConn>& c);
  // A binary sling data frame, from a peer that listed "sling-binary";
  // `frame` is the buffer that holds it, which is taken for the disk worker
  // and replaced with a spare one.
  void handleSlingData(const std::shared_ptr<PeerConn>& from, const proto::SlingData& d, std::string& frame);
  // SLING_ACCEPT: the receiver's answer that lets a waiting transfer go on.
  void handleSlingAccept(const std::string& peer, const proto::SlingAccept& b);
  // A peer with "sling-resume" is back: the slings to it that were cut are
  // announced again, each whose source is unchanged; the others end.
  void retryCutSlings(const std::shared_ptr<PeerConn>& c);

 private:
  template <class T>
  Status sendBody(const std::string& peer, const T& body);
  std::vector<std::shared_ptr<PeerConn>> connections() const;  // a copy of the registry
  // Runs fn on a thread that Shutdown joins (loops, transfers, handshakes).
  // Tasks started while Shutdown runs are joined too.
  void startTask(std::function<void()> fn);
  void reapTasksLocked(std::vector<std::jthread>& out);  // under tasksMu_

  // A handshake in progress (Accept, Dial): it runs under a context of its
  // own that Shutdown cancels, and Shutdown waits for the scope to end.
  // Null once the hub is shutting down.
  struct HandshakeScope;
  std::unique_ptr<HandshakeScope> beginHandshake(const Context& ctx);
  void endHandshake(uint64_t id);
  void infoEvent(std::string text);

  struct OutgoingSling;
  struct IncomingSling;
  struct CutSling;
  void runOutgoingSling(std::shared_ptr<PeerConn> c, int fd, std::shared_ptr<OutgoingSling> s);
  void emitSlingFailed(const std::string& peer, const OutgoingSling& s, int64_t bytes, const std::string& reason,
                       int64_t resumedFrom = 0);
  // The receiver's answer to a resumable sling's SLING_START: the offset to
  // go on from, or why there is none.
  Result<int64_t> awaitSlingAnswer(PeerConn& c, OutgoingSling& s);
  // Keeps a cut outgoing sling for retryCutSlings, or forgets one for good.
  void rememberCut(const OutgoingSling& s);
  // After a sling was cut on `cutOn`: when a newer connection to the peer
  // is up already (it replaced the one the sling ran on), the cut slings go
  // on over it now; its own retry ran before this one was cut.
  void retryOnNewer(const std::string& peer, const std::shared_ptr<PeerConn>& cutOn);
  void forgetCut(const std::string& id, const std::string& peer);
  // Writes CutSlingsFile anew from the tables. Held: slingMu_.
  void saveCutsLocked();
  // Whether a cut sling may go on to c: false (and its end put) when the
  // source changed or is gone, or the peer no longer resumes.
  bool sourceUnchanged(const CutSling& cut, const PeerConn& c);
  // Appends one piece of a sling's file data, whichever frame carried it.
  // `frame`, when given, holds the data and may be taken (see handleSlingData);
  // otherwise the data is copied.
  void receiveSlingData(const std::shared_ptr<PeerConn>& from, std::string_view id, int64_t offset,
                        std::string_view data, std::string* frame = nullptr);
  // Data buffers that have been through the disk worker, kept for the next
  // pieces: a fresh 256 KiB buffer per frame would cost more in page faults
  // than the transfer's decryption.
  std::string takeSpare();
  void giveSpare(std::string buf);
  // On the disk worker: writes one piece taken by receiveSlingData at its
  // place and hashes it; and checks a sling whose end came, keeping or
  // removing its file.
  void writeSlingData(const std::shared_ptr<IncomingSling>& s, int64_t at, std::string_view data);
  // The progress event of an incoming sling as it stands; under its lock.
  static HubEvent progressEventLocked(const IncomingSling& s);
  void finishIncoming(const std::shared_ptr<IncomingSling>& s, const std::string& sha256);
  // Takes the partial kept aside for this sling, or starts one; false when
  // no partial can be kept (the sling then goes on without).
  bool openPartial(IncomingSling& s, const std::string& dir);
  // Takes a held partial's digest from the state kept with it, or else
  // reads the partial back into it, then answers the sender on c with the
  // length held; run on a task of its own.
  void checkPartial(const std::shared_ptr<IncomingSling>& s, const std::shared_ptr<PeerConn>& c);
  // On the disk worker, after the last piece of a cut sling: keeps the
  // state of its digest with its partial.
  void keepDigestState(IncomingSling& s);
  // Waits until the disk worker has done what was posted to it so far.
  void awaitDiskWork();
  // Ends an incoming sling that failed: its files removed, the event put,
  // and the sender told when `reject` is not empty.
  void failIncoming(const std::shared_ptr<IncomingSling>& s, const std::string& text, const std::string& reason,
                    const std::string& reject);

  // Whether the catch folder's disk has room for `bytes` more, beyond
  // DiskReserve (true when that cannot be known).
  bool roomOnDisk(int64_t bytes) const;
  // Held: partialsMu_.
  void sweepPartialsLocked();
  std::shared_ptr<void> holdPartialLocked(const std::string& stem);

  // One partial's opening, or one sweep, at a time (a sweep must not take a
  // partial that a sling is opening); held across their file work.
  // Declared before the sling tables: their entries' holds reach it as
  // they go.
  mutable std::mutex partialsMu_;
  std::map<std::string, int> partialsHeld_;  // stem -> holds
  std::condition_variable sweepWake_;        // with tasksMu_: Shutdown

  mutable std::shared_mutex mu_;  // guards conns_
  std::map<std::string, std::shared_ptr<PeerConn>> conns_;

  std::mutex slingMu_;  // guards both sling tables
  // Keyed by (sling id, peer): one booth sling id goes to several peers.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<OutgoingSling>> outSlings_;
  // Keyed by (peer, sling id): another peer's id never cuts off a transfer.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<IncomingSling>> inSlings_;
  // Keyed by (sling id, peer): outgoing slings cut on their way, to go on
  // when the peer is back.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<CutSling>> cutOut_;

  // Writes and hashes incoming slings' data, and ends them, in arrival
  // order behind the receive loops (see receiveSlingData). Stopped by
  // Shutdown once every loop has ended.
  SerialWorker slingDisk_;
  std::mutex spareMu_;
  std::vector<std::string> spare_;
  std::mutex shutdownMu_;  // one Shutdown at a time
  std::mutex tasksMu_;     // guards the fields below
  std::condition_variable handshakesDone_;
  std::map<uint64_t, Context> handshakes_;
  std::map<uint64_t, std::jthread> tasks_;
  std::vector<uint64_t> finished_;  // tasks whose function has returned
  uint64_t nextID_ = 0;
  bool stopping_ = false;

  // Inbound greetings admitted by AcceptAsync, by admission order.
  struct Greeting {
    std::string ip;
    Context ctx;
    bool cancelled = false;
  };
  std::map<uint64_t, Greeting> greetings_;  // under tasksMu_
  std::condition_variable greetingsChanged_;
};

}  // namespace tandemoor
