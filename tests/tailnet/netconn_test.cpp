#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <future>
#include <random>
#include <string>
#include <thread>

#include "tailnet/netconn.h"

using namespace tandemoor;
using namespace std::chrono_literals;

namespace {

Context soon() { return Context::WithTimeout(Context::Background(), 10s); }

struct Pair {
  std::unique_ptr<NetListener> ln;
  std::unique_ptr<NetConn> client, server;
};

Pair connectedPair() {
  Pair p;
  auto ln = ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln) << ln.error().text();
  p.ln = std::move(*ln);
  auto port = SplitHostPort(p.ln->Addr())->second;
  auto c = DialTCP(soon(), "127.0.0.1", "127.0.0.1", port);
  EXPECT_TRUE(c) << c.error().text();
  auto s = p.ln->Accept(soon());
  EXPECT_TRUE(s) << s.error().text();
  p.client = std::move(*c);
  p.server = std::move(*s);
  return p;
}

}  // namespace

TEST(NetConn, ReadSeesDataThenEOF) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client->Write("abc", 3));
  p.client.reset();  // closes the descriptor
  char buf[8];
  auto n = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto end = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrKind::EndOfStream));
}

TEST(NetConn, CloseFromAnotherThreadWakesABlockedRead) {
  auto p = connectedPair();
  auto reader = std::async(std::launch::async, [&] {
    char b;
    return p.server->Read(&b, 1);
  });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  p.server->Close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Closed));
  EXPECT_TRUE(p.server->Write("x", 1).error().Is(ErrKind::Closed));
  p.server->Close();  // twice is fine
  // The peer sees the end of the stream.
  char b;
  EXPECT_TRUE(p.client->Read(&b, 1).error().Is(ErrKind::EndOfStream));
}

TEST(NetConn, DeadlineBoundsReadsAndWrites) {
  auto p = connectedPair();
  char b;
  p.server->SetDeadline(Context::Clock::now() + 30ms);
  auto r = p.server->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Timeout));
  EXPECT_EQ(r.error().text(), "i/o timeout");

  // A writer whose peer never reads fills the buffers and then times out.
  p.client->SetDeadline(Context::Clock::now() + 200ms);
  std::string chunk(1 << 20, 'x');
  Status w;
  for (int i = 0; i < 256 && w; ++i) w = p.client->Write(chunk.data(), chunk.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrKind::Timeout));

  // Without a deadline the connection works again.
  p.server->SetDeadline(std::nullopt);
  auto got = p.server->Read(&b, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(b, 'x');
}

TEST(NetConn, WriteToAVanishedPeerFailsWithoutSignal) {
  auto p = connectedPair();
  p.server.reset();
  std::string chunk(64 * 1024, 'y');
  Status w;
  for (int i = 0; i < 1000 && w; ++i) w = p.client->Write(chunk.data(), chunk.size());
  ASSERT_FALSE(w);  // the process is still alive: no SIGPIPE
  EXPECT_FALSE(w.error().Is(ErrKind::Closed));
}

TEST(NetConn, ReleaseHandsTheDescriptorOver) {
  auto p = connectedPair();
  int fd = p.client->Release();
  p.client.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // still open
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(fd, "z", 1), 1);
  ::close(fd);
  char b;
  auto r = p.server->Read(&b, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(b, 'z');
}

TEST(NetListener, CloseWakesAcceptAndFreesThePort) {
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  int port = SplitHostPort(addr)->second;
  auto acceptor = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  ASSERT_EQ(acceptor.wait_for(50ms), std::future_status::timeout);
  (*ln)->Close();
  ASSERT_EQ(acceptor.wait_for(5s), std::future_status::ready);
  auto r = acceptor.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Closed));
  EXPECT_TRUE((*ln)->Accept().error().Is(ErrKind::Closed));

  auto again = ListenTCP("127.0.0.1", port);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Addr(), addr);
}

// Close returns before a pending Accept has woken; connections must be
// refused from that moment, not once the acceptor gets round to it.
TEST(NetListener, CloseRefusesConnectionsAtOnceWhileAnAcceptIsPending) {
  // The port a closed listener frees is anyone's again: on 127.0.0.1 another
  // test's listener may take it, or the dial's own socket (then connected
  // to itself). An address no one else uses, and a dial from another one,
  // leave only the closed listener to answer.
  std::random_device rd;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string addr = "127.61." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
    auto ln = ListenTCP(addr, 0);
    ASSERT_TRUE(ln) << addr;
    int port = SplitHostPort((*ln)->Addr())->second;
    auto acceptor = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
    ASSERT_EQ(acceptor.wait_for(1ms), std::future_status::timeout);
    (*ln)->Close();
    auto c = DialTCP(soon(), "127.0.0.1", addr, port);
    EXPECT_FALSE(c) << "connected to a closed listener";
    auto r = acceptor.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrKind::Closed)) << r.error().text();
  }
}

// A client that connects and resets before the listener takes the
// connection costs only that connection: Accept goes on to the next one.
TEST(NetListener, AConnectionResetBeforeItIsTakenIsDroppedAndAcceptGoesOn) {
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  int port = SplitHostPort((*ln)->Addr())->second;
  for (int i = 0; i < 3; ++i) {
    auto c = DialTCP(soon(), "127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(c) << c.error().text();
    linger hard{1, 0};  // close sends a reset
    ASSERT_EQ(::setsockopt((*c)->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  }
  std::this_thread::sleep_for(100ms);  // the resets are in before anything is accepted
  auto good = DialTCP(soon(), "127.0.0.1", "127.0.0.1", port);
  ASSERT_TRUE(good);
  ASSERT_TRUE((*good)->Write("x", 1));

  // Accept hands out the reset connections (each knows its peer's address)
  // or drops them; either way it never fails, and the good one follows.
  for (int i = 0; i < 4; ++i) {
    auto s = (*ln)->Accept(soon());
    ASSERT_TRUE(s) << "accept " << i << ": " << s.error().text();
    EXPECT_TRUE((*s)->RemoteAddr().starts_with("127.0.0.1:")) << (*s)->RemoteAddr();
    char b = 0;
    (*s)->SetDeadline(soon());
    if (auto r = (*s)->Read(&b, 1); r && b == 'x') {
      EXPECT_EQ((*s)->RemoteAddr(), (*good)->LocalAddr());
      return;
    }
  }
  ADD_FAILURE() << "the good connection never came";
}

// Out of descriptors, Accept waits and tries again instead of failing, so
// that the accept loop above it does not end for good.
TEST(NetListener, RunningOutOfDescriptorsWaitsInsteadOfFailing) {
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  int port = SplitHostPort((*ln)->Addr())->second;
  auto client = DialTCP(soon(), "127.0.0.1", "127.0.0.1", port);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Write("x", 1));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  std::future<Result<std::unique_ptr<NetConn>>> acceptor;
  {
    rlimit low = old;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    int err = errno;
    // The connection waits in the backlog; Accept meets the full table.
    acceptor = std::async(std::launch::async, [&] { return (*ln)->Accept(soon()); });
    std::this_thread::sleep_for(300ms);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(err, EMFILE);
  }
  auto s = acceptor.get();
  ASSERT_TRUE(s) << s.error().text();
  char b = 0;
  (*s)->SetDeadline(soon());
  ASSERT_TRUE((*s)->Read(&b, 1));
  EXPECT_EQ(b, 'x');
}

TEST(NetListener, AcceptHonoursTheContext) {
  auto ln = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto r = (*ln)->Accept(Context::WithTimeout(Context::Background(), 30ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Timeout));

  auto ctx = Context::WithCancel(Context::Background());
  auto acceptor = std::async(std::launch::async, [&] { return (*ln)->Accept(ctx); });
  ctx.Cancel();
  ASSERT_EQ(acceptor.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(acceptor.get().error().Is(ErrKind::Canceled));
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    std::string host;
    int port;  // -1: error
  };
  const Case cases[] = {
      {"alice:41642", "alice", 41642},
      {"alice.tandemoor.local.:1", "alice.tandemoor.local.", 1},
      {"127.100.1.2:0", "127.100.1.2", 0},
      {"[::1]:80", "::1", 80},
      {":41642", "", 41642},
      {"a:b:7", "a:b", 7},
      {"alice", "", -1},
      {"alice:", "", -1},
      {"alice:65536", "", -1},
      {"alice:-1", "", -1},
      {"alice:4x", "", -1},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}
