/*
 * Carries a run from start-up to shut-down. startup fills the environment and launches
 * initBackground on its own thread, which opens the store, picks a tailnet, brings a node up and
 * starts the peer side, reporting progress through setState. State word, message and node identity
 * sit behind one shared mutex; the page reads them through GetStatus or gets them with the
 * app-state event. When a login is missing, the background thread blocks in the key slot until
 * SetAuthKey delivers a key from another thread. Store and node are owned here but reach other
 * code as atomic pointers in env_.
 */
#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"
#include "tailnet/local.h"
#include "tailnet/tailscaled.h"

namespace tandemoor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kJoiningMessage = "joining the tailnet…";

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

}  // namespace

std::string ResolveHostname() { return envOr("TANDEMOOR_HOSTNAME", std::string(kDefaultHostname)); }

bool hasNodeState(const std::string& dataDir) {
  struct stat st{};
  std::string path = dataDir + "/" + std::string(kStateFileName);
  // A directory of that name, an empty file and a stat that fails for whatever reason all count as
  // no login.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void to_json(json& j, const SelfInfo& s) {
  j = json::object();
  j["hostname"] = s.Hostname;
  j["dnsName"] = s.DNSName;
  // An absent list becomes null and a present but empty one becomes [], so the two stay distinct
  // in the JSON; the log form below shows them alike.
  j["ips"] = s.IPs ? json(*s.IPs) : json(nullptr);
  j["online"] = s.Online;
}

std::string FormatSelfInfo(const SelfInfo& s) {
  return Strf("{Hostname:%s DNSName:%s IPs:%s Online:%s}", s.Hostname.c_str(), s.DNSName.c_str(),
              FormatList(s.IPs.value_or(std::vector<std::string>{})).c_str(), s.Online ? "true" : "false");
}

void to_json(json& j, const AppStatus& s) {
  j = json::object();
  j["state"] = s.State;
  if (!s.Message.empty()) j["message"] = s.Message;
  j["self"] = s.Self;
}

// ---- KeySlot ----

Status KeySlot::TryPut(std::string key, const std::function<Status()>& admit) {
  {
    std::lock_guard lk(mu_);
    // The state check comes before the occupied test, so a caller in the wrong state is told that
    // rather than that a key is waiting. TRY returns on failure and leaves the slot unchanged.
    TRY(admit());
    if (key_) return Fail("an auth key is already being processed");
    key_ = std::move(key);
  }
  cv_.notify_all();
  return {};
}

std::optional<std::string> KeySlot::Take(const Context& ctx, const std::function<void()>& taken) {
  // Locking in the callback keeps the wake-up from falling between the waiter's test of ctx.Done()
  // and its sleep, where it would be lost. The watch is declared before the lock, so it is both
  // registered and destroyed while this thread does not hold mu_.
  auto watch = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return key_.has_value() || ctx.Done(); });
  // A key that is present is handed over even when the context has ended too.
  if (!key_) return std::nullopt;
  std::string k = std::move(*key_);
  key_.reset();
  // Runs with the slot's mu_ held, so it must not call back into the slot. App's callback takes
  // App::mu_ here, which fixes the lock order: slot first, then state.
  taken();
  return k;
}

// ---- App ----

App::App(AppOptions opts)
    : opts_(std::move(opts)), parts_(env_, hooks_, [this] { return stateWord(); }, [this] { burn(); }) {}

// Cancelling comes first because the start-up thread may be waiting for a key on runCtx_, and the
// join would then not return. The peer side, node and store are closed only after that thread is
// gone, since it creates and uses them.
App::~App() {
  runCtx_.Cancel();
  if (initTask_.joinable()) initTask_.join();
  peerSide_.Stop();
  if (node_) (void)node_->Close();
  if (store_) (void)store_->Close();
}

void App::startup(const Context& ctx, ShellHooks hooks) {
  if (started_.load()) return;
  runCtx_ = Context::WithCancel(ctx);
  hooks_ = std::move(hooks);
  env_.ctx = runCtx_;
  env_.emit = hooks_.emit;
  env_.hostname = opts_.hostname.value_or(ResolveHostname());
  // An option given as an empty string passes value_or, so the default is applied again here.
  if (env_.hostname.empty()) env_.hostname = kDefaultHostname;
  env_.dataDir = opts_.dataDir.value_or(ResolveDataDir());
  if (env_.dataDir.empty()) env_.dataDir = DefaultDataDir();
  Logf("startup: ctx=true hostname=%s dir=%s", env_.hostname.c_str(), env_.dataDir.c_str());
  // Set after env_ and hooks_ are filled: the release pairs with the acquire in emitState, so a
  // thread that sees true also sees the emit hook. It also precedes the thread below, whose first
  // state event would otherwise be dropped.
  started_.store(true, std::memory_order_release);
  initTask_ = std::jthread([this] { initBackground(); });
}

void App::shutdown() { closeAll("window closed"); }

AppStatus App::GetStatus() const {
  std::shared_lock lk(mu_);
  return AppStatus{state_, stateMsg_, self_};
}

std::string App::stateWord() const {
  std::shared_lock lk(mu_);
  return state_;
}

// The lock is let go between the two calls because emitState builds its event through GetStatus,
// which locks mu_ again. The event therefore carries the status at the time of emission.
void App::setState(std::string_view state, std::string message) {
  writeState(state, std::move(message));
  emitState();
}

void App::writeState(std::string_view state, std::string message) {
  std::unique_lock lk(mu_);
  state_ = state;
  stateMsg_ = std::move(message);
}

void App::emitState() {
  if (!started_.load(std::memory_order_acquire)) return;
  env_.Emit("app-state", GetStatus());
}

Status App::SetAuthKey(const std::string& key) {
  std::string_view k = TrimSpace(key);
  if (k.empty()) return Fail("invite key is empty");
  // Of two quick calls, the second is refused either way: before the first key is taken the slot
  // is full, and afterwards the state already reads "initializing".
  return authKeyCh_.TryPut(std::string(k), [this]() -> Status {
    std::string state = stateWord();
    if (state != appstate::kNeedsAuthKey)
      return Fail(Strf("not waiting for an invite key (state=%s)", state.c_str()));
    return {};
  });
}

Status App::Retry() {
  std::lock_guard lk(retryMu_);
  std::string state = stateWord();
  if (state != appstate::kError) return Fail(Strf("nothing to retry (state=%s)", state.c_str()));
  // In the error state the start-up has ended, or is returning.
  if (initTask_.joinable()) initTask_.join();
  if (env_.Hub() != nullptr) return Fail("restart Tandemoor to try again");
  Logf("init: retrying the start-up");
  // The state leaves "error" while retryMu_ is still held; a second Retry waiting on that lock
  // would otherwise find the old error and start again.
  setState(appstate::kInitializing, "starting again…");
  initTask_ = std::jthread([this] { initBackground(); });
  return {};
}

void App::retireNode() {
  // Unpublished before it is closed, so an operation that looks the node up from now on does not
  // get one that is closing.
  env_.node.store(nullptr, std::memory_order_release);
  (void)node_->Close();
  retiredNodes_.push_back(std::move(node_));
}

std::string App::ListenAddr() const { return peerSide_.ListenAddr(); }

// store_, node_ and envKeyRefused_ need no lock here, as one such run exists at a time: Retry
// joins the last thread before starting another, and the destructor joins before closing anything.
void App::initBackground() {
  const std::string& dir = env_.dataDir;
  Logf("init: opening store at %s", dir.c_str());
  setState(appstate::kInitializing, "opening store…");
  // A retried start-up keeps the store an earlier attempt opened.
  if (!store_) {
    auto st = OpenStore(dir);
    if (!st) {
      Logf("init: store err: %s", st.error().c_str());
      setState(appstate::kError, "store: " + st.error().text());
      return;
    }
    store_ = std::move(*st);
    env_.store.store(store_.get(), std::memory_order_release);
    // Inside the branch so that it runs once, before this run has a node or a hub; a retry that
    // keeps the store skips it.
    parts_.slings.failUnfinished();
  }

  std::string controlURL = opts_.controlURL.value_or(ResolveControlURL());
  auto tailnet = chooseTailnet(controlURL);
  if (!tailnet) {
    setState(appstate::kError, "tailnet: " + tailnet.error().text());
    return;
  }
  bool daemon = tailnet->Backend == TailnetBackend::Tailscaled;
  Logf("init: bringing up tailnet node %s (control %s)", env_.hostname.c_str(), controlURL.c_str());
  // An authKey option set to an empty string still counts as given and hides TANDEMOOR_AUTHKEY.
  std::string key = envKeyRefused_ ? "" : opts_.authKey.value_or(envOr("TANDEMOOR_AUTHKEY", ""));
  bool fresh = !hasNodeState(dir);
  if (daemon) {
    // The daemon keeps the login, not the data directory.
    auto needs = TailscaledNeedsLogin(Context::WithTimeout(runCtx_, std::chrono::seconds(10)), tailnet->Socket);
    if (!needs) {
      setState(appstate::kError, "tailnet: " + needs.error().text());
      return;
    }
    fresh = *needs;
  }
  // A key from the onboarding screen that the tailnet refuses brings the
  // question back, its reason as the state's message; a key given at start
  // that is refused ends in the error state (and a retry asks for one).
  const bool ask = key.empty() && fresh;
  std::string askMessage = "paste your invite key to get on the tailnet";
  Result<TailnetNode> self = std::unexpected(Error(""));
  // Without ask this is a single pass that ends in break or return. With ask, each refused key
  // brings another turn.
  for (;;) {
    if (ask) {
      Logf("init: no auth key and no prior state; waiting for onboarding key");
      setState(appstate::kNeedsAuthKey, askMessage);
      // Leaving "needs-auth-key" as the key is taken closes the slot to
      // further keys.
      auto got = authKeyCh_.Take(runCtx_, [this] { writeState(appstate::kInitializing, kJoiningMessage); });
      // Only the end of the run yields no key, so no error state is set.
      if (!got) return;
      // The length alone is logged, because the key is a credential.
      Logf("init: got auth key from onboarding (%zu chars)", got->size());
      key = std::move(*got);
      // The taken callback wrote the state without an event, as it ran under the slot's lock; the
      // event follows now.
      emitState();
    } else {
      setState(appstate::kInitializing, kJoiningMessage);
    }

    // Left from an earlier turn of this loop or from the attempt before a Retry.
    if (node_) retireNode();
    NodeOptions no;
    no.Backend = tailnet->Backend;
    no.Socket = tailnet->Socket;
    no.Hostname = env_.hostname;
    no.Dir = dir;
    no.ControlURL = controlURL;
    no.AuthKey = key;
    no.Log = [](std::string_view line) { Logf("%.*s", static_cast<int>(line.size()), line.data()); };
    auto node = NewNode(std::move(no));
    if (!node) {
      setState(appstate::kError, "tailnet: " + node.error().text());
      return;
    }
    node_ = std::move(*node);
    // Published before Up, which may take up to 90 seconds, so that closeAll on another thread can
    // find the node and close it meanwhile.
    env_.node.store(node_.get(), std::memory_order_release);
    self = node_->Up(Context::WithTimeout(runCtx_, std::chrono::seconds(90)));
    if (self) break;
    std::string why = "tailnet: " + self.error().text();
    Logf("init: bring-up failed: %s", self.error().c_str());
    if (!ask || runCtx_.Done()) {
      // Example: a given key is refused on a fresh directory, the flag is set, and the next Retry
      // starts with an empty key, which makes ask true. With a login already present the flag
      // stays false, and a retry uses the given key again.
      if (fresh && !key.empty()) envKeyRefused_ = true;
      setState(appstate::kError, why);
      return;
    }
    askMessage = why;
  }
  // The tailnet gives a name another node holds to no one: a node that
  // asked for a taken name has one of its own, and greets and signs with it.
  if (!self->HostName.empty() && self->HostName != env_.hostname) {
    Logf("init: the tailnet named this node %s (asked for %s)", Quote(self->HostName).c_str(),
         Quote(env_.hostname).c_str());
    env_.SetHostname(self->HostName);
  }
  // Without a host name, self_ stays as it was, on a first start offline and with null addresses.
  if (!self->HostName.empty()) {
    std::unique_lock lk(mu_);
    self_.Hostname = self->HostName;
    self_.DNSName = TrimTrailingDot(self->DNSName);
    self_.IPs = self->IPs;
    self_.Online = true;
  }

  setState(appstate::kInitializing, "starting peer listener…");
  if (auto started = peerSide_.Start(env_, *node_, parts_); !started) {
    setState(appstate::kError, started.error().text());
    return;
  }

  Logf("init: ready (self=%s)", FormatSelfInfo(GetStatus().Self).c_str());
  setState(appstate::kReady, "");
  // Follows the ready state, so the page does not wait for the clean-up.
  parts_.slings.dropLeftovers(created_);
}

Result<TailnetChoice> App::chooseTailnet(const std::string& controlURL) {
  auto c = TRY(ChooseTailnet(Context::WithTimeout(runCtx_, std::chrono::seconds(3)), controlURL));
  std::string_view name = TailnetBackendName(c.Backend);
  Logf("init: tailnet %.*s: %s", static_cast<int>(name.size()), name.data(), c.Why.c_str());
  std::printf("tandemoor: tailnet %.*s (%s)\n", static_cast<int>(name.size()), name.data(), c.Why.c_str());
  // Standard output to a pipe or file is block-buffered, so without the flush the line could
  // appear much later.
  std::fflush(stdout);
  if (c.Backend != TailnetBackend::Tailscaled) return c;
  if (c.Detected) Logf("init: TANDEMOOR_TAILNET=local to use the local tailnet instead of the machine's");
  if (opts_.hostname || !envOr("TANDEMOOR_HOSTNAME", "").empty())
    Logf("init: TANDEMOOR_HOSTNAME does not rename a node of the machine's tailnet; its name is its MagicDNS name");
  return c;
}

// Goes through the pointers in env_ rather than node_ and store_, which the start-up thread may
// still be assigning; a part not yet created is null and skipped. Goodbyes go out while the node
// is still open, and the store closes last.
void App::closeAll(const std::string& reason) {
  parts_.dialer.Stop();  // nobody is dialled after the goodbye
  // Members whose copies do not watch for the leader's leaving hear the end.
  parts_.booths.EndLedShowtimes();
  if (auto* hub = env_.Hub()) hub->ByeAll(reason);
  peerSide_.CloseListener();
  if (auto* node = env_.Node()) (void)node->Close();
  if (auto* s = env_.Store()) (void)s->Close();
}

// Everything is closed before the folder is deleted, so the store is not open on files being
// removed. A failed removal is logged and the quit hook still runs.
void App::burn() {
  closeAll("burning");
  std::error_code ec;
  fs::remove_all(env_.dataDir, ec);
  if (ec) Logf("burn: removeAll %s: %s", env_.dataDir.c_str(), ec.message().c_str());
  if (hooks_.quit) hooks_.quit();
}

CatchResponse App::catchHandler(const CatchRequest& req) const { return parts_.slings.catchHandler(req); }

// The bindings hold this and raw pointers into parts_, so the App must outlive every call made
// through the registry.
void App::RegisterOperations(Operations& ops) {
  ops.Bind("Status", this, &App::GetStatus);
  ops.Bind("SetAuthKey", this, &App::SetAuthKey);
  ops.Bind("Retry", this, &App::Retry);

  Peers* p = &parts_.peers;
  ops.Bind("ListPeers", p, &Peers::ListPeers);
  // The dialer leaves a peer the user disconnected alone until the user
  // connects it again.
  ops.Bind("Connect", [this](const std::string& name) -> tandemoor::Status {
    // The hold is lifted even if Connect then fails, which leaves the peer to the dialer again.
    parts_.dialer.Release(name);
    return parts_.peers.Connect(name);
  });
  ops.Bind("Disconnect", [this](const std::string& name) -> tandemoor::Status {
    // Held before the connection drops; in the other order the dialer could dial the peer back in
    // between.
    parts_.dialer.Hold(name);
    return parts_.peers.Disconnect(name);
  });

  Presence* pr = &parts_.presence;
  ops.Bind("SetStatus", pr, &Presence::SetStatus);
  ops.Bind("PeerStatuses", pr, &Presence::PeerStatuses);

  // The string is the name callers use: a method can be renamed without them noticing, while a
  // changed string breaks them.
  Slings* s = &parts_.slings;
  ops.Bind("SendSling", s, &Slings::SendSling);
  ops.Bind("SendBoothSling", s, &Slings::SendBoothSling);
  ops.Bind("PickAndSendSling", s, &Slings::PickAndSendSling);
  ops.Bind("ListSlings", s, &Slings::ListSlings);
  ops.Bind("OpenSlingExternally", s, &Slings::OpenSlingExternally);
  ops.Bind("ListBoothSlings", s, &Slings::ListBoothSlings);
  ops.Bind("CancelSling", s, &Slings::CancelSling);
  ops.Bind("ShowSlingInFolder", s, &Slings::ShowSlingInFolder);
  ops.Bind("RetrySling", s, &Slings::RetrySling);
  ops.Bind("DropSlingPartial", s, &Slings::DropSlingPartial);

  Messaging* m = &parts_.messaging;
  ops.Bind("ListMessages", m, &Messaging::ListMessages);
  ops.Bind("SendMessage", m, &Messaging::SendMessage);
  ops.Bind("SendReply", m, &Messaging::SendReply);
  ops.Bind("EditMessage", m, &Messaging::EditMessage);
  ops.Bind("DeleteMessage", m, &Messaging::DeleteMessage);
  ops.Bind("PinMessage", m, &Messaging::PinMessage);
  ops.Bind("ToggleReaction", m, &Messaging::ToggleReaction);
  ops.Bind("SearchMessages", m, &Messaging::SearchMessages);

  Booths* b = &parts_.booths;
  ops.Bind("CreateBooth", b, &Booths::CreateBooth);
  ops.Bind("ListBooths", b, &Booths::ListBooths);
  ops.Bind("ListBoothMessages", b, &Booths::ListBoothMessages);
  ops.Bind("SendBoothMessage", b, &Booths::SendBoothMessage);
  ops.Bind("GetNotepad", b, &Booths::GetNotepad);
  ops.Bind("UpdateNotepad", b, &Booths::UpdateNotepad);
  ops.Bind("StartShowtime", b, &Booths::StartShowtime);
  ops.Bind("SendShowtimeState", b, &Booths::SendShowtimeState);
  ops.Bind("EndShowtime", b, &Booths::EndShowtime);
  ops.Bind("CurrentShowtime", b, &Booths::CurrentShowtime);

  Twin* t = &parts_.twin;
  ops.Bind("GetTwin", t, &Twin::GetTwin);
  ops.Bind("SetTwin", t, &Twin::SetTwin);
  ops.Bind("ClearTwin", t, &Twin::ClearTwin);

  Prefs* f = &parts_.prefs;
  ops.Bind("GetPref", f, &Prefs::GetPref);
  ops.Bind("SetPref", f, &Prefs::SetPref);
  ops.Bind("IsPeerNew", f, &Prefs::IsPeerNew);
  ops.Bind("GenerateInviteURL", f, &Prefs::GenerateInviteURL);
  ops.Bind("GenerateInviteText", f, &Prefs::GenerateInviteText);
  ops.Bind("GenerateInviteQR", f, &Prefs::GenerateInviteQR);
  ops.Bind("CanCreateInviteKey", f, &Prefs::CanCreateInviteKey);
  ops.Bind("CreateInviteKey", f, &Prefs::CreateInviteKey);
  ops.Bind("BurnEverything", f, &Prefs::BurnEverything);
}

}  // namespace tandemoor
