#include "peer/peer_conn.h"

#include "peer/frame.h"

namespace tandemoor {

PeerConn::PeerConn(std::string name, std::string addr, std::string version, std::unique_ptr<TLSConn> conn)
    : Name(std::move(name)), Addr(std::move(addr)), Version(std::move(version)), conn_(std::move(conn)) {}

PeerConn::~PeerConn() { Close(); }

std::string& PeerConn::scratch() {
  thread_local std::string buf;
  // A buffer that once carried a large frame is given back when it sits far
  // above the usual frame size, so idle threads do not hoard memory.
  if (buf.capacity() > 2 * proto::kMaxFrameSize) std::string().swap(buf);
  return buf;
}

Status PeerConn::WriteFrame(std::string_view type) {
  std::string& buf = scratch();
  buf.clear();
  TRY(proto::AppendFrame(buf, type));
  return WriteEncoded(buf);
}

Status PeerConn::WriteEncoded(std::string_view frame) {
  std::lock_guard lk(mu_);
  return conn_->Write(frame.data(), frame.size());
}

Result<proto::Envelope> PeerConn::ReadFrame() { return proto::ReadFrame(*conn_); }

void PeerConn::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_) return;
  closed_ = true;
  conn_->Close();
}

bool PeerConn::Closed() const {
  std::lock_guard lk(closeMu_);
  return closed_;
}

}  // namespace tandemoor
