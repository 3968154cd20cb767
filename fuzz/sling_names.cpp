// Where a received file lands: the peer's name and the announced file name
// come from other nodes. Whatever they are, the file goes directly inside
// the peer's folder, which is directly inside the catch root, both as the
// path text and as the system resolves it; uniquePath only probes and
// creates nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "peer/hub.h"
#include "peer/sling_internal.h"
#include "check.h"

using namespace tandemoor;
namespace fs = std::filesystem;

namespace {

struct Root {
  std::string base;   // the temporary folder holding the root
  std::string catchRoot;
  std::string real;   // the root as the system resolves it
};

const Root& root() {
  // Never destroyed: the clean-up at exit still needs it.
  static const Root* r = [] {
    char tmpl[] = "/tmp/fuzz-sling-names-XXXXXX";
    char* b = ::mkdtemp(tmpl);
    if (b == nullptr) std::abort();
    auto* out = new Root{b, std::string(b) + "/catch", {}};
    ::mkdir(out->catchRoot.c_str(), 0700);
    // Something outside to lure a path towards.
    int fd = ::open((out->base + "/outside").c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) ::close(fd);
    out->real = fs::canonical(out->catchRoot).string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root().base, ec);
    });
    return out;
  }();
  return *r;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// One path element that cannot leave or skip its folder.
void checkElement(const std::string& s) {
  CHECK(!s.empty());
  CHECK(s != "." && s != "..");
  CHECK(s.find('/') == std::string::npos);
  CHECK(s.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string peer = in.ConsumeRandomLengthString(300);
  bool occupy = in.ConsumeBool();
  std::string filename = in.ConsumeRemainingBytesAsString();
  const Root& r = root();

  // Windows rules: no drive colon and no device name survive.
  std::string win = safeBasenameFor(filename, true);
  if (!win.empty()) {
    checkElement(win);
    CHECK(win.find(':') == std::string::npos);
    CHECK(win.find('\\') == std::string::npos);
  }

  std::string folder = sanitizeForPath(peer);
  checkElement(folder);
  std::string name = safeBasename(filename);
  if (name.empty()) return 0;  // refused
  checkElement(name);
  CHECK(name.find('\\') == std::string::npos);

  // As the receiving side composes it.
  std::string dir = (fs::path(r.catchRoot) / folder).string();
  std::string target = (fs::path(dir) / name).string();
  CHECK(fs::path(target).lexically_normal().parent_path() == fs::path(dir).lexically_normal());
  CHECK(fs::path(dir).lexically_normal().parent_path() == fs::path(r.catchRoot));

  auto before = listing(r.base);
  bool made = ::mkdir(dir.c_str(), 0700) == 0;
  // The folder, as the system sees it, is a direct child of the root.
  std::error_code ec;
  fs::path realDir = fs::canonical(dir, ec);
  if (!ec) CHECK(realDir.parent_path() == fs::path(r.real));

  bool occupied = false;
  if (occupy && made) {
    int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      ::close(fd);
      occupied = true;
    }
  }
  auto inDir = listing(dir);
  auto got = uniquePath(target);
  if (got) {
    const std::string& p = *got;
    CHECK(p.find('\0') == std::string::npos);
    CHECK(fs::path(p).parent_path() == fs::path(dir));
    checkElement(fs::path(p).filename().string());
    if (occupied) CHECK(p != target);
    struct stat st;
    CHECK(::lstat(p.c_str(), &st) != 0);  // free
  }
  // Probing created nothing, here or anywhere above.
  CHECK(listing(dir) == inDir);
  CHECK(listing(r.base) == before);

  if (occupied) ::unlink(target.c_str());
  if (made) ::rmdir(dir.c_str());
  return 0;
}
