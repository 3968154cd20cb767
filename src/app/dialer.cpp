/*
 * Runs one background task that alternates a dialling round with a wait of kDialTick, cut short by
 * a poke or a stop. A round matches the peers worth a connection against the node's status and
 * calls connect_ for those online and not connected, held, pausing or being yielded to. mu_ guards
 * the shared sets and tries and is not held during a dial.
 */
#include "app/dialer.h"

#include <random>

#include "base/log.h"

namespace tandemoor {

Dialer::Dialer(AppEnv& env, ConnectFn connect) : env_(env), connect_(std::move(connect)) {}

Dialer::~Dialer() { Stop(); }

void Dialer::Start() {
  std::lock_guard lk(mu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Dialer::Stop() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock but joined without it, when t goes out of scope: run takes mu_
    // itself, so joining under it could hang.
    t = std::move(task_);
  }
  if (t.joinable()) {
    t.request_stop();
    wake_.notify_all();
  }
}

void Dialer::Poke(const std::string& peer) {
  {
    std::lock_guard lk(mu_);
    poked_.insert(peer);
  }
  wake_.notify_all();
}

void Dialer::Hold(const std::string& peer) {
  std::lock_guard lk(mu_);
  held_.insert(peer);
}

void Dialer::Release(const std::string& peer) {
  std::lock_guard lk(mu_);
  held_.erase(peer);
  tries_.erase(peer);
}

std::chrono::milliseconds Dialer::PauseAfter(int failures) {
  std::chrono::milliseconds p = kDialFirstPause;
  // One failure gives 1 s, two give 2 s, six 32 s; a seventh doubles to 64 s and is cut to 60 s.
  for (int i = 1; i < failures && p < kDialMaxPause; i++) p *= 2;
  return std::min<std::chrono::milliseconds>(p, kDialMaxPause);
}

void Dialer::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    dialRound();
    std::unique_lock lk(mu_);
    wake_.wait_for(lk, stop, kDialTick, [&] { return !poked_.empty(); });
  }
}

std::set<std::string> Dialer::wanted() {
  std::set<std::string> out;
  auto* st = env_.Store();
  if (st == nullptr) return out;
  if (auto peers = st->Peers(env_.ctx))
    for (const auto& p : *peers) out.insert(p.Name);
  if (auto booths = st->ListBooths(env_.ctx))
    for (const auto& b : *booths)
      if (auto members = st->BoothMembers(env_.ctx, b.ID))
        for (const auto& m : *members) out.insert(m.PeerName);
  if (auto waiting = st->OutboxPeers(env_.ctx)) out.insert(waiting->begin(), waiting->end());
  out.erase(env_.hostname);
  return out;
}

void Dialer::dialRound() {
  Hub* hub = env_.Hub();
  Node* node = env_.Node();
  if (hub == nullptr || node == nullptr) return;
  {
    std::lock_guard lk(mu_);
    // Cleared before the peers are read, so that a poke arriving during the round ends the next
    // wait at once.
    poked_.clear();
  }
  auto status = node->Status(Context::WithTimeout(env_.ctx, std::chrono::seconds(5)));
  if (!status) return;
  std::set<std::string> want = wanted();
  thread_local std::mt19937 rng{std::random_device{}()};
  const std::string self = env_.Hostname();
  for (const auto& n : status->Peers) {
    if (!n.Online || !want.contains(n.HostName)) continue;
    auto now = std::chrono::steady_clock::now();
    if (hub->Get(n.HostName)) {
      std::lock_guard lk(mu_);
      if (auto it = tries_.find(n.HostName); it != tries_.end()) it->second.waitingSince = {};
      continue;
    }
    {
      std::lock_guard lk(mu_);
      if (held_.contains(n.HostName)) continue;
      Try& t = tries_[n.HostName];
      if (now < t.next) continue;
      if (self > n.HostName) {
        // With the first sighting at 10 s, this node dials from 15 s on. A failed try keeps this
        // start, so later tries wait only for t.next.
        if (t.waitingSince == std::chrono::steady_clock::time_point{}) t.waitingSince = now;
        if (now - t.waitingSince < kDialYield) continue;
      }
    }
    Status st = connect_(n.HostName);
    std::lock_guard lk(mu_);
    // Looked up again: Release may have erased the entry while the lock was off during the dial.
    Try& t = tries_[n.HostName];
    if (st) {
      t = Try{};
      continue;
    }
    ++t.failures;
    auto pause = PauseAfter(t.failures);
    // Up to a quarter more, so that two nodes that keep meeting halfway drift apart.
    auto jitter = std::uniform_int_distribution<int64_t>(0, pause.count() / 4)(rng);
    t.next = now + pause + std::chrono::milliseconds(jitter);
    if (t.failures == 1) Logf("dialer: %s: %s", n.HostName.c_str(), st.error().c_str());
  }
}

}  // namespace tandemoor
