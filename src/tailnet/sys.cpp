/*
 * Turns POSIX calls for IPv4 addresses, flock locks and whole-file reads and writes into Result
 * and Status values, with errno carried into the error text. The file functions open a descriptor
 * relative to dirFd and give it straight to an owner, FileLock or FdCloser, so the early returns
 * close it too. Calls to flock, read and write that a signal cuts short (EINTR) are simply made
 * again.
 */
#include "tailnet/sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "base/id.h"
#include "base/text.h"

namespace tandemoor {

Result<sockaddr_in> MakeSockaddr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    return Fail("not an IPv4 address: " + Quote(ip));
  return sa;
}

std::string FormatSockaddr(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return Strf("%s:%u", buf, unsigned(ntohs(sa.sin_port)));
}

Result<FileLock> LockFileAt(int dirFd, const std::string& path, const Context& ctx,
                            Context::Clock::duration patience) {
  int fd = ::openat(dirFd, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  FileLock lock(fd);
  auto giveUp = Context::Clock::now() + patience;
  for (;;) {
    // LOCK_NB makes a busy lock answer EWOULDBLOCK at once, which lets the loop look at ctx and
    // the deadline between tries. The try comes before the deadline check, so a patience of zero
    // still gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SysError("lock " + path, errno));
    TRY(ctx.Err());
    if (Context::Clock::now() >= giveUp) return Fail("lock " + path + ": held by another node");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FileLockedAt(int dirFd, const std::string& path) {
  int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdCloser closer(fd);
  // A shared probe: it never blocks an owner for longer than this call, and
  // probes do not exclude each other.
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return false;  // released with the fd
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

Result<std::optional<std::string>> ReadFileIfExistsAt(int dirFd, const std::string& path) {
  int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as "no file"; an existing but empty file gives an empty string instead of
    // nullopt.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError("open " + path, errno));
  }
  FdCloser closer(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read " + path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Status WriteFileAtomicAt(int dirFd, const std::string& path, std::string_view data, unsigned mode) {
  char suffix[8];
  TRY(RandomBytes(suffix, sizeof suffix));
  // Eight random bytes become 16 hex digits. Should the name exist all the same, O_EXCL makes the
  // open fail rather than write into another writer's file.
  std::string tmp = path + ".tmp-" + HexLower(suffix, sizeof suffix);
  int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("create " + tmp, errno));
  {
    FdCloser closer(fd);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before the clean-up, because unlinkat may overwrite errno.
        int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return Fail(SysError("write " + tmp, err));
      }
      // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
      int err = errno;
      ::unlinkat(dirFd, tmp.c_str(), 0);
      return Fail(SysError("sync " + tmp, err));
    }
  }
  // Until this call the old file is untouched, so a failure above leaves its content as it was.
  if (::renameat(dirFd, tmp.c_str(), dirFd, path.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(SysError("rename " + tmp, err));
  }
  return {};
}

}  // namespace tandemoor
