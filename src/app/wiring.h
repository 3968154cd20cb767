// How a node is put together, in one place for the program (App) and the
// feature tests: the store first (OpenStore), then, once the tailnet node is
// up, the peer side (PeerSide::Start): TLS identity → hub → listener →
// accept loop → event pump over the node's components.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/components.h"
#include "app/env.h"
#include "app/pump.h"
#include "base/error.h"
#include "peer/hub.h"
#include "peer/tls.h"
#include "store/store.h"
#include "tailnet/netconn.h"
#include "tailnet/node.h"

namespace tandemoor {

// Opens the store in dataDir once the data folders are this user's alone
// (nothing is read from or written into a folder another user may change).
Result<std::unique_ptr<store::Store>> OpenStore(const std::string& dataDir);

// The TLS identity, the hub, the peer listener and the two tasks that feed
// the hub and drain it: the accept loop and the event pump.
class PeerSide {
 public:
  PeerSide() = default;
  ~PeerSide();  // Stop()
  PeerSide(const PeerSide&) = delete;
  PeerSide& operator=(const PeerSide&) = delete;

  // Makes the TLS identity for env.hostname and the hub (received files go
  // to "catch" in env.dataDir), publishing each in env as it is made; then
  // listens on the node's peer port and starts the accept loop (each
  // handshake bounded by kHandshakeTimeout under env.ctx), the pump and
  // the dialer.
  // Errors: "tls: ..." or "listen: ..."; what was made before stays.
  Status Start(AppEnv& env, Node& node, Components& parts);

  // Closes the listener: no peer comes in any more and the accept loop
  // ends. Safe from any thread, also while Start runs.
  void CloseListener();
  // Stops the dialer, closes the listener, joins the accept loop, shuts the
  // hub down, joins the pump once it has drained the queue and then the
  // outbox's flush tasks. Idempotent; not while Start runs.
  void Stop();

  // The listener's address once listening; empty before.
  std::string ListenAddr() const;

 private:
  void acceptLoop(AppEnv& env, Node& node);

  std::unique_ptr<TLSConfig> tls_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<NetListener> ln_;
  std::atomic<NetListener*> lnPtr_{nullptr};
  std::unique_ptr<Pump> pump_;
  Components* parts_ = nullptr;  // set by Start
  std::jthread acceptTask_, pumpTask_;
};

}  // namespace tandemoor
