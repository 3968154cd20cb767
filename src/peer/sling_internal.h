// Private to the sling code: the bookkeeping records of the Hub's two sling
// tables and the helpers behind the name functions of sling_names.h.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/pace.h"
#include "base/sha256.h"
#include "peer/hub.h"
#include "peer/proto.h"
#include "peer/sling_names.h"

namespace tandemoor {

// How many bytes of received file data may wait for the hub's disk worker,
// all incoming slings together; past it, receive loops wait.
inline constexpr size_t kSlingDiskQueueBytes = size_t{4} << 20;

// Spare data buffers the hub keeps (enough for a full disk queue of
// binary frames, and those being read and written).
inline constexpr size_t kSpareBuffers = 20;

// Bytes of file data per SLING_CHUNK.
inline constexpr size_t kSlingChunkSize = 65536;

// How many numbered candidates uniquePath tries before it gives up.
inline constexpr int kUniquePathLimit = 10000;

// Incoming slings one peer may have unfinished at a time. Each holds an open
// file: without a bound, one peer announcing without end would use up the
// process's descriptors and stop it taking anyone's connection or file.
inline constexpr size_t kIncomingSlingsPerPeer = 256;
inline constexpr const char* kTooManySlings = "too many slings in flight";
inline constexpr const char* kSlingIDInUse = "sling id in use";
inline constexpr const char* kInvalidSize = "invalid size";

// How often a transfer reports its progress at most, on each side. A piece
// of a fast sling is written every half millisecond or so; an event for
// each woke the application's event thread thousands of times a second,
// and the page shows only twenty a second of them.
inline constexpr std::chrono::milliseconds kSlingProgressEvery{20};

// Which of a transfer's progress reports go out: those the Pace lets
// through, the one that reaches the announced size among them. One held
// back is sent before the transfer's failure (Behind), so the last report
// before the end is the true count.
struct SlingProgressPace {
  Pace pace{kSlingProgressEvery};
  int64_t reported = 0;  // bytes of the last report that went out

  bool Due(int64_t bytes, int64_t size, Pace::Clock::time_point now = Pace::Clock::now()) {
    if (!pace.Due(bytes >= size, now)) return false;
    reported = bytes;
    return true;
  }
  // True (and counted as sent) when `bytes` is more than the last report
  // (or than none).
  bool Behind(int64_t bytes) {
    if (bytes <= reported) return false;
    reported = bytes;
    return true;
  }
};

// One file being sent to one peer. The cancel flag is set once, by the
// rejection of that peer; the transfer task looks at it before each read.
struct Hub::OutgoingSling {
  std::string id;
  std::string peer;
  std::string filename;  // as announced
  int64_t size = 0;
  std::string path;  // as the caller gave it
  std::string boothID;  // the booth it is slung to, or empty
  std::atomic<bool> cancel{false};

  // A peer with "sling-resume" answers SLING_START before any data goes:
  // the transfer waits for that answer, and a transfer that is cut is tried
  // again when the peer is back, for as long as the source is unchanged.
  bool resumable = false;
  int64_t mtimeNs = 0;  // the source's modification time when announced
  std::mutex mu;        // guards `accepted`
  std::condition_variable answered;  // an answer, a rejection or a close
  std::optional<int64_t> accepted;   // the offset the receiver asked for
};

// An outgoing sling that was cut on its way to a peer with "sling-resume":
// what it takes to announce it again, and to know its source unchanged.
struct Hub::CutSling {
  std::string id;
  std::string peer;
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  std::string boothID;  // announced again with the sling
};

// How many outgoing slings CutSlingsFile keeps at most (the rest are not
// kept across a restart).
inline constexpr size_t kCutSlingsKept = 64;

// How long a transfer waits for the receiver's answer to SLING_START (the
// receiver reads back what it holds first: a large partial takes a while).
inline constexpr std::chrono::seconds kSlingAnswerTimeout{120};

// One file being received from one peer on one connection.
struct Hub::IncomingSling {
  std::string id;
  std::string peer;
  proto::SlingStart info;  // the announcement as received
  std::weak_ptr<PeerConn> conn;  // the connection it arrived on
  std::string path;

  // From a peer with the newer features, each piece of data must start
  // where the file ends and stay within the announced size; from a peer of
  // the base protocol they are appended as they come.
  bool strict = false;
  // From a peer with "sling-size", the data must also reach the announced
  // size before SLING_END; from others the file is what arrived.
  bool exact = false;
  // Received into a partial file kept aside (partPath, with what was
  // announced in metaPath) while `path` holds the file's place; a cut keeps
  // the partial for the sender to go on with.
  bool resumable = false;
  std::string partStem;  // partialStem of the sling: partPath and metaPath are it with their extensions
  std::string partPath;
  std::string metaPath;
  int64_t resumedFrom = 0;
  // While it is held, no sweep removes the partial (the hub counts the holds
  // of each stem); it goes with the last reference to the sling.
  std::shared_ptr<void> partialHold;

  std::mutex mu;  // guards the fields below, except where one says otherwise
  // Bytes held in the partial that are not yet read back into `hasher`.
  // That is done on a task of its own (a large partial takes a while, and
  // the connection's other frames must not wait for it); until it is done
  // the sling takes no data and no one else touches `hasher`, and the
  // sender has not been answered.
  int64_t unchecked = 0;
  int fd = -1;    // -1 once the sling has ended in any way
  // Bytes taken from the peer (checked against the next piece's offset and
  // the announced size) and bytes written and hashed: the hub's disk
  // worker writes behind the receive loop, so `written` trails `received`.
  int64_t received = 0;
  int64_t written = 0;
  Sha256 hasher;  // touched by the disk worker alone once data flows
  // `written` at which the disk's free space is looked at next.
  int64_t nextDiskCheck = 0;
  SlingProgressPace pace;  // of the progress events of `written`

  // What the sling's events carry as it stands (under mu); a progress
  // event, and a completion, add the media type.
  SlingEventData EventData() const {
    return SlingEventData{.ID = id, .Filename = info.Filename, .Size = info.Size, .Path = path, .Bytes = written,
                          .ResumedFrom = resumedFrom};
  }

  ~IncomingSling() {
    if (fd >= 0) ::close(fd);
  }
};

// Partial files of slings from one peer, kept aside for resumption, live in
// this folder of the peer's catch folder: a folder, so the catch folder's
// clean-up (which looks at files) passes it by, and no sling record ever
// names what is inside, so nothing there is ever served.
inline constexpr const char* kPartialDir = ".partial";
// How long a partial is kept after its last write, and how many one peer
// may have kept (the oldest go first; see also the byte bounds of Hub).
inline constexpr std::chrono::hours kPartialKeep{24 * 7};
inline constexpr size_t kPartialsPerPeer = 32;
// How often all peers' partials are swept while the node runs: a peer that
// never comes back leaves its partials to this.
inline constexpr std::chrono::hours kPartialSweepEvery{24};
// The files of one kept partial, by the extension after its stem: the data,
// the announcement it belongs to, and the state of the digest of the data
// as it was cut (Sha256::State), so that going on needs no second read of
// what is held.
inline constexpr const char* kPartialExtensions[] = {".part", ".meta", ".digest"};
// Where the partial of sling `id` from `peer` is kept below the catch root,
// without its extension. Named by the id's digest: any id makes a plain
// name, and one peer's ids never reach another peer's folder.
std::string partialStem(const std::string& catchRoot, const std::string& peer, const std::string& id);
// Removes every file of the partial at `stem`.
void removePartial(const std::string& stem);
// How often, in bytes written, an incoming sling looks again at the free
// space of the disk it is written to (and once as soon as it passes its
// announced size, which its start was checked for).
inline constexpr int64_t kDiskCheckEvery = int64_t{64} << 20;
inline constexpr const char* kNoDiskSpace = "not enough disk space";

// Feeds the first n bytes of the open file to h; false when the file holds
// fewer or cannot be read, or when `goOn` (asked before each MiB) says stop.
bool hashPrefix(int fd, int64_t n, Sha256& h, const std::function<bool()>& goOn = {});

// The last element of a path in which both "\" and "/" separate elements:
// trailing separators are dropped, then a leading drive letter ("C:") or
// network share ("\\server\share") prefix; an empty name gives "." and a name
// of separators only gives "\".
std::string lastPathElement(std::string_view path);

// safeBasename with or without the rules of Windows file names (":" anywhere,
// device names such as CON or LPT1 before the first "."). The public
// safeBasename applies them only where the platform gives them a meaning.
std::string safeBasenameFor(std::string_view name, bool windowsRules);

}  // namespace tandemoor
