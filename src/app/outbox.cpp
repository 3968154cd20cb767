#include "app/outbox.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "peer/frame.h"

namespace tandemoor {

using nlohmann::json;

namespace {

// Items read from the store per round of a flush.
constexpr int kFlushBatch = 256;

bool hasReceipts(const PeerConn& c) { return c.Has(proto::kFeatureReceipts); }

}  // namespace

bool OnTailnet(const AppEnv& env, const std::string& peer) {
  Node* node = env.Node();
  if (node == nullptr || peer.empty()) return false;
  auto st = node->Status(Context::WithTimeout(env.ctx, std::chrono::seconds(5)));
  if (!st) return false;
  for (const auto& n : st->Peers)
    if (n.HostName == peer) return true;
  return false;
}

std::vector<std::string> KnownPeers(const AppEnv& env, const std::vector<std::string>& names) {
  std::set<std::string> tailnet;
  bool asked = false;
  auto* hub = env.Hub();
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (hub == nullptr || !hub->Get(n)) {
      if (!asked) {
        asked = true;
        if (Node* node = env.Node())
          if (auto st = node->Status(Context::WithTimeout(env.ctx, std::chrono::seconds(5))))
            for (const auto& p : st->Peers) tailnet.insert(p.HostName);
      }
      if (!tailnet.contains(n)) continue;
    }
    out.push_back(n);
  }
  return out;
}

Status Outbox::checkFits(const store::OutboxItem& it) {
  std::string frame;
  if (!proto::AppendEnvelopeFrame(frame, proto::Envelope{it.Type, it.Body}))
    return Fail(Strf("message too long (at most %zu characters)", kMaxMessageChars));
  return {};
}

void AttachDelivery(store::Store& st, const Context& ctx, std::vector<MessageRecord>& recs) {
  std::vector<std::string> uuids;
  for (const auto& r : recs)
    if (r.Direction == "out" && !r.UUID.empty()) uuids.push_back(r.UUID);
  auto known = st.Deliveries(ctx, uuids);
  if (!known) return;
  std::map<std::string, std::vector<std::string>> members;  // per booth, read once
  static const std::map<std::string, std::string> kNone;
  for (auto& r : recs) {
    if (r.Direction != "out") continue;
    auto it = known->find(r.UUID);
    const auto& byPeer = it == known->end() ? kNone : it->second;
    if (r.BoothID.empty()) {
      r.Delivery = Outbox::Overall({r.Peer}, byPeer);
      continue;
    }
    auto m = members.find(r.BoothID);
    if (m == members.end()) {
      std::vector<std::string> names;
      if (auto ms = st.BoothMembers(ctx, r.BoothID))
        for (const auto& bm : *ms) names.push_back(bm.PeerName);
      m = members.emplace(r.BoothID, std::move(names)).first;
    }
    std::vector<std::string> others;
    for (const auto& n : m->second)
      if (n != r.Peer) others.push_back(n);
    r.Delivery = Outbox::Overall(others, byPeer);
    for (const auto& [peer, word] : byPeer)
      if (word == store::delivery::kDelivered) r.DeliveredTo.push_back(peer);
  }
}

Outbox::Outbox(AppEnv& env) : env_(env) {}

Outbox::~Outbox() { Stop(); }

void Outbox::Stop() {
  for (;;) {
    std::map<uint64_t, std::jthread> all;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      if (tasks_.empty()) {
        // A node started again (with a new hub) takes tasks again.
        stopping_ = false;
        return;
      }
      all.swap(tasks_);
      finished_.clear();
    }
    all.clear();  // joins
  }
}

void Outbox::startTask(std::function<void()> fn) {
  std::vector<std::jthread> done;
  std::lock_guard lk(mu_);
  if (stopping_) return;
  for (uint64_t id : finished_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    done.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  finished_.clear();
  uint64_t id = ++nextTask_;
  // The task reports itself finished under mu_, which this scope holds
  // until the task is in the table.
  tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                   fn();
                   std::lock_guard lk(mu_);
                   finished_.push_back(id);
                 }));
  // `done` holds threads whose function has returned; they are joined as
  // it goes out of scope, after the lock (declared later) is released.
}

std::shared_ptr<Outbox::PeerState> Outbox::state(const std::string& peer) {
  std::lock_guard lk(mu_);
  auto& s = peers_[peer];
  if (!s) s = std::make_shared<PeerState>();
  return s;
}

Status Outbox::Send(const std::vector<store::OutboxItem>& items, const store::Message* m) {
  store::Outgoing out;
  out.items = items;
  out.message = m;
  return Send(std::move(out));
}

Status Outbox::Send(store::Outgoing out) {
  auto* st = TRY(env_.NeedStore());
  auto* hub = env_.Hub();
  // Towards a peer that a file is being sent to, a write may wait behind the
  // transfer's until the write deadline: the items are stored and written
  // by a task, and the caller does not wait.
  auto busy = [hub](const std::string& p) { return hub != nullptr && hub->SendingSlingTo(p); };
  std::set<std::string> peers;
  for (const auto& it : out.items) peers.insert(it.Peer);
  if (peers.size() == 1 && out.notepad == nullptr && !busy(*peers.begin()))
    if (std::optional<Status> sent = sendNow(*peers.begin(), out.items, out.message)) return *sent;

  std::vector<std::shared_ptr<PeerState>> states;
  for (const auto& p : peers) {
    auto ps = state(p);
    std::lock_guard lk(ps->countMu);
    ps->storing++;
    ps->drained = false;
    states.push_back(std::move(ps));
  }
  out.leaveOutFull = true;
  auto stored = st->Enqueue(env_.ctx, out);
  for (const auto& ps : states) {
    std::lock_guard lk(ps->countMu);
    ps->storing--;
    ps->stored = true;
    ps->drained = false;
  }
  if (!stored) return std::unexpected(stored.error());
  for (const auto& p : stored->full) {
    peers.erase(p);
    std::string why = "left out: " + store::ErrOutboxFull(p).text();
    Logf("outbox: %s", why.c_str());
    env_.Emit("info", json{{"peer", p}, {"text", why}, {"at", Time::Now().Format()}});
  }
  for (const auto& p : peers) {
    if (hub == nullptr || !hub->Get(p)) {
      if (onWaiting) onWaiting(p);
    } else if (busy(p)) {
      startTask([this, p] { Flush(p); });
    } else {
      Flush(p);
    }
  }
  return {};
}

std::optional<Status> Outbox::sendNow(const std::string& peer, const std::vector<store::OutboxItem>& items,
                                      const store::Message* m) {
  // Only messages: each has a uuid for its receipt, so nothing else (no
  // mark) is owed after them.
  for (const auto& it : items)
    if (it.MessageUUID.empty()) return std::nullopt;
  auto* hub = env_.Hub();
  auto* st = env_.Store();
  if (hub == nullptr || st == nullptr || items.empty()) return std::nullopt;
  auto ps = state(peer);
  // A flush under way may be waiting on the peer: the usual way then.
  std::unique_lock lk(ps->mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  auto conn = hub->Get(peer);
  // Everything stored for the peer has been written on this connection and
  // no send is storing: written now, this message keeps its place in line.
  if (!conn || conn->Closed() || ps->conn.lock() != conn) return std::nullopt;
  {
    std::lock_guard clk(ps->countMu);
    if (!ps->drained || ps->storing > 0) return std::nullopt;
  }

  // From the first write on, the peer may answer before the store below
  // commits: OnReceipt keeps such receipts for this send (see early).
  std::vector<std::string> uuids;
  for (const auto& it : items) uuids.push_back(it.MessageUUID);
  {
    std::lock_guard elk(ps->earlyMu);
    ps->inFlight.insert(uuids.begin(), uuids.end());
  }
  std::vector<std::string> receipted;  // what came back before the store
  auto landed = [&] {
    std::lock_guard elk(ps->earlyMu);
    for (const auto& u : uuids) {
      ps->inFlight.erase(u);
      if (ps->early.erase(u) > 0) receipted.push_back(u);
    }
  };

  std::vector<store::OutboxItem> rows = items;
  std::string frame;
  bool written = true;
  for (auto& it : rows) {
    frame.clear();
    if (!proto::AppendEnvelopeFrame(frame, proto::Envelope{it.Type, it.Body}) || !conn->WriteEncoded(frame)) {
      written = false;
      break;
    }
  }
  if (!written) {
    // Cut part way: everything is stored as waiting and goes again, in
    // order, on the next connection (the peer stores a message once).
    {
      std::lock_guard clk(ps->countMu);
      ps->drained = false;
    }
    Status stored = st->Enqueue(env_.ctx, items, m);
    landed();  // any receipt is taken when the items go again
    TRY(std::move(stored));
    if (onWaiting) onWaiting(peer);
    return Status{};
  }

  // Had this program stopped just now, the peer would still get what the
  // socket took; only this side's copy would be missing.
  const bool receipts = hasReceipts(*conn);
  std::vector<int64_t> ids;
  if (receipts) {
    for (auto& it : rows) it.Sent = true;  // kept until the receipt comes
  } else {
    rows.clear();  // towards a peer without receipts, written is done
  }
  Status stored = st->Enqueue(env_.ctx, rows, m, &ids);
  landed();
  if (!stored) {
    Logf("outbox: store what was written to %s: %s", peer.c_str(), stored.error().c_str());
    return stored;
  }
  {
    // A send that stored meanwhile (it does not wait for this one) may hold
    // an item before these: the next flush then writes from where the last
    // one ended, these again among them (the peer stores a message once).
    std::lock_guard clk(ps->countMu);
    if (!ids.empty() && ps->storing == 0 && !ps->stored) ps->written = std::max(ps->written, ids.back());
  }
  // The next send to this peer may go now; what is left only tells.
  lk.unlock();
  for (const auto& it : items) emitSent(peer, it);
  if (!receipted.empty())
    if (auto taken = st->ApplyReceipt(env_.ctx, peer, receipted, Time::Now().UTC())) delivered(peer, *taken);
  return Status{};
}

void Outbox::Flush(const std::string& peer) {
  auto* hub = env_.Hub();
  auto* st = env_.Store();
  if (hub == nullptr || st == nullptr) return;
  auto ps = state(peer);
  std::lock_guard lk(ps->mu);
  {
    std::lock_guard clk(ps->countMu);
    ps->drained = false;  // until this flush finds nothing more
    ps->stored = false;   // what was stored so far, this flush reads
  }
  auto conn = hub->Get(peer);
  if (!conn || conn->Closed()) return;
  if (ps->conn.lock() != conn) {
    // A new connection: whatever is still waiting goes out on it, the
    // messages written on an earlier one whose receipt never came included.
    ps->conn = conn;
    ps->written = 0;
  }
  const bool receipts = hasReceipts(*conn);
  // Items without a uuid written in this flush: an OUTBOX_MARK after them
  // asks the peer to say they arrived.
  bool unmarked = false;
  std::string frame;
  bool all = false;  // nothing more is waiting
  for (;;) {
    auto items = st->OutboxAfter(env_.ctx, peer, ps->written, kFlushBatch);
    if (!items) break;
    if (items->empty()) {
      all = true;
      break;
    }
    std::vector<int64_t> sent, done;
    std::vector<const store::OutboxItem*> nowSent;
    bool cut = false;
    for (const auto& it : *items) {
      frame.clear();
      if (!proto::AppendEnvelopeFrame(frame, proto::Envelope{it.Type, it.Body})) {
        // Never writable (the store's copy is damaged): it would block the
        // queue for good.
        Logf("outbox: dropped an unwritable %s item for %s", it.Type.c_str(), peer.c_str());
        done.push_back(it.ID);
        ps->written = it.ID;
        continue;
      }
      if (!conn->WriteEncoded(frame)) {
        cut = true;
        break;
      }
      ps->written = it.ID;
      if (receipts) {
        // Kept until the peer's receipt or its answer to a mark: a write
        // is no proof of arrival (the connection may be cut, or replaced
        // by the peer, before the peer reads it).
        if (!it.Sent) sent.push_back(it.ID);
        if (it.MessageUUID.empty()) unmarked = true;
      } else {
        done.push_back(it.ID);
      }
      if (!it.MessageUUID.empty() && !it.Sent) nowSent.push_back(&it);
    }
    // A failure here leaves the items waiting: they go again on the next
    // connection, and the receiver stores each message once.
    if (auto ok = st->OutboxWritten(env_.ctx, sent, done); !ok)
      Logf("outbox: record written items for %s: %s", peer.c_str(), ok.error().c_str());
    for (const auto* it : nowSent) emitSent(peer, *it);
    if (cut) return;
    // A short batch was all there was: an item queued since then comes with
    // a Flush of its own, which waits for this one.
    if (items->size() < static_cast<size_t>(kFlushBatch)) {
      all = true;
      break;
    }
  }
  {
    // A send that stored, or is storing, since this flush began has an item
    // it may not have seen: its own flush comes after this one.
    std::lock_guard clk(ps->countMu);
    ps->drained = all && ps->storing == 0 && !ps->stored;
  }
  if (!unmarked) return;
  frame.clear();
  // Raised before the write: the answer may come before the write returns.
  // Marks only grow while mu is held, so a plain store keeps the highest.
  if (ps->asked < ps->written) ps->asked = ps->written;
  if (proto::AppendFrame(frame, proto::kOutboxMark, proto::OutboxMark{ps->written})) (void)conn->WriteEncoded(frame);
}

void Outbox::OnConnect(const HubEvent& ev) {
  startTask([this, peer = ev.Peer] { Flush(peer); });
}

void Outbox::OnReceipt(const HubEvent& ev, const proto::MessageReceipt& r) {
  auto* st = env_.Store();
  if (st == nullptr || r.UUIDs.size() > kMaxReceiptUUIDs) return;
  if (r.Mark > 0) {
    // Only a mark this node wrote counts: a peer cannot clear items it was
    // never sent.
    if (r.Mark <= state(ev.Peer)->asked)
      if (auto gone = st->OutboxMarked(env_.ctx, ev.Peer, r.Mark); !gone)
        Logf("outbox: answer to mark for %s: %s", ev.Peer.c_str(), gone.error().c_str());
  }
  // Only messages in this peer's queue are taken: a peer cannot mark
  // anything delivered that was not sent to it.
  //
  // A message written ahead of its store (sendNow) can be receipted before
  // that store commits: such a receipt is kept for the send, which takes
  // it once stored.
  std::vector<std::string> now;
  auto ps = state(ev.Peer);
  {
    std::lock_guard lk(ps->earlyMu);
    for (const auto& uuid : r.UUIDs) {
      if (ps->inFlight.contains(uuid))
        ps->early.insert(uuid);
      else
        now.push_back(uuid);
    }
  }
  if (r.Refused.size() <= kMaxReceiptUUIDs) refused(ev.Peer, r.Refused);
  if (now.empty()) return;
  if (auto taken = st->ApplyReceipt(env_.ctx, ev.Peer, now, Time::Now().UTC())) delivered(ev.Peer, *taken);
}

void Outbox::refused(const std::string& peer, const std::vector<std::string>& uuids) {
  if (uuids.empty()) return;
  auto* st = env_.Store();
  auto taken = st->ApplyRefusal(env_.ctx, peer, uuids, Time::Now().UTC());
  if (!taken) return;
  for (const auto& uuid : *taken) {
    std::string booth, where;
    if (auto m = st->FindMessageByUUID(env_.ctx, uuid)) booth = m->BoothID;
    if (auto b = st->GetBooth(env_.ctx, booth)) where = " to booth " + Quote(b->Name);
    std::string why = "refused a post" + where + ": not a member there";
    Logf("outbox: %s %s (%s)", peer.c_str(), why.c_str(), uuid.c_str());
    emitDelivery(uuid, peer, store::delivery::kRefused, booth);
    env_.Emit("info", json{{"peer", peer}, {"text", why}, {"at", Time::Now().Format()}});
  }
}

void Outbox::emitSent(const std::string& peer, const store::OutboxItem& it) {
  std::string booth;
  if (it.Type == proto::kMessage)
    if (auto m = proto::DecodeBody<proto::Message>(it.Body)) booth = m->BoothID;
  emitDelivery(it.MessageUUID, peer, store::delivery::kSent, booth);
}

void Outbox::delivered(const std::string& peer, const std::vector<std::string>& uuids) {
  auto* st = env_.Store();
  for (const auto& uuid : uuids) {
    std::string booth;
    if (auto m = st->FindMessageByUUID(env_.ctx, uuid)) booth = m->BoothID;
    emitDelivery(uuid, peer, store::delivery::kDelivered, booth);
  }
}

void Outbox::Receipt(const std::string& peer, const std::vector<std::string>& uuids) {
  answerAbout(peer, uuids, &proto::MessageReceipt::UUIDs);
}

void Outbox::Refuse(const std::string& peer, const std::vector<std::string>& uuids) {
  auto* hub = env_.Hub();
  if (hub == nullptr) return;
  if (auto conn = hub->Get(peer); !conn || !conn->Has(proto::kFeatureRefusals)) return;
  answerAbout(peer, uuids, &proto::MessageReceipt::Refused);
}

void Outbox::answerAbout(const std::string& peer, const std::vector<std::string>& uuids,
                         std::vector<std::string> proto::MessageReceipt::*list) {
  Time now = Time::Now().UTC();
  for (size_t at = 0; at < uuids.size(); at += kMaxReceiptUUIDs) {
    size_t n = std::min(kMaxReceiptUUIDs, uuids.size() - at);
    proto::MessageReceipt r;
    r.At = now;
    (r.*list).assign(uuids.begin() + at, uuids.begin() + at + n);
    answer(peer, std::move(r));
  }
}

void Outbox::OnMark(const HubEvent& ev, const proto::OutboxMark& m) {
  if (m.Mark > 0) answer(ev.Peer, proto::MessageReceipt{{}, Time::Now().UTC(), m.Mark});
}

void Outbox::answer(const std::string& peer, proto::MessageReceipt r) {
  auto* hub = env_.Hub();
  if (hub == nullptr) return;
  auto conn = hub->Get(peer);
  if (!conn || !hasReceipts(*conn)) return;
  std::string frame;
  if (!proto::AppendFrame(frame, proto::kMessageReceipt, r)) return;
  // Written by a task: the pump never waits on a peer. An answer that is
  // lost (a full or closed queue) only costs a resend and another answer.
  if (conn->Queue(std::move(frame))) startTask([conn] { conn->FlushQueued(); });
}

std::string Outbox::Overall(const std::vector<std::string>& peers, const std::map<std::string, std::string>& byPeer) {
  if (peers.empty()) return std::string(store::delivery::kSent);
  bool all = true;
  for (const auto& p : peers) {
    auto it = byPeer.find(p);
    if (it == byPeer.end()) {
      all = false;
      continue;
    }
    if (it->second == store::delivery::kQueued) return it->second;
    if (it->second != store::delivery::kDelivered) all = false;
  }
  return std::string(all ? store::delivery::kDelivered : store::delivery::kSent);
}

void Outbox::emitDelivery(const std::string& uuid, const std::string& peer, std::string_view word,
                          const std::string& boothID) {
  // A flush reports "sent" after its writes, and the peer's receipt may be
  // taken (and "delivered" reported) in between: one report at a time, each
  // from what the store says by then, so the last one the page gets is the
  // furthest. The store's word only moves forward.
  std::lock_guard lk(emitMu_);
  auto* st = env_.Store();
  std::map<std::string, std::string> byPeer;
  if (auto d = st->Deliveries(env_.ctx, {uuid}); d && d->contains(uuid)) byPeer = (*d)[uuid];
  auto rank = [](std::string_view w) {
    return w == store::delivery::kDelivered ? 2 : w == store::delivery::kSent ? 1 : 0;
  };
  std::string mine(word);
  if (auto it = byPeer.find(peer); it != byPeer.end() && rank(it->second) > rank(mine)) mine = it->second;
  std::string overall = mine;
  if (!boothID.empty()) {
    // A booth post is as far as its slowest member.
    std::vector<std::string> members;
    if (auto ms = st->BoothMembers(env_.ctx, boothID))
      for (const auto& m : *ms)
        if (m.PeerName != env_.hostname) members.push_back(m.PeerName);
    overall = Overall(members, byPeer);
  }
  // "peerDelivery" is where it stands with `peer` alone: for a booth post
  // the page keeps who has it.
  env_.Emit(kDeliveryEvent, json{{"uuid", uuid},
                                 {"peer", peer},
                                 {"delivery", overall},
                                 {"boothId", boothID},
                                 {"peerDelivery", mine}});
}

}  // namespace tandemoor
