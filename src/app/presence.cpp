/*
 * Keeps this node's status and the last one heard from each peer, both under one mutex. An own
 * status is normalized, checked against the three allowed words and broadcast through the hub only
 * if it changed. A peer's status comes in as a hub event, is stored under the peer's name and then
 * passed on to the page.
 */
#include "app/presence.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"
#include "base/time.h"

namespace tandemoor {

using nlohmann::json;

std::string CleanStatus(std::string_view status) {
  // Lower case for every letter, not only ASCII, so the error names the
  // word as the comparison saw it.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string_view s = TrimSpace(status);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += LowerASCII(s[i++]);
      continue;
    }
    char32_t cp;
    size_t n = DecodeRune(s, i, cp);
    // The length tells a decoding failure from a real U+FFFD in the text, which takes three bytes
    // in UTF-8.
    if (n == 1 && cp == 0xFFFD) {
      out += s[i];  // an invalid byte stays as it was
    } else {
      if (utf8 != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
      AppendRune(out, cp);
    }
    i += n;
  }
  return out;
}

Presence::Presence(AppEnv& env) : env_(env) {}

Status Presence::SetStatus(const std::string& status) {
  // Asked for before anything is stored: without a hub the status stays unset, so a later call
  // still sees a change and broadcasts it.
  auto* hub = TRY(env_.NeedHub());
  std::string clean = CleanStatus(status);
  if (clean != "active" && clean != "idle" && clean != "away")
    return Fail(Strf("invalid status %s", Quote(clean).c_str()));
  {
    std::lock_guard lk(statusMu_);
    // myStatus_ starts empty, so the first valid status counts as a change. Repeating the current
    // one succeeds silently.
    if (clean == myStatus_) return {};
    myStatus_ = clean;
  }
  hub->BroadcastPeerStatus(proto::PeerStatus{clean, Time::Now().UTC()});
  return {};
}

std::map<std::string, std::string> Presence::PeerStatuses() {
  // The caller gets a copy made under the lock, so later events cannot change it while it is read.
  std::lock_guard lk(statusMu_);
  return peerStatus_ ? *peerStatus_ : std::map<std::string, std::string>{};
}

void Presence::OnPeerStatus(const HubEvent& ev, const proto::PeerStatus& ps) {
  {
    std::lock_guard lk(statusMu_);
    if (!peerStatus_) peerStatus_.emplace();
    (*peerStatus_)[ev.Peer] = ps.Status;
  }
  env_.Emit("peer-status", json{{"peer", ev.Peer}, {"status", ps.Status}, {"at", ps.At.UTC().Format()}});
}

}  // namespace tandemoor
