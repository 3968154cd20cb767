#include "app/data_dir.h"

#include <sys/stat.h>

#include "base/private_dir.h"
#include "base/sys.h"
#include "shell/shell.h"

namespace tandemoor {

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
