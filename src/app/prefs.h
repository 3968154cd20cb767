// Preferences (texts in the store's settings table), first-met peers,
// invites that carry a tailnet pre-authorization key, and burning all local
// data.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/env.h"
#include "base/error.h"

namespace tandemoor {

// The invite site's base URL (an https origin, no trailing slash). A build
// may set another one with -DTANDEMOOR_INVITE_BASE_URL="...".
#ifdef TANDEMOOR_INVITE_BASE_URL
inline constexpr std::string_view kInviteBaseURL = TANDEMOOR_INVITE_BASE_URL;
#else
inline constexpr std::string_view kInviteBaseURL = "https://tandemoor.app";
#endif

// The phrase BurnEverything wants, exactly.
inline constexpr std::string_view kBurnPhrase = "burn everything";

// Query-component escaping: letters, digits and - _ . ~ stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// The invite link and text for a key (already trimmed and not empty). With
// the coordination server of the machine's tailnet (an https:// URL) the
// link carries it as "&c=" and the text says how to log in there; without
// one they are the plain invite of the local tailnet.
std::string InviteURL(std::string_view key, std::string_view coordinationURL = {});
std::string InviteText(std::string_view key, std::string_view coordinationURL = {});

class Prefs {
 public:
  // burn: closes everything, removes the data directory and quits; called
  // once the phrase matched.
  Prefs(AppEnv& env, std::function<void()> burn);

  Result<std::string> GetPref(const std::string& key);
  Status SetPref(const std::string& key, const std::string& value);
  Result<bool> IsPeerNew(const std::string& name);

  Result<std::string> GenerateInviteURL(const std::string& key);
  Result<std::string> GenerateInviteText(const std::string& key);
  Result<std::string> GenerateInviteQR(const std::string& key);
  // Whether this device's tailnet makes invite keys here (the local one),
  // and a new single-use key when it does.
  Result<bool> CanCreateInviteKey();
  Result<std::string> CreateInviteKey();

  Status BurnEverything(const std::string& phrase);

 private:
  // The coordination server the tailnet node logs in through (invites
  // carry it); empty before the node exists and on the local tailnet.
  std::string coordinationURL() const;

  AppEnv& env_;
  std::function<void()> burn_;
  std::mutex seenMu_;  // one read-then-write of "seen_peers" at a time
};

}  // namespace tandemoor
