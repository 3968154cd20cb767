#include "base/sys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace tandemoor {

Error SysError(std::string_view op, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = LowerASCII(msg[0]);
  return Error(std::string(op) + ": " + msg);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Fail("mkdir: empty path");
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir " + dir, ENOTDIR));
  }
  // The parent: dir without its trailing slashes and its last element.
  std::string_view parent(dir);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  size_t slash = parent.find_last_of('/');
  if (slash != std::string_view::npos && slash > 0) TRY(MakeDirs(std::string(parent.substr(0, slash)), mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Made by someone else in between: as good as made here.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir " + dir, err));
  }
  return {};
}

}  // namespace tandemoor
