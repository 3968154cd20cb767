// The partial files kept for slings that may go on later, and the disk they
// are written to: bounds on what peers can make this node hold (how long,
// how many, how many bytes per peer and in all), a sweep that applies them
// to every peer's partials at start-up, daily and after each cut, and the
// free space a sling must leave on the disk.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "peer/hub.h"
#include "peer/sling_internal.h"

namespace tandemoor {

namespace fs = std::filesystem;

std::string partialStem(const std::string& catchRoot, const std::string& peer, const std::string& id) {
  return (fs::path(catchRoot) / sanitizeForPath(peer) / kPartialDir / Sha256Hex(id).substr(0, 32)).string();
}

void removePartial(const std::string& stem) {
  for (const char* ext : kPartialExtensions) ::unlink((stem + ext).c_str());
}

namespace {

std::optional<int64_t> fileSystemFree(const std::string& dir) {
  struct statvfs v;
  if (dir.find('\0') != std::string::npos || ::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  const auto most = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  unsigned long long blocks = v.f_bavail, size = v.f_frsize;
  if (size != 0 && blocks > most / size) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(blocks * size);
}

// A regular file (not a link) and its size.
std::optional<int64_t> plainFileSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

}  // namespace

bool Hub::roomOnDisk(int64_t bytes) const {
  std::optional<int64_t> free = DiskFree ? DiskFree(CatchRoot) : fileSystemFree(CatchRoot);
  if (!free) return true;  // the writes themselves will say
  return *free >= DiskReserve && std::max<int64_t>(bytes, 0) <= *free - DiskReserve;
}

std::shared_ptr<void> Hub::holdPartialLocked(const std::string& stem) {
  ++partialsHeld_[stem];
  return std::shared_ptr<void>(nullptr, [this, stem](void*) {
    std::lock_guard lock(partialsMu_);
    if (auto it = partialsHeld_.find(stem); it != partialsHeld_.end() && --it->second <= 0) partialsHeld_.erase(it);
  });
}

void Hub::SweepPartials() {
  std::lock_guard lock(partialsMu_);
  sweepPartialsLocked();
}

void Hub::sweepPartialsLocked() {
  if (CatchRoot.empty()) return;
  struct Kept {
    fs::file_time_type when;
    std::string stem;
    std::string peerDir;
    int64_t bytes = 0;
  };
  std::vector<Kept> kept;
  // Iterated with error codes: an unreadable folder is passed over.
  std::error_code ec;
  for (fs::directory_iterator peer(CatchRoot, ec), end; !ec && peer != end; peer.increment(ec)) {
    std::error_code e;
    fs::path dir = peer->path() / kPartialDir;
    if (peer->is_symlink(e) || !peer->is_directory(e) || fs::is_symlink(fs::symlink_status(dir, e))) continue;
    for (fs::directory_iterator it(dir, e); !e && it != end; it.increment(e)) {
      std::error_code fe;
      fs::path p = it->path();
      std::string stem = (p.parent_path() / p.stem()).string();
      if (p.extension() != ".part") {
        // What a partial kept beside its data goes with it.
        if (!partialsHeld_.contains(stem) && !plainFileSize(stem + ".part")) fs::remove(p, fe);
        continue;
      }
      auto bytes = plainFileSize(p.string());
      auto when = fs::last_write_time(p, fe);
      if (!bytes || fe) continue;
      kept.push_back({when, std::move(stem), peer->path().filename().string(), *bytes});
    }
  }
  // The newest are kept first, within each bound in turn.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.when > b.when; });
  auto now = fs::file_time_type::clock::now();
  std::map<std::string, std::pair<size_t, int64_t>> perPeer;  // count and bytes kept
  int64_t total = 0;
  size_t dropped = 0;
  for (const auto& k : kept) {
    auto& [count, bytes] = perPeer[k.peerDir];
    bool over = now - k.when >= kPartialKeep || count >= kPartialsPerPeer || k.bytes > PartialBytesPerPeer - bytes ||
                k.bytes > PartialBytesTotal - total;
    if (over && !partialsHeld_.contains(k.stem)) {
      removePartial(k.stem);
      ++dropped;
      continue;
    }
    ++count;
    bytes += k.bytes;
    total += k.bytes;
  }
  if (dropped > 0) Logf("hub: %zu partial files of slings dropped (too old, too many or too large)", dropped);
}

void Hub::StartPartialSweeps() {
  startTask([this] {
    std::unique_lock lk(tasksMu_);
    while (!stopping_) {
      lk.unlock();
      SweepPartials();
      lk.lock();
      sweepWake_.wait_for(lk, kPartialSweepEvery, [this] { return stopping_; });
    }
  });
}

int64_t Hub::KeptPartialBytes(const std::string& peer, const std::string& id) const {
  if (CatchRoot.empty()) return 0;
  return plainFileSize(partialStem(CatchRoot, peer, id) + ".part").value_or(0);
}

Status Hub::DropPartial(const std::string& peer, const std::string& id) {
  std::string stem = CatchRoot.empty() ? std::string() : partialStem(CatchRoot, peer, id);
  std::lock_guard lock(partialsMu_);
  if (stem.empty() || !plainFileSize(stem + ".part")) return Fail("no partial kept for sling " + Quote(id));
  if (partialsHeld_.contains(stem)) return Fail("sling " + Quote(id) + " is in flight");
  removePartial(stem);
  return {};
}

}  // namespace tandemoor
