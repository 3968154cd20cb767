// The hub's handshakes (Accept, Dial), registry, receive loop and tasks.
#include "peer/hub.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "peer/frame.h"
#include "peer/sling_internal.h"

namespace tandemoor {

namespace {

// The greeting this node sends: with `features`, unless the peer greeted
// without any; such a peer gets a greeting of the base protocol, byte for
// byte.
proto::Hello ownHello(const std::string& ownName, const std::vector<std::string>& features = {}) {
  return proto::Hello{ownName, std::string(proto::kProtocolVersion), features};
}

// The identity check: the tailnet node owning the connection's remote
// address must be the node the greeting names, byte for byte. Returns the
// text of the mismatch on failure.
std::optional<std::string> identityMismatch(const Context& ctx, const IdentityLookup& lookup,
                                            const std::string& remoteAddr, const std::string& claimed) {
  auto who = lookup ? lookup(ctx, remoteAddr) : Result<std::string>(std::unexpected(Error("no identity lookup")));
  if (!who) return Strf("HELLO name %s does not match tailnet identity: %s", Quote(claimed).c_str(), who.error().c_str());
  if (*who != claimed)
    return Strf("HELLO name %s does not match tailnet identity %s", Quote(claimed).c_str(), Quote(*who).c_str());
  return std::nullopt;
}

}  // namespace

Error ErrNoConnection(std::string_view peer) { return Error("no active connection to " + Quote(peer)); }

bool Hub::Shares(const PeerConn& c, std::string_view feature) const {
  return c.Has(feature) && std::find(Features.begin(), Features.end(), feature) != Features.end();
}

Hub::Hub() : slingDisk_(kSlingDiskQueueBytes) {}

Hub::~Hub() { Shutdown(); }

// ---- events ---------------------------------------------------------------

void Hub::putEvent(HubEvent ev) {
  ev.At = Time::Now();
  if (ev.Kind == HubEventKind::SlingProgress) {
    Events.TryPut(std::move(ev));
  } else {
    Events.Put(std::move(ev));
  }
}

void Hub::infoEvent(std::string text) { putEvent(HubEvent{HubEventKind::Info, "", std::move(text), {}, {}}); }

// ---- tasks and handshakes -------------------------------------------------

void Hub::reapTasksLocked(std::vector<std::jthread>& out) {
  for (uint64_t id : finished_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    out.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  finished_.clear();
}

void Hub::startTask(std::function<void()> fn) {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(tasksMu_);
    reapTasksLocked(done);
    uint64_t id = ++nextID_;
    // The thread reports itself finished under tasksMu_, which this scope
    // holds until the thread is in the table.
    tasks_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard lk(tasksMu_);
                     finished_.push_back(id);
                   }));
  }
  // Finished threads are joined outside the lock (they may still be on
  // their way out of the lock above).
  done.clear();
}

struct Hub::HandshakeScope {
  Hub* hub;
  uint64_t id;
  Context ctx;
  ~HandshakeScope() { hub->endHandshake(id); }
};

std::unique_ptr<Hub::HandshakeScope> Hub::beginHandshake(const Context& ctx) {
  std::lock_guard lk(tasksMu_);
  if (stopping_) return nullptr;
  uint64_t id = ++nextID_;
  Context c = Context::WithCancel(ctx);
  handshakes_.emplace(id, c);
  return std::unique_ptr<HandshakeScope>(new HandshakeScope{this, id, c});
}

void Hub::endHandshake(uint64_t id) {
  std::lock_guard lk(tasksMu_);
  handshakes_.erase(id);
  if (handshakes_.empty()) handshakesDone_.notify_all();
}

void Hub::Shutdown() {
  std::lock_guard sl(shutdownMu_);
  {
    std::lock_guard lk(tasksMu_);
    stopping_ = true;
    for (auto& [id, c] : handshakes_) c.Cancel();
  }
  greetingsChanged_.notify_all();
  sweepWake_.notify_all();
  // From here no producer waits for the consumer any more.
  Events.Close();
  {
    std::unique_lock lk(tasksMu_);
    handshakesDone_.wait(lk, [&] { return handshakes_.empty(); });
  }
  // No handshake can register a connection any more: close them all.
  for (auto& c : connections()) c->Close();
  // Join until no task is left; a task may start another (a transfer from a
  // loop), which ends promptly now that every connection is closed.
  for (;;) {
    std::vector<std::jthread> all;
    {
      std::lock_guard lk(tasksMu_);
      if (tasks_.empty()) break;
      for (auto& [id, t] : tasks_) all.push_back(std::move(t));
      tasks_.clear();
      finished_.clear();
    }
    all.clear();  // joins
  }
  // No loop is left to hand it data: what it holds is written, then it ends.
  slingDisk_.Stop();
}

// ---- registry -------------------------------------------------------------

std::shared_ptr<PeerConn> Hub::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = conns_.find(name);
  return it == conns_.end() ? nullptr : it->second;
}

std::vector<std::string> Hub::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(conns_.size());
  for (const auto& [name, c] : conns_) out.push_back(name);
  return out;
}

void Hub::add(const std::shared_ptr<PeerConn>& c) {
  std::unique_lock lk(mu_);
  auto& slot = conns_[c->Name];
  // The newer connection wins; the older one is closed without a goodbye.
  if (slot && slot != c) slot->Close();
  slot = c;
}

void Hub::remove(const std::shared_ptr<PeerConn>& c) {
  std::unique_lock lk(mu_);
  auto it = conns_.find(c->Name);
  if (it != conns_.end() && it->second == c) conns_.erase(it);
}

// ---- handshakes -----------------------------------------------------------

void Hub::AcceptAsync(Context ctx, std::unique_ptr<NetConn> raw, TLSConfig tls, std::string ownName,
                      IdentityLookup lookup) {
  std::string ip = raw->RemoteAddr();
  if (auto hp = SplitHostPort(ip)) ip = hp->first;
  uint64_t id;
  Context greeting;
  {
    std::unique_lock lk(tasksMu_);
    if (stopping_) return;
    size_t fromIP = 0;
    for (const auto& [_, g] : greetings_) fromIP += g.ip == ip;
    if (fromIP >= kMaxGreetingsPerAddress) {
      lk.unlock();
      Logf("hub: refused a connection from %s: too many greetings in flight from that address",
           raw->RemoteAddr().c_str());
      return;  // raw closes here
    }
    while (!stopping_ && greetings_.size() >= kMaxGreetings) {
      // Make room by cancelling the oldest greetings (no honest peer takes
      // long to greet), unless enough are already on their way out.
      size_t leaving = 0;
      for (const auto& [_, g] : greetings_) leaving += g.cancelled;
      for (auto it = greetings_.begin(); leaving <= greetings_.size() - kMaxGreetings && it != greetings_.end(); ++it) {
        if (it->second.cancelled) continue;
        it->second.cancelled = true;
        it->second.ctx.Cancel();
        ++leaving;
        Logf("hub: too many greetings in flight; gave up the oldest, from %s", it->second.ip.c_str());
      }
      greetingsChanged_.wait(lk);
    }
    if (stopping_) return;
    id = ++nextID_;
    greeting = Context::WithCancel(ctx);
    greetings_.emplace(id, Greeting{ip, greeting});
  }
  // std::function needs a copyable callable.
  auto shared = std::make_shared<std::unique_ptr<NetConn>>(std::move(raw));
  startTask([this, id, greeting, shared, tls = std::move(tls), ownName = std::move(ownName),
             lookup = std::move(lookup)] {
    Accept(greeting, std::move(*shared), tls, ownName, lookup);
    {
      std::lock_guard lk(tasksMu_);
      greetings_.erase(id);
    }
    greetingsChanged_.notify_all();
  });
}

void Hub::Accept(const Context& parent, std::unique_ptr<NetConn> raw, const TLSConfig& tls,
                 const std::string& ownName, const IdentityLookup& lookup) {
  auto hs = beginHandshake(parent);
  if (!hs) return;  // shutting down: raw closes with its owner
  const Context& ctx = hs->ctx;

  std::string remote = raw->RemoteAddr();
  auto conn = TLSConn::Server(ctx, std::move(raw), tls);
  if (!conn) {
    infoEvent("inbound tls handshake failed: " + conn.error().text());
    return;
  }
  TLSConn& t = **conn;
  t.Bound(ctx);

  auto env = proto::ReadFrame(t);
  if (!env || env->Type != proto::kHello) {
    t.Close();
    infoEvent("inbound HELLO missing or malformed");
    return;
  }
  auto hello = proto::DecodeBody<proto::Hello>(env->Body);
  if (!hello) {
    t.Close();
    return;
  }
  if (auto bad = identityMismatch(ctx, lookup, remote, hello->Name)) {
    t.Close();
    infoEvent("inbound " + *bad);
    return;
  }
  if (!proto::WriteFrame(t, proto::kHello, ownHello(ownName, hello->Features.empty() ? std::vector<std::string>{} : Features))) {
    t.Close();
    return;
  }
  t.Bound(std::nullopt);  // registered connections wait for frames without limit

  auto c = std::make_shared<PeerConn>(hello->Name, remote, hello->Version, std::move(*conn), WriteTimeout);
  c->Features = std::move(hello->Features);
  add(c);
  putEvent(HubEvent{HubEventKind::Connect, c->Name, "inbound from " + c->Addr, {}, {}});
  startTask([this, c] { runLoop(c); });
  retryCutSlings(c);
}

Status Hub::Dial(const Context& parent, const DialFunc& dial, const TLSConfig& tls, const std::string& peerName,
                 const std::string& ownName, const IdentityLookup& lookup) {
  auto hs = beginHandshake(parent);
  if (!hs) return Fail("hub is shut down");
  const Context& ctx = hs->ctx;

  std::string addr = peerName + ":" + std::to_string(kPeerPort);
  auto raw = dial ? dial(ctx, "tcp", addr) : Result<std::unique_ptr<NetConn>>(std::unexpected(Error("no dialer")));
  if (!raw) return Fail("dial " + addr, raw.error());
  std::string remote = (*raw)->RemoteAddr();

  auto conn = TLSConn::Client(ctx, std::move(*raw), tls);
  if (!conn) return Fail("tls handshake to " + addr, conn.error());
  TLSConn& t = **conn;
  t.Bound(ctx);
  // Every failure from here closes the TLS connection (with *conn).

  TRY_WRAP(proto::WriteFrame(t, proto::kHello, ownHello(ownName, Features)), "send HELLO");
  auto env = proto::ReadFrame(t);
  if (!env) return Fail("receive HELLO", env.error());
  if (env->Type != proto::kHello) return Fail("expected HELLO, got " + Quote(env->Type));
  auto hello = proto::DecodeBody<proto::Hello>(env->Body);
  if (!hello) return Fail("decode HELLO", hello.error());
  if (auto bad = identityMismatch(ctx, lookup, remote, hello->Name)) return Fail("peer " + *bad);
  t.Bound(std::nullopt);

  auto c = std::make_shared<PeerConn>(hello->Name, addr, hello->Version, std::move(*conn), WriteTimeout);
  c->Features = std::move(hello->Features);
  add(c);
  putEvent(HubEvent{HubEventKind::Connect, c->Name, "outbound to " + c->Addr, {}, {}});
  startTask([this, c] { runLoop(c); });
  retryCutSlings(c);
  return {};
}

// ---- receive loop ---------------------------------------------------------

namespace {

// A frame whose body decodes becomes an event of `kind` carrying the body;
// Text picks the event's text from it (none: empty). An undecodable body
// drops the frame.
template <class T, std::string (*Text)(const T&) = nullptr>
void bodyEvent(Hub& h, HubEventKind kind, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  auto b = proto::DecodeBody<T>(env.Body);
  if (!b) return;
  std::string text;
  if constexpr (Text != nullptr) text = Text(*b);
  h.putEvent(HubEvent{kind, c->Name, std::move(text), std::move(*b), {}});
}

std::string statusText(const proto::PeerStatus& b) { return b.Status; }
std::string boothName(const proto::BoothInvite& b) { return b.Name; }
std::string showtimeSling(const proto::ShowtimeStart& b) { return b.SlingID; }

void messageEvent(Hub& h, HubEventKind kind, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  auto m = proto::DecodeBody<proto::Message>(env.Body);
  if (!m) return;
  // The sender's "at" is not passed on.
  h.putEvent(HubEvent{kind, c->Name, std::move(m->Text),
                      MessageEventData{std::move(m->BoothID), std::move(m->UUID), std::move(m->ParentUUID)}, {}});
}

void slingStart(Hub& h, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  if (auto b = proto::DecodeBody<proto::SlingStart>(env.Body)) h.handleSlingStart(c, *b);
}
void slingEnd(Hub& h, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  if (auto b = proto::DecodeBody<proto::SlingEnd>(env.Body)) h.handleSlingEnd(c, *b);
}
void slingReject(Hub& h, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  if (auto b = proto::DecodeBody<proto::SlingReject>(env.Body)) h.handleSlingReject(c->Name, *b);
}
void slingAccept(Hub& h, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  if (auto b = proto::DecodeBody<proto::SlingAccept>(env.Body)) h.handleSlingAccept(c->Name, *b);
}

// Where each frame type goes (BYE and SLING_CHUNK are the loop's own): a
// frame that is an event of its own becomes one of `kind`...
struct EventRoute {
  std::string_view type;
  HubEventKind kind;
  void (*fn)(Hub&, HubEventKind kind, const std::shared_ptr<PeerConn>&, const proto::Envelope&);
};

constexpr EventRoute kEventRoutes[] = {
    {proto::kMessage, HubEventKind::Message, messageEvent},
    {proto::kMessageEdit, HubEventKind::MessageEdit, bodyEvent<proto::MessageEdit>},
    {proto::kMessageDelete, HubEventKind::MessageDelete, bodyEvent<proto::MessageDelete>},
    {proto::kMessagePin, HubEventKind::MessagePin, bodyEvent<proto::MessagePin>},
    {proto::kMessageReaction, HubEventKind::MessageReaction, bodyEvent<proto::MessageReaction>},
    {proto::kPeerStatus, HubEventKind::PeerStatus, bodyEvent<proto::PeerStatus, statusText>},
    {proto::kBoothInvite, HubEventKind::BoothInvited, bodyEvent<proto::BoothInvite, boothName>},
    {proto::kNotepadUpdate, HubEventKind::NotepadUpdated, bodyEvent<proto::NotepadUpdate>},
    {proto::kShowtimeStart, HubEventKind::ShowtimeStarted, bodyEvent<proto::ShowtimeStart, showtimeSling>},
    {proto::kShowtimeState, HubEventKind::ShowtimeState, bodyEvent<proto::ShowtimeState>},
    {proto::kShowtimeEnd, HubEventKind::ShowtimeEnded, bodyEvent<proto::ShowtimeEnd>},
    {proto::kTwinSyncMessage, HubEventKind::TwinSyncedMessage, bodyEvent<proto::TwinSyncMessage>},
    {proto::kMessageReceipt, HubEventKind::MessageReceipt, bodyEvent<proto::MessageReceipt>},
    {proto::kOutboxMark, HubEventKind::OutboxMark, bodyEvent<proto::OutboxMark>},
};

// ...and a sling's frames go to the sling code, which makes the sling's
// events as the transfer moves on.
struct SlingRoute {
  std::string_view type;
  void (*fn)(Hub&, const std::shared_ptr<PeerConn>&, const proto::Envelope&);
};

constexpr SlingRoute kSlingRoutes[] = {
    {proto::kSlingStart, slingStart},
    {proto::kSlingEnd, slingEnd},
    {proto::kSlingReject, slingReject},
    {proto::kSlingAccept, slingAccept},
};

// Hands one frame to its route; any other type is dropped.
void route(Hub& h, const std::shared_ptr<PeerConn>& c, const proto::Envelope& env) {
  for (const EventRoute& r : kEventRoutes)
    if (env.Type == r.type) {
      r.fn(h, r.kind, c, env);
      return;
    }
  for (const SlingRoute& r : kSlingRoutes)
    if (env.Type == r.type) {
      r.fn(h, c, env);
      return;
    }
}

}  // namespace

void Hub::runLoop(std::shared_ptr<PeerConn> c) {
  auto info = [&](std::string text) {
    putEvent(HubEvent{HubEventKind::Info, c->Name, std::move(text), {}, {}});
  };
  proto::SlingChunk chunk;  // reused: its buffer serves every chunk of the connection
  std::string binary;       // the same for binary frames
  const bool takesBinary = Shares(*c, proto::kFeatureSlingBinary);

  for (;;) {
    auto frame = c->ReadAnyFrame(binary);
    if (!frame) {
      if (!proto::IsCleanEOF(frame.error())) info("read err: " + frame.error().text());
      break;
    }
    if (frame->Binary) {
      // Only from a peer that asked for them; anything else is dropped
      // unread, as a frame of an unknown type would be.
      if (!takesBinary) continue;
      if (auto d = proto::DecodeSlingData(frame->Payload)) handleSlingData(c, *d, binary);
      continue;
    }
    proto::Envelope* env = &frame->Env;
    const std::string& type = env->Type;  // letter case matters
    if (type == proto::kSlingChunk) {
      if (proto::DecodeSlingChunkInto(env->Body, chunk)) handleSlingChunk(c, chunk);
      continue;
    }
    if (type == proto::kBye) {
      auto bye = proto::DecodeBody<proto::Bye>(env->Body);
      std::string reason = bye ? bye->Reason : "";
      info("BYE: " + (reason.empty() ? std::string("(no reason)") : reason));
      break;
    }
    // Any other type (a second HELLO, the empty type, the types of newer
    // versions) is ignored.
    route(*this, c, *env);
  }

  c->Close();
  remove(c);
  connectionEnded(c);
  putEvent(HubEvent{HubEventKind::Disconnect, c->Name, "", {}, {}});
}

}  // namespace tandemoor
