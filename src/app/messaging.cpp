#include "app/messaging.h"

#include <map>
#include <utility>

#include "app/booths.h"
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
  auto* st = TRY(env_.NeedStore());
  auto msgs = TRY(st->Messages(env_.ctx, peer, clampLimit(limit), beforeID));
  return toMessageRecords(*st, env_.ctx, msgs);
}

Status Messaging::SendMessage(const std::string& peer, const std::string& text) { return SendReply(peer, text, ""); }

Status Messaging::SendReply(const std::string& peer, const std::string& text, const std::string& parentUUID) {
  auto* hub = TRY(env_.NeedHub());
  std::string body = TrimTrailingLineBreaks(text);
  if (body.empty()) return Fail("empty message");
  std::string uuid = TRY(newBoothID());
  Time at = Time::Now().UTC();
  auto conn = hub->Get(peer);
  if (!conn) return Fail("not connected to " + peer);
  TRY(conn->WriteFrame(proto::Message{uuid, body, at, "", parentUUID}));

  store::Message row;
  row.UUID = uuid;
  row.Peer = peer;
  row.Direction = "out";
  row.Text = body;
  row.At = at;
  row.ParentUUID = parentUUID;
  if (auto* st = env_.Store()) {
    if (auto saved = st->AppendMessageFull(env_.ctx, row); !saved)
      Logf("append out message: %s", saved.error().c_str());
  }

  env_.Emit("message", toMessageRecord(row));
  twin_.relayToTwin(peer, "out", body, at, "");
  return {};
}

// ---- actions ------------------------------------------------------------------

Result<store::Message> Messaging::findForAction(const std::string& uuid) {
  auto m = env_.Store()->FindMessageByUUID(env_.ctx, uuid);
  if (!m) return Fail("no such message");
  return *m;
}

std::vector<std::string> Messaging::recipients(Hub& hub, const store::Message& m) {
  if (!m.BoothID.empty()) {
    auto members = reachableMembers(env_, hub, m.BoothID);
    return members ? *members : std::vector<std::string>{};
  }
  if (m.Peer != env_.hostname && hub.Get(m.Peer)) return {m.Peer};
  return {};
}

Status Messaging::EditMessage(const std::string& uuid, const std::string& text) {
  TRY(env_.NeedApp());
  if (uuid.empty() || IsBlank(text)) return Fail("uuid and non-empty text required");
  store::Message m = TRY(findForAction(uuid));
  if (m.Direction != "out") return Fail("can only edit your own messages");
  if (!m.DeletedAt.IsZero()) return Fail("message already deleted");
  Time at = Time::Now().UTC();
  TRY(env_.Store()->ApplyMessageEdit(env_.ctx, uuid, text, at));
  Hub& hub = *env_.Hub();
  proto::MessageEdit frame{uuid, text, m.BoothID, at};
  for (const auto& r : recipients(hub, m)) (void)hub.SendMessageEdit(r, frame);
  env_.Emit("message-edited", editedValue(uuid, text, m.BoothID, at));
  return {};
}

Status Messaging::DeleteMessage(const std::string& uuid) {
  TRY(env_.NeedApp());
  if (uuid.empty()) return Fail("uuid required");
  store::Message m = TRY(findForAction(uuid));
  if (m.Direction != "out") return Fail("can only delete your own messages");
  Time at = Time::Now().UTC();
  TRY(env_.Store()->ApplyMessageDelete(env_.ctx, uuid, at));
  Hub& hub = *env_.Hub();
  proto::MessageDelete frame{uuid, m.BoothID, at};
  for (const auto& r : recipients(hub, m)) (void)hub.SendMessageDelete(r, frame);
  env_.Emit("message-deleted", deletedValue(uuid, m.BoothID, at));
  return {};
}

Status Messaging::PinMessage(const std::string& uuid, bool pinned) {
  TRY(env_.NeedApp());
  if (uuid.empty()) return Fail("uuid required");
  store::Message m = TRY(findForAction(uuid));
  TRY(env_.Store()->SetMessagePinned(env_.ctx, uuid, pinned));
  Hub& hub = *env_.Hub();
  proto::MessagePin frame{uuid, pinned, m.BoothID, Time::Now().UTC()};
  for (const auto& r : recipients(hub, m)) (void)hub.SendMessagePin(r, frame);
  env_.Emit("message-pinned", pinnedValue(uuid, pinned, m.BoothID));
  return {};
}

Result<std::string> Messaging::ToggleReaction(const std::string& uuid, const std::string& emoji) {
  TRY(env_.NeedApp());
  if (uuid.empty() || emoji.empty()) return Fail("uuid + emoji required");
  store::Message m = TRY(findForAction(uuid));
  store::Store& st = *env_.Store();
  const std::string& self = env_.hostname;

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

  Hub& hub = *env_.Hub();
  proto::MessageReaction frame{uuid, emoji, action, m.BoothID, at};
  for (const auto& r : recipients(hub, m)) (void)hub.SendMessageReaction(r, frame);
  env_.Emit("reaction", reactionValue(uuid, emoji, self, action, m.BoothID));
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
  // (booth, author).
  std::map<std::pair<std::string, std::string>, bool> outsider;
  for (const auto& ev : run) {
    MessageEventData d;
    if (const auto* p = std::get_if<MessageEventData>(&ev.Data)) d = *p;
    // A post to a booth known here counts only from one of its members.
    if (!d.BoothID.empty()) {
      auto key = std::make_pair(d.BoothID, ev.Peer);
      auto it = outsider.find(key);
      if (it == outsider.end())
        it = outsider.emplace(key, boothStanding(env_, d.BoothID, ev.Peer) == BoothStanding::Outsider).first;
      if (it->second) continue;
    }
    rows.push_back(receivedMessageRow(ev, d));
    taken.push_back(Taken{&ev, std::move(d)});
  }
  // Every outcome is ignored: a repeated uuid writes nothing and is shown
  // again, a failed write is shown all the same.
  if (auto* st = env_.Store()) (void)st->AppendMessages(env_.ctx, rows);

  for (size_t i = 0; i < taken.size(); i++) {
    const HubEvent& ev = *taken[i].ev;
    env_.Emit("message", toMessageRecord(rows[i]));
    twin_.relayToTwin(ev.Peer, "in", ev.Text, ev.At, taken[i].d.BoothID);
  }
}

std::optional<store::Message> Messaging::authoredBy(const std::string& sender, const std::string& uuid,
                                                    const std::string& boothID) {
  auto* st = env_.Store();
  if (st == nullptr) return std::nullopt;
  auto m = st->FindMessageByUUID(env_.ctx, uuid);
  if (!m) {
    if (!m.error().Is(ErrKind::NoRows))
      Logf("message %s: read: %s; refusing %s", uuid.c_str(), m.error().c_str(), sender.c_str());
    return std::nullopt;
  }
  if (m->Direction != "in" || m->Peer != sender) return std::nullopt;
  if (boothID != m->BoothID) return std::nullopt;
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
    if (m->BoothID.empty()) return m->Peer == sender;
  } else if (!m.error().Is(ErrKind::NoRows)) {
    // Unreadable: which conversation it belongs to is unknown.
    Logf("message %s: read: %s; refusing %s", uuid.c_str(), m.error().c_str(), sender.c_str());
    return false;
  } else if (boothID.empty()) {
    return false;  // a direct message this node does not hold has no party here
  }
  return boothStanding(env_, boothID, sender) == BoothStanding::Member;
}

void Messaging::OnEdit(const HubEvent& ev, const proto::MessageEdit& e) {
  if (!authoredBy(ev.Peer, e.MessageUUID, e.BoothID)) return;
  Time at = actionTime(e.At);
  auto applied = env_.Store()->ApplyMessageEdit(env_.ctx, e.MessageUUID, e.Text, at);
  if (!applied || !*applied) return;
  env_.Emit("message-edited", editedValue(e.MessageUUID, e.Text, e.BoothID, at));
}

void Messaging::OnDelete(const HubEvent& ev, const proto::MessageDelete& d) {
  if (!authoredBy(ev.Peer, d.MessageUUID, d.BoothID)) return;
  Time at = actionTime(d.At);
  auto applied = env_.Store()->ApplyMessageDelete(env_.ctx, d.MessageUUID, at);
  if (!applied || !*applied) return;
  env_.Emit("message-deleted", deletedValue(d.MessageUUID, d.BoothID, at));
}

void Messaging::OnPin(const HubEvent& ev, const proto::MessagePin& p) {
  if (!isParty(ev.Peer, p.MessageUUID, p.BoothID)) return;
  if (!env_.Store()->SetMessagePinned(env_.ctx, p.MessageUUID, p.Pinned)) return;
  env_.Emit("message-pinned", pinnedValue(p.MessageUUID, p.Pinned, p.BoothID));
}

void Messaging::OnReaction(const HubEvent& ev, const proto::MessageReaction& r) {
  if (!isParty(ev.Peer, r.MessageUUID, r.BoothID)) return;
  store::Store& st = *env_.Store();
  // The reacting node is always the sender of the frame.
  if (r.Action == "remove")
    (void)st.RemoveReaction(env_.ctx, r.MessageUUID, ev.Peer, r.Emoji);
  else
    (void)st.AddReaction(env_.ctx, store::Reaction{r.MessageUUID, ev.Peer, r.Emoji, r.At});
  env_.Emit("reaction", reactionValue(r.MessageUUID, r.Emoji, ev.Peer, r.Action, r.BoothID));
}

}  // namespace tandemoor
