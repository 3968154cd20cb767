// PeerConn: one live, greeted connection to a peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/frame.h"
#include "peer/proto.h"
#include "peer/tls.h"

namespace tandemoor {

// How long one frame may take to be written to a peer, waiting for the write
// lock included. A peer that stops reading fills the socket buffers and
// would otherwise hold every writer to it, and every caller behind them, for
// as long as it likes; past this the connection is closed instead.
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(15);

class PeerConn {
 public:
  PeerConn(std::string name, std::string addr, std::string version, std::unique_ptr<TLSConn> conn,
           std::chrono::milliseconds writeTimeout = kWriteTimeout);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  const std::string Name;     // the peer's node name from its greeting (the registry key)
  const std::string Addr;     // inbound: remote "ip:port"; outbound: "name:41642"
  const std::string Version;  // the peer's protocol version text
  // What the peer's greeting listed beyond the base protocol ("features");
  // empty for a peer that knows only the base protocol. Set before the
  // connection is registered, never changed after.
  std::vector<std::string> Features;
  bool Has(std::string_view feature) const;

  // Writes one whole frame of type T::kType under the write lock; frames
  // from different threads never interleave. The frame is encoded before
  // the lock is taken, into a buffer of the calling thread.
  template <proto::WireBody T>
  Status WriteFrame(const T& body);
  Status WriteFrame(std::string_view type);  // a frame without a body
  // Writes one already encoded frame (4 length bytes + payload, as made by
  // the Append*Frame functions of frame.h) under the lock. The frame goes
  // to the TLS stream in one write: the same bytes as the length and the
  // payload written one after the other.
  //
  // Every write has a deadline (the connection's write time-out from now,
  // or `timeout` when shorter): a frame that is not written by then fails
  // with ErrTimeout() and the connection is closed, since the stream may
  // hold part of it.
  Status WriteEncoded(std::string_view frame);
  Status WriteEncoded(std::string_view frame, std::chrono::milliseconds timeout);

  // Frames written later by a task of the caller's, so that the caller never
  // waits on this peer: Queue adds an encoded frame and returns true when
  // the caller must now start a task that runs FlushQueued. The frames go
  // out in the order they were queued, each under the write deadline. A
  // closed connection, or one that already has kMaxQueued frames waiting,
  // drops the frame.
  static constexpr size_t kMaxQueued = 256;
  bool Queue(std::string frame);
  void FlushQueued();

  // Reads one frame; only the receive loop (and the greeting before it)
  // calls it.
  Result<proto::Envelope> ReadFrame();
  // The same for frames of either kind (see proto::ReadAnyFrame).
  Result<proto::AnyFrame> ReadAnyFrame(std::string& buf);

  // Closes once; later calls return quietly. Sends no BYE. Wakes a pending
  // read, which then fails with ErrClosed().
  void Close();
  bool Closed() const;

  TLSConn& conn() { return *conn_; }

 private:
  // A per-thread buffer for encoding frames; keeps its allocation.
  static std::string& scratch();

  std::unique_ptr<TLSConn> conn_;
  const std::chrono::milliseconds writeTimeout_;
  // The write lock, held for one whole frame: a flag under a mutex, so that
  // a writer can wait for it until a deadline.
  std::mutex writeMu_;
  std::condition_variable writeFree_;
  bool writing_ = false;
  mutable std::mutex closeMu_;
  bool closed_ = false;

  std::mutex queueMu_;  // guards the two fields below
  std::deque<std::string> queued_;
  bool flushing_ = false;  // a task runs FlushQueued
};

template <proto::WireBody T>
Status PeerConn::WriteFrame(const T& body) {
  std::string& buf = scratch();
  buf.clear();
  TRY(proto::AppendFrame(buf, T::kType, body));
  return WriteEncoded(buf);
}

}  // namespace tandemoor
