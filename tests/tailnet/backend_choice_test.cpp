// The backend choice as a program without the embedded node makes it (this
// test program is linked without the Go part, as every build without Go
// is): the embedded node asked by name fails with the reason, a coordination
// server's address alone leaves the choice to the daemon or the local
// tailnet, and every choice says why.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/temp_dir.h"
#include "tailnet/localapi_standin.h"
#include "tailnet/node.h"
#include "tailnet/tailscaled.h"

namespace tandemoor {
namespace {

class BackendChoiceTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    sock_ = at("tailscaled.sock");
    ::setenv(kTailscaledSocketEnv, sock_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kTailnetEnv);
    ::unsetenv(kTailscaledSocketEnv);
    TempDirTest::TearDown();
  }
  static Context Soon() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(10)); }

  std::string sock_;
};

TEST_F(BackendChoiceTest, WithoutTheEmbeddedNode) {
  ASSERT_FALSE(EmbeddedNodeBuilt());
  struct Case {
    const char* env;  // nullptr: unset
    bool daemonUp;
    const char* controlURL;
    std::optional<TailnetBackend> want;  // nullopt: an error
    const char* why;                     // in the reason or the error
  };
  const std::vector<Case> cases = {
      {"embedded", false, "https://hs.example.org", std::nullopt, "built without Go"},
      {"embedded", true, "http://192.0.2.1:8080", std::nullopt, "built without Go"},
      {nullptr, true, "https://hs.example.org", TailnetBackend::Tailscaled, "tailscaled answers on"},
      {nullptr, false, "https://hs.example.org", TailnetBackend::Local, "built without the embedded node"},
      {nullptr, false, "local", TailnetBackend::Local, "no coordination server is set"},
      {nullptr, true, "file:///somewhere/control", TailnetBackend::Local, "local control folder"},
      {"tailscaled", false, "local", TailnetBackend::Tailscaled, "TANDEMOOR_TAILNET=tailscaled"},
      {"local", true, "https://hs.example.org", TailnetBackend::Local, "TANDEMOOR_TAILNET=local"},
      {"tsnet", false, "local", std::nullopt, "\"embedded\", \"tailscaled\" or \"local\""},
  };
  for (const auto& c : cases) {
    std::optional<standin::LocalAPI> daemon;
    if (c.daemonUp) {
      daemon.emplace(sock_);
      daemon->SetStatus(standin::StatusJSON(
          "Running", standin::PeerStatusJSON("alice.tail1.ts.net.", "desk", {"100.64.0.1"}, true), {}));
    }
    if (c.env) {
      ::setenv(kTailnetEnv, c.env, 1);
    } else {
      ::unsetenv(kTailnetEnv);
    }
    std::string label = std::string(c.env ? c.env : "(unset)") + " daemon=" + (c.daemonUp ? "up" : "down") + " " +
                        c.controlURL;
    auto got = ChooseTailnet(Soon(), c.controlURL);
    if (!c.want) {
      ASSERT_FALSE(got) << label;
      EXPECT_NE(got.error().text().find(c.why), std::string::npos) << label << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().text();
    EXPECT_EQ(got->Backend, *c.want) << label;
    EXPECT_NE(got->Why.find(c.why), std::string::npos) << label << ": " << got->Why;
  }
}

// A node of the embedded kind cannot be made either: the same reason.
TEST_F(BackendChoiceTest, NoEmbeddedNodeToMake) {
  NodeOptions o;
  o.Backend = TailnetBackend::Embedded;
  o.Hostname = "alice";
  o.Dir = root_;
  o.ControlURL = "https://hs.example.org";
  auto n = NewNode(std::move(o));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("no embedded tailnet node"), std::string::npos) << n.error().text();
}

}  // namespace
}  // namespace tandemoor
