// This run's TLS identity and TLS 1.3 streams over tailnet sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "tailnet/netconn.h"

namespace tandemoor {

// One configuration for both sides: a fresh P-256 key and self-signed
// certificate, TLS 1.3 only, no verification either way, no server name.
// Copies share the same identity; safe to use from many threads.
class TLSConfig {
 public:
  struct Impl;
  explicit TLSConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

  // The certificate in DER form.
  std::string CertificateDER() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// "gen key: %w", "gen serial: %w" or "create cert: %w" on failure.
Result<TLSConfig> NewTLSConfig(const std::string& hostname);

// A TLS connection over a NetConn.
//
// One thread may read while other threads write (the writers serialised by
// the caller): every call into the TLS library holds a per-connection lock,
// and waiting for the socket happens outside it. The socket is driven
// without blocking (MSG_DONTWAIT), and writes never raise SIGPIPE.
//
// Close may be called from any thread: it sends the TLS close alert when it
// can do so without waiting, shuts the socket down (waking every pending
// read and write, which then fail with ErrClosed()) and leaves the
// descriptor to the destructor.
class TLSConn : public Reader, public Writer {
 public:
  // Handshakes within ctx's deadline and cancellation; the raw connection is
  // closed on failure.
  static Result<std::unique_ptr<TLSConn>> Server(const Context& ctx, std::unique_ptr<NetConn> raw,
                                                 const TLSConfig& cfg);
  static Result<std::unique_ptr<TLSConn>> Client(const Context& ctx, std::unique_ptr<NetConn> raw,
                                                 const TLSConfig& cfg);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Read: at least one byte; ErrEOF() at a clean end (close alert, or the
  // peer's FIN between records), ErrUnexpectedEOF() when the FIN cuts a
  // record, ErrClosed() once Close was called.
  Result<size_t> Read(void* buf, size_t n) override;
  Status Write(const void* buf, size_t n) override;
  // As Write, but fails with ErrTimeout() once `deadline` passes. The
  // stream may then hold part of a record: close the connection.
  Status Write(const void* buf, size_t n, Context::Clock::time_point deadline);

  // Bounds later reads and writes by ctx's deadline (they then fail with
  // ErrTimeout()) and cancellation (ctx's error); nullopt removes the bound.
  // Set it only while a single thread uses the connection (the greeting).
  void Bound(std::optional<Context> ctx);

  void Close();
  bool Closed() const;

  // Bytes of TLS records the socket has taken so far: grows while the peer
  // reads, so a writer can tell a slow reader from one that stopped.
  uint64_t BytesSent() const;

  const std::string& RemoteAddr() const;
  const std::string& LocalAddr() const;

  struct Impl;

 private:
  explicit TLSConn(std::unique_ptr<Impl> impl);
  Status write(const void* buf, size_t n, std::optional<Context::Clock::time_point> deadline);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemoor
