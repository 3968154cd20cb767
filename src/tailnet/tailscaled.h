// The tailnet of the machine's own Tailscale daemon (tailscaled), reached
// through its LocalAPI (see localapi.h). This is how friends on different
// machines meet: Tailscale's or a self-hosted Headscale coordination server
// carries the tailnet, WireGuard carries the packets, and who-is gives a
// cryptographic identity for every remote address.
//
// Names: a node is known by the first label of its MagicDNS name, which the
// tailnet keeps unique. The OS host name a node reports is not unique and is
// never used as an identity; nor does TANDEMOOR_HOSTNAME rename the node.
//
// The peer port is opened on the node's own tailnet addresses only, never
// on a wildcard address, so nothing of the peer protocol is reachable from
// the LAN. IPv4 tailnet addresses are used (tailscaled lists the IPv4 one
// first); the sockets of this program speak IPv4 only.
//
// The daemon's word on addresses is taken only inside the tailnet's ranges:
// an answer that gives this node 0.0.0.0 or 127.0.0.1 (or a peer an address
// on the LAN) would have the program listen on a wildcard or loopback
// address, or dial outside the tailnet. Such addresses are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tailnet/localapi.h"
#include "tailnet/node.h"

namespace tandemoor {

// The environment variable naming the daemon's socket.
inline constexpr const char* kTailscaledSocketEnv = "TANDEMOOR_TAILSCALED_SOCKET";

// TANDEMOOR_TAILSCALED_SOCKET when set and not empty, else the default socket.
std::string ResolveTailscaledSocket();

// Whether the daemon on `socket` is logged in to a tailnet (so Up needs no
// key): false only while it waits for a login ("NeedsLogin", or no state yet).
Result<bool> TailscaledNeedsLogin(const Context& ctx, const std::string& socket);

// The text shown when the daemon refuses a login for lack of rights: what
// the user can run instead.
std::string TailscaledLoginAdvice(std::string_view authKey, std::string_view controlURL);

// True for an address of the ranges tailscaled hands out: 100.64.0.0/10
// and fd7a:115c:a1e0::/48.
bool IsTailnetIP(const std::string& ip);

// Which addresses of the daemon's answers are taken as tailnet addresses.
using TailnetIPFilter = std::function<bool(const std::string& ip)>;

// A node on the daemon at `socket`. opts.ControlURL is used for a login only
// when it is an https:// address; opts.Dir is not used (the daemon keeps
// its own state). `isTailnetIP` is IsTailnetIP except in tests, whose
// stand-in daemon hands out loopback addresses that a test can bind.
Result<std::unique_ptr<Node>> NewTailscaledNode(NodeOptions opts, std::string socket,
                                                TailnetIPFilter isTailnetIP = IsTailnetIP);

}  // namespace tandemoor
