// A node of the local tailnet (see local.h for the control directory).
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tailnet/local.h"

namespace tandemoor {

namespace {

using json = nlohmann::json;

// Shared by Listen and Dial, so both refuse the same names: "udp" and "tcp6" fail here, before any
// socket is made.
Status checkNetwork(std::string_view network) {
  if (network == "tcp" || network == "tcp4") return {};
  return Fail(Strf("network %s is not supported by the tailnet", Quote(network).c_str()));
}

// The node a dial target names: a tailnet address, the exact host name, the
// full DNS name or its first label (letter case ignored for DNS names), each
// with or without one trailing dot.
std::optional<LocalNodeRecord> resolve(const std::vector<LocalNodeRecord>& recs,
                                       std::string_view target) {
  // Both forms stay in use below: a host name that really ends in a dot is compared with `target`
  // first, and only then with the dot removed.
  std::string_view bare = WithoutTrailingDot(target);
  auto find = [&](auto&& match) -> std::optional<LocalNodeRecord> {
    auto it = std::find_if(recs.begin(), recs.end(), match);
    if (it == recs.end()) return std::nullopt;
    return *it;
  };
  // An empty host, as in ":80", or a lone "." must name nobody; otherwise it could match a record
  // whose name field is empty.
  if (bare.empty()) return std::nullopt;
  // The order decides who wins when several records match: address, exact host name, full DNS
  // name, then first label. For a record with DNS name "web-1.tandemoor.local.", the target
  // "WEB-1.tandemoor.local" matches at the full name and "WEB-1" only at the last step.
  if (auto r = find([&](const auto& r) { return r.Addr == bare; })) return r;
  if (auto r = find([&](const auto& r) { return r.HostName == target; })) return r;
  if (auto r = find([&](const auto& r) { return r.HostName == bare; })) return r;
  if (auto r = find([&](const auto& r) { return EqualFoldASCII(WithoutTrailingDot(r.DNSName), bare); }))
    return r;
  return find([&](const auto& r) {
    std::string_view dns = r.DNSName;
    return EqualFoldASCII(dns.substr(0, dns.find('.')), bare);
  });
}

// What the state file says: nothing, a node ID, or unreadable text.
struct SavedState {
  // False for a missing file and also for an empty one, so both count as a node that never joined.
  bool present = false;
  std::string nodeID;  // empty when present but unreadable
};

// Up fills running_ and takes the node's lock; the other operations work on a copy of running_, so
// mu_ is not held during their file and network calls. upMu_ is taken before mu_, and Close takes
// only mu_, which lets it run while Up is still busy. Once closed_ is set it stays set, and a
// closed node cannot be brought up again.
class LocalNode final : public Node {
 public:
  LocalNode(NodeOptions opts, std::string controlDir)
      : opts_(std::move(opts)), controlDir_(std::move(controlDir)) {}
  // Close does nothing the second time, so an explicit Close before destruction is fine.
  ~LocalNode() override { (void)Close(); }

  Result<TailnetNode> Up(const Context& ctx) override;
  Result<std::unique_ptr<NetListener>> Listen(std::string_view network,
                                              std::string_view addr) override;
  Result<std::unique_ptr<NetConn>> Dial(const Context& ctx, std::string_view network,
                                        std::string_view addr) override;
  Result<TailnetStatus> Status(const Context& ctx) override;
  Result<std::string> WhoIs(const Context& ctx, std::string_view remoteAddr) override;
  tandemoor::Status Close() override;
  bool CanCreateAuthKey() const override { return true; }
  Result<std::string> CreateAuthKey(const Context& ctx) override {
    // A node that is up keeps to the control directory it was brought up in.
    std::optional<LocalControl> ctl;
    {
      // mu_ is held just long enough to copy the handle; the key itself is created outside it. A
      // node that has not been up opens the directory by path instead.
      std::lock_guard lk(mu_);
      if (running_) ctl = running_->ctl;
    }
    if (!ctl) ctl = TRY(LocalControl::Open(controlDir_));
    return ctl->CreateKey(/*reusable=*/false, ctx);
  }

 private:
  // A snapshot of the node's own record and the control directory it was brought up in. Copies
  // share the directory's descriptors.
  struct Running {
    LocalNodeRecord self;
    LocalControl ctl;
  };
  Result<Running> running() const;
  Result<SavedState> readState() const;
  tandemoor::Status writeState(const LocalNodeRecord& rec) const;
  // Up and Close also call this with mu_ held, so the callback must not call back into this node's
  // methods that take mu_: the mutex is not recursive.
  void log(const std::string& line) const {
    if (opts_.Log) opts_.Log(line);
  }
  std::string statePath() const { return opts_.Dir + "/" + std::string(kStateFileName); }

  const NodeOptions opts_;
  const std::string controlDir_;

  std::mutex upMu_;  // one bring-up at a time
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Running> running_;
  FileLock nodeLock_;  // held while up: this is what makes the node online
  // Weak handles, because the caller of Listen owns the listener; they exist so that Close can
  // shut listeners the caller still holds.
  std::vector<std::weak_ptr<NetListener::State>> listeners_;
};

Result<SavedState> LocalNode::readState() const {
  auto text = TRY_WRAP(ReadFileIfExists(statePath()), "read node state");
  SavedState st;
  if (!text || text->empty()) return st;
  st.present = true;
  // Text that is not JSON, has no "node_id" or holds one that is not a string ends in the catch
  // with present set and nodeID empty. Up then asks for a key with a message of its own instead of
  // failing on the parse.
  try {
    st.nodeID = json::parse(*text).at("node_id").get<std::string>();
  } catch (const std::exception&) {
    st.nodeID.clear();
  }
  return st;
}

tandemoor::Status LocalNode::writeState(const LocalNodeRecord& rec) const {
  // Only node_id is read back by readState; address and DNS name live in the control directory's
  // record.
  json j = {{"node_id", rec.ID}, {"hostname", rec.HostName}, {"control", controlDir_}};
  // With the replace handler, a host name with invalid UTF-8 is written with replacement
  // characters; the default handler would throw from dump.
  TRY_WRAP(
      WriteFileAtomic(statePath(), j.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600),
      "save node state");
  return {};
}

Result<TailnetNode> LocalNode::Up(const Context& ctx) {
  std::lock_guard upLock(upMu_);
  {
    // Calling Up on a node that is up returns the current record and touches no files.
    std::lock_guard lk(mu_);
    if (closed_) return Fail("tailnet node is closed");
    if (running_) return ToTailnetNode(running_->self, true);
  }
  TRY(ctx.Err());
  if (opts_.Hostname.empty()) return Fail("host name required");
  if (opts_.Dir.empty()) return Fail("state directory required");

  auto ctl = TRY(LocalControl::Open(controlDir_));
  TRY_WRAP(MakeDirs(opts_.Dir, 0700), "state directory");
  // Held until the address is settled, since Claim, CheckKey, UseKey and AllocateAddr all need it.
  // Two processes therefore cannot spend the same single-use key or claim the same name.
  auto controlLock = TRY(ctl.Lock(ctx));

  SavedState saved = TRY(readState());
  std::optional<LocalNodeRecord> rec;
  // An ID whose record is gone leaves rec empty, and the node must join again with a key.
  if (saved.present && !saved.nodeID.empty()) rec = TRY(ctl.Load(saved.nodeID));

  if (rec) {
    if (rec->HostName != opts_.Hostname) {
      std::string was = rec->HostName;
      TRY(ctl.Claim(*rec, opts_.Hostname));
      // Claim may hand back the name the node already has. A node saved as "web-1" that asks for
      // "web" while another node holds "web" can get "web-1" again, and then nothing is written or
      // logged.
      if (rec->HostName != was) {
        TRY(ctl.Save(*rec));
        TRY(writeState(*rec));
        log(Strf("tailnet: renamed %s to %s", Quote(was).c_str(), Quote(rec->HostName).c_str()));
      }
    }
  } else {
    // The key matters only on this path; a node with a saved registration comes up without one.
    if (opts_.AuthKey.empty()) {
      if (!saved.present)
        return Fail("no saved node state and no auth key: an auth key is needed to join the tailnet");
      return Fail(saved.nodeID.empty()
                      ? "saved node state is unreadable: an auth key is needed to join the tailnet"
                      : "this node is no longer registered on the tailnet: an auth key is needed to "
                        "join again");
    }
    TRY(ctl.CheckKey(opts_.AuthKey));
    LocalNodeRecord fresh;
    TRY(ctl.Claim(fresh, opts_.Hostname));
    // State first: if it cannot be saved, the key stays unused.
    TRY(writeState(fresh));
    TRY(ctl.Save(fresh));
    // Marked last, after state and record are both on disk, so a failure in either leaves the key
    // usable for another try.
    TRY(ctl.UseKey(opts_.AuthKey));
    rec = fresh;
    if (rec->HostName != opts_.Hostname)
      log(Strf("tailnet: %s is taken by another node", Quote(opts_.Hostname).c_str()));
    log(Strf("tailnet: registered %s as %s at %s", Quote(rec->HostName).c_str(),
             rec->DNSName.c_str(), rec->Addr.c_str()));
  }

  // Waits up to a second for another holder to let go. Timeouts and cancellations keep their own
  // error kind for the caller.
  auto nodeLock = ctl.LockNode(rec->ID, ctx, std::chrono::seconds(1));
  if (!nodeLock) {
    if (nodeLock.error().Is(ErrKind::Timeout) || nodeLock.error().Is(ErrKind::Canceled))
      return Fail(nodeLock.error());
    return Fail(Strf("node %s is already up (its state directory is in use)",
                     Quote(rec->HostName).c_str()));
  }
  // The loopback is shared with other private tailnets on this machine; one
  // of them may have taken this address while the node was away.
  if (ListenerOn(rec->Addr, kLocalPeerPort)) {
    std::string was = rec->Addr;
    rec->Addr = TRY(ctl.AllocateAddr());
    TRY(ctl.Save(*rec));
    log(Strf("tailnet: %s was in use, moved to %s", was.c_str(), rec->Addr.c_str()));
  }
  controlLock.Unlock();

  std::lock_guard lk(mu_);
  // Close may have run since the first check. Returning here keeps running_ and nodeLock_ unset,
  // so the closed node does not come online.
  if (closed_) return Fail("tailnet node is closed");
  running_ = Running{*rec, ctl};
  nodeLock_ = std::move(*nodeLock);
  log(Strf("tailnet: up as %s (%s)", rec->DNSName.c_str(), rec->Addr.c_str()));
  return ToTailnetNode(running_->self, true);
}

Result<LocalNode::Running> LocalNode::running() const {
  std::lock_guard lk(mu_);
  if (closed_) return Fail("tailnet node is closed");
  if (!running_) return Fail("tailnet node is not up");
  return *running_;
}

Result<std::unique_ptr<NetListener>> LocalNode::Listen(std::string_view network,
                                                       std::string_view addr) {
  TRY(checkNetwork(network));
  auto run = TRY(running());
  auto [host, port] = TRY(SplitHostPort(addr));
  // An empty host, as in ":8080", means the node's own address, never all interfaces.
  if (!host.empty() && host != run.self.Addr)
    return Fail(Strf("listen on %s: not this node's tailnet address (%s)", host.c_str(),
                     run.self.Addr.c_str()));
  auto ln = TRY(ListenTCP(run.self.Addr, port));
  std::lock_guard lk(mu_);
  // Close may have emptied listeners_ after running() returned; a listener added now would be
  // missed, so it is closed on the spot.
  if (closed_) {
    ln->Close();
    return Fail("tailnet node is closed");
  }
  // Drops handles of listeners that are already destroyed, so the list does not grow with each
  // Listen.
  std::erase_if(listeners_, [](const auto& w) { return w.expired(); });
  listeners_.push_back(ln->Handle());
  return ln;
}

Result<std::unique_ptr<NetConn>> LocalNode::Dial(const Context& ctx, std::string_view network,
                                                 std::string_view addr) {
  TRY(checkNetwork(network));
  auto run = TRY(running());
  auto [host, port] = TRY(SplitHostPort(addr));
  if (port == 0) return Fail(Strf("address %s: invalid port", std::string(addr).c_str()));
  auto target = resolve(run.ctl.Records(), host);
  if (!target) return Fail(Strf("unknown tailnet node %s", Quote(host).c_str()));
  if (!run.ctl.Online(*target))
    return Fail(Strf("tailnet node %s is offline", Quote(target->HostName).c_str()));
  // Dialling from the node's own address is what lets WhoIs on the other side find the dialler's
  // record.
  return DialTCP(ctx, run.self.Addr, target->Addr, port);
}

Result<TailnetStatus> LocalNode::Status(const Context& ctx) {
  TRY(ctx.Err());
  auto run = TRY(running());
  TailnetStatus st;
  st.Self = ToTailnetNode(run.self, true);
  // Records are read afresh on each call, so peers that joined after Up are included.
  for (const auto& r : run.ctl.Records())
    if (r.ID != run.self.ID) st.Peers.push_back(ToTailnetNode(r, run.ctl.Online(r)));
  std::sort(st.Peers.begin(), st.Peers.end(), [](const TailnetNode& a, const TailnetNode& b) {
    return std::tie(a.HostName, a.DNSName) < std::tie(b.HostName, b.DNSName);
  });
  return st;
}

Result<std::string> LocalNode::WhoIs(const Context& ctx, std::string_view remoteAddr) {
  TRY(ctx.Err());
  auto run = TRY(running());
  std::string ip(remoteAddr);
  if (ip.find(':') != std::string::npos) ip = TRY(SplitHostPort(remoteAddr)).first;
  for (const auto& r : run.ctl.Records())
    if (r.Addr == ip) return r.HostName;
  return Fail(Strf("no tailnet node owns address %s", std::string(remoteAddr).c_str()));
}

tandemoor::Status LocalNode::Close() {
  std::vector<std::weak_ptr<NetListener::State>> listeners;
  FileLock nodeLock;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Taken out under mu_ but closed after it is released, so closing listeners does not block
    // other calls. With closed_ already set, Listen adds no more.
    listeners.swap(listeners_);
    nodeLock = std::move(nodeLock_);
    if (running_) log("tailnet: down");
  }
  for (const auto& h : listeners) NetListener::CloseHandle(h);
  nodeLock.Unlock();  // offline only once its listeners are gone
  return {};
}

}  // namespace

// Nothing is opened or checked until Up, so a bad option shows up there and not here.
Result<std::unique_ptr<Node>> NewLocalNode(NodeOptions opts, std::string controlDir) {
  return std::unique_ptr<Node>(new LocalNode(std::move(opts), std::move(controlDir)));
}

}  // namespace tandemoor
