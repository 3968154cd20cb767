#include "app/twin.h"

#include "app/records.h"
#include "base/log.h"
#include "base/text.h"
#include "store/store.h"

namespace tandemoor {

Twin::Twin(AppEnv& env) : env_(env) {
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
  {
    std::lock_guard lk(relayMu_);
    if (!relayQueue_.empty() && relayBytes_ + text.size() > kRelayPendingBytes) {
      if (!dropping_) Logf("twin relay: %zu bytes waiting for %s; dropping mirrors", relayBytes_, twin.c_str());
      dropping_ = true;
      return;
    }
    dropping_ = false;
    relayBytes_ += text.size();
    relayQueue_.push_back(Mirror{std::move(conn), proto::TwinSyncMessage{originalPeer, direction, text, at, boothID}});
  }
  relayCv_.notify_one();
}

void Twin::runRelay(std::stop_token stop) {
  for (;;) {
    Mirror m;
    {
      std::unique_lock lk(relayMu_);
      if (!relayCv_.wait(lk, stop, [&] { return !relayQueue_.empty(); })) return;
      m = std::move(relayQueue_.front());
      relayQueue_.pop_front();
    }
    (void)m.conn->WriteFrame(m.body);
    std::lock_guard lk(relayMu_);
    relayBytes_ -= m.body.Text.size();
  }
}

bool Twin::HandleEvent(const HubEvent& ev) {
  if (ev.Kind != hubev::kTwinSyncedMessage) return false;
  const auto* m = std::get_if<proto::TwinSyncMessage>(&ev.Data);
  if (m == nullptr) return true;
  // Only the device named here as the twin writes into this history.
  std::string twin = twinName();
  if (twin.empty() || twin != ev.Peer) return true;

  store::Message row;
  row.Peer = m->OriginalPeer;
  row.Direction = m->Direction;
  row.Text = m->Text;
  row.At = m->At;
  row.BoothID = m->BoothID;
  if (auto* st = env_.Store()) (void)st->AppendMessageFull(env_.ctx, row);

  MessageRecord rec;
  rec.Peer = m->OriginalPeer;
  rec.Direction = m->Direction;
  rec.Text = m->Text;
  rec.At = UTCText(m->At);
  rec.BoothID = m->BoothID;
  env_.Emit("message", rec);
  // Mirrors go one hop: never relayed further.
  return true;
}

}  // namespace tandemoor
