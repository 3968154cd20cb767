// The tailnet node: how this program joins the private network, finds the
// other nodes, listens for peers and dials them. `Node` is the seam; three
// backends stand behind it: the embedded node (see embedded/), a Tailscale
// node inside this process that joins a coordination server with an invite
// key; the machine's own Tailscale daemon (see tailscaled.h); and the local
// tailnet (see local.h), which runs any number of nodes on one machine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tailnet/netconn.h"

namespace tandemoor {

// The coordination URL used when the environment does not override it. A
// build may name a coordination server of its own with CMake's
// -DTANDEMOOR_DEFAULT_CONTROL_URL=https://...; without one, the local tailnet.
#ifdef TANDEMOOR_DEFAULT_CONTROL_URL
inline constexpr std::string_view kDefaultControlURL = TANDEMOOR_DEFAULT_CONTROL_URL;
#else
inline constexpr std::string_view kDefaultControlURL = "local";
#endif

// The environment variable that overrides the built-in coordination URL.
inline constexpr const char* kControlURLEnv = "TANDEMOOR_CONTROL_URL";

// TANDEMOOR_CONTROL_URL when set and not empty, else kDefaultControlURL.
std::string ResolveControlURL();

// One node of the tailnet as the node reports it.
struct TailnetNode {
  std::string HostName;          // the name the node runs under
  std::string DNSName;           // full name with a trailing dot, "bob.tandemoor.local."
  std::vector<std::string> IPs;  // tailnet addresses in text form
  bool Online = false;
};

struct TailnetStatus {
  TailnetNode Self;
  std::vector<TailnetNode> Peers;  // every other node, sorted by host name
};

// Which backend carries the tailnet.
enum class TailnetBackend { Local, Tailscaled, Embedded };

// The backend's name as TANDEMOOR_TAILNET spells it.
std::string_view TailnetBackendName(TailnetBackend b);

// The environment variable that picks the backend: "embedded", "tailscaled"
// or "local".
inline constexpr const char* kTailnetEnv = "TANDEMOOR_TAILNET";

struct TailnetChoice {
  TailnetBackend Backend = TailnetBackend::Local;
  std::string Socket;     // the daemon's socket (Tailscaled)
  bool Detected = false;  // chosen because the daemon answered, not by name
  std::string Why;        // why this backend, for the start-up line
};

// Whether this program carries the embedded node (built with Go).
bool EmbeddedNodeBuilt();

// TANDEMOOR_TAILNET "embedded", "tailscaled" or "local" picks that backend
// ("embedded" fails in a program built without it); anything else is an
// error. Unset or empty: the embedded node when the control URL is an
// http:// or https:// address (and the program has it), else the daemon's
// tailnet when tailscaled answers a status request on its socket within
// ctx, else the local one. A control URL that names a local control folder
// (file://) is a choice of the local tailnet and asks no daemon.
Result<TailnetChoice> ChooseTailnet(const Context& ctx, std::string_view controlURL);

struct NodeOptions {
  TailnetBackend Backend = TailnetBackend::Local;
  std::string Socket;      // the daemon's socket (Tailscaled); empty: the default
  std::string Hostname;    // required
  std::string Dir;         // state directory; the node keeps "tailscaled.state" there
  std::string ControlURL;  // empty: ResolveControlURL()
  std::string AuthKey;     // pre-authorization key; only needed to join the first time
  // Diagnostics of the node, one line per call (no line break). Null: dropped.
  std::function<void(std::string_view)> Log;
};

class Node {
 public:
  virtual ~Node() = default;

  // Joins the tailnet and holds the node up (online) until Close. With saved
  // state the node keeps its identity; otherwise AuthKey registers it. Fails
  // when neither is at hand, when the key is refused, or when ctx ends.
  // Calling it again once up returns the own status.
  virtual Result<TailnetNode> Up(const Context& ctx) = 0;

  // Listens on the node's tailnet address only. network is "tcp"; addr is
  // ":port" or "<own tailnet address>:port".
  virtual Result<std::unique_ptr<NetListener>> Listen(std::string_view network,
                                                      std::string_view addr) = 0;

  // Opens a TCP connection through the tailnet to "name:port", where name is a
  // node's host name, its DNS name (with or without the trailing dot) or one
  // of its tailnet addresses. Honours ctx's deadline and cancellation.
  virtual Result<std::unique_ptr<NetConn>> Dial(const Context& ctx, std::string_view network,
                                                std::string_view addr) = 0;

  // The own node and every other node of the tailnet with its online state.
  virtual Result<TailnetStatus> Status(const Context& ctx) = 0;

  // The host name of the node that owns a tailnet address ("ip:port" or "ip").
  virtual Result<std::string> WhoIs(const Context& ctx, std::string_view remoteAddr) = 0;

  // The coordination server this node logs in through, when it is a real
  // one (the daemon's https:// server, known once up); empty otherwise.
  // Invites name it, so a friend's daemon logs in to the same tailnet.
  virtual std::string CoordinationURL() const { return {}; }

  // Whether a member of this tailnet can make invite keys from here: the
  // local tailnet's keys are files any of its users writes; other tailnets
  // make them in their coordination server's admin tools.
  virtual bool CanCreateAuthKey() const { return false; }
  // A new single-use pre-authorization key for another device.
  virtual Result<std::string> CreateAuthKey(const Context& /*ctx*/) {
    return Fail("this tailnet's invite keys are made by its admin (the coordination server's admin tools)");
  }

  // Leaves the tailnet: the node goes offline and its listeners close.
  // Idempotent; every other call fails afterwards.
  virtual tandemoor::Status Close() = 0;
};

// Creates the node of opts.Backend. The local tailnet takes opts.ControlURL
// (or the resolved default): "local" and "file:///dir"; the daemon's node
// uses it for a login when it is an https:// address; the embedded node
// joins the coordination server it names (http:// or https://). Nothing
// touches the network or disk before Up.
Result<std::unique_ptr<Node>> NewNode(NodeOptions opts);

// The embedded node (src/tailnet/embedded), defined only in the programs
// linked with it: a weak reference, so the libraries and the tests that do
// not carry the Go runtime still link.
[[gnu::weak]] Result<std::unique_ptr<Node>> NewEmbeddedNode(NodeOptions opts);

}  // namespace tandemoor
