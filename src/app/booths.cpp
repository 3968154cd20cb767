#include "app/booths.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "app/outbox.h"
#include "base/id.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/store.h"

namespace tandemoor {

using nlohmann::json;

namespace {

// The value of the UI event "showtime-started", for a local and a peer's start alike.
json showtimeStartedValue(const proto::ShowtimeStart& s) {
  return json{{"sessionId", s.SessionID}, {"boothId", s.BoothID},   {"slingId", s.SlingID},
              {"leader", s.Leader},       {"filename", s.Filename}, {"mime", s.Mime},
              {"at", UTCText(s.At)}};
}

}  // namespace

Result<std::string> newBoothID() { return NewRandomID(); }

namespace {

// The bytes 8 to 15 of an id of `author` whose bytes 0 to 7 are `head`
// (16 lower-case hex digits), as hex.
std::string authoredTail(std::string_view head, std::string_view author) {
  Sha256 h;
  h.Update(std::string_view("tandemoor id\0", 13));
  h.Update(author);
  h.Update(std::string_view("\0", 1));
  h.Update(head);
  std::string tail = h.FinishHex().substr(0, 16);
  if (tail.size() != 16) return "";
  // The variant bits of byte 8 (its high digit 8 to b), as NewRandomID
  // sets them.
  int high = tail[0] <= '9' ? tail[0] - '0' : tail[0] - 'a' + 10;
  tail[0] = "89ab"[high & 3];
  return tail;
}

// The 32 hex digits of an id in its 36-character form; empty when it is
// not one.
std::string idDigits(std::string_view id) {
  if (id.size() != 36 || id[8] != '-' || id[13] != '-' || id[18] != '-' || id[23] != '-') return "";
  std::string out;
  for (size_t i = 0; i < id.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> newAuthoredID(const std::string& author) {
  std::string random = TRY(NewRandomID());
  std::string head = idDigits(random).substr(0, 16);
  std::string tail = authoredTail(head, author);
  if (tail.empty()) return Fail("make an id: sha-256 failed");
  std::string d = head + tail;
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" + d.substr(20);
}

bool BoundTo(std::string_view id, std::string_view author) {
  std::string d = idDigits(id);
  if (d.empty()) return false;
  std::string tail = authoredTail(std::string_view(d).substr(0, 16), author);
  return !tail.empty() && std::string_view(d).substr(16) == tail;
}

BoothStanding boothStanding(const AppEnv& env, const std::string& boothID, const std::string& peer) {
  auto* st = env.Store();
  if (st == nullptr) return BoothStanding::Outsider;
  auto booth = st->GetBooth(env.ctx, boothID);
  if (!booth) {
    if (booth.error().Is(ErrKind::NoRows)) return BoothStanding::Unknown;
    Logf("booth %s: read booth: %s; refusing %s", boothID.c_str(), booth.error().c_str(), peer.c_str());
    return BoothStanding::Outsider;
  }
  auto members = st->BoothMembers(env.ctx, boothID);
  if (!members) {
    Logf("booth %s: read members: %s; refusing %s", boothID.c_str(), members.error().c_str(), peer.c_str());
    return BoothStanding::Outsider;
  }
  for (const auto& m : *members)
    if (m.PeerName == peer) return BoothStanding::Member;
  return BoothStanding::Outsider;
}

Result<std::vector<std::string>> reachableMembers(const AppEnv& env, Hub& hub, const std::string& boothID) {
  auto* st = TRY(env.NeedStore());
  auto members = TRY(st->BoothMembers(env.ctx, boothID));
  std::vector<std::string> out;
  for (const auto& m : members)
    if (m.PeerName != env.hostname && hub.Get(m.PeerName)) out.push_back(m.PeerName);
  return out;
}

Booths::Booths(AppEnv& env, Twin& twin) : env_(env), twin_(twin) {}

// ---- booths -----------------------------------------------------------------

Result<std::string> Booths::CreateBooth(const std::string& name, const std::vector<std::string>& members) {
  TRY(env_.NeedApp());
  auto* st = env_.Store();
  std::string boothName(TrimSpace(name));
  if (boothName.empty()) return Fail("name required");
  std::string id = TRY(newAuthoredID(env_.hostname));

  // Own name first, then the given names, trimmed, without blanks or repeats.
  std::vector<std::string> list;
  auto addMember = [&](std::string_view n) {
    std::string m(TrimSpace(n));
    if (m.empty() || std::find(list.begin(), list.end(), m) != list.end()) return;
    list.push_back(std::move(m));
  };
  addMember(env_.hostname);
  for (const auto& m : members) addMember(m);
  if (list.size() > kMaxBoothMembers) return Fail("a booth has at most " + std::to_string(kMaxBoothMembers) + " members");

  Time founded = Time::Now().UTC();
  TRY(st->UpsertBooth(env_.ctx, store::Booth{id, boothName, env_.hostname, founded, ""}));
  for (const auto& m : list) (void)st->AddBoothMember(env_.ctx, id, m, founded);

  env_.Emit("booth", BoothRecord{id, boothName, env_.hostname, "", UTCText(founded), list});
  // Members who are away get their invitation when they are back.
  TRY(tellMembers(id, proto::BoothInvite{id, boothName, env_.hostname, list, "", founded}));
  return id;
}

Result<std::vector<BoothRecord>> Booths::ListBooths() {
  auto* st = TRY(env_.NeedStore());
  auto booths = TRY(st->ListBooths(env_.ctx));
  std::vector<BoothRecord> out;
  out.reserve(booths.size());
  for (const auto& b : booths) {
    std::vector<std::string> names;
    if (auto members = st->BoothMembers(env_.ctx, b.ID))
      for (const auto& m : *members) names.push_back(m.PeerName);
    out.push_back(toBoothRecord(b, std::move(names)));
  }
  return out;
}

Result<std::vector<MessageRecord>> Booths::ListBoothMessages(const std::string& boothID, int64_t limit,
                                                             std::optional<int64_t> before) {
  int64_t beforeID = TRY(historyCursor(before));
  auto* st = TRY(env_.NeedStore());
  auto msgs = TRY(st->MessagesByBooth(env_.ctx, boothID, clampLimit(limit), beforeID));
  auto recs = toMessageRecords(*st, env_.ctx, msgs);
  AttachDelivery(*st, env_.ctx, recs);
  return recs;
}

Status Booths::SendBoothMessage(const std::string& boothID, const std::string& text) {
  TRY(env_.NeedApp());
  auto* st = env_.Store();
  std::string body = TrimTrailingLineBreaks(text);
  if (body.empty()) return Fail("empty message");
  TRY(st->BoothMembers(env_.ctx, boothID));
  std::string uuid = TRY(newAuthoredID(env_.hostname));
  Time at = Time::Now().UTC();

  // Every member's copy carries the same uuid, so that replies, edits,
  // deletions, pins and reactions name the post for everyone.
  store::Message row;
  row.UUID = uuid;
  row.Peer = env_.hostname;
  row.Direction = "out";
  row.Text = body;
  row.At = at;
  row.BoothID = boothID;
  proto::Message post{uuid, body, at, boothID, ""};
  TRY(Outbox::Item(env_.hostname, post));  // refused alike with no member to queue for
  TRY(tellMembers(boothID, post, store::Outgoing{.message = &row}));

  std::vector<MessageRecord> rec{toMessageRecord(row)};
  AttachDelivery(*st, env_.ctx, rec);
  env_.Emit("message", rec[0]);
  twin_.relayToTwin(env_.hostname, "out", body, at, boothID);
  return {};
}

template <proto::WireBody T>
Status Booths::tellMembers(const std::string& boothID, const T& frame, store::Outgoing with) {
  auto members = TRY(env_.Store()->BoothMembers(env_.ctx, boothID));
  std::vector<std::string> others;
  for (const auto& bm : members)
    if (bm.PeerName != env_.hostname) others.push_back(bm.PeerName);
  // Only the booth's last notepad matters to a member who is away.
  std::string latest;
  if constexpr (std::is_same_v<T, proto::NotepadUpdate>) latest = "notepad " + boothID;
  // Every member's copy is the same frame: encoded (and checked) once.
  auto known = KnownPeers(env_, others);
  if (!known.empty()) {
    store::OutboxItem copy = TRY(Outbox::Item(known[0], frame, with.message ? with.message->UUID : ""));
    copy.Latest = latest;
    for (const auto& peer : known) {
      copy.Peer = peer;
      with.items.push_back(copy);
    }
  }
  if (with.items.empty() && with.message == nullptr && with.notepad == nullptr) return {};
  return env_.Outbox()->Send(std::move(with));
}

// ---- notepad ----------------------------------------------------------------

Result<NotepadRecord> Booths::GetNotepad(const std::string& boothID) {
  auto* st = TRY(env_.NeedStore());
  auto n = TRY(st->GetBoothNotepad(env_.ctx, boothID));
  return toNotepadRecord(n);
}

Result<NotepadRecord> Booths::UpdateNotepad(const std::string& boothID, const std::string& text) {
  TRY(env_.NeedApp());
  auto* st = env_.Store();
  if (auto booth = st->GetBooth(env_.ctx, boothID); !booth) {
    if (booth.error().Is(ErrKind::NoRows)) return Fail("unknown booth " + Quote(boothID));
    return std::unexpected(booth.error());
  }
  auto current = TRY(st->GetBoothNotepad(env_.ctx, boothID));
  int64_t version = 0;
  if (__builtin_add_overflow(current.Version, 1, &version)) return Fail("notepad version out of range");
  Time now = Time::Now().UTC();
  store::BoothNotepad next{boothID, text, version, env_.hostname, now};
  // The save and its copies for the members are stored as one: a save that
  // is not kept (a newer version came meanwhile, or the queues refused it)
  // fails, and nothing of it is shown or sent.
  TRY(tellMembers(boothID, proto::NotepadUpdate{boothID, text, next.Version, env_.hostname, now},
                  store::Outgoing{.notepad = &next}));
  NotepadRecord rec = toNotepadRecord(next);
  env_.Emit("notepad", rec);
  return rec;
}

// ---- showtime ---------------------------------------------------------------

Booths::SessionMatch Booths::matchSession(const std::string& boothID, const std::string& sessionID,
                                          std::string* leader) const {
  std::lock_guard lk(showMu_);
  auto it = showtimes_.find(boothID);
  if (it == showtimes_.end()) return SessionMatch::Unknown;
  if (it->second.start.SessionID != sessionID) return SessionMatch::Other;
  if (leader) *leader = it->second.start.Leader;
  return SessionMatch::Current;
}

// A new start replaces the booth's session, as it does in the pages.
void Booths::putShowtime(const proto::ShowtimeStart& start) {
  std::lock_guard lk(showMu_);
  showtimes_[start.BoothID] = Showtime{start, false, 0, Time{}};
}

void Booths::putShowtimeState(const std::string& boothID, const std::string& sessionID, bool playing,
                              double position, Time at) {
  std::lock_guard lk(showMu_);
  auto it = showtimes_.find(boothID);
  if (it == showtimes_.end() || it->second.start.SessionID != sessionID) return;
  it->second.playing = playing;
  it->second.position = position;
  it->second.stateAt = at;
}

bool Booths::dropShowtime(const std::string& boothID, const std::string& sessionID) {
  std::lock_guard lk(showMu_);
  auto it = showtimes_.find(boothID);
  if (it == showtimes_.end() || it->second.start.SessionID != sessionID) return false;
  showtimes_.erase(it);
  return true;
}

void Booths::emitEnded(const std::string& boothID, const std::string& sessionID) {
  env_.Emit("showtime-ended", json{{"sessionId", sessionID}, {"boothId", boothID}});
}

std::pair<std::string, Status> Booths::StartShowtimeWithID(const std::string& boothID, const std::string& slingID) {
  auto fail = [](Error e) { return std::pair<std::string, Status>{"", std::unexpected(std::move(e))}; };
  if (auto ok = env_.NeedApp(); !ok) return fail(ok.error());
  auto* st = env_.Store();
  auto* hub = env_.Hub();
  auto sling = st->GetSling(env_.ctx, slingID);
  if (!sling) return fail(Error("unknown sling " + Quote(slingID)));
  auto session = newBoothID();
  if (!session) return fail(session.error());
  Time at = Time::Now().UTC();
  auto to = reachableMembers(env_, *hub, boothID);
  if (!to) return fail(to.error());

  proto::ShowtimeStart start{*session, boothID, slingID, env_.hostname, sling->Filename, sling->Mime, at};
  int sent = 0;
  for (const auto& m : *to)
    if (hub->SendShowtimeStart(m, start)) ++sent;

  putShowtime(start);
  env_.Emit("showtime-started", showtimeStartedValue(start));
  if (sent > 0) return {*session, {}};
  return {*session, std::unexpected(Error("no booth members reachable; you'll watch alone"))};
}

Result<std::string> Booths::StartShowtime(const std::string& boothID, const std::string& slingID) {
  auto [id, st] = StartShowtimeWithID(boothID, slingID);
  if (!st) return std::unexpected(st.error());
  return id;
}

// Only the leader's page drives a session. A state for a session that is no
// longer the booth's (a last tick after its end) is not sent: no page
// follows it any more.
Status Booths::SendShowtimeState(const std::string& sessionID, const std::string& boothID, bool playing,
                                 double position) {
  TRY(env_.NeedApp());
  auto* hub = env_.Hub();
  std::string leader;
  auto match = matchSession(boothID, sessionID, &leader);
  if (match != SessionMatch::Current) return {};
  if (leader != env_.hostname) return Fail("not leading this showtime");
  Time at = Time::Now().UTC();
  auto to = TRY(reachableMembers(env_, *hub, boothID));
  putShowtimeState(boothID, sessionID, playing, position, at);
  proto::ShowtimeState state{sessionID, boothID, playing, position, at};
  for (const auto& m : to) (void)hub->SendShowtimeState(m, state);
  return {};
}

Status Booths::EndShowtime(const std::string& sessionID, const std::string& boothID) {
  TRY(env_.NeedApp());
  auto* hub = env_.Hub();
  Time at = Time::Now().UTC();
  auto to = TRY(reachableMembers(env_, *hub, boothID));
  proto::ShowtimeEnd end{sessionID, boothID, at};
  for (const auto& m : to) (void)hub->SendShowtimeEnd(m, end);
  (void)dropShowtime(boothID, sessionID);
  emitEnded(boothID, sessionID);
  return {};
}

Result<nlohmann::ordered_json> Booths::CurrentShowtime(const std::string& boothID) {
  TRY(env_.NeedStore());
  std::optional<Showtime> cur;
  {
    std::lock_guard lk(showMu_);
    if (auto it = showtimes_.find(boothID); it != showtimes_.end()) cur = it->second;
  }
  if (!cur) return nlohmann::ordered_json(nullptr);
  const auto& s = cur->start;
  nlohmann::ordered_json j{{"sessionId", s.SessionID}, {"boothId", s.BoothID},   {"slingId", s.SlingID},
                           {"leader", s.Leader},       {"filename", s.Filename}, {"mime", s.Mime},
                           {"at", UTCText(s.At)},      {"playing", cur->playing}, {"position", cur->position}};
  if (!cur->stateAt.IsZero()) j["stateAt"] = UTCText(cur->stateAt);
  return j;
}

void Booths::EndLedShowtimes() {
  std::vector<std::pair<std::string, std::string>> led;  // booth, session
  {
    std::lock_guard lk(showMu_);
    for (const auto& [booth, s] : showtimes_)
      if (s.start.Leader == env_.hostname) led.emplace_back(booth, s.start.SessionID);
  }
  for (const auto& [booth, session] : led) (void)EndShowtime(session, booth);
}

// ---- handlers of hub events ----------------------------------------------------

// The first invitation for an id settles its founder here, so an id is
// checked before: one bound to another node (a member who passes the real
// founder's booth off as his own, to take its members from it) is not the
// inviter's to give. A peer that binds its ids must send its own.
std::optional<std::string> Booths::notTheInvitersBooth(const HubEvent& ev, const proto::BoothInvite& inv) {
  if (auto* hub = env_.Hub())
    if (auto c = hub->Get(ev.Peer); c && c->Has(proto::kFeatureAuthoredIDs) && !BoundTo(inv.ID, inv.Founder))
      return "its id is not bound to " + inv.Founder;
  if (BoundTo(inv.ID, inv.Founder)) return std::nullopt;
  // The real founder need not be listed; it is a node of the tailnet.
  std::set<std::string> names(inv.Members.begin(), inv.Members.end());
  if (Node* node = env_.Node())
    if (auto st = node->Status(Context::WithTimeout(env_.ctx, std::chrono::seconds(5))))
      for (const auto& p : st->Peers) names.insert(p.HostName);
  for (const auto& n : names)
    if (n != inv.Founder && BoundTo(inv.ID, n)) return "its id is " + n + "'s";
  return std::nullopt;
}

void Booths::OnInvite(const HubEvent& ev, const proto::BoothInvite& inv) {
  // Only a founder invites to its own booth.
  if (inv.Founder != ev.Peer) return;
  auto* st = env_.Store();
  // Each member is a queue for every post: an invitation that makes a booth
  // larger than any circle of friends is refused whole.
  std::set<std::string> named(inv.Members.begin(), inv.Members.end());
  if (st != nullptr) {
    // A booth known here stays its founder's: another node reusing its id
    // neither takes it over nor adds itself to its members. A booth that
    // cannot be read may be anyone's: the invitation is refused.
    if (auto known = st->GetBooth(env_.ctx, inv.ID); known) {
      if (known->Founder != inv.Founder) {
        Logf("booth %s: invitation from %s, founded here by %s; refused", inv.ID.c_str(), ev.Peer.c_str(),
             known->Founder.c_str());
        return;
      }
    } else if (!known.error().Is(ErrKind::NoRows)) {
      Logf("booth %s: read booth: %s; refusing invitation from %s", inv.ID.c_str(), known.error().c_str(),
           ev.Peer.c_str());
      return;
    } else if (auto why = notTheInvitersBooth(ev, inv)) {
      Logf("booth %s: invitation from %s refused: %s", inv.ID.c_str(), ev.Peer.c_str(), why->c_str());
      return;
    }
    if (auto stored = st->BoothMembers(env_.ctx, inv.ID))
      for (const auto& m : *stored) named.insert(m.PeerName);
  }
  if (named.size() > kMaxBoothMembers) {
    Logf("booth %s: invitation from %s makes %zu members, more than %zu; refused", inv.ID.c_str(), ev.Peer.c_str(),
         named.size(), kMaxBoothMembers);
    return;
  }
  if (st != nullptr) {
    (void)st->UpsertBooth(env_.ctx, store::Booth{inv.ID, inv.Name, inv.Founder, inv.FoundedAt, inv.Motto});
    for (const auto& m : inv.Members) (void)st->AddBoothMember(env_.ctx, inv.ID, m, inv.FoundedAt);
  }
  env_.Emit("booth", BoothRecord{inv.ID, inv.Name, inv.Founder, inv.Motto, UTCText(inv.FoundedAt), inv.Members});
}

void Booths::OnNotepad(const HubEvent& ev, const proto::NotepadUpdate& n) {
  if (n.Editor != ev.Peer) return;
  // A notepad belongs to a booth this node is in: one for an unknown id
  // would be kept for nothing.
  if (boothStanding(env_, n.BoothID, ev.Peer) != BoothStanding::Member) return;
  auto* st = env_.Store();
  if (st == nullptr) return;
  auto cur = st->GetBoothNotepad(env_.ctx, n.BoothID);
  if (!cur) return;
  int64_t ahead = 0;
  if (n.Version > cur->Version &&
      (__builtin_sub_overflow(n.Version, cur->Version, &ahead) || ahead > kNotepadMaxStep)) {
    Logf("booth %s: notepad version %lld from %s is too far past %lld; dropped", n.BoothID.c_str(),
         static_cast<long long>(n.Version), ev.Peer.c_str(), static_cast<long long>(cur->Version));
    return;
  }
  auto wrote = st->UpdateBoothNotepad(env_.ctx, store::BoothNotepad{n.BoothID, n.Text, n.Version, n.Editor, n.At});
  if (!wrote) return;
  NotepadRecord rec{n.BoothID, n.Text, n.Version, n.Editor, UTCText(n.At)};
  if (*wrote) {
    env_.Emit("notepad", rec);
    return;
  }
  // Two members saved from the same version at once: each kept its own text
  // and dropped the other's. The page is told, so that its user takes the
  // other's text or keeps their own; either is saved as the next version,
  // which then wins everywhere.
  cur = st->GetBoothNotepad(env_.ctx, n.BoothID);
  if (cur && cur->Version == n.Version && cur->Text != n.Text) env_.Emit("notepad-conflict", rec);
}

void Booths::OnShowtimeStart(const HubEvent& ev, const proto::ShowtimeStart& s) {
  if (s.Leader != ev.Peer) return;
  if (boothStanding(env_, s.BoothID, ev.Peer) == BoothStanding::Outsider) return;
  putShowtime(s);
  env_.Emit("showtime-started", showtimeStartedValue(s));
}

// The player's state comes from the session's leader alone: another member
// may end a session, not steer it. A state for a session this node never
// heard of passes to the page, which follows only the session it knows.
void Booths::OnShowtimeState(const HubEvent& ev, const proto::ShowtimeState& s) {
  if (boothStanding(env_, s.BoothID, ev.Peer) == BoothStanding::Outsider) return;
  std::string leader;
  switch (matchSession(s.BoothID, s.SessionID, &leader)) {
    case SessionMatch::Other: return;
    case SessionMatch::Current:
      if (leader != ev.Peer) return;
      putShowtimeState(s.BoothID, s.SessionID, s.Playing, s.Position, s.At);
      break;
    case SessionMatch::Unknown: break;
  }
  env_.Emit("showtime-state", json{{"sessionId", s.SessionID},
                                   {"boothId", s.BoothID},
                                   {"playing", s.Playing},
                                   {"position", s.Position},
                                   {"at", UTCText(s.At)}});
}

// The end of an earlier session does not end the booth's current one.
void Booths::OnShowtimeEnd(const HubEvent& ev, const proto::ShowtimeEnd& s) {
  if (boothStanding(env_, s.BoothID, ev.Peer) == BoothStanding::Outsider) return;
  if (matchSession(s.BoothID, s.SessionID) == SessionMatch::Other) return;
  (void)dropShowtime(s.BoothID, s.SessionID);
  emitEnded(s.BoothID, s.SessionID);
}

// Nobody drives a session whose leader went away, so it ends for the pages
// here. A connection replaced by a newer one of the same peer is no leaving.
void Booths::OnPeerGone(const HubEvent& ev) {
  if (auto* hub = env_.Hub(); hub && hub->Get(ev.Peer)) return;
  std::vector<std::pair<std::string, std::string>> ended;  // booth, session
  {
    std::lock_guard lk(showMu_);
    for (auto it = showtimes_.begin(); it != showtimes_.end();) {
      if (it->second.start.Leader == ev.Peer) {
        ended.emplace_back(it->first, it->second.start.SessionID);
        it = showtimes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [booth, session] : ended) emitEnded(booth, session);
}

}  // namespace tandemoor
