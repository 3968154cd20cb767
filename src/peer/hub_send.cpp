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
  for (const auto& name : Names()) (void)SendPeerStatus(name, b);
}

void Hub::ByeAll(const std::string& reason) {
  std::vector<std::shared_ptr<PeerConn>> conns;
  {
    std::shared_lock lk(mu_);
    conns.reserve(conns_.size());
    for (const auto& [name, c] : conns_) conns.push_back(c);
  }
  if (conns.empty()) return;
  // A peer that stopped reading leaves a writer (this goodbye, or a transfer
  // holding the connection's write lock) waiting on full socket buffers.
  // Past the deadline every connection is closed, which ends those writes.
  auto deadline = Context::WithTimeout(Context::Background(), kByeTimeout);
  auto closeAll = deadline.OnDone([&conns] {
    for (const auto& c : conns) c->Close();
  });
  for (const auto& c : conns) {
    (void)c->WriteFrame(proto::Bye{reason});
    c->Close();
  }
}

}  // namespace tandemoor
