#include "base/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace tandemoor {

Result<int> OpenPrivateDir(const std::string& path) {
  uid_t me = ::geteuid();
  struct stat link{};
  if (::lstat(path.c_str(), &link) != 0)
    return Fail(SysError("folder " + Quote(path), errno));
  // Whoever owns the link decides where it points, and may point it
  // elsewhere at any time.
  if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0)
    return Fail(Strf("folder %s is a link owned by another user (uid %u)", Quote(path).c_str(),
                     unsigned(link.st_uid)));
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("folder " + Quote(path), errno));
  FdCloser closer(fd);
  // What was opened is what is checked: a path swapped between the lstat
  // above and the open is judged by the folder it then led to.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SysError("folder " + Quote(path), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Strf("%s is not a folder", Quote(path).c_str()));
  if (st.st_uid != me)
    return Fail(Strf("folder %s belongs to another user (uid %u, not %u); use a folder of your own",
                     Quote(path).c_str(), unsigned(st.st_uid), unsigned(me)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(Strf("folder %s may be written by other users (mode %04o); make it yours alone (chmod 700)",
                     Quote(path).c_str(), unsigned(st.st_mode & 07777)));
  // A link that was not one at the lstat (put there since) is judged again.
  if (!S_ISLNK(link.st_mode) && (link.st_dev != st.st_dev || link.st_ino != st.st_ino))
    return Fail(Strf("folder %s changed while it was checked", Quote(path).c_str()));
  return closer.release();
}

Status CheckPrivateDir(const std::string& path) {
  int fd = TRY(OpenPrivateDir(path));
  ::close(fd);
  return {};
}

}  // namespace tandemoor
