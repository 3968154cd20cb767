// PeerConn: one live, greeted connection to a peer.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "peer/frame.h"
#include "peer/proto.h"
#include "peer/tls.h"

namespace tandemoor {

class PeerConn {
 public:
  PeerConn(std::string name, std::string addr, std::string version, std::unique_ptr<TLSConn> conn);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  const std::string Name;     // the peer's node name from its greeting (the registry key)
  const std::string Addr;     // inbound: remote "ip:port"; outbound: "name:41642"
  const std::string Version;  // the peer's protocol version text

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
  Status WriteEncoded(std::string_view frame);

  // Reads one frame; only the receive loop (and the greeting before it)
  // calls it.
  Result<proto::Envelope> ReadFrame();

  // Closes once; later calls return quietly. Sends no BYE. Wakes a pending
  // read, which then fails with ErrClosed().
  void Close();
  bool Closed() const;

  TLSConn& conn() { return *conn_; }

 private:
  // A per-thread buffer for encoding frames; keeps its allocation.
  static std::string& scratch();

  std::unique_ptr<TLSConn> conn_;
  std::mutex mu_;  // write lock: one whole frame
  mutable std::mutex closeMu_;
  bool closed_ = false;
};

template <proto::WireBody T>
Status PeerConn::WriteFrame(const T& body) {
  std::string& buf = scratch();
  buf.clear();
  TRY(proto::AppendFrame(buf, T::kType, body));
  return WriteEncoded(buf);
}

}  // namespace tandemoor
