#include "tailnet/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "tailnet/sys.h"

namespace tandemoor {

namespace {

using Clock = Context::Clock;

// Waits for `events` on fd (and, when wakeFd >= 0, for wakeFd to become
// readable). Returns the fd's revents, 0 when wakeFd fired, or ctx's error.
// Polls in short slices so that a cancel without a deadline is seen too.
Result<short> pollCtx(const Context& ctx, int fd, short events, int wakeFd = -1) {
  for (;;) {
    TRY(ctx.Err());
    int ms = ctx.PollTimeoutMs();
    if (ms < 0 || ms > 100) ms = 100;
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (wakeFd >= 0 && fds[1].revents) return 0;
    if (n > 0 && fds[0].revents) return fds[0].revents;
  }
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<std::string> sockName(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0) return Fail(SysError(peer ? "getpeername" : "getsockname", errno));
  return FormatSockaddr(sa);
}

}  // namespace

// --- NetConn ---------------------------------------------------------------

NetConn::NetConn(int fd, std::string localAddr, std::string remoteAddr)
    : fd_(fd), local_(std::move(localAddr)), remote_(std::move(remoteAddr)) {}

NetConn::~NetConn() {
  if (fd_ >= 0) ::close(fd_);
}

int NetConn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void NetConn::SetDeadline(std::optional<Clock::time_point> deadline) {
  deadlineNs_.store(deadline ? std::max<int64_t>(1, deadline->time_since_epoch().count()) : 0);
}

Status NetConn::waitReady(short events) {
  for (;;) {
    int64_t dl = deadlineNs_.load();
    int ms = -1;
    if (dl != 0) {
      auto left = Clock::time_point(Clock::duration(dl)) - Clock::now();
      if (left <= Clock::duration::zero()) return Fail(ErrTimeout());
      ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("poll", errno));
    if (n == 0) continue;  // the loop head reports the time-out
    return {};
  }
}

Result<size_t> NetConn::Read(void* buf, size_t n) {
  if (n == 0) return Fail("read: empty buffer");
  for (;;) {
    if (closed_.load()) return Fail(ErrClosed());
    ssize_t k = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) return Fail(closed_.load() ? ErrClosed() : ErrEOF());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TRY(waitReady(POLLIN));
      continue;
    }
    return Fail(closed_.load() ? ErrClosed() : SysError("read", errno));
  }
}

Status NetConn::Write(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (closed_.load()) return Fail(ErrClosed());
    ssize_t k = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TRY(waitReady(POLLOUT));
      continue;
    }
    return Fail(closed_.load() ? ErrClosed() : SysError("write", errno));
  }
  return {};
}

void NetConn::Close() {
  if (closed_.exchange(true)) return;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// --- NetListener -----------------------------------------------------------

struct NetListener::State {
  std::mutex mu;
  int fd = -1;
  int wakeFd = -1;  // eventfd, signalled by Close
  int inAccept = 0;
  bool closed = false;
  std::string addr;
  // Set for a listener of an in-process network stack (NewStackListener).
  AcceptFunc stackAccept;
  std::function<void()> stackStop;

  // Under mu: the descriptors go once nobody polls them any more.
  void releaseIfIdleLocked() {
    if (!closed || inAccept > 0) return;
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
    fd = wakeFd = -1;
  }

  void close() {
    std::unique_lock lk(mu);
    if (closed) return;
    closed = true;
    if (stackStop) {
      auto stop = std::move(stackStop);
      lk.unlock();
      stop();
      return;
    }
    // Stop listening now: the descriptor itself may outlive this call while
    // an Accept is still waking up, and until then the kernel would go on
    // completing handshakes into the backlog.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
    releaseIfIdleLocked();
  }
};

NetListener::NetListener(std::shared_ptr<State> st) : st_(std::move(st)) {}

NetListener::~NetListener() { Close(); }

const std::string& NetListener::Addr() const { return st_->addr; }

void NetListener::Close() { st_->close(); }

void NetListener::CloseHandle(const std::weak_ptr<State>& handle) {
  if (auto st = handle.lock()) st->close();
}

namespace {

// Errors of accept(2) that concern one connection only (it was reset or
// failed before it was taken, or the network it came over went down): that
// connection is gone and the listener goes on.
bool connectionOnlyError(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by a firewall rule
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Errors that pass once some resource comes free: out of descriptors or
// memory. The listener waits a little and tries again; the pending
// connection stays in the backlog meanwhile.
bool resourceError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

Result<std::unique_ptr<NetConn>> NetListener::Accept(const Context& ctx) {
  std::shared_ptr<State> st = st_;
  if (st->stackAccept) {
    {
      std::lock_guard lk(st->mu);
      if (st->closed) return Fail(ErrClosed());
    }
    auto c = st->stackAccept(ctx);
    if (c) return c;
    if (Status cs = ctx.Err(); !cs) return Fail(cs.error());
    return Fail(ErrClosed());
  }
  int fd, wakeFd;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) return Fail(ErrClosed());
    ++st->inAccept;
    fd = st->fd;
    wakeFd = st->wakeFd;
  }
  auto done = [&st] {
    std::lock_guard lk(st->mu);
    --st->inAccept;
    st->releaseIfIdleLocked();
  };
  auto closedNow = [&st] {
    std::lock_guard lk(st->mu);
    return st->closed;
  };

  for (;;) {
    auto ready = pollCtx(ctx, fd, POLLIN, wakeFd);
    if (!ready) {
      done();
      return Fail(ready.error());
    }
    if (*ready == 0) break;  // closed
    // The peer's address comes with the connection itself: a peer that has
    // already reset it makes getpeername fail, while accept still knows it.
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (closedNow()) break;
      if (connectionOnlyError(err)) continue;
      if (resourceError(err)) {
        // Wait briefly (Close and ctx still end the wait) and retry.
        (void)pollCtx(Context::WithTimeout(ctx, std::chrono::milliseconds(100)), wakeFd, POLLIN);
        if (closedNow()) break;
        if (Status cs = ctx.Err(); !cs) {
          done();
          return Fail(cs.error());
        }
        continue;
      }
      done();
      return Fail(SysError("accept", err));
    }
    setNoDelay(c);
    auto local = sockName(c, false);
    if (!local || peerLen != sizeof peer || peer.sin_family != AF_INET) {
      // Gone before we got to it: drop just this one.
      ::close(c);
      continue;
    }
    done();
    return std::make_unique<NetConn>(c, std::move(*local), FormatSockaddr(peer));
  }
  done();
  return Fail(ErrClosed());
}

Result<std::unique_ptr<NetListener>> ListenTCP(const std::string& ip, int port) {
  auto sa = TRY(MakeSockaddr(ip, port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  FdCloser guard(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return Fail(SysError("listen tcp " + FormatSockaddr(sa) + ": bind", errno));
  if (::listen(fd, SOMAXCONN) != 0) return Fail(SysError("listen", errno));
  auto st = std::make_shared<NetListener::State>();
  st->addr = TRY(sockName(fd, false));
  st->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wakeFd < 0) return Fail(SysError("eventfd", errno));
  st->fd = guard.release();
  return std::make_unique<NetListener>(std::move(st));
}

std::unique_ptr<NetListener> NewStackListener(std::string addr, AcceptFunc accept, std::function<void()> stop) {
  auto st = std::make_shared<NetListener::State>();
  st->addr = std::move(addr);
  st->stackAccept = std::move(accept);
  st->stackStop = std::move(stop);
  return std::make_unique<NetListener>(std::move(st));
}

// --- dialling --------------------------------------------------------------

Result<std::unique_ptr<NetConn>> DialTCP(const Context& ctx, const std::string& localIP,
                                         const std::string& ip, int port) {
  TRY(ctx.Err());
  auto local = TRY(MakeSockaddr(localIP, 0));
  auto remote = TRY(MakeSockaddr(ip, port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  FdCloser guard(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return Fail(SysError("bind " + localIP, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) return Fail(SysError("connect", errno));
    TRY(pollCtx(ctx, fd, POLLOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(SysError("connect", err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Fail(SysError("fcntl", errno));
  setNoDelay(fd);
  auto localText = TRY(sockName(fd, false));
  auto remoteText = TRY(sockName(fd, true));
  return std::make_unique<NetConn>(guard.release(), std::move(localText), std::move(remoteText));
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(Strf("address %.*s: missing port in address", int(hostport.size()),
                     hostport.data()));
  std::string host(hostport.substr(0, colon));
  std::string_view port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  int p = digits ? std::stoi(std::string(port)) : -1;
  if (p < 0 || p > 65535)
    return Fail(Strf("address %.*s: invalid port", int(hostport.size()), hostport.data()));
  return std::pair{std::move(host), p};
}

}  // namespace tandemoor
