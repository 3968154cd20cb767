// Incoming slings: a SLING_START creates a new file in the sender's folder
// under the catch root, each SLING_CHUNK is appended and hashed, and
// SLING_END keeps the file when the digests agree and deletes it otherwise.
// A sling that cannot be accepted is answered with SLING_REJECT. A sling that
// fails in any way leaves no partial file behind, except one from a peer
// with "sling-resume" that was cut: its partial is kept aside for the
// sender to go on with (sling_resume.cpp).
//
// The receive loop checks each piece and hands it to the hub's disk worker,
// which writes and hashes it, and checks the end, in arrival order: the loop
// goes on decrypting the next frame meanwhile. Whatever ends a sling early
// (a cut, a cancel, a piece out of place) closes its file at once; the
// worker then passes over what it still holds of that sling.
//
// Locks: an entry's mu may be held while slingMu_ is taken, never the other
// way round; no lock is held while an event is put.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/text.h"
#include "peer/hub.h"
#include "peer/sling_internal.h"
#include "base/sys.h"

namespace tandemoor {

namespace {

// What becomes of an incoming sling that ends without completing.
inline constexpr const char* kConnectionLost = "connection closed before the sling ended";

// A few more tries when a name turns out to be taken between the probe and
// the creation (two connections of one peer announcing the same name).
inline constexpr int kCreateAttempts = 16;

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status pwriteAll(int fd, std::string_view data, int64_t at, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

HubEvent inEvent(HubEventKind kind, const std::string& peer, std::string text, SlingEventData data) {
  data.Direction = "in";
  return HubEvent{kind, peer, std::move(text), std::move(data), Time()};
}

// Puts a complete partial in the place the empty file at `path` held for
// it. The two are swapped, and the empty one then removed: renamed over a
// file, a file whose pages are not yet on the disk is first written out by
// ext4 (it guards replace-by-rename so), which took 0.2 s for 1 GiB at the
// end of every such sling, against 0.1 ms for the swap. A file system that
// cannot swap, or a place no longer held, gets a plain rename.
Status placePartial(const std::string& partPath, const std::string& path) {
  if (::renameat2(AT_FDCWD, partPath.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(partPath.c_str());  // the empty file, swapped out
    return {};
  }
  if (::rename(partPath.c_str(), path.c_str()) != 0) return Fail(SysError("rename " + partPath, errno));
  return {};
}

}  // namespace

HubEvent Hub::progressEventLocked(const IncomingSling& s) {
  SlingEventData data = s.EventData();
  data.Mime = s.info.Mime;
  return inEvent(HubEventKind::SlingProgress, s.peer, s.info.Filename, std::move(data));
}

void Hub::sendReject(const std::string& peer, const std::string& id, const std::string& reason) {
  std::shared_ptr<PeerConn> c = Get(peer);
  if (!c) return;
  (void)c->WriteFrame(proto::SlingReject{id, reason});  // a failed write changes nothing here
}

bool Hub::slingIDInFlightElsewhereLocked(const std::string& peer, const std::string& id) const {
  if (auto out = outSlings_.lower_bound({id, std::string()}); out != outSlings_.end() && out->first.first == id)
    return true;
  for (const auto& [key, in] : inSlings_)
    if (key.second == id && key.first != peer) return true;
  return false;
}

void Hub::handleSlingStart(const std::shared_ptr<PeerConn>& from, const proto::SlingStart& b) {
  const std::string& peer = from->Name;
  if (CatchRoot.empty()) return sendReject(peer, b.ID, "catch directory not configured");
  if (b.Size < 0) return sendReject(peer, b.ID, kInvalidSize);
  std::string name = safeBasename(b.Filename);
  if (name.empty()) return sendReject(peer, b.ID, "invalid filename");
  // Held: slingMu_. Why this sling cannot join those in flight, or nullptr.
  // Asked before any file is made and again as it joins them: a replaced
  // connection of this peer, or another peer under the same id, may be
  // announcing at the same time.
  auto refusal = [&]() -> const char* {
    if (slingIDInFlightElsewhereLocked(peer, b.ID)) return kSlingIDInUse;
    // Announcing an id again replaces a sling, it adds none.
    if (inSlings_.contains({peer, b.ID})) return nullptr;
    size_t n = 0;
    for (auto it = inSlings_.lower_bound({peer, std::string()}); it != inSlings_.end() && it->first.first == peer; ++it)
      ++n;
    return n >= kIncomingSlingsPerPeer ? kTooManySlings : nullptr;
  };
  const char* refused = nullptr;
  {
    std::lock_guard lock(slingMu_);
    refused = refusal();
  }
  if (refused == nullptr && SlingIDTaken && SlingIDTaken(peer, b.ID)) refused = kSlingIDInUse;
  if (refused != nullptr) return sendReject(peer, b.ID, refused);

  std::string dir = (std::filesystem::path(CatchRoot) / sanitizeForPath(peer)).string();
  if (Status st = MakeDirs(dir, 0700); !st) return sendReject(peer, b.ID, "mkdir catch: " + st.error().text());
  const bool resume = Shares(*from, proto::kFeatureSlingResume);
  // What the file still needs must leave the disk its reserve (a peer that
  // is not held to its size is looked after again as it passes it).
  if (!roomOnDisk(b.Size - (resume ? KeptPartialBytes(peer, b.ID) : 0))) return sendReject(peer, b.ID, kNoDiskSpace);

  // The name is probed first and then created exclusively, so a file that
  // appears in between is never truncated: the next free name is taken.
  std::string target = (std::filesystem::path(dir) / name).string();
  std::string path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto unique = uniquePath(target);
    if (!unique) return sendReject(peer, b.ID, "create file: " + unique.error().text());
    path = std::move(*unique);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= kCreateAttempts))
      return sendReject(peer, b.ID, "create file: " + SysError("open " + path, errno).text());
  }

  auto s = std::make_shared<IncomingSling>();
  s->id = b.ID;
  s->peer = peer;
  s->info = b;
  s->conn = from;
  s->path = path;
  s->fd = fd;
  s->nextDiskCheck = std::min(b.Size + 1, kDiskCheckEvery);
  s->strict = resume || Shares(*from, proto::kFeatureSlingBinary);
  s->exact = Shares(*from, proto::kFeatureSlingSize);
  // The file's place is held by the empty file just made; the data goes to
  // the partial kept aside, and takes that place when it is complete.
  if (resume && openPartial(*s, dir)) ::close(fd);

  std::shared_ptr<IncomingSling> old;
  {
    std::lock_guard lock(slingMu_);
    refused = refusal();
    if (refused == nullptr) old = std::exchange(inSlings_[{peer, b.ID}], s);
  }
  if (refused != nullptr) {
    ::close(std::exchange(s->fd, -1));
    ::unlink(path.c_str());
    if (s->resumable) ::unlink(s->partPath.c_str());
    return sendReject(peer, b.ID, refused);
  }
  if (old) {
    // The same peer announced this id again: the earlier file is given up
    // (a partial it shared with this one stays: this one writes it now).
    std::lock_guard lock(old->mu);
    if (old->fd >= 0) {
      ::close(old->fd);
      old->fd = -1;
      ::unlink(old->path.c_str());
    }
  }

  putEvent(inEvent(HubEventKind::SlingStarted, peer, "inbound " + name,
                   SlingEventData{.ID = b.ID, .Filename = name, .Size = b.Size, .Mime = b.Mime, .Path = path,
                                  .Bytes = s->resumedFrom, .BoothID = b.BoothID, .ResumedFrom = s->resumedFrom}));
  if (!resume) return;
  // What is held is read back before the answer, away from this loop.
  if (s->unchecked > 0) return startTask([this, s, from] { checkPartial(s, from); });
  (void)from->WriteFrame(proto::SlingAccept{b.ID, 0});  // a failed write ends the loop
}

void Hub::handleSlingChunk(const std::shared_ptr<PeerConn>& from, const proto::SlingChunk& b) {
  receiveSlingData(from, b.ID, b.Offset, b.Data);
}

void Hub::handleSlingData(const std::shared_ptr<PeerConn>& from, const proto::SlingData& d, std::string& frame) {
  receiveSlingData(from, d.ID, d.Offset, d.Data, &frame);
}

std::string Hub::takeSpare() {
  std::lock_guard lock(spareMu_);
  if (spare_.empty()) return {};
  std::string buf = std::move(spare_.back());
  spare_.pop_back();
  return buf;
}

void Hub::giveSpare(std::string buf) {
  std::lock_guard lock(spareMu_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buf));
}

void Hub::receiveSlingData(const std::shared_ptr<PeerConn>& from, std::string_view id, int64_t offset,
                           std::string_view bytes, std::string* frame) {
  std::shared_ptr<IncomingSling> s;
  {
    std::lock_guard lock(slingMu_);
    auto it = inSlings_.find({from->Name, std::string(id)});
    if (it == inSlings_.end()) return;
    s = it->second;
  }

  int64_t at = 0;
  {
    std::unique_lock lock(s->mu);
    if (s->fd < 0) return;  // ended meanwhile
    // From a peer of the base protocol, chunks are appended in arrival order
    // and the offset is not consulted. From a newer one, data that does not
    // follow what is held, or runs past the announced size, ends the sling:
    // nothing a peer sends makes the file larger than it said it would be.
    if (s->strict && (s->unchecked > 0 || offset != s->received ||
                      static_cast<int64_t>(bytes.size()) > s->info.Size - s->received)) {
      lock.unlock();
      std::string reason = Strf("data out of place: %lld bytes at %lld, %lld held of %lld",
                                static_cast<long long>(bytes.size()), static_cast<long long>(offset),
                                static_cast<long long>(s->received), static_cast<long long>(s->info.Size));
      return failIncoming(s, reason, reason, reason);
    }
    at = s->received;
    s->received += static_cast<int64_t>(bytes.size());
  }
  // Written and hashed on the disk worker while this loop reads on. The
  // loop's buffer goes with the piece (the loop reads on into a spare);
  // without one the piece is copied into a spare.
  std::string buf;
  size_t from0 = 0;
  if (frame != nullptr) {
    from0 = static_cast<size_t>(bytes.data() - frame->data());  // before the swap: a short string moves
    buf.swap(*frame);
    *frame = takeSpare();
  } else {
    buf = takeSpare();
    buf.assign(bytes);
  }
  const size_t len = bytes.size();
  (void)slingDisk_.Post(len, [this, s, at, buf = std::move(buf), from0, len]() mutable {
    writeSlingData(s, at, std::string_view(buf).substr(from0, len));
    giveSpare(std::move(buf));
  });
}

void Hub::writeSlingData(const std::shared_ptr<IncomingSling>& s, int64_t at, std::string_view bytes) {
  // The piece is hashed and written on a descriptor of its own, without the
  // entry's lock: the receive loop takes that lock for every piece it takes,
  // and must not wait for this one's disk work meanwhile (it did, a piece at
  // a time). Whoever ends the sling meanwhile closes the sling's own
  // descriptor; this one still lands its piece where it belongs.
  int fd = -1;
  {
    std::lock_guard lock(s->mu);
    if (s->fd < 0) return;  // ended (cut, cancelled, out of place) after this piece was taken
    fd = ::dup(s->fd);
  }
  Status st;
  if (fd < 0) {
    st = Fail(SysError("dup " + s->path, errno));
  } else {
    // Hashed first: the piece comes from the receive loop's core, and the
    // digest's pass pulls it into this one's cache, where the copy into the
    // file's pages then finds it (the other order made that copy take half
    // of this thread's time). No other thread touches the hasher while data
    // flows.
    s->hasher.Update(bytes.data(), bytes.size());
    st = s->strict ? pwriteAll(fd, bytes, at, s->path) : writeAll(fd, bytes, s->path);
    ::close(fd);
  }
  std::unique_lock lock(s->mu);
  if (s->fd < 0) return;  // ended while it was written: that end has been reported
  if (!st) {  // a piece that cannot be written fails the sling
    lock.unlock();
    return failIncoming(s, "write: " + st.error().text(), st.error().text(), "");
  }
  s->written += static_cast<int64_t>(bytes.size());
  bool lookAtDisk = s->written >= s->nextDiskCheck;
  if (lookAtDisk) s->nextDiskCheck = s->written + kDiskCheckEvery;
  std::optional<HubEvent> ev;
  if (s->pace.Due(s->written, s->info.Size)) ev = progressEventLocked(*s);
  lock.unlock();
  if (ev) putEvent(std::move(*ev));
  if (lookAtDisk && !roomOnDisk(0)) failIncoming(s, kNoDiskSpace, kNoDiskSpace, kNoDiskSpace);
}

void Hub::failIncoming(const std::shared_ptr<IncomingSling>& s, const std::string& text, const std::string& reason,
                       const std::string& reject) {
  HubEvent ev;
  std::optional<HubEvent> progress;  // the last, if it was held back
  {
    std::lock_guard lock(s->mu);
    if (s->fd < 0) return;  // another way out came first
    ::close(s->fd);
    s->fd = -1;
    ::unlink(s->path.c_str());  // a failed sling leaves no partial file
    if (s->resumable) removePartial(s->partStem);
    {
      std::lock_guard tableLock(slingMu_);
      auto it = inSlings_.find({s->peer, s->id});
      if (it != inSlings_.end() && it->second == s) inSlings_.erase(it);
    }
    if (s->pace.Behind(s->written)) progress = progressEventLocked(*s);
    SlingEventData data = s->EventData();
    data.Reason = reason;
    ev = inEvent(HubEventKind::SlingFailed, s->peer, text, std::move(data));
  }
  // The sender stops sending into a sling that is over.
  if (!reject.empty()) sendReject(s->peer, s->id, reject);
  if (progress) putEvent(std::move(*progress));
  putEvent(std::move(ev));
}

void Hub::handleSlingEnd(const std::shared_ptr<PeerConn>& from, const proto::SlingEnd& b) {
  std::shared_ptr<IncomingSling> s;
  {
    std::lock_guard lock(slingMu_);
    auto it = inSlings_.find({from->Name, b.ID});
    if (it == inSlings_.end()) return;
    s = std::move(it->second);
    inSlings_.erase(it);
  }
  // After the sling's last piece has been written.
  (void)slingDisk_.Post(0, [this, s, sha = b.Sha256] { finishIncoming(s, sha); });
}

void Hub::finishIncoming(const std::shared_ptr<IncomingSling>& s, const std::string& sha256) {
  HubEvent ev;
  {
    std::lock_guard lock(s->mu);
    if (s->fd < 0) return;
    ::close(s->fd);
    s->fd = -1;
    SlingEventData data = s->EventData();
    // Before what is held has been read back, no end can match.
    std::string digest = s->unchecked > 0 ? std::string() : s->hasher.FinishHex();
    std::string wrong;  // why the file is not the one announced
    if (s->exact && s->written != s->info.Size) {
      wrong = Strf("size mismatch: %lld of %lld bytes arrived", static_cast<long long>(s->written),
                   static_cast<long long>(s->info.Size));
    } else if (digest != sha256) {  // exact text: upper-case hex does not match
      wrong = "sha256 mismatch";
    }
    // A complete partial takes the place held for it.
    if (wrong.empty() && s->resumable) {
      if (Status st = placePartial(s->partPath, s->path); !st) wrong = "write: " + st.error().text();
    }
    if (wrong.empty()) {
      if (s->resumable) removePartial(s->partStem);  // what was kept beside it
      data.Mime = s->info.Mime;
      data.Sha256 = digest;
      // The file is what arrived: from a peer that is not held to its
      // announcement, that may be more or less than it said.
      data.Size = s->written;
      ev = inEvent(HubEventKind::SlingCompleted, s->peer, s->info.Filename, std::move(data));
    } else {
      // A mismatch ends a resumed sling for good: its partial goes too.
      ::unlink(s->path.c_str());
      if (s->resumable) removePartial(s->partStem);
      std::string text = std::move(wrong);
      data.Reason = text;
      ev = inEvent(HubEventKind::SlingFailed, s->peer, std::move(text), std::move(data));
    }
  }
  putEvent(std::move(ev));
}

void Hub::connectionEnded(const std::shared_ptr<PeerConn>& c) {
  std::vector<std::shared_ptr<IncomingSling>> ended;
  {
    std::lock_guard lock(slingMu_);
    for (auto it = inSlings_.begin(); it != inSlings_.end();) {
      const auto& conn = it->second->conn;
      bool same = !conn.owner_before(c) && !c.owner_before(conn);
      if (same) {
        ended.push_back(std::move(it->second));
        it = inSlings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool kept = false;
  for (const auto& s : ended) {
    HubEvent ev;
    std::optional<HubEvent> progress;  // the last, if it was held back
    {
      std::lock_guard lock(s->mu);
      if (s->fd < 0) continue;
      ::close(s->fd);
      s->fd = -1;
      // The held place goes; a partial stays aside for the sender to go
      // on with when it is back.
      ::unlink(s->path.c_str());
      if (s->pace.Behind(s->written)) progress = progressEventLocked(*s);
      SlingEventData data = s->EventData();
      data.Reason = kConnectionLost;
      ev = inEvent(HubEventKind::SlingFailed, s->peer, kConnectionLost, std::move(data));
    }
    // The partial's digest state is kept once the disk worker has passed
    // over the sling's last pieces: posted (without the sling's lock, which
    // the worker takes) before the event, so that whoever hears of the cut
    // finds it posted.
    if (s->resumable) {
      (void)slingDisk_.Post(0, [this, s] { keepDigestState(*s); });
      kept = true;
    }
    if (progress) putEvent(std::move(*progress));
    putEvent(std::move(ev));
  }
  // The partials kept now may be more than the bounds allow: swept once the
  // disk worker has passed over what it still held of these slings (and let
  // go of them).
  ended.clear();
  if (kept) (void)slingDisk_.Post(0, [this] { SweepPartials(); });
}

}  // namespace tandemoor
