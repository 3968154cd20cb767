// Resumption of slings between peers with "sling-resume".
//
// Receiving: the data of such a sling goes to a partial file in the
// sender's catch folder, in its folder kPartialDir, named by a digest of the
// sling id, beside a small file with the announcement (SLING_START's body).
// A cut keeps both; when the sender announces the same id, name and size
// again, the partial's length is the answer, and the digest of what is held
// is read back so that the final check covers the whole file. What is
// kept is bounded (sling_partials.cpp).
//
// Sending: an outgoing sling cut on its way is kept (in memory) with its
// source's size and modification time; when the peer is back, each one whose
// source is unchanged is announced again under its id, and the others end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include "base/log.h"
#include "base/sha256.h"
#include "base/sys.h"
#include "base/text.h"
#include "peer/hub.h"
#include "peer/sling_internal.h"

namespace tandemoor {

namespace fs = std::filesystem;

bool hashPrefix(int fd, int64_t n, Sha256& h, const std::function<bool()>& goOn) {
  std::vector<char> buf(1 << 20);
  int64_t at = 0;
  while (at < n) {
    if (goOn && !goOn()) return false;
    size_t want = static_cast<size_t>(std::min<int64_t>(n - at, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(fd, buf.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    h.Update(buf.data(), static_cast<size_t>(got));
    at += got;
  }
  return true;
}

namespace {

// One line of CutSlingsFile.
struct CutLine {
  std::string id, peer, path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// The whole content of a small file; empty when it cannot be read.
std::string readSmall(const std::string& path, size_t limit = 65536) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > limit) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline constexpr const char* kPartialUnreadable = "the partial file cannot be read back";

}  // namespace

bool Hub::openPartial(IncomingSling& s, const std::string& dir) {
  fs::path partials = fs::path(dir) / kPartialDir;
  if (!MakeDirs(partials.string(), 0700)) return false;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(partials, ec))) return false;

  std::unique_lock lock(partialsMu_);
  s.partStem = partialStem(CatchRoot, s.peer, s.id);
  s.partPath = s.partStem + ".part";
  s.metaPath = s.partStem + ".meta";
  // Held before the sweep below, which then makes room for this one.
  s.partialHold = holdPartialLocked(s.partStem);
  sweepPartialsLocked();

  // Same id (by the name), same name and same size: the same sling.
  auto was = proto::DecodeBody<proto::SlingStart>(readSmall(s.metaPath));
  bool same = was && was->ID == s.id && was->Filename == s.info.Filename && was->Size == s.info.Size;

  int fd = ::open(s.partPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (same ? 0 : O_TRUNC), 0600);
  if (fd < 0) return false;
  struct stat st;
  int64_t held = 0;
  if (same && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= s.info.Size) held = st.st_size;
  if (held == 0) {
    // A new partial, or one that is not this sling's: from nothing, with
    // the announcement beside it (and no digest state of another).
    ::unlink((s.partStem + ".digest").c_str());
    auto meta = proto::EncodeBody(s.info);
    int mfd = ::open(s.metaPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = meta && mfd >= 0 && ::ftruncate(fd, 0) == 0 && ::write(mfd, meta->data(), meta->size()) == static_cast<ssize_t>(meta->size());
    if (mfd >= 0) ::close(mfd);
    if (!ok) {
      ::close(fd);
      removePartial(s.partStem);
      lock.unlock();  // the hold's release takes it
      s.partialHold.reset();
      return false;
    }
  }
  s.fd = fd;
  s.received = held;
  s.written = held;
  s.resumedFrom = held;
  s.unchecked = held;  // read back by checkPartial
  s.resumable = true;
  return true;
}

void Hub::keepDigestState(IncomingSling& s) {
  {
    std::lock_guard lock(s.mu);
    if (s.unchecked > 0) return;  // cut while what was held was read back: the digest is not of the partial
  }
  // The disk worker alone touches the hasher now, and it has written every
  // piece it hashed: the state is of the partial's bytes, all of them.
  std::string state = s.hasher.State() + "\n";
  std::string path = s.partStem + ".digest";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
  ::close(fd);
  if (!ok) ::unlink(path.c_str());  // a state cut short is never taken back anyway
}

void Hub::awaitDiskWork() {
  std::promise<void> done;
  auto passed = done.get_future();
  if (slingDisk_.Post(0, [&done] { done.set_value(); })) passed.wait();
}

void Hub::checkPartial(const std::shared_ptr<IncomingSling>& s, const std::shared_ptr<PeerConn>& c) {
  // The cut that left the partial may still have its last pieces, and the
  // keeping of its digest's state, on the disk worker.
  awaitDiskWork();
  int64_t held = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->fd < 0) return;  // ended meanwhile: no answer is due
    held = s->unchecked;
  }
  // The state kept with the partial, when it is of exactly what is held;
  // otherwise (a run that was killed, a state of other bytes) the partial is
  // read back. Nothing else touches the hasher meanwhile.
  bool ok = s->hasher.Resume(readSmall(s->partStem + ".digest"), static_cast<uint64_t>(held));
  if (!ok) {
    if (BeforePartialCheck) BeforePartialCheck(s->id);
    int fd = -1;
    {
      std::lock_guard lock(s->mu);
      if (s->fd < 0) return;
      // A descriptor of its own: the sling's may be closed while this reads.
      fd = ::dup(s->fd);
    }
    // Read without the lock; a sling that ends on the way stops the reading.
    ok = fd >= 0 && hashPrefix(fd, held, s->hasher, [&s] {
           std::lock_guard lock(s->mu);
           return s->fd >= 0;
         });
    if (fd >= 0) ::close(fd);
  }

  {
    // The answer is written under the lock, so that no rejection of this
    // sling (sent after taking it) can go before it.
    std::lock_guard lock(s->mu);
    if (s->fd < 0) return;
    if (ok) {
      s->unchecked = 0;
      (void)c->WriteFrame(proto::SlingAccept{s->id, s->written});  // a failed write ends the loop
      return;
    }
  }
  // What is held cannot be read back: the sling cannot go on honestly.
  failIncoming(s, kPartialUnreadable, kPartialUnreadable, kPartialUnreadable);
}

void Hub::rememberCut(const OutgoingSling& s) {
  auto cut = std::make_shared<CutSling>(CutSling{s.id, s.peer, s.path, s.size, s.mtimeNs, s.boothID});
  std::lock_guard lock(slingMu_);
  cutOut_[{s.id, s.peer}] = std::move(cut);
  saveCutsLocked();
}

void Hub::retryOnNewer(const std::string& peer, const std::shared_ptr<PeerConn>& cutOn) {
  auto now = Get(peer);
  if (now && now != cutOn && !now->Closed()) retryCutSlings(now);
}

void Hub::forgetCut(const std::string& id, const std::string& peer) {
  std::lock_guard lock(slingMu_);
  if (cutOut_.erase({id, peer}) > 0) saveCutsLocked();
}

// The file has one line per sling: size, modification time, id, peer and
// path, separated by tabs. A sling whose fields hold a tab or a line break
// is not kept (no id or peer name of ours does; a path might).
namespace {

bool fitsLine(const CutLine& l) {
  for (const std::string* f : {&l.id, &l.peer, &l.path})
    if (f->empty() || f->find_first_of("\t\n\r") != std::string::npos) return false;
  return true;
}

}  // namespace

void Hub::saveCutsLocked() {
  if (CutSlingsFile.empty()) return;
  std::string text;
  size_t n = 0;
  auto add = [&](const CutLine& l) {
    if (n >= kCutSlingsKept || !fitsLine(l)) return;
    ++n;
    text += Strf("%lld\t%lld\t", static_cast<long long>(l.size), static_cast<long long>(l.mtimeNs));
    text += l.id + "\t" + l.peer + "\t" + l.path + "\n";
  };
  for (const auto& [key, cut] : cutOut_) add({cut->id, cut->peer, cut->path, cut->size, cut->mtimeNs});
  for (const auto& [key, out] : outSlings_)
    if (out->resumable && !cutOut_.contains(key)) add({out->id, out->peer, out->path, out->size, out->mtimeNs});
  // Written beside and renamed over, so that a kill halfway leaves the
  // earlier list whole.
  std::string tmp = CutSlingsFile + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), CutSlingsFile.c_str()) != 0) ::unlink(tmp.c_str());
}

void Hub::LoadCutSlings() {
  if (CutSlingsFile.empty()) return;
  std::string text = readSmall(CutSlingsFile, 1 << 20);
  std::lock_guard lock(slingMu_);
  for (std::string_view rest = text; !rest.empty() && cutOut_.size() < kCutSlingsKept;) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::vector<std::string> f;
    for (std::string_view r = line; f.size() < 5;) {
      size_t tab = f.size() < 4 ? r.find('\t') : std::string_view::npos;
      f.emplace_back(r.substr(0, tab));
      if (tab == std::string_view::npos) break;
      r.remove_prefix(tab + 1);
    }
    if (f.size() != 5) continue;
    CutLine l{f[2], f[3], f[4], 0, 0};
    char* end = nullptr;
    l.size = std::strtoll(f[0].c_str(), &end, 10);
    if (f[0].empty() || *end != '\0' || l.size < 0) continue;
    l.mtimeNs = std::strtoll(f[1].c_str(), &end, 10);
    if (f[1].empty() || *end != '\0' || !fitsLine(l)) continue;
    // A sling that was on its way when this node stopped is a cut one now.
    cutOut_[{l.id, l.peer}] = std::make_shared<CutSling>(CutSling{l.id, l.peer, l.path, l.size, l.mtimeNs});
  }
  saveCutsLocked();
}

namespace {

inline constexpr const char* kNotResumed = "not resumed: the file changed or is gone";

}  // namespace

void Hub::retryCutSlings(const std::shared_ptr<PeerConn>& c) {
  std::vector<std::shared_ptr<CutSling>> due;
  {
    std::lock_guard lock(slingMu_);
    for (auto it = cutOut_.begin(); it != cutOut_.end();) {
      if (it->first.second == c->Name) {
        due.push_back(std::move(it->second));
        it = cutOut_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!due.empty()) Logf("hub: %zu cut slings to %s go on", due.size(), c->Name.c_str());
  for (auto& cut : due) {
    if (!sourceUnchanged(*cut, *c)) continue;
    // Announced from a task: the greeting that brought the peer back must
    // not wait for it.
    startTask([this, cut, c] {
      if (Status st = SendSlingWithID(cut->peer, cut->path, cut->id, cut->boothID); !st) {
        Logf("hub: sling %s to %s not taken on again yet: %s", cut->id.c_str(), cut->peer.c_str(), st.error().c_str());
        {
          std::lock_guard lock(slingMu_);
          cutOut_.try_emplace({cut->id, cut->peer}, cut);
          saveCutsLocked();
        }
        // The connection went while this task started; a newer one may be
        // up already, its own retry done.
        retryOnNewer(cut->peer, c);
      }
    });
  }
}

bool Hub::sourceUnchanged(const CutSling& cut, const PeerConn& c) {
  struct stat st;
  bool unchanged = Shares(c, proto::kFeatureSlingResume) && cut.path.find('\0') == std::string::npos &&
                   ::stat(cut.path.c_str(), &st) == 0 && st.st_size == cut.size &&
                   int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec == cut.mtimeNs;
  if (!unchanged) {
    // Gone, changed, or the peer no longer resumes: over for good.
    {
      std::lock_guard lock(slingMu_);
      saveCutsLocked();
    }
    putEvent(HubEvent{HubEventKind::SlingFailed, cut.peer, kNotResumed,
                      SlingEventData{.ID = cut.id, .Direction = "out", .Filename = lastPathElement(cut.path),
                                     .Size = cut.size, .Path = cut.path, .Reason = kNotResumed},
                      Time()});
  }
  return unchanged;
}

bool Hub::CanRetrySling(const std::string& peer, const std::string& id) {
  std::lock_guard lock(slingMu_);
  return cutOut_.contains({id, peer});
}

Status Hub::RetrySling(const std::string& peer, const std::string& id) {
  std::shared_ptr<PeerConn> c = Get(peer);
  std::shared_ptr<CutSling> cut;
  {
    std::lock_guard lock(slingMu_);
    auto it = cutOut_.find({id, peer});
    if (it == cutOut_.end()) return Fail("sling " + Quote(id) + " cannot be resumed");
    if (!c) return Fail(ErrNoConnection(peer));
    cut = std::move(it->second);
    cutOut_.erase(it);
  }
  if (!sourceUnchanged(*cut, *c)) return Fail(kNotResumed);
  Status st = SendSlingWithID(cut->peer, cut->path, cut->id, cut->boothID);
  if (!st) {
    std::lock_guard lock(slingMu_);
    cutOut_.try_emplace({cut->id, cut->peer}, cut);
    saveCutsLocked();
  }
  return st;
}

}  // namespace tandemoor
