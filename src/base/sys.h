// System calls' failures as errors, and the folder and descriptor helpers
// every subsystem that touches the file system needs.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tandemoor {

// "op: permission denied": the system's text for errno value `err`, with a
// lower-case start as every error text of this program has.
Error SysError(std::string_view op, int err);

// Creates dir and its missing parents; the ones it creates get `mode`. An
// existing folder (or a link to one) is fine, also one that another thread
// or process makes at the same moment. Fails with "mkdir <path>: <reason>"
// naming the step that failed ("not a directory" when a file is in the way).
Status MakeDirs(const std::string& dir, unsigned mode);

// Closes a descriptor at the end of a scope unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace tandemoor
