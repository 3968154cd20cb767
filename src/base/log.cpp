/*
 * Writes timestamped lines to one process-wide descriptor, standard error until SetLogFile
 * installs a file. One mutex covers both the swap of the descriptor and the writing of a line, so
 * a file cannot be closed under a line being written. Logf formats its text and hands it to
 * LogLine.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/sys.h"
#include "base/text.h"
#include "base/time.h"

namespace tandemoor {
namespace {

std::mutex gMu;
int gFd = -1;  // -1: standard error

}  // namespace

Status SetLogFile(const std::string& path, unsigned mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the descriptor,
  // not the path, so the file examined is the one used.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return Fail(SysError("open log " + path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Strf("open log %s: not a regular file", path.c_str()));
  }
  // Logs of earlier versions were readable by everyone.
  if ((st.st_mode & 0777 & ~mode) != 0) (void)::fchmod(fd, mode & st.st_mode & 0777);
  ::fcntl(fd, F_SETFL, O_APPEND);  // writes block again
  std::lock_guard lk(gMu);
  if (gFd >= 0) ::close(gFd);
  gFd = fd;
  return {};
}

void ResetLogOutput() {
  std::lock_guard lk(gMu);
  if (gFd >= 0) ::close(gFd);
  gFd = -1;
}

void LogLine(std::string_view text) {
  std::string line = LogClock(Time::Now());
  line += ' ';
  line += text;
  // The clock and the space are already in the line, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lk(gMu);
  int fd = gFd >= 0 ? gFd : 2;
  // One write per line keeps lines whole across threads and processes.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VStrf(fmt, ap);
  va_end(ap);
  LogLine(s);
}

}  // namespace tandemoor
