/*
 * Keeps one paired host name in the settings and copies messages to that host without making the
 * caller wait. relayToTwin looks up the connection and queues a mirror; runRelay takes mirrors off
 * in order and writes them one at a time. Around each write it publishes a record in writing_,
 * which runWatch uses to close a connection that has stalled. The queue, its byte count, the write
 * record and the deadline share relayMu_, which is released during the write itself. Incoming
 * mirrors take a separate path through OnMirror.
 */
#include "app/twin.h"

#include "app/records.h"
#include "base/log.h"
#include "base/text.h"
#include "store/store.h"

namespace tandemoor {

Twin::Twin(AppEnv& env) : env_(env), writeDeadline_(kRelayWriteDeadline) {
  watchTask_ = std::jthread([this](std::stop_token stop) { runWatch(stop); });
  relayTask_ = std::jthread([this](std::stop_token stop) { runRelay(stop); });
}

Twin::~Twin() {
  relayTask_.request_stop();
  relayCv_.notify_all();
}

Result<std::string> Twin::GetTwin() {
  auto* st = TRY(env_.NeedStore());
  return st->GetSetting(env_.ctx, kTwinSetting);
}

Status Twin::SetTwin(const std::string& hostname) {
  auto* st = TRY(env_.NeedStore());
  // Trimmed before both checks, so a name of blanks counts as empty and this node's own name is
  // caught even with spaces around it.
  std::string name(TrimSpace(hostname));
  if (name.empty()) return Fail("hostname required");
  if (name == env_.Hostname()) return Fail("cannot pair with yourself");
  return st->SetSetting(env_.ctx, kTwinSetting, name);
}

Status Twin::ClearTwin() {
  auto* st = TRY(env_.NeedStore());
  return st->DeleteSetting(env_.ctx, kTwinSetting);
}

std::string Twin::twinName() {
  auto* st = env_.Store();
  if (st == nullptr) return "";
  auto v = st->GetSetting(env_.ctx, kTwinSetting);
  return v ? *v : "";
}

void Twin::relayToTwin(const std::string& originalPeer, const std::string& direction, const std::string& text,
                       const Time& at, const std::string& boothID) {
  auto* hub = env_.Hub();
  if (hub == nullptr) return;
  std::string twin = twinName();
  if (twin.empty() || twin == env_.hostname) return;
  auto conn = hub->Get(twin);
  if (!conn) return;
  // Neither the event pump nor a page call waits on the twin: two twins'
  // pumps writing to each other while both their event queues are full
  // (their receive loops waiting for room) would wait for ever.
  Mirror m{std::move(conn), proto::TwinSyncMessage{originalPeer, direction, text, at, boothID}};
  size_t c = cost(m);
  {
    std::lock_guard lk(relayMu_);
    // relayBytes_ also counts the mirror being written. With 16,777,000 bytes counted and one
    // mirror queued, another with 100 bytes of strings costs 356 and would pass 16,777,216, so it
    // is dropped. An empty queue accepts a mirror of any size.
    if (!relayQueue_.empty() && relayBytes_ + c > kRelayPendingBytes) {
      if (!dropping_) Logf("twin relay: %zu bytes waiting for %s; dropping mirrors", relayBytes_, twin.c_str());
      dropping_ = true;
      return;
    }
    dropping_ = false;
    relayBytes_ += c;
    relayQueue_.push_back(std::move(m));
  }
  relayCv_.notify_one();
}

// Must give the same figure at queueing and after the write, or relayBytes_ drifts; a queued body
// therefore must not change.
size_t Twin::cost(const Mirror& m) {
  const auto& b = m.body;
  return kMirrorOverhead + b.OriginalPeer.size() + b.Direction.size() + b.Text.size() + b.BoothID.size();
}

void Twin::SetWriteDeadline(std::chrono::milliseconds d) {
  {
    std::lock_guard lk(relayMu_);
    writeDeadline_ = d;
    // A sleeping runWatch has already computed its due time; the new generation makes its wait
    // condition true so that it recomputes.
    ++deadlineGen_;
  }
  watchCv_.notify_all();
}

size_t Twin::PendingMirrors() {
  std::lock_guard lk(relayMu_);
  return relayQueue_.size();
}

void Twin::runRelay(std::stop_token stop) {
  for (;;) {
    Mirror m;
    {
      std::unique_lock lk(relayMu_);
      if (!relayCv_.wait(lk, stop, [&] { return !relayQueue_.empty(); })) return;
      m = std::move(relayQueue_.front());
      relayQueue_.pop_front();
      writing_.conn = m.conn;
      ++writing_.seq;
      writing_.progressAt = std::chrono::steady_clock::now();
      // Read before the write starts, so bytes this write sends count as progress.
      writing_.sentAt = m.conn->conn().BytesSent();
    }
    watchCv_.notify_all();
    (void)m.conn->WriteFrame(m.body);
    {
      std::lock_guard lk(relayMu_);
      writing_.conn.reset();
      relayBytes_ -= cost(m);
    }
    watchCv_.notify_all();
  }
}

void Twin::runWatch(std::stop_token stop) {
  std::unique_lock lk(relayMu_);
  while (!stop.stop_requested()) {
    if (!writing_.conn) {
      watchCv_.wait(lk, stop, [&] { return writing_.conn != nullptr; });
      continue;
    }
    uint64_t seq = writing_.seq, gen = deadlineGen_;
    // Progress is noticed only when a deadline expires. With 10 s, bytes last taken at 1 s are
    // seen at 10 s, and closing comes at 20 s at the earliest.
    auto due = writing_.progressAt + writeDeadline_;
    auto now = std::chrono::steady_clock::now();
    if (now < due) {
      // Woken early by the write's end, the next write or a new deadline.
      watchCv_.wait_until(lk, stop, due, [&] { return writing_.seq != seq || !writing_.conn || deadlineGen_ != gen; });
      continue;
    }
    std::shared_ptr<PeerConn> conn = writing_.conn;
    // The twin took bytes since the last look: it reads, if slowly.
    if (uint64_t sent = conn->conn().BytesSent(); sent != writing_.sentAt) {
      writing_.sentAt = sent;
      writing_.progressAt = now;
      continue;
    }
    long long ms = writeDeadline_.count();
    // Released because runRelay needs this mutex to record the end of the failed write; the local
    // conn keeps the connection alive meanwhile.
    lk.unlock();
    Logf("twin relay: %s took no mirror for %lld ms; closing its connection", conn->Name.c_str(), ms);
    conn->Close();  // the pending write fails at once
    lk.lock();
    // Without this wait the loop would find the same write still overdue and close again.
    watchCv_.wait(lk, stop, [&] { return writing_.seq != seq || !writing_.conn; });
  }
}

void Twin::OnMirror(const HubEvent& ev, const proto::TwinSyncMessage& m) {
  // Only the device named here as the twin writes into this history.
  std::string twin = twinName();
  if (twin.empty() || twin != ev.Peer) return;

  store::Message row = mirroredMessageRow(m);
  if (auto* st = env_.Store()) (void)st->AppendMessageFull(env_.ctx, row);
  env_.Emit("message", toMessageRecord(row));
  // Mirrors go one hop: never relayed further.
}

}  // namespace tandemoor
