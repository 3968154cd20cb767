#include "app/wiring.h"

#include <algorithm>
#include <cstdlib>

#include <chrono>

#include "app/data_dir.h"
#include "base/log.h"
#include "base/text.h"

namespace tandemoor {

Result<std::unique_ptr<store::Store>> OpenStore(const std::string& dataDir) {
  TRY(CheckDataFolders(dataDir));
  return store::Store::Open(dataDir);
}

PeerSide::~PeerSide() { Stop(); }

Status PeerSide::Start(AppEnv& env, Node& node, Components& parts) {
  auto tls = NewTLSConfig(env.hostname);
  if (!tls) return Fail("tls: " + tls.error().text());
  tls_ = std::make_unique<TLSConfig>(std::move(*tls));
  env.tls.store(tls_.get(), std::memory_order_release);

  hub_ = std::make_unique<Hub>();
  hub_->CatchRoot = env.dataDir + "/catch";
  // A sling's id is its record's key: a peer cannot announce one under an
  // id on record for someone else (its file would have no record).
  hub_->SlingIDTaken = [&parts](const std::string& peer, const std::string& id) {
    return !parts.slings.MayRecord(peer, id, "in");
  };
  // Outgoing slings that can go on survive a restart, a kill included.
  hub_->CutSlingsFile = env.dataDir + "/slings-to-resume";
  hub_->LoadCutSlings();
  // For measuring against, and testing with, nodes of an older protocol:
  // the features this node offers, separated by commas (empty: none).
  if (const char* f = std::getenv("TANDEMOOR_PEER_FEATURES")) {
    hub_->Features.clear();
    for (std::string_view rest = f; !rest.empty();) {
      std::string_view one = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), one.size() + 1));
      if (!one.empty()) hub_->Features.emplace_back(one);
    }
  }
  env.hub.store(hub_.get(), std::memory_order_release);

  auto ln = node.Listen("tcp", Strf(":%d", kPeerPort));
  if (!ln) return Fail("listen: " + ln.error().text());
  ln_ = std::move(*ln);
  lnPtr_.store(ln_.get(), std::memory_order_release);

  parts_ = &parts;
  pump_ = std::make_unique<Pump>(parts);
  acceptTask_ = std::jthread([this, &env, &node] { acceptLoop(env, node); });
  pumpTask_ = std::jthread([this] { pump_->Run(hub_->Events); });
  parts.dialer.Start();
  return {};
}

void PeerSide::acceptLoop(AppEnv& env, Node& node) {
  NetListener* ln = lnPtr_.load(std::memory_order_acquire);
  while (true) {
    auto conn = ln->Accept();
    if (!conn) {
      // Only a closed listener ends the loop; anything else is logged and
      // retried after a short pause, so the node never stops taking peers
      // while it says "ready".
      if (conn.error().Is(ErrKind::Closed)) return;
      Logf("accept: %s", conn.error().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The handshake runs on a task of the hub's own, bounded by the deadline.
    hub_->AcceptAsync(Context::WithTimeout(env.ctx, kHandshakeTimeout), std::move(*conn), *tls_, env.hostname,
                      NodeIdentityLookup(&node));
  }
}

void PeerSide::CloseListener() {
  if (auto* ln = lnPtr_.load(std::memory_order_acquire)) ln->Close();
}

void PeerSide::Stop() {
  if (parts_ != nullptr) parts_->dialer.Stop();  // nobody is dialled while the hub goes
  CloseListener();
  if (acceptTask_.joinable()) acceptTask_.join();
  if (hub_) hub_->Shutdown();
  if (pumpTask_.joinable()) pumpTask_.join();
  // Flushes write on the hub's connections, all closed by now.
  if (parts_ != nullptr) parts_->outbox.Stop();
}

std::string PeerSide::ListenAddr() const {
  auto* ln = lnPtr_.load(std::memory_order_acquire);
  return ln ? ln->Addr() : std::string();
}

}  // namespace tandemoor
