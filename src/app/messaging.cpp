#include "app/messaging.h"

#include <algorithm>
#include <map>
#include <utility>

#include "app/booths.h"
#include "app/outbox.h"
#include "base/log.h"
#include "base/text.h"

namespace tandemoor {

using nlohmann::json;

namespace {

// The values of the UI events about message actions, local and received.
json editedValue(const std::string& uuid, const std::string& text, const std::string& boothID, const Time& at) {
  return json{{"uuid", uuid}, {"text", text}, {"boothId", boothID}, {"editedAt", UTCText(at)}};
}
json deletedValue(const std::string& uuid, const std::string& boothID, const Time& at) {
  return json{{"uuid", uuid}, {"boothId", boothID}, {"deletedAt", UTCText(at)}};
}
json pinnedValue(const std::string& uuid, bool pinned, const std::string& boothID) {
  return json{{"uuid", uuid}, {"pinned", pinned}, {"boothId", boothID}};
}
json reactionValue(const std::string& uuid, const std::string& emoji, const std::string& peer,
                   const std::string& action, const std::string& boothID) {
  return json{{"uuid", uuid}, {"emoji", emoji}, {"peer", peer}, {"action", action}, {"boothId", boothID}};
}

// A peer's action time; the zero time stands for "now", as the store reads it.
Time actionTime(const Time& at) { return at.IsZero() ? Time::Now().UTC() : at; }

}  // namespace

Messaging::Messaging(AppEnv& env, Twin& twin) : env_(env), twin_(twin) {}

// ---- direct messages ----------------------------------------------------------

Result<std::vector<MessageRecord>> Messaging::ListMessages(const std::string& peer, int64_t limit,
                                                           std::optional<int64_t> before) {
  int64_t beforeID = TRY(historyCursor(before));
  // Reading needs the store alone, so history can be listed before the hub is up.
  auto* st = TRY(env_.NeedStore());
  auto msgs = TRY(st->Messages(env_.ctx, peer, clampLimit(limit), beforeID));
  auto recs = toMessageRecords(*st, env_.ctx, msgs);
  AttachDelivery(*st, env_.ctx, recs);
  return recs;
}

Status Messaging::SendMessage(const std::string& peer, const std::string& text) { return SendReply(peer, text, ""); }

Status Messaging::SendReply(const std::string& peer, const std::string& text, const std::string& parentUUID) {
  auto* hub = TRY(env_.NeedHub());
  std::string body = TrimTrailingLineBreaks(text);
  if (body.empty()) return Fail("empty message");
  // A friend who is away gets it when back; a name the tailnet does not
  // know would keep it forever.
  if (!hub->Get(peer) && !OnTailnet(env_, peer)) return Fail("not connected to " + peer);
  TRY(env_.NeedApp());
  std::string uuid = TRY(newAuthoredID(env_.hostname));
  Time at = Time::Now().UTC();

  store::Message row;
  row.UUID = uuid;
  row.Peer = peer;
  row.Direction = "out";
  row.Text = body;
  row.At = at;
  row.ParentUUID = parentUUID;
  auto item = TRY(Outbox::Item(peer, proto::Message{uuid, body, at, "", parentUUID}, uuid));
  TRY(env_.Outbox()->Send({item}, &row));

  std::vector<MessageRecord> rec{toMessageRecord(row)};
  AttachDelivery(*env_.Store(), env_.ctx, rec);
  env_.Emit("message", rec[0]);
  twin_.relayToTwin(peer, "out", body, at, "");
  return {};
}

// ---- actions ------------------------------------------------------------------

Result<store::Message> Messaging::findForAction(const std::string& uuid) {
  // Callers must have passed NeedApp, since the store pointer is not tested here. A failed read
  // gets the same answer as an unknown uuid.
  auto m = env_.Store()->FindMessageByUUID(env_.ctx, uuid);
  if (!m) return Fail("no such message");
  return *m;
}

std::vector<std::string> Messaging::recipients(const store::Message& m) {
  if (!m.BoothID.empty()) {
    std::vector<std::string> out;
    if (auto members = env_.Store()->BoothMembers(env_.ctx, m.BoothID))
      for (const auto& bm : *members)
        if (bm.PeerName != env_.hostname) out.push_back(bm.PeerName);
    return KnownPeers(env_, out);
  }
  if (m.Peer != env_.hostname) return {m.Peer};
  return {};
}

template <proto::WireBody T>
Status Messaging::tell(const std::vector<std::string>& to, const T& frame) {
  // Every item is built before the first is queued, so a frame that cannot be made for one
  // recipient leaves nothing queued for the others.
  std::vector<store::OutboxItem> items;
  for (const auto& r : to) items.push_back(TRY(Outbox::Item(r, frame)));
  if (items.empty()) return {};
  return env_.Outbox()->Send(items);
}

Status Messaging::EditMessage(const std::string& uuid, const std::string& text) {
  TRY(env_.NeedApp());
  if (uuid.empty() || IsBlank(text)) return Fail("uuid and non-empty text required");
  store::Message m = TRY(findForAction(uuid));
  if (m.Direction != "out") return Fail("can only edit your own messages");
  if (!m.DeletedAt.IsZero()) return Fail("message already deleted");
  Time at = Time::Now().UTC();
  proto::MessageEdit edit{uuid, text, m.BoothID, at};
  TRY(Outbox::Item(m.Peer, edit));  // one that no frame carries is not kept either
  TRY(env_.Store()->ApplyMessageEdit(env_.ctx, uuid, text, at));
  env_.Emit("message-edited", editedValue(uuid, text, m.BoothID, at));
  return tell(recipients(m), edit);
}

Status Messaging::DeleteMessage(const std::string& uuid) {
  TRY(env_.NeedApp());
  if (uuid.empty()) return Fail("uuid required");
  store::Message m = TRY(findForAction(uuid));
  if (m.Direction != "out") return Fail("can only delete your own messages");
  Time at = Time::Now().UTC();
  TRY(env_.Store()->ApplyMessageDelete(env_.ctx, uuid, at));
  // A message still waiting in a queue never leaves it: that peer never
  // hears of the message, nor of its deletion.
  std::vector<std::string> to = recipients(m);
  // With recipients B and C and the message still queued for C, dropped names C and only B is sent
  // the deletion. If the queue cannot be read, nobody is taken off the list.
  if (auto dropped = env_.Store()->DropQueuedMessage(env_.ctx, uuid))
    std::erase_if(to, [&](const std::string& p) { return std::ranges::find(*dropped, p) != dropped->end(); });
  env_.Emit("message-deleted", deletedValue(uuid, m.BoothID, at));
  return tell(to, proto::MessageDelete{uuid, m.BoothID, at});
}

Status Messaging::PinMessage(const std::string& uuid, bool pinned) {
  TRY(env_.NeedApp());
  if (uuid.empty()) return Fail("uuid required");
  // Direction is not tested, unlike for edits and deletions: either side of a conversation may pin
  // any of its messages.
  store::Message m = TRY(findForAction(uuid));
  TRY(env_.Store()->SetMessagePinned(env_.ctx, uuid, pinned));
  env_.Emit("message-pinned", pinnedValue(uuid, pinned, m.BoothID));
  return tell(recipients(m), proto::MessagePin{uuid, pinned, m.BoothID, Time::Now().UTC()});
}

Result<std::string> Messaging::ToggleReaction(const std::string& uuid, const std::string& emoji) {
  TRY(env_.NeedApp());
  if (uuid.empty() || emoji.empty()) return Fail("uuid + emoji required");
  store::Message m = TRY(findForAction(uuid));
  store::Store& st = *env_.Store();
  // Read without the name lock: NeedApp has seen the hub, and the name is final before the hub is
  // published.
  const std::string& self = env_.hostname;

  // Only this node's own reaction with this very emoji counts; the same emoji from another peer
  // still leads to "add". A failed read also counts as not reacted.
  bool reacted = false;
  if (auto got = st.ReactionsForMessages(env_.ctx, {uuid})) {
    if (auto it = got->find(uuid); it != got->end())
      for (const auto& r : it->second)
        if (r.Peer == self && r.Emoji == emoji) reacted = true;
  }
  Time at = Time::Now().UTC();
  std::string action = reacted ? "remove" : "add";
  if (reacted)
    (void)st.RemoveReaction(env_.ctx, uuid, self, emoji);
  else
    (void)st.AddReaction(env_.ctx, store::Reaction{uuid, self, emoji, at});

  env_.Emit("reaction", reactionValue(uuid, emoji, self, action, m.BoothID));
  // The frame names the outcome, "add" or "remove", not a toggle, so the receiver need not hold
  // the same earlier state.
  TRY(tell(recipients(m), proto::MessageReaction{uuid, emoji, action, m.BoothID, at}));
  return action;
}

// ---- search -------------------------------------------------------------------

Result<std::vector<SearchHitRecord>> Messaging::SearchMessages(const std::string& query, int64_t limit) {
  auto* st = TRY(env_.NeedStore());
  auto hits = TRY(st->SearchMessages(env_.ctx, query, clampLimit(limit)));
  std::vector<SearchHitRecord> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(toSearchHitRecord(h));
  return out;
}

// ---- handlers of hub events ------------------------------------------------------

void Messaging::OnMessages(std::span<const HubEvent> run) {
  struct Taken {
    const HubEvent* ev;
    MessageEventData d;
  };
  std::vector<Taken> taken;
  std::vector<store::Message> rows;
  taken.reserve(run.size());
  rows.reserve(run.size());
  // Membership does not change within a run of messages: ask once per
  // (booth, author), and read each booth's members once.
  std::map<std::pair<std::string, std::string>, bool> outsider;
  std::map<std::string, std::vector<std::string>> members;
  // Posts that will never be stored here, per sender: told so, they leave
  // its queue instead of waiting there for ever.
  std::map<std::string, std::vector<std::string>> refused;
  for (const auto& ev : run) {
    MessageEventData d;
    if (const auto* p = std::get_if<MessageEventData>(&ev.Data)) d = *p;
    // A post to a booth known here counts only from one of its members.
    if (!d.BoothID.empty()) {
      auto key = std::make_pair(d.BoothID, ev.Peer);
      auto it = outsider.find(key);
      if (it == outsider.end()) {
        it = outsider.emplace(key, boothStanding(env_, d.BoothID, ev.Peer) == BoothStanding::Outsider).first;
        if (it->second) Logf("booth %s: post from %s, no member here; refused", d.BoothID.c_str(), ev.Peer.c_str());
      }
      if (it->second) {
        if (!d.UUID.empty()) refused[ev.Peer].push_back(d.UUID);
        continue;
      }
    }
    if (auto why = notTheSenders(ev.Peer, d, members)) {
      Logf("message %s from %s: %s; refused", d.UUID.c_str(), ev.Peer.c_str(), why->c_str());
      refused[ev.Peer].push_back(d.UUID);
      continue;
    }
    rows.push_back(receivedMessageRow(ev, d));
    taken.push_back(Taken{&ev, std::move(d)});
  }
  // A repeated uuid (its sender never heard that it arrived) writes
  // nothing and is not shown again; a failed write is shown all the same.
  // What is committed, a repeat included, is receipted to the peers that
  // asked for receipts, once the page has been told: the receipts' writer
  // is no reason for the page to wait.
  std::vector<bool> added(rows.size(), true);
  std::map<std::string, std::vector<std::string>> stored;
  if (auto* st = env_.Store()) {
    std::vector<Status> saved = st->AppendMessages(env_.ctx, rows, &added);
    for (size_t i = 0; i < rows.size() && i < saved.size(); i++) {
      if (!saved[i]) added[i] = true;
      if (!saved[i] || rows[i].UUID.empty()) continue;
      // A repeat is receipted only to the author of what is stored: another
      // peer's text under the same uuid is not what it sent.
      if (!added[i] && !storedAs(rows[i])) {
        Logf("message %s from %s: uuid stored for another author; refused", rows[i].UUID.c_str(),
             rows[i].Peer.c_str());
        continue;
      }
      stored[rows[i].Peer].push_back(rows[i].UUID);
    }
  }

  for (size_t i = 0; i < taken.size(); i++) {
    if (!added[i]) continue;
    const HubEvent& ev = *taken[i].ev;
    env_.Emit("message", toMessageRecord(rows[i]));
    twin_.relayToTwin(ev.Peer, "in", ev.Text, ev.At, taken[i].d.BoothID);
  }
  // Refusals first: a peer that has the receipt of a message has then been
  // told of every refusal for what it sent before it.
  if (auto* out = env_.Outbox()) {
    for (const auto& [peer, uuids] : refused) out->Refuse(peer, uuids);
    for (const auto& [peer, uuids] : stored) out->Receipt(peer, uuids);
  }
}

std::optional<std::string> Messaging::notTheSenders(const std::string& sender, const MessageEventData& d,
                                                    std::map<std::string, std::vector<std::string>>& members) {
  // A direct message's uuid is one conversation's: only a booth post goes
  // to several nodes under one uuid, for one of them to pass on as its own.
  if (d.UUID.empty() || d.BoothID.empty()) return std::nullopt;
  if (auto* hub = env_.Hub())
    if (auto c = hub->Get(sender); c && c->Has(proto::kFeatureAuthoredIDs) && !BoundTo(d.UUID, sender))
      return "uuid not bound to its sender";
  // A peer of the base protocol makes plain random uuids, but it cannot
  // post a member's own post as its own either.
  auto it = members.find(d.BoothID);
  if (it == members.end()) {
    std::vector<std::string> names;
    if (auto* st = env_.Store())
      if (auto ms = st->BoothMembers(env_.ctx, d.BoothID))
        for (const auto& m : *ms) names.push_back(m.PeerName);
    it = members.emplace(d.BoothID, std::move(names)).first;
  }
  for (const auto& m : it->second)
    if (m != sender && BoundTo(d.UUID, m)) return "uuid of " + m + "'s";
  return std::nullopt;
}

bool Messaging::storedAs(const store::Message& row) {
  auto* st = env_.Store();
  if (st == nullptr) return false;
  auto m = st->FindMessageByUUID(env_.ctx, row.UUID);
  return m && m->Direction == "in" && m->Peer == row.Peer && m->BoothID == row.BoothID;
}

std::optional<store::Message> Messaging::authoredBy(const std::string& sender, const std::string& uuid,
                                                    const std::string& boothID) {
  auto* st = env_.Store();
  if (st == nullptr) return std::nullopt;
  auto m = st->FindMessageByUUID(env_.ctx, uuid);
  if (!m) {
    // A missing row is an ordinary refusal and stays silent; only a real read error is logged.
    // Both refuse, since authorship cannot be shown without the row.
    if (!m.error().Is(ErrKind::NoRows))
      Logf("message %s: read: %s; refusing %s", uuid.c_str(), m.error().c_str(), sender.c_str());
    return std::nullopt;
  }
  // A message this node wrote is stored as "out", so no peer can edit or delete it from afar.
  if (m->Direction != "in" || m->Peer != sender) return std::nullopt;
  // Without this, a frame could name one booth while changing a message of another, and the UI
  // event would carry the wrong booth id.
  if (boothID != m->BoothID) return std::nullopt;
  // Checked again at the time of the action: an author who has since become an outsider to the
  // booth loses the right to change old posts.
  if (!m->BoothID.empty() && boothStanding(env_, m->BoothID, sender) == BoothStanding::Outsider)
    return std::nullopt;
  return std::move(*m);
}

bool Messaging::isParty(const std::string& sender, const std::string& uuid, const std::string& boothID) {
  auto* st = env_.Store();
  if (st == nullptr) return false;
  auto m = st->FindMessageByUUID(env_.ctx, uuid);
  if (m) {
    if (boothID != m->BoothID) return false;
    // Peer is the other side in both directions, so the peer may also pin or react to what this
    // node wrote.
    if (m->BoothID.empty()) return m->Peer == sender;
  } else if (!m.error().Is(ErrKind::NoRows)) {
    // Unreadable: which conversation it belongs to is unknown.
    Logf("message %s: read: %s; refusing %s", uuid.c_str(), m.error().c_str(), sender.c_str());
    return false;
  } else if (boothID.empty()) {
    return false;  // a direct message this node does not hold has no party here
  }
  // Also reached when the message is not held here but the frame names a booth; membership then
  // decides alone. Only Member passes, where authoredBy merely refuses Outsider.
  return boothStanding(env_, boothID, sender) == BoothStanding::Member;
}

void Messaging::OnEdit(const HubEvent& ev, const proto::MessageEdit& e) {
  // A pass also proves that the store exists, which the unchecked pointer below relies on.
  if (!authoredBy(ev.Peer, e.MessageUUID, e.BoothID)) return;
  Time at = actionTime(e.At);
  auto applied = env_.Store()->ApplyMessageEdit(env_.ctx, e.MessageUUID, e.Text, at);
  // The first test catches a failed write, the second an edit the store did not apply; in both
  // cases the page keeps what it shows.
  if (!applied || !*applied) return;
  env_.Emit("message-edited", editedValue(e.MessageUUID, e.Text, e.BoothID, at));
}

void Messaging::OnDelete(const HubEvent& ev, const proto::MessageDelete& d) {
  if (!authoredBy(ev.Peer, d.MessageUUID, d.BoothID)) return;
  Time at = actionTime(d.At);
  auto applied = env_.Store()->ApplyMessageDelete(env_.ctx, d.MessageUUID, at);
  // As for edits, the page hears only of a deletion that took effect.
  if (!applied || !*applied) return;
  env_.Emit("message-deleted", deletedValue(d.MessageUUID, d.BoothID, at));
}

void Messaging::OnPin(const HubEvent& ev, const proto::MessagePin& p) {
  if (!isParty(ev.Peer, p.MessageUUID, p.BoothID)) return;
  // The write comes first, so a pin that could not be stored is not shown.
  if (!env_.Store()->SetMessagePinned(env_.ctx, p.MessageUUID, p.Pinned)) return;
  env_.Emit("message-pinned", pinnedValue(p.MessageUUID, p.Pinned, p.BoothID));
}

void Messaging::OnReaction(const HubEvent& ev, const proto::MessageReaction& r) {
  if (!isParty(ev.Peer, r.MessageUUID, r.BoothID)) return;
  // isParty has already refused when there is no store. Below, any action other than "remove" is
  // stored as an added reaction.
  store::Store& st = *env_.Store();
  // The reacting node is always the sender of the frame.
  if (r.Action == "remove")
    (void)st.RemoveReaction(env_.ctx, r.MessageUUID, ev.Peer, r.Emoji);
  else
    (void)st.AddReaction(env_.ctx, store::Reaction{r.MessageUUID, ev.Peer, r.Emoji, r.At});
  env_.Emit("reaction", reactionValue(r.MessageUUID, r.Emoji, ev.Peer, r.Action, r.BoothID));
}

}  // namespace tandemoor
