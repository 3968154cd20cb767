#include "app/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/private_dir.h"
#include "base/sys.h"
#include "shell/shell.h"

namespace tandemoor {

namespace fs = std::filesystem;

namespace {

// A copy of the program that this user keeps for himself (a build, an
// unpacked archive), not one installed for everyone.
bool ownCopy(const std::string& exeDir) {
  fs::path dir = fs::path(exeDir).lexically_normal();
  if (dir.is_relative()) return false;
  auto part = dir.begin();  // "/"
  if (++part != dir.end() && *part == "usr") return false;
  struct stat st{};
  return ::stat(exeDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::string DefaultDataDirFor(const std::string& exeDir, const char* xdgDataHome, const char* home) {
  fs::path beside = fs::path(exeDir) / "tandemoor-data";
  std::error_code ec;
  if (ownCopy(exeDir) && (fs::is_directory(beside, ec) || ::access(exeDir.c_str(), W_OK | X_OK) == 0))
    return beside.string();
  // Relative values of XDG_DATA_HOME are invalid and ignored.
  if (xdgDataHome && xdgDataHome[0] == '/') return (fs::path(xdgDataHome) / "tandemoor").string();
  if (home && *home) return (fs::path(home) / ".local/share/tandemoor").string();
  return beside.string();
}

std::string DefaultDataDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "tandemoor-data";
  return DefaultDataDirFor(exe.parent_path().string(), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::string ResolveDataDir() {
  const char* v = std::getenv("TANDEMOOR_DIR");
  return v && *v ? std::string(v) : DefaultDataDir();
}

Status CheckDataFolders(const std::string& dataDir) {
  (void)MakeDirs(dataDir, 0700);  // a failure shows in the check below
  TRY(CheckPrivateDir(dataDir));
  for (const std::string& sub : {dataDir + "/catch", StagingDir(dataDir)}) {
    struct stat st{};
    if (::lstat(sub.c_str(), &st) != 0) continue;  // made later, inside a private folder
    TRY(CheckPrivateDir(sub));
  }
  return {};
}

}  // namespace tandemoor
