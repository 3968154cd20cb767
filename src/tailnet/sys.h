// Small POSIX helpers of the tailnet module: IPv4 socket addresses, file
// locks and whole-file reads and writes. (Error texts from errno, MakeDirs
// and FdCloser are general and live in base/sys.h.)
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sys.h"

namespace tandemoor {

// An IPv4 socket address; fails for anything but dotted-decimal IPv4.
Result<sockaddr_in> MakeSockaddr(const std::string& ip, int port);
// "ip:port".
std::string FormatSockaddr(const sockaddr_in& sa);

// An open file holding an flock(2) lock; the lock goes with the descriptor.
// flock locks belong to the open file, so two opens in one process exclude
// each other just like two processes do.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { Unlock(); }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Unlock();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  bool Held() const { return fd_ >= 0; }
  void Unlock() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The file helpers below name a file relative to a folder descriptor
// (`dirFd`, from OpenPrivateDir): what they touch stays inside the folder
// that was checked when it was opened, whatever happens to its path later.
// AT_FDCWD takes `name` as an ordinary path.

// Takes an exclusive lock on the file (created 0600 when missing), retrying
// until it is free, ctx ends or `patience` has passed.
Result<FileLock> LockFileAt(int dirFd, const std::string& name, const Context& ctx,
                            Context::Clock::duration patience);
inline Result<FileLock> LockFile(const std::string& path, const Context& ctx,
                                 Context::Clock::duration patience) {
  return LockFileAt(AT_FDCWD, path, ctx, patience);
}

// True when another open file holds a lock on the file; false when the file
// is missing or unlocked.
bool FileLockedAt(int dirFd, const std::string& name);
inline bool FileLocked(const std::string& path) { return FileLockedAt(AT_FDCWD, path); }

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileIfExistsAt(int dirFd, const std::string& name);
inline Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  return ReadFileIfExistsAt(AT_FDCWD, path);
}

// Replaces the file atomically (temporary file in the same folder, then
// rename) with the given permission bits.
Status WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data, unsigned mode);
inline Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFileAtomicAt(AT_FDCWD, path, data, mode);
}

}  // namespace tandemoor
