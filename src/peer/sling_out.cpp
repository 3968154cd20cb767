// Outgoing slings: announce a file with SLING_START, stream it in 64 KiB
// SLING_CHUNK frames from a transfer task while hashing it, and end with
// SLING_END carrying the SHA-256 digest. A SLING_REJECT from the receiver
// stops the transfer to that receiver.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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
  if (Status w = c->WriteFrame(proto::SlingStart{id, filename, size, mime, boothID}); !w) {
    ::close(fd);
    return Fail("send SLING_START", w.error());
  }

  auto s = std::make_shared<OutgoingSling>();
  s->id = id;
  s->peer = peer;
  s->filename = filename;
  s->size = size;
  s->path = path;
  {
    std::lock_guard lock(slingMu_);
    outSlings_[{id, peer}] = s;  // a repeated id to the same peer replaces the entry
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
      }
      ::close(fd);
    }
  } cleanup{this, fd, s};

  SlingEventData base{.ID = s->id, .Filename = s->filename, .Size = s->size, .Path = s->path};
  Sha256 hash;
  auto buf = std::make_unique<char[]>(kSlingChunkSize);
  std::string frame;  // one encoded SLING_CHUNK at a time, its allocation reused
  int64_t sent = 0;

  for (;;) {
    if (s->cancel.load()) {
      emitSlingFailed(s->peer, *s, sent, "cancelled");
      return;
    }
    ssize_t n = ::read(fd, buf.get(), kSlingChunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      emitSlingFailed(s->peer, *s, sent, "read: " + SysError("read " + s->path, errno).text());
      return;
    }
    if (n > 0) {
      std::string_view data(buf.get(), static_cast<size_t>(n));
      frame.clear();
      Status w = proto::AppendSlingChunkFrame(frame, s->id, sent, data);
      if (w) w = c->WriteEncoded(frame);
      if (!w) {
        emitSlingFailed(s->peer, *s, sent, "send chunk: " + w.error().text());
        return;
      }
      hash.Update(data.data(), data.size());
      sent += n;
      SlingEventData progress = base;
      progress.Bytes = sent;
      putEvent(outEvent(HubEventKind::SlingProgress, s->peer, s->filename, std::move(progress)));
      continue;
    }
    // End of file.
    std::string digest = hash.FinishHex();
    if (Status w = c->WriteFrame(proto::SlingEnd{s->id, digest}); !w) {
      emitSlingFailed(s->peer, *s, sent, "send END: " + w.error().text());
      return;
    }
    SlingEventData done = base;
    done.Bytes = sent;
    done.Sha256 = digest;
    putEvent(outEvent(HubEventKind::SlingCompleted, s->peer, s->filename, std::move(done)));
    return;
  }
}

void Hub::emitSlingFailed(const std::string& peer, const OutgoingSling& s, int64_t bytes, const std::string& reason) {
  putEvent(outEvent(HubEventKind::SlingFailed, peer, reason,
                    SlingEventData{.ID = s.id, .Filename = s.filename, .Size = s.size, .Path = s.path,
                                   .Bytes = bytes, .Reason = reason}));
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
  if (in) return endIncoming(in, "cancelled by " + peer);
  if (!s) return;  // unknown, another peer's, or already over
  // Removed under the lock first, so a second rejection finds nothing. The
  // rejection is reported before the transfer is told to stop, so that its
  // event always comes before the transfer's own "cancelled".
  emitSlingFailed(peer, *s, 0, "rejected: " + b.Reason);
  s->cancel.store(true);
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
    out->cancel.store(true);
  } else {
    endIncoming(in, "cancelled");
  }
  // The sender stops on it; a receiver ends its side and drops the partial
  // file (one that does not know this finds no outgoing sling and ignores
  // it: its file ends when the connection does).
  sendReject(peer, id, "cancelled");
  return {};
}

}  // namespace tandemoor
