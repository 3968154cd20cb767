// App: the application object the page talks to. It owns the store, the
// tailnet node and the peer side (TLS identity, hub, listener, event pump);
// start-up brings them up in the background (onboarding with an invite key
// on a fresh data directory), in the order wiring.h sets out. The exported
// operations live in the components (peers, presence, slings, prefs and the
// feature components); the App registers all of them with the page's
// operation registry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/components.h"
#include "app/data_dir.h"
#include "app/env.h"
#include "app/shell_hooks.h"
#include "app/wiring.h"
#include "base/context.h"
#include "base/error.h"
#include "shell/bridge.h"
#include "shell/operations.h"

namespace tandemoor {

// Application states.
namespace appstate {
inline constexpr std::string_view kInitializing = "initializing";
inline constexpr std::string_view kNeedsAuthKey = "needs-auth-key";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kReady = "ready";
}  // namespace appstate

// The host name used when TANDEMOOR_HOSTNAME is unset or empty.
inline constexpr std::string_view kDefaultHostname = "tandemoor-gui";

// TANDEMOOR_HOSTNAME when set and not empty, else kDefaultHostname.
std::string ResolveHostname();
// True when "tailscaled.state" in dataDir exists and is not empty.
bool hasNodeState(const std::string& dataDir);

// This node's identity on the tailnet.
struct SelfInfo {
  std::string Hostname;
  std::string DNSName;
  std::optional<std::vector<std::string>> IPs;  // null until the node is up
  bool Online = false;
};
void to_json(nlohmann::json& j, const SelfInfo& s);
// The record as field names and values in braces, as the ready log line shows it.
std::string FormatSelfInfo(const SelfInfo& s);

struct AppStatus {
  std::string State;
  std::string Message;  // left out of the JSON when empty
  SelfInfo Self;
};
void to_json(nlohmann::json& j, const AppStatus& s);

// What a run is started with. Unset fields come from the environment
// (TANDEMOOR_HOSTNAME, TANDEMOOR_DIR, TANDEMOOR_AUTHKEY,
// TANDEMOOR_CONTROL_URL) and the build's defaults.
struct AppOptions {
  std::optional<std::string> hostname;
  std::optional<std::string> dataDir;
  std::optional<std::string> authKey;
  std::optional<std::string> controlURL;
};

// The one-slot hand-off of the invite key from SetAuthKey to the
// background initialisation. The giver's check and the taker's reaction run
// under the slot's lock, so a key can never be put after the taker has
// moved on (it would be accepted and then never used).
class KeySlot {
 public:
  // Runs `admit` and, when it passes, puts the key without waiting. Fails
  // with admit's error, or when a key is already waiting.
  Status TryPut(std::string key, const std::function<Status()>& admit);
  // Waits for a key and runs `taken` before anyone can put again; nullopt
  // when ctx ends first.
  std::optional<std::string> Take(const Context& ctx, const std::function<void()>& taken);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> key_;
};

class App {
 public:
  explicit App(AppOptions opts = {});
  // Stops every task of the run and releases its resources (tests and
  // orderly exits; the program itself ends after shutdown).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's start-up callback: reads the host name and data directory,
  // then starts the background initialisation and returns.
  void startup(const Context& ctx, ShellHooks hooks);
  // The shell's shut-down callback: goodbye "window closed" to every peer,
  // then closes the listener, the node and the store.
  void shutdown();

  // Registers every exported operation under its name.
  void RegisterOperations(Operations& ops);
  // Answers the "/catch/<sling id>" requests of the page.
  CatchResponse catchHandler(const CatchRequest& req) const;

  // ---- exported operations of the lifecycle ----
  // Bound as "Status", the page's name for it.
  AppStatus GetStatus() const;
  Status SetAuthKey(const std::string& key);
  // Runs the start-up again after it ended in the error state (a tailnet or
  // a data folder that was not there then may be now). A start-up that got
  // as far as the peer hub is not retried: that takes a restart.
  Status Retry();

  // ---- the parts ----
  AppEnv& env() { return env_; }
  Peers& peers() { return parts_.peers; }
  Presence& presence() { return parts_.presence; }
  Slings& slings() { return parts_.slings; }
  Prefs& prefs() { return parts_.prefs; }
  Twin& twin() { return parts_.twin; }
  Messaging& messaging() { return parts_.messaging; }
  Booths& booths() { return parts_.booths; }

  // The peer listener's address once listening (tests); empty before.
  std::string ListenAddr() const;

 private:
  void setState(std::string_view state, std::string message);
  void writeState(std::string_view state, std::string message);  // no event
  void emitState();
  std::string stateWord() const;
  // The start-up sequence: store (OpenStore), tailnet choice and node
  // (onboarding when there is no login yet), then the peer side
  // (PeerSide::Start); each step's failure ends in the "error" state.
  void initBackground();
  // Takes the node of a failed bring-up out of use; the object stays alive,
  // since an operation may still hold its pointer.
  void retireNode();
  // Which tailnet carries this run (TANDEMOOR_TAILNET, or tailscaled when it
  // answers); says so in the log, and on standard output when detected.
  Result<TailnetChoice> chooseTailnet(const std::string& controlURL);
  // Goodbye with `reason`, then the listener, the node and the store.
  void closeAll(const std::string& reason);
  void burn();

  AppOptions opts_;
  AppEnv env_;
  ShellHooks hooks_;
  Context runCtx_;  // the start-up context, cancelled by the destructor
  // Made before any shell or hub of this run exists: older uploads and
  // received files are a past run's.
  std::filesystem::file_time_type created_ = std::filesystem::file_time_type::clock::now();

  mutable std::shared_mutex mu_;  // guards state_, stateMsg_, self_
  std::string state_{appstate::kInitializing};
  std::string stateMsg_;
  SelfInfo self_;

  KeySlot authKeyCh_;
  std::mutex retryMu_;          // one Retry at a time
  bool envKeyRefused_ = false;  // the given key failed to register: ask instead

  // Owned resources; published through env_ once created.
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<tandemoor::Node> node_;
  // The destructor stops the peer side (its pump calls into the components)
  // first; the components go before the hub they may still reach.
  PeerSide peerSide_;
  Components parts_;
  std::vector<std::unique_ptr<tandemoor::Node>> retiredNodes_;

  std::jthread initTask_;
  std::atomic<bool> started_{false};
};

}  // namespace tandemoor
