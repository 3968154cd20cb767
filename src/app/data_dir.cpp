#include "app/data_dir.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/private_dir.h"
#include "shell/shell.h"

namespace tandemoor {

void MakeDataDir(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::path cur;
  for (const auto& part : fs::path(dir).lexically_normal()) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    ::mkdir(cur.c_str(), 0700);
  }
}

Status CheckDataFolders(const std::string& dataDir) {
  MakeDataDir(dataDir);
  TRY(CheckPrivateDir(dataDir));
  for (const std::string& sub : {dataDir + "/catch", StagingDir(dataDir)}) {
    struct stat st{};
    if (::lstat(sub.c_str(), &st) != 0) continue;  // made later, inside a private folder
    TRY(CheckPrivateDir(sub));
  }
  return {};
}

}  // namespace tandemoor
