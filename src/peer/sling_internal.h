// Private to the sling code: the bookkeeping records of the Hub's two sling
// tables and the helpers behind the name functions of sling_names.h.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "peer/hub.h"
#include "peer/proto.h"
#include "peer/sling_names.h"

namespace tandemoor {

// Bytes of file data per SLING_CHUNK.
inline constexpr size_t kSlingChunkSize = 65536;

// How many numbered candidates uniquePath tries before it gives up.
inline constexpr int kUniquePathLimit = 10000;

// Incoming slings one peer may have unfinished at a time. Each holds an open
// file: without a bound, one peer announcing without end would use up the
// process's descriptors and stop it taking anyone's connection or file.
inline constexpr size_t kIncomingSlingsPerPeer = 256;
inline constexpr const char* kTooManySlings = "too many slings in flight";

// One file being sent to one peer. The cancel flag is set once, by the
// rejection of that peer; the transfer task looks at it before each read.
struct Hub::OutgoingSling {
  std::string id;
  std::string peer;
  std::string filename;  // as announced
  int64_t size = 0;
  std::string path;  // as the caller gave it
  std::atomic<bool> cancel{false};
};

// One file being received from one peer on one connection.
struct Hub::IncomingSling {
  std::string id;
  std::string peer;
  proto::SlingStart info;  // the announcement as received
  std::weak_ptr<PeerConn> conn;  // the connection it arrived on
  std::string path;

  std::mutex mu;  // serialises the writes; guards the fields below
  int fd = -1;    // -1 once the sling has ended in any way
  int64_t written = 0;
  Sha256 hasher;

  ~IncomingSling() {
    if (fd >= 0) ::close(fd);
  }
};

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
