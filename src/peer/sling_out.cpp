// Outgoing slings: announce a file with SLING_START, stream it in 64 KiB
// SLING_CHUNK frames from a transfer task while another thread hashes the
// file, and end with SLING_END carrying the SHA-256 digest. A SLING_REJECT
// from the receiver stops the transfer to that receiver.
//
// To a peer with "sling-binary" the data goes in binary frames as large as
// a frame allows; to one with "sling-resume" the task first waits for the
// receiver's SLING_ACCEPT and starts where it says (the digest still covers
// the whole file, what the receiver already holds included).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/text.h"
#include "peer/frame.h"
#include "peer/hub.h"
#include "peer/sling_internal.h"
#include "base/sys.h"

namespace tandemoor {

namespace {

HubEvent outEvent(HubEventKind kind, const std::string& peer, std::string text, SlingEventData data) {
  data.Direction = "out";
  return HubEvent{kind, peer, std::move(text), std::move(data), Time()};
}

// The digest of a file being sent, taken from the file on a thread of its
// own (with pread, so the transfer's own reading position is untouched)
// while the transfer reads, encrypts and sends it. Hashing was half of the
// sending thread's time, and that thread was the busiest of a sling; on a
// thread of its own the digest runs ahead wherever a core is free.
//
// It runs at most kAhead past what the transfer has read, so that the file
// is read from the disk once: over a slow link, pages read far ahead would
// leave the page cache before the transfer came to them.
class SourceDigest {
 public:
  static constexpr int64_t kAhead = int64_t{32} << 20;

  // `from`: where the transfer starts reading (the digest starts at 0).
  SourceDigest(int fd, int64_t from)
      : sent_(from), thread_([this, fd](std::stop_token stop) { run(fd, stop); }) {}

  // The transfer has read the file up to `n`.
  void Sent(int64_t n) {
    sent_.store(n);
    if (n >= wakeAt_.load()) {
      std::lock_guard lk(mu_);
      moved_.notify_one();
    }
  }

  // Waits for the end of the file: the digest of the whole file as it was
  // read, and its length.
  Result<std::pair<std::string, int64_t>> Finish() {
    Sent(std::numeric_limits<int64_t>::max() - kAhead);
    thread_.join();
    if (err_) return Fail(*err_);
    return std::pair{hash_.FinishHex(), bytes_};
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;

  void run(int fd, std::stop_token stop) {
    auto buf = std::make_unique<char[]>(kChunk);
    while (!stop.stop_requested()) {
      if (bytes_ >= sent_.load() + kAhead) {
        // Far enough ahead: on again once the transfer is within half of
        // that, so the two meet once per 16 MiB, not once per frame.
        // `wakeAt_` is set before the position is looked at again under
        // the lock, and Sent stores the position before it looks at
        // `wakeAt_`: one of the two sees the other.
        std::unique_lock lk(mu_);
        wakeAt_.store(bytes_ - kAhead / 2);
        moved_.wait(lk, stop, [&] { return sent_.load() >= wakeAt_.load(); });
        wakeAt_.store(kNotWaiting);
        continue;
      }
      ssize_t n = ::pread(fd, buf.get(), kChunk, bytes_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err_ = SysError("read", errno);
        return;
      }
      if (n == 0) return;
      hash_.Update(buf.get(), static_cast<size_t>(n));
      bytes_ += n;
    }
  }

  Sha256 hash_;
  int64_t bytes_ = 0;  // hashed so far
  std::optional<Error> err_;
  std::atomic<int64_t> sent_;
  static constexpr int64_t kNotWaiting = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> wakeAt_{kNotWaiting};  // the position that ends the digest's wait
  std::mutex mu_;
  std::condition_variable_any moved_;
  std::jthread thread_;  // last: it starts once the rest is there, and is stopped and joined first
};

}  // namespace

std::pair<std::string, Status> Hub::SendSling(const std::string& peer, const std::string& path) {
  auto id = NewSlingID();
  if (!id) return {std::string(), Fail(id.error())};
  Status st = SendSlingWithID(peer, path, *id);
  return {*id, std::move(st)};
}

Status Hub::SendSlingWithID(const std::string& peer, const std::string& path, const std::string& id,
                            const std::string& boothID) {
  std::shared_ptr<PeerConn> c = Get(peer);
  if (!c) return Fail(ErrNoConnection(peer));

  // A NUL byte would cut the path short and open some other file.
  if (path.find('\0') != std::string::npos) return Fail(SysError("open " + path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SysError("stat " + path, err));
  }

  std::string filename = lastPathElement(path);
  std::string mime = MimeTypeForName(filename);
  int64_t size = st.st_size;

  // Registered before SLING_START goes, so that an answer cannot come back
  // before there is anyone to take it.
  auto s = std::make_shared<OutgoingSling>();
  s->id = id;
  s->peer = peer;
  s->filename = filename;
  s->size = size;
  s->path = path;
  s->boothID = boothID;
  s->resumable = Shares(*c, proto::kFeatureSlingResume);
  s->mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(slingMu_);
    outSlings_[{id, peer}] = s;  // a repeated id to the same peer replaces the entry
    if (s->resumable) saveCutsLocked();
  }
  if (Status w = c->WriteFrame(proto::SlingStart{id, filename, size, mime, boothID}); !w) {
    {
      std::lock_guard lock(slingMu_);
      auto it = outSlings_.find({id, peer});
      if (it != outSlings_.end() && it->second == s) outSlings_.erase(it);
      if (s->resumable) saveCutsLocked();
    }
    ::close(fd);
    return Fail("send SLING_START", w.error());
  }

  putEvent(outEvent(HubEventKind::SlingStarted, peer, "outbound " + filename,
                    SlingEventData{.ID = id, .Filename = filename, .Size = size, .Mime = mime, .Path = path,
                                   .BoothID = boothID}));

  startTask([this, c = std::move(c), fd, s]() mutable { runOutgoingSling(std::move(c), fd, std::move(s)); });
  return {};
}

void Hub::runOutgoingSling(std::shared_ptr<PeerConn> c, int fd, std::shared_ptr<OutgoingSling> s) {
  // On every way out: unregister this very transfer (not another one under
  // the same id), then close the file.
  struct Cleanup {
    Hub* hub;
    int fd;
    const std::shared_ptr<OutgoingSling>& s;
    ~Cleanup() {
      {
        std::lock_guard lock(hub->slingMu_);
        auto it = hub->outSlings_.find({s->id, s->peer});
        if (it != hub->outSlings_.end() && it->second == s) hub->outSlings_.erase(it);
        if (s->resumable) hub->saveCutsLocked();
      }
      ::close(fd);
    }
  } cleanup{this, fd, s};

  SlingEventData base{.ID = s->id, .Filename = s->filename, .Size = s->size, .Path = s->path};
  int64_t sent = 0;

  if (s->resumable) {
    auto from = awaitSlingAnswer(*c, *s);
    if (!from) {
      if (s->cancel.load()) {
        emitSlingFailed(s->peer, *s, 0, "cancelled");
      } else {
        bool kept = c->Closed();
        if (kept) rememberCut(*s);
        emitSlingFailed(s->peer, *s, 0, from.error().text());
        if (kept) retryOnNewer(s->peer, c);
      }
      return;
    }
    // What the receiver holds is taken from the file as it is now (the
    // digest covers the whole file): if the file changed in between, the
    // digest tells the receiver so.
    struct stat now;
    if (*from > 0 && (*from > s->size || ::fstat(fd, &now) != 0 || now.st_size < *from ||
                      ::lseek(fd, *from, SEEK_SET) != *from)) {
      emitSlingFailed(s->peer, *s, 0, Strf("cannot go on from byte %lld", static_cast<long long>(*from)));
      return;
    }
    sent = base.ResumedFrom = *from;
  }
  SourceDigest digest(fd, sent);

  // Binary frames carry a whole frame's worth, read straight into the
  // frame; SLING_CHUNK carries 64 KiB as base64.
  const bool binary = Shares(*c, proto::kFeatureSlingBinary) && s->id.size() <= proto::kMaxBinaryIDSize;
  std::unique_ptr<char[]> buf;
  if (!binary) buf = std::make_unique<char[]>(kSlingChunkSize);
  std::string frame;  // one encoded frame at a time, its allocation reused
  SlingProgressPace pace;
  auto progress = [&] {
    SlingEventData p = base;
    p.Bytes = sent;
    putEvent(outEvent(HubEventKind::SlingProgress, s->peer, s->filename, std::move(p)));
  };
  // The last progress before a failure tells exactly what went.
  auto fail = [&](const std::string& reason) {
    if (pace.Behind(sent)) progress();
    emitSlingFailed(s->peer, *s, sent, reason, base.ResumedFrom);
  };
  // A cut on the way: kept to go on later when the peer can resume.
  auto cut = [&](const std::string& reason) {
    bool kept = s->resumable && !s->cancel.load();
    if (kept) rememberCut(*s);
    fail(reason);
    // After the failure's event, so the page hears of the cut before the
    // sling starts again.
    if (kept) retryOnNewer(s->peer, c);
  };

  for (;;) {
    if (s->cancel.load()) {
      fail("cancelled");
      return;
    }
    ssize_t n = 0;
    std::string_view data;
    frame.clear();
    if (binary) {
      auto at = proto::BeginSlingDataFrame(frame, s->id, sent);
      if (!at) {
        fail("send chunk: " + at.error().text());
        return;
      }
      size_t room = proto::SlingDataCapacity(s->id.size());
      frame.resize_and_overwrite(*at + room, [&](char* p, size_t) {
        n = ::read(fd, p + *at, room);
        return *at + static_cast<size_t>(std::max<ssize_t>(n, 0));
      });
      data = std::string_view(frame).substr(*at);
    } else {
      n = ::read(fd, buf.get(), kSlingChunkSize);
      data = std::string_view(buf.get(), static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("read: " + SysError("read " + s->path, errno).text());
      return;
    }
    if (n > 0) {
      Status w = binary ? proto::FinishSlingDataFrame(frame, 0) : proto::AppendSlingChunkFrame(frame, s->id, sent, data);
      if (w) w = c->WriteEncoded(frame);
      if (!w) {
        cut("send chunk: " + w.error().text());
        return;
      }
      sent += n;
      digest.Sent(sent);
      if (pace.Due(sent, s->size)) progress();
      continue;
    }
    // End of file (sooner or later than announced, if the file changed).
    if (pace.Behind(sent)) progress();
    auto whole = digest.Finish();
    if (!whole) {
      fail("read: " + whole.error().text());
      return;
    }
    if (Status w = c->WriteFrame(proto::SlingEnd{s->id, whole->first}); !w) {
      cut("send END: " + w.error().text());
      return;
    }
    // A file whose length changed while it was sent: the digest is of other
    // bytes than those that went, so the receiver finds a mismatch and drops
    // what it has; this side says why.
    if (whole->second != sent) {
      fail("the file changed while it was sent");
      return;
    }
    SlingEventData done = base;
    done.Bytes = sent;
    done.Sha256 = whole->first;
    putEvent(outEvent(HubEventKind::SlingCompleted, s->peer, s->filename, std::move(done)));
    return;
  }
}

bool Hub::SendingSlingTo(const std::string& peer) {
  std::lock_guard lock(slingMu_);
  return std::ranges::any_of(outSlings_, [&peer](const auto& e) { return e.first.second == peer; });
}

Result<int64_t> Hub::awaitSlingAnswer(PeerConn& c, OutgoingSling& s) {
  auto deadline = std::chrono::steady_clock::now() + kSlingAnswerTimeout;
  std::unique_lock lk(s.mu);
  for (;;) {
    if (s.cancel.load()) return Fail("cancelled");
    if (s.accepted) return *s.accepted;
    // A closed connection wakes nobody here: it is looked at now and then.
    if (c.Closed()) return Fail("connection closed");
    if (std::chrono::steady_clock::now() >= deadline) return Fail("no answer to SLING_START");
    s.answered.wait_for(lk, std::chrono::milliseconds(100));
  }
}

void Hub::handleSlingAccept(const std::string& peer, const proto::SlingAccept& b) {
  std::shared_ptr<OutgoingSling> s;
  {
    std::lock_guard lock(slingMu_);
    auto it = outSlings_.find({b.ID, peer});
    if (it == outSlings_.end()) return;  // unknown, another peer's, or over
    s = it->second;
  }
  {
    std::lock_guard lk(s->mu);
    if (s->accepted) return;  // the first answer counts
    s->accepted = b.Offset;
  }
  s->answered.notify_all();
}

void Hub::emitSlingFailed(const std::string& peer, const OutgoingSling& s, int64_t bytes, const std::string& reason,
                          int64_t resumedFrom) {
  putEvent(outEvent(HubEventKind::SlingFailed, peer, reason,
                    SlingEventData{.ID = s.id, .Filename = s.filename, .Size = s.size, .Path = s.path,
                                   .Bytes = bytes, .Reason = reason, .ResumedFrom = resumedFrom}));
}

void Hub::handleSlingReject(const std::string& peer, const proto::SlingReject& b) {
  std::shared_ptr<OutgoingSling> s;
  std::shared_ptr<IncomingSling> in;
  {
    std::lock_guard lock(slingMu_);
    // Both tables are keyed by the peer as well: a rejection only ever
    // reaches that peer's own transfers, never another peer's id.
    if (auto it = outSlings_.find({b.ID, peer}); it != outSlings_.end()) {
      s = std::move(it->second);
      outSlings_.erase(it);
    } else if (auto in_it = inSlings_.find({peer, b.ID}); in_it != inSlings_.end()) {
      // The sender gave up a file it was sending us.
      in = std::move(in_it->second);
      inSlings_.erase(in_it);
    }
  }
  if (in) {
    std::string why = "cancelled by " + peer;
    return failIncoming(in, why, why, "");  // its partial goes too: a cancelled sling is over
  }
  if (!s) return;  // unknown, another peer's, or already over
  // Removed under the lock first, so a second rejection finds nothing. The
  // rejection is reported before the transfer is told to stop, so that its
  // event always comes before the transfer's own "cancelled".
  emitSlingFailed(peer, *s, 0, "rejected: " + b.Reason);
  forgetCut(b.ID, peer);
  {
    std::lock_guard lk(s->mu);
    s->cancel.store(true);
  }
  s->answered.notify_all();
}

Status Hub::CancelSling(const std::string& peer, const std::string& id) {
  std::shared_ptr<OutgoingSling> out;
  std::shared_ptr<IncomingSling> in;
  {
    std::lock_guard lock(slingMu_);
    if (auto it = outSlings_.find({id, peer}); it != outSlings_.end()) {
      out = std::move(it->second);
      outSlings_.erase(it);
    } else if (auto in_it = inSlings_.find({peer, id}); in_it != inSlings_.end()) {
      in = std::move(in_it->second);
      inSlings_.erase(in_it);
    }
  }
  if (!out && !in) return Fail(Strf("no sling %s in flight with %s", Quote(id).c_str(), Quote(peer).c_str()));
  if (out) {
    // Reported at once, as a rejection is; the transfer task then stops
    // before its next chunk and reports "cancelled" itself.
    emitSlingFailed(peer, *out, 0, "cancelled");
    forgetCut(id, peer);  // a cancelled sling is never taken on again
    {
      std::lock_guard lk(out->mu);
      out->cancel.store(true);
    }
    out->answered.notify_all();  // it may be waiting for the receiver's answer
  } else {
    failIncoming(in, "cancelled", "cancelled", "");  // the reject goes below
  }
  // The sender stops on it; a receiver ends its side and drops the partial
  // file (one that does not know this finds no outgoing sling and ignores
  // it: its file ends when the connection does). Sent from a task: a
  // transfer stuck writing to a peer that stopped reading holds the
  // connection's turn to write until the write deadline, and the user's
  // cancel must not wait for that.
  startTask([this, peer, id] { sendReject(peer, id, "cancelled"); });
  return {};
}

}  // namespace tandemoor
