// The local tailnet: a control directory on this machine plays the
// coordination server for any number of nodes.
//
// Layout of the control directory (0700, owned by the user, opened once and
// reached through its descriptor from then on):
//   control.lock    flock'd while keys are checked or nodes (re)registered
//   keys.json       pre-auth keys: {"hskey-auth-...": {"reusable", "used", "created"}}
//   nodes/<id>.json one file per registered node: id, host name, DNS name, address
//   nodes/<id>.lock flock'd by the node while it is up; held = online
//
// Every node owns one address in 127.100.0.0/16 (all of 127/8 is loopback
// on Linux), listens there only, and dials from it, so who-is of a remote
// address names the dialler. Identity is only as strong as the machine: any
// local process of the same user can bind these addresses.
//
// A name belongs to the node that holds its state. A new registration (a
// new state directory with a key, or a node renamed) that asks for a name
// another node holds, online or not, gets a name of its own: the asked name
// with "-1", "-2", ... appended.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tailnet/node.h"
#include "tailnet/sys.h"

namespace tandemoor {

// The application's peer port; a node registered for an outside program
// counts as online while something listens on it.
inline constexpr int kLocalPeerPort = 41642;

// The domain of the local tailnet's DNS names.
inline constexpr std::string_view kLocalTailnetDomain = "tandemoor.local";

// The name of the node's saved state in its state directory.
inline constexpr std::string_view kStateFileName = "tailscaled.state";

// The control directory a coordination URL names: "local" gives
// $XDG_RUNTIME_DIR/tandemoor-tailnet, else "tandemoor/tailnet" in the
// user's state folder ($XDG_STATE_HOME, else ~/.local/state); never a
// shared folder such as /tmp, where another user could make it first.
// "file:///dir" gives /dir. Anything else is not available in this build.
Result<std::string> LocalControlDir(std::string_view controlURL);
// The rule behind "local", given the environment's values (null: unset).
Result<std::string> LocalControlDirFor(const char* xdgRuntimeDir, const char* xdgStateHome,
                                       const char* home);

// The DNS label the local tailnet derives from a host name: lower-case
// letters, digits and '-', at most 63 characters ("node" when nothing is left).
std::string DNSLabel(std::string_view hostName);

struct LocalNodeRecord {
  std::string ID;
  std::string HostName;
  std::string DNSName;  // with the trailing dot
  std::string Addr;
  bool External = false;  // registered for an outside program
};

class LocalControl {
 public:
  // Opens the control directory, creating it (0700) when missing, with the
  // data folder's checks (OpenPrivateDir): a directory that another user
  // owns, may write to, or reaches through a link of theirs is refused.
  // Everything later goes through the descriptor of the directory checked
  // here: a path swapped afterwards changes nothing for this object.
  static Result<LocalControl> Open(std::string dir);

  const std::string& Dir() const { return dir_; }

  // A new pre-auth key, "hskey-auth-" and random text.
  Result<std::string> CreateKey(bool reusable, const Context& ctx = Context::Background());

  // Every registered node with its online state, sorted by host name.
  Result<std::vector<TailnetNode>> Nodes() const;

  // Registers a node for an outside program (no key needed: this is the
  // administrator's tool). It owns the returned address; it is online while
  // something listens on port 41642 there.
  Result<TailnetNode> RegisterExternal(std::string_view hostName,
                                       const Context& ctx = Context::Background());

  // ---- used by the local node ----

  // Serialises key use and registrations across processes.
  Result<FileLock> Lock(const Context& ctx) const;

  // The registered nodes (files that cannot be read are skipped).
  std::vector<LocalNodeRecord> Records() const;
  Result<std::optional<LocalNodeRecord>> Load(std::string_view id) const;

  // Under Lock: checks that the key is listed and still usable.
  Status CheckKey(std::string_view key) const;
  // Under Lock: marks a single-use key as used.
  Status UseKey(std::string_view key);

  // Under Lock: names `rec` (new or existing, by ID) `hostName` (refused
  // when it holds a bidi control or a zero-width character), or, when
  // another registration holds that name or its DNS label, the first of
  // `hostName`-1, -2, ... that is free; gives it the matching DNS name and,
  // when rec.Addr is empty, a fresh address (and an ID when rec has none).
  // Writes rec itself only through Save.
  Status Claim(LocalNodeRecord& rec, std::string_view hostName);

  // Under Lock: a fresh address in 127.100.0.0/16 that no registered node
  // owns and nothing on this machine uses.
  Result<std::string> AllocateAddr() const;

  Status Save(const LocalNodeRecord& rec);
  // The node's own lock, held while it is up.
  Result<FileLock> LockNode(std::string_view id, const Context& ctx,
                            Context::Clock::duration patience) const;
  bool Online(const LocalNodeRecord& rec) const;

 private:
  struct Folders;  // the descriptors of the directory and of nodes/
  LocalControl(std::string dir, std::shared_ptr<const Folders> fds)
      : dir_(std::move(dir)), fds_(std::move(fds)) {}
  int dirFd() const;
  int nodesFd() const;

  std::string dir_;  // for messages only
  std::shared_ptr<const Folders> fds_;
};

// True when something listens on ip:port (a bind that allows TIME_WAIT
// leftovers still fails).
bool ListenerOn(const std::string& ip, int port);

TailnetNode ToTailnetNode(const LocalNodeRecord& rec, bool online);

// The node of the local tailnet in a control directory.
Result<std::unique_ptr<Node>> NewLocalNode(NodeOptions opts, std::string controlDir);

}  // namespace tandemoor
