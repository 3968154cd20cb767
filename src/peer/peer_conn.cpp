#include "peer/peer_conn.h"

#include <algorithm>

#include "peer/frame.h"

namespace tandemoor {

PeerConn::PeerConn(std::string name, std::string addr, std::string version, std::unique_ptr<TLSConn> conn,
                   std::chrono::milliseconds writeTimeout)
    : Name(std::move(name)),
      Addr(std::move(addr)),
      Version(std::move(version)),
      conn_(std::move(conn)),
      writeTimeout_(writeTimeout) {}

PeerConn::~PeerConn() { Close(); }

bool PeerConn::Has(std::string_view feature) const {
  return std::find(Features.begin(), Features.end(), feature) != Features.end();
}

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

Status PeerConn::WriteEncoded(std::string_view frame) { return WriteEncoded(frame, writeTimeout_); }

Status PeerConn::WriteEncoded(std::string_view frame, std::chrono::milliseconds timeout) {
  auto deadline = Context::Clock::now() + std::min(timeout, writeTimeout_);
  {
    std::unique_lock lk(writeMu_);
    if (!writeFree_.wait_until(lk, deadline, [&] { return !writing_; })) {
      // Another writer still holds the frame before this one; it ends by
      // the same kind of deadline, closing the connection if it must.
      return Fail(Closed() ? ErrClosed() : ErrTimeout());
    }
    writing_ = true;
  }
  Status st = conn_->Write(frame.data(), frame.size(), deadline);
  {
    std::lock_guard lk(writeMu_);
    writing_ = false;
  }
  writeFree_.notify_one();
  if (!st && st.error().Is(ErrKind::Timeout)) Close();
  return st;
}

bool PeerConn::Queue(std::string frame) {
  if (Closed()) return false;
  std::lock_guard lk(queueMu_);
  if (queued_.size() >= kMaxQueued) return false;
  queued_.push_back(std::move(frame));
  if (flushing_) return false;
  flushing_ = true;
  return true;
}

void PeerConn::FlushQueued() {
  for (;;) {
    std::string frame;
    {
      std::lock_guard lk(queueMu_);
      if (queued_.empty() || Closed()) {
        queued_.clear();
        flushing_ = false;
        return;
      }
      frame = std::move(queued_.front());
      queued_.pop_front();
    }
    // After a failed write (a timed-out one has closed the connection) the
    // frames behind it are dropped: they would only wait for the same end.
    if (!WriteEncoded(frame)) {
      std::lock_guard lk(queueMu_);
      queued_.clear();
      flushing_ = false;
      return;
    }
  }
}

Result<proto::Envelope> PeerConn::ReadFrame() { return proto::ReadFrame(*conn_); }

Result<proto::AnyFrame> PeerConn::ReadAnyFrame(std::string& buf) { return proto::ReadAnyFrame(*conn_, buf); }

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
