// The hub's send family and the operations on every connection.
#include "peer/hub.h"

namespace tandemoor {

template <class T>
Status Hub::sendBody(const std::string& peer, const T& body) {
  auto c = Get(peer);
  if (!c) return Fail(ErrNoConnection(peer));
  return c->WriteFrame(body);
}

Status Hub::SendBooth(const std::string& peer, const std::string& boothID, const std::string& text) {
  proto::Message m;
  m.Text = text;
  m.At = Time::Now().UTC();
  m.BoothID = boothID;
  return sendBody(peer, m);
}

Status Hub::SendBoothInvite(const std::string& peer, const proto::BoothInvite& b) { return sendBody(peer, b); }
Status Hub::SendShowtimeStart(const std::string& peer, const proto::ShowtimeStart& b) { return sendBody(peer, b); }
Status Hub::SendShowtimeState(const std::string& peer, const proto::ShowtimeState& b) { return sendBody(peer, b); }
Status Hub::SendShowtimeEnd(const std::string& peer, const proto::ShowtimeEnd& b) { return sendBody(peer, b); }
Status Hub::SendNotepadUpdate(const std::string& peer, const proto::NotepadUpdate& b) { return sendBody(peer, b); }
Status Hub::SendTwinSyncMessage(const std::string& peer, const proto::TwinSyncMessage& b) {
  return sendBody(peer, b);
}
Status Hub::SendMessageReaction(const std::string& peer, const proto::MessageReaction& b) {
  return sendBody(peer, b);
}
Status Hub::SendMessageEdit(const std::string& peer, const proto::MessageEdit& b) { return sendBody(peer, b); }
Status Hub::SendMessageDelete(const std::string& peer, const proto::MessageDelete& b) { return sendBody(peer, b); }
Status Hub::SendMessagePin(const std::string& peer, const proto::MessagePin& b) { return sendBody(peer, b); }
Status Hub::SendPeerStatus(const std::string& peer, const proto::PeerStatus& b) { return sendBody(peer, b); }

void Hub::BroadcastPeerStatus(const proto::PeerStatus& b) {
  std::string frame;
  if (!proto::AppendFrame(frame, proto::PeerStatus::kType, b)) return;
  // Each peer's copy is written by a task of its own: the caller (a page
  // call) never waits on a peer that stopped reading, and that peer's write
  // deadline closes it meanwhile. Frames to one peer keep their order.
  for (const auto& c : connections()) {
    if (c->Queue(frame)) startTask([c] { c->FlushQueued(); });
  }
}

void Hub::ByeAll(const std::string& reason) {
  auto conns = connections();
  if (conns.empty()) return;
  std::string frame;
  (void)proto::AppendFrame(frame, proto::Bye::kType, proto::Bye{reason});
  // Every goodbye has its own deadline and they run side by side, so a
  // peer that stopped reading (or a transfer stuck on its full buffers,
  // holding the write lock) costs only its own goodbye.
  std::vector<std::jthread> byes;
  byes.reserve(conns.size());
  for (const auto& c : conns) {
    byes.emplace_back([c, &frame] {
      if (!frame.empty()) (void)c->WriteEncoded(frame, kByeTimeout);
      c->Close();
    });
  }
}

std::vector<std::shared_ptr<PeerConn>> Hub::connections() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<PeerConn>> out;
  out.reserve(conns_.size());
  for (const auto& [name, c] : conns_) out.push_back(c);
  return out;
}

}  // namespace tandemoor
