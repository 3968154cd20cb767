/*
 * Turns an auth key into an invitation (a link, a text to send or a QR image) and keeps small
 * settings in the store, among them the list of peers seen so far. The three invite forms trim the
 * key the same way and take the coordination server from the running node, so they agree with each
 * other. Settings calls fail while the store is unavailable, whereas invites can be built without
 * a node and then name no server.
 */
#include "app/prefs.h"

#include <chrono>

#include "base/base64.h"
#include "base/text.h"
#include "shell/qr.h"

namespace tandemoor {

// Works byte by byte, so UTF-8 text becomes one escape per byte: "a b+é" gives "a+b%2B%C3%A9". A
// literal plus must be escaped because a bare one stands for a space.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

bool realServer(std::string_view url) { return url.starts_with("https://"); }

}  // namespace

std::string InviteURL(std::string_view key, std::string_view coordinationURL) {
  // The key follows the '#', and browsers do not send that part of a link to the web server.
  std::string link = std::string(kInviteBaseURL) + "/join#k=" + QueryEscape(key);
  if (realServer(coordinationURL)) link += "&c=" + QueryEscape(coordinationURL);
  return link;
}

std::string InviteText(std::string_view key, std::string_view coordinationURL) {
  std::string t;
  t += "Hi! Join my Tandemoor tailnet:\n";
  t += "\n";
#if defined(_WIN32)
  t += "1. Download: " + std::string(kInviteBaseURL) + "/dl/tandemoor.exe\n";
  t += "2. Run it. The first launch asks you to paste an invite key.\n";
#else
  // A friend on this system installs the Debian package, as the README
  // says; a Windows download is nothing to them.
  t += "1. Install Tandemoor: " + std::string(kInviteBaseURL) +
       "/dl/tandemoor.deb (sudo apt install ./tandemoor.deb), or build it with the README's \"make run\".\n";
  t += "2. Start it (\"tandemoor\"). The first launch asks you to paste an invite key.\n";
#endif
  t += "3. Paste this one:\n";
  t += "\n";
  // Unescaped, unlike in the link, since the reader pastes it as it stands.
  t += std::string(key) + "\n";
  t += "\n";
  if (realServer(coordinationURL)) {
    std::string url(coordinationURL);
    t += "We meet through Tailscale on " + url + ": install Tailscale, then either run\n";
    t += "\"sudo tailscale up --login-server=" + url + " --auth-key=" + std::string(key) + "\"\n";
    t += "or start Tandemoor with TANDEMOOR_CONTROL_URL=" + url + " and paste the key.\n";
    t += "\n";
  }
  t += "You'll show up on my Floor as soon as you're connected.";
  return t;
}

namespace {

Result<std::string> trimmedKey(const std::string& key) {
  std::string_view k = TrimSpace(key);
  if (k.empty()) return Fail("auth key required");
  return std::string(k);
}

}  // namespace

Prefs::Prefs(AppEnv& env, std::function<void()> burn) : env_(env), burn_(std::move(burn)) {}

Result<std::string> Prefs::GetPref(const std::string& key) {
  auto* s = TRY(env_.NeedStore());
  return s->GetSetting(env_.ctx, key);
}

Status Prefs::SetPref(const std::string& key, const std::string& value) {
  auto* s = TRY(env_.NeedStore());
  return s->SetSetting(env_.ctx, key, value);
}

Result<bool> Prefs::IsPeerNew(const std::string& name) {
  auto* s = TRY(env_.NeedStore());
  // Held from read to write: two calls overlapping could otherwise both report a name as new, or
  // one could overwrite the other's addition.
  std::lock_guard lk(seenMu_);
  std::string seen = TRY(s->GetSetting(env_.ctx, "seen_peers"));
  // An empty name is never new: appending it would leave a stray comma.
  if (name.empty()) return false;
  std::string_view rest = seen;
  while (true) {
    size_t comma = rest.find(',');
    // Whole entries are compared: with "ann,bob" stored, "bob" is found on the second pass and
    // "bo" is new. Without a comma, substr takes all that remains, so the last entry is checked
    // before the loop ends.
    if (rest.substr(0, comma) == name) return false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string next = seen.empty() ? name : seen + "," + name;
  // Saved before answering, so a failed write returns the error and not true.
  TRY(s->SetSetting(env_.ctx, "seen_peers", next));
  return true;
}

std::string Prefs::coordinationURL() const {
  Node* node = env_.Node();
  return node ? node->CoordinationURL() : std::string();
}

Result<std::string> Prefs::GenerateInviteURL(const std::string& key) {
  return InviteURL(TRY(trimmedKey(key)), coordinationURL());
}

Result<std::string> Prefs::GenerateInviteText(const std::string& key) {
  return InviteText(TRY(trimmedKey(key)), coordinationURL());
}

Result<std::string> Prefs::GenerateInviteQR(const std::string& key) {
  std::string png = TRY(QRCodePNG(InviteURL(TRY(trimmedKey(key)), coordinationURL()), 256));
  return "data:image/png;base64," + Base64Encode(png);
}

Result<bool> Prefs::CanCreateInviteKey() {
  Node* node = env_.Node();
  return node != nullptr && node->CanCreateAuthKey();
}

Result<std::string> Prefs::CreateInviteKey() {
  Node* node = env_.Node();
  if (!node) return Fail("tailnet not ready");
  // The ten-second limit keeps an unresponsive service from holding the caller indefinitely.
  return node->CreateAuthKey(Context::WithTimeout(env_.ctx, std::chrono::seconds(10)));
}

Status Prefs::BurnEverything(const std::string& phrase) {
  // Compared exactly, without the trimming that keys get.
  if (phrase != kBurnPhrase) return Fail("confirmation phrase mismatch (type exactly: burn everything)");
  if (burn_) burn_();
  return {};
}

}  // namespace tandemoor
