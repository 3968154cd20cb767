// TCP sockets handed out by a tailnet node: a connected stream (NetConn) and
// a listener (NetListener). Both own their file descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tandemoor {

// A connected TCP socket with its local and remote address ("ip:port").
//
// A TLS layer may sit on fd() directly (SSL_set_fd); the descriptor is in
// blocking mode and close-on-exec. Note that OpenSSL's socket BIO writes with
// write(2), so a peer that went away raises SIGPIPE unless the process
// ignores it; Write below never raises it.
//
// Read and Write may be used for plain byte streams. They wait at most until
// the deadline set with SetDeadline and then fail with ErrTimeout().
class NetConn : public Reader, public Writer {
 public:
  NetConn(int fd, std::string localAddr, std::string remoteAddr);
  ~NetConn() override;
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  int fd() const { return fd_; }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // Hands the descriptor over to the caller, who closes it from then on.
  int Release();

  // Read: at least one byte, ErrEOF() at a clean end of the stream,
  // ErrClosed() once Close was called, ErrTimeout() past the deadline.
  Result<size_t> Read(void* buf, size_t n) override;
  Status Write(const void* buf, size_t n) override;

  // Bounds later (and pending) Read and Write calls; nullopt: no bound.
  void SetDeadline(std::optional<Context::Clock::time_point> deadline);
  // The context's deadline, if any.
  void SetDeadline(const Context& ctx) { SetDeadline(ctx.Deadline()); }

  // Shuts the connection down in both directions, which wakes a Read or
  // Write blocked in another thread. Safe from any thread, any number of
  // times. The descriptor itself is closed by the destructor.
  void Close();

 private:
  Status waitReady(short events);

  int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadlineNs_{0};  // steady clock ticks since epoch; 0 = none
};

// A listening TCP socket. Accept may run in one thread while another calls
// Close, which makes the pending and every later Accept fail with ErrClosed().
class NetListener {
 public:
  struct State;
  explicit NetListener(std::shared_ptr<State> st);
  ~NetListener();
  NetListener(const NetListener&) = delete;
  NetListener& operator=(const NetListener&) = delete;

  // The listening address, "ip:port".
  const std::string& Addr() const;

  // Waits for the next connection. Fails only with ErrClosed() after Close,
  // or with ctx's error when it ends first: a connection that failed before
  // it was taken is dropped, and running out of descriptors or memory
  // makes it wait briefly and try again.
  Result<std::unique_ptr<NetConn>> Accept(const Context& ctx = Context::Background());

  // Stops listening and frees the port. Idempotent.
  void Close();

  // A handle through which an owner (the node) can close this listener later
  // from any thread; it expires with the listener.
  std::weak_ptr<State> Handle() const { return st_; }
  static void CloseHandle(const std::weak_ptr<State>& handle);

 private:
  std::shared_ptr<State> st_;
};

// Opens a listener on ip:port (SO_REUSEADDR, so a restart does not wait for
// old connections in TIME_WAIT).
Result<std::unique_ptr<NetListener>> ListenTCP(const std::string& ip, int port);

// A listener on `addr` whose connections come from a network stack inside
// this process rather than from a listening socket. `accept` waits for the
// next one within ctx and fails once the listener is stopped; `stop` (called
// once, by Close) stops it, which makes a pending `accept` return.
using AcceptFunc = std::function<Result<std::unique_ptr<NetConn>>(const Context&)>;
std::unique_ptr<NetListener> NewStackListener(std::string addr, AcceptFunc accept, std::function<void()> stop);

// Connects to ip:port from a socket bound to localIP (port chosen by the
// system) within ctx's deadline; cancelling ctx stops the attempt.
Result<std::unique_ptr<NetConn>> DialTCP(const Context& ctx, const std::string& localIP,
                                         const std::string& ip, int port);

// Splits "host:port" at the last colon (a bracketed host loses its brackets).
// The port must be a decimal number in 0..65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view hostport);

}  // namespace tandemoor
