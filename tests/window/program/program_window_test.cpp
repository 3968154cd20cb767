// The whole program in its window: started as a user would start it (on a
// private tailnet, with an X display), it shows the page in a window of the
// right title and size; a peer connects to it; closing the window says
// goodbye to that peer and ends the process with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "peer/peer_fixture.h"
// Xlib last: its macros must not reach the project's headers.
#include "window_fixture.h"

using namespace std::chrono_literals;
using tandemoor::Context;
using tandemoor::HubEvent;
using tandemoor::HubEventKind;
using tandemoor::testing::After;
using tandemoor::testing::PeerTest;
using tandemoor::testing::PopOne;
using wintest::Desktop;
using xtest::WaitUntil;

extern char** environ;

namespace {

[[maybe_unused]] auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// The program as a child process, with its output kept in files.
class Program {
 public:
  Program(const std::vector<std::pair<std::string, std::string>>& env, const std::string& outDir) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& [k, _] : env) replaced |= v.starts_with(k + "=");
      if (!replaced) vars.push_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string out = outDir + "/stdout", err = outDir + "/stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::freopen(out.c_str(), "w", stdout);
      ::freopen(err.c_str(), "w", stderr);
      ::execle(TANDEMOOR_PROGRAM, "tandemoor", static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    WaitUntil(
        [&] {
          int st = 0;
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        timeout);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProgramWindowTest : public PeerTest {
 protected:
  void SetUp() override {
    if (!Desktop::SkipReason().empty()) GTEST_SKIP() << Desktop::SkipReason();
    PeerTest::SetUp();
  }
};

TEST_F(ProgramWindowTest, ShowsThePageAndSaysGoodbyeWhenClosed) {
  auto& peer = StartPeer("porthole");
  std::string dataDir = root_ + "/windowed-data";
  Program program(
      {
          {"TANDEMOOR_DIR", dataDir},
          {"TANDEMOOR_HOSTNAME", "windowed"},
          {"TANDEMOOR_AUTHKEY", Key()},
          {"TANDEMOOR_CONTROL_URL", controlURL_},
          {"TANDEMOOR_UI", "window"},
      },
      root_);
  auto logs = [&] {
    return "\n--- tandemoor.log\n" + ReadAll(dataDir + "/tandemoor.log") + "\n--- stderr\n" +
           ReadAll(root_ + "/stderr");
  };

  xtest::X x(Desktop::Display());
  ASSERT_TRUE(x.ok());
  auto w = x.WaitFind("Tandemoor");
  ASSERT_TRUE(w) << "no window titled Tandemoor" << logs();
  wintest::ExpectWindowGeometry(x, *w);

  // The program joins the tailnet and listens; then the peer can connect.
  bool connected = WaitUntil([&] {
    return static_cast<bool>(
        peer.hub->Dial(Soon(), peer.dial, *peer.tls, "windowed", peer.name, peer.lookup));
  });
  ASSERT_TRUE(connected) << "the program never took a connection" << logs();
  HubEvent hello = EventOfKind(peer, HubEventKind::Connect);
  EXPECT_EQ(hello.Peer, "windowed");

  // The page is drawn: text and panels in many shades over the background,
  // not an empty window. A person can look at the picture.
  xtest::Shot shot;
  bool drawn = WaitUntil([&] {
    shot = x.Screenshot(*w);
    std::set<int> shades;
    for (const auto& p : shot.pixels) shades.insert(p.r << 16 | p.g << 8 | p.b);
    return shades.size() > 20;
  });
  wintest::KeepShot(shot, "window-program");
  EXPECT_TRUE(drawn) << "the window shows no page" << logs();

  // The close button: goodbye to the peer, and a clean exit.
  x.Close(*w);
  bool bye = false;
  auto deadline = After(20s);
  while (auto ev = PopOne(peer.hub->Events, deadline)) {
    if (ev->Kind == HubEventKind::Info && ev->Text == "BYE: window closed") {
      bye = true;
      break;
    }
  }
  EXPECT_TRUE(bye) << "the peer got no BYE \"window closed\"" << logs();
  auto status = program.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the program did not end after its window closed" << logs();
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status << logs();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << logs();
  EXPECT_TRUE(x.Gone("Tandemoor"));

  // The view kept its data in the data directory.
  EXPECT_TRUE(std::filesystem::is_directory(dataDir + "/webview"));
}

}  // namespace
