// Preferences, first-met peers, invites and burning all local data.
#include <filesystem>

#include "app/prefs.h"
#include "base/base64.h"
#include "core_fixture.h"

namespace tandemoor::testing {
namespace {

namespace fs = std::filesystem;

// Exercises an application's preferences, its record of peers met before, the invite link, text
// and QR image, the creation of invite keys, and the burning of local data. Cases built on this
// fixture run whole application nodes: MakeApp only builds one, while StartApp, or Start followed
// by WaitState, brings it up, and several cases depend on that difference. The InviteTest cases
// start no node and check the produced strings and image bytes directly. Failures are compared by
// their exact error text, so rewording a message breaks these tests.
class PrefsTest : public AppTest {};

TEST_F(PrefsTest, PreferencesAndSeenPeers) {
  // Made but not started, so each call below must return an error rather than an empty value or
  // false.
  AppNode& idle = MakeApp("idle");
  EXPECT_EQ(idle.app->prefs().GetPref("theme").error().text(), "store not ready");
  EXPECT_EQ(idle.app->prefs().SetPref("theme", "dark").error().text(), "store not ready");
  EXPECT_EQ(idle.app->prefs().IsPeerNew("bob").error().text(), "store not ready");

  AppNode& a = StartApp("alice");
  Prefs& p = a.app->prefs();
  // A preference that was never set reads as an empty string, not as an error, so storing "" looks
  // the same as unset.
  EXPECT_EQ(p.GetPref("sounds_on").value(), "");
  ASSERT_TRUE(p.SetPref("sounds_on", "1"));
  EXPECT_EQ(p.GetPref("sounds_on").value(), "1");
  ASSERT_TRUE(p.SetPref("sounds_on", ""));
  EXPECT_EQ(p.GetPref("sounds_on").value(), "");

  // The order matters, because asking about a name also records it: "bob" is new once and known on
  // the second call. Names are case-sensitive, so "Bob" counts as another peer, and the empty name
  // is never new.
  struct Step {
    std::string name;
    bool isNew;
  } steps[] = {{"bob", true}, {"bob", false}, {"carol", true}, {"Bob", true}, {"", false}, {"carol", false}};
  for (const auto& s : steps) {
    auto r = p.IsPeerNew(s.name);
    ASSERT_TRUE(r) << s.name;
    EXPECT_EQ(*r, s.isNew) << s.name;
  }
  // The record is itself a preference: names joined by commas in the order first met, with no
  // entry for repeats or for the empty name.
  EXPECT_EQ(p.GetPref("seen_peers").value(), "bob,carol,Bob");
}

TEST(InviteTest, QueryEscape) {
  // Unreserved characters pass through, a space becomes "+", and other bytes become "%" with two
  // uppercase hex digits. Escaping goes byte by byte, so the two-byte UTF-8 "é" gives two escapes.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hskey-auth-AZaz09_.~", "hskey-auth-AZaz09_.~"},
      {"a b", "a+b"},
      {"k/=+&?#%", "k%2F%3D%2B%26%3F%23%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

// On the machine's tailnet the invite names its coordination server, so
// the friend's daemon logs in to the same one; the local tailnet has none.
TEST(InviteTest, CarriesARealCoordinationServerOnly) {
  const std::string base(kInviteBaseURL);
  struct Case {
    const char* server;
    std::string wantLink;
    bool textNamesServer;
  } cases[] = {
      {"", base + "/join#k=tskey-auth-k1", false},
      {"local", base + "/join#k=tskey-auth-k1", false},
      {"file:///tmp/control", base + "/join#k=tskey-auth-k1", false},
      {"https://hs.example.org:8443/", base + "/join#k=tskey-auth-k1&c=https%3A%2F%2Fhs.example.org%3A8443%2F", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InviteURL("tskey-auth-k1", c.server), c.wantLink) << c.server;
    std::string text = InviteText("tskey-auth-k1", c.server);
    // The one-argument text is the baseline: the two must be equal exactly when the server is not
    // to be named.
    EXPECT_EQ(text == InviteText("tskey-auth-k1"), !c.textNamesServer) << c.server;
    if (c.textNamesServer) {
      // The text carries the server address as it is, for pasting into a shell; only the link
      // escapes it.
      EXPECT_NE(text.find("sudo tailscale up --login-server=https://hs.example.org:8443/ --auth-key=tskey-auth-k1"),
                std::string::npos)
          << text;
      EXPECT_TRUE(text.ends_with("You'll show up on my Floor as soon as you're connected.")) << text;
    }
  }
}

TEST(InviteTest, LinkTextAndImage) {
  App app;  // never started: invites need nothing of the application
  Prefs& p = app.prefs();
  const std::string base(kInviteBaseURL);

  // Surrounding whitespace is trimmed before escaping, while "/" and "=" inside the key become %2F
  // and %3D.
  EXPECT_EQ(p.GenerateInviteURL("  hskey-auth-a/b=c \n").value(), base + "/join#k=hskey-auth-a%2Fb%3Dc");
  std::string want =
      "Hi! Join my Tandemoor tailnet:\n"
      "\n"
      "1. Install Tandemoor: " + base + "/dl/tandemoor.deb (sudo apt install ./tandemoor.deb), "
      "or build it with the README's \"make run\".\n"
      "2. Start it (\"tandemoor\"). The first launch asks you to paste an invite key.\n"
      "3. Paste this one:\n"
      "\n"
      "hskey-auth-a/b=c\n"
      "\n"
      "You'll show up on my Floor as soon as you're connected.";
  EXPECT_EQ(p.GenerateInviteText("\thskey-auth-a/b=c ").value(), want);

  auto qr = p.GenerateInviteQR(" hskey-auth-a/b=c ");
  ASSERT_TRUE(qr) << qr.error().text();
  EXPECT_EQ(*qr, p.GenerateInviteQR("hskey-auth-a/b=c").value());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(qr->starts_with(prefix));
  auto png = Base64Decode(qr->substr(prefix.size()));
  ASSERT_TRUE(png);
  // A PNG starts with an 8-byte signature, then a 4-byte chunk length, the type "IHDR" at 12, the
  // width at 16 and the height at 20. The last byte read below is 23.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  // Reads a big-endian 32-bit number; bytes 00 01 00 00 would give 65536, and 00 00 01 00 gives
  // 256. The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended.
  auto be32 = [&](size_t at) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);

  for (std::string empty : {"", "   ", "\n\t"}) {
    EXPECT_EQ(p.GenerateInviteURL(empty).error().text(), "auth key required");
    EXPECT_EQ(p.GenerateInviteText(empty).error().text(), "auth key required");
    EXPECT_EQ(p.GenerateInviteQR(empty).error().text(), "auth key required");
  }
}

// On the local tailnet Backstage makes invite keys: each is new, and a
// device that had none joins with it.
TEST_F(PrefsTest, TheLocalTailnetMakesInviteKeys) {
  AppNode& a = StartApp("alice");
  EXPECT_EQ(a.app->prefs().CanCreateInviteKey().value(), true);
  auto key = a.app->prefs().CreateInviteKey();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->starts_with("hskey-auth-")) << *key;
  EXPECT_NE(a.app->prefs().CreateInviteKey().value(), *key);

  AppNode& b = MakeApp("bob", *key);
  Start(b);
  // Bob must have joined before carol starts, or it would be open which of them uses up the key.
  WaitState(b, "ready");

  // Single-use: a second device with the same key is refused.
  AppNode& c = MakeApp("carol", *key);
  Start(c);
  WaitState(c, "error");
  EXPECT_EQ(c.app->GetStatus().Message, "tailnet: auth key has already been used (it is single-use)");
}

TEST_F(PrefsTest, NoInviteKeysBeforeTheNodeExists) {
  AppNode& n = MakeApp("early", /*key=*/"");
  // Before the node exists the query answers false as a normal value, whereas creating a key is an
  // error.
  EXPECT_EQ(n.app->prefs().CanCreateInviteKey().value(), false);
  EXPECT_EQ(n.app->prefs().CreateInviteKey().error().text(), "tailnet not ready");
}

TEST_F(PrefsTest, BurnNeedsTheExactPhrase) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);

  // Case, leading, trailing and doubled spaces all count: the phrase is neither trimmed nor
  // normalised, unlike invite keys.
  for (std::string wrong : {"Burn everything", "burn everything ", " burn everything", "burn  everything", ""}) {
    auto st = a.app->prefs().BurnEverything(wrong);
    ASSERT_FALSE(st) << wrong;
    EXPECT_EQ(st.error().text(), "confirmation phrase mismatch (type exactly: burn everything)");
  }
  // Still running, still connected.
  EXPECT_TRUE(fs::exists(a.dir + "/store.db"));
  // A successful write shows the store is still open, which the file's existence alone would not.
  EXPECT_TRUE(a.app->prefs().SetPref("theme", "light"));
  EXPECT_TRUE(a.app->env().Hub()->Get("bob"));
  EXPECT_EQ(a.quits, 0);

  ASSERT_TRUE(a.app->prefs().BurnEverything("burn everything"));
  // The whole data directory goes, not just the store inside it.
  EXPECT_FALSE(fs::exists(a.dir));
  EXPECT_EQ(a.quits, 1);
  // Bob gets the farewell as an "info" event, so the peer is told before the connection drops.
  auto bye = b.events.WaitFor("info", [](const json& v) { return v["peer"] == "alice"; });
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["text"], "BYE: burning");
  ASSERT_TRUE(WaitConnected(b, "alice", false));
  // Burning neither changes the state nor tells the page.
  EXPECT_EQ(a.app->GetStatus().State, "ready");
  EXPECT_EQ(a.events.All("app-state").back()["state"], "ready");
}

}  // namespace
}  // namespace tandemoor::testing
