// Browser mode end to end: Run serves until Quit or a signal, with the
// start-up and shut-down callbacks in order, the page reachable through
// the printed address, and events and calls through the bridge.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include "base/log.h"
#include "shell/shell.h"
#include "shell_fixture.h"

using namespace tandemoor;
using namespace shelltest;
using nlohmann::json;

namespace {

// Drives a real browser shell over HTTP from the test's side. RunningShell starts Run on its own
// thread with its output tied to a pipe, then reads the printed address so that a test knows the
// host, port and token. Tests trade that token for a cookie, send requests with it, and end the
// shell through Quit or a signal. The start-up and shut-down callbacks leave counts and a context
// in the fixture, which are checked once Run has returned.
const char kIndex[] = "<!doctype html><title>Tandemoor</title>";

// Runs a browser shell on a thread and reads the address it prints.
class RunningShell {
 public:
  // Returns only after a newline has come through the pipe, so a test body starts with the address
  // already parsed.
  explicit RunningShell(std::function<void(ShellOptions&)> tweak = {}) {
    EXPECT_EQ(::pipe(pipe_), 0);
    out_ = ::fdopen(pipe_[1], "w");
    ShellOptions o;
    o.dataDir = tmp.path();
    o.assets = FileTree(std::map<std::string, std::string_view>{{"index.html", kIndex}});
    ops = std::make_shared<Operations>();
    o.operations = ops;
    o.out = out_;
    // The callbacks capture this, so the fixture must stay in place until Run has ended; the
    // destructor sees to that by waiting.
    o.startup = [this](Shell& s, const Context& ctx) {
      ++startups;
      startupCtx = ctx;
      EXPECT_FALSE(ctx.Done());
      s.Emit("app-state", json{{"state", "initializing"}});
    };
    o.shutdown = [this] {
      ++shutdowns;
      ctxDoneAtShutdown = startupCtx.Done();
    };
    // Runs after the defaults are set, so a tweak can replace any of them. One that swaps
    // operations leaves the member ops pointing at the unused default registry.
    if (tweak) tweak(o);
    shell = NewBrowserShell(std::move(o));
    result = std::async(std::launch::async, [this] { return shell->Run(); });
    // The printed line.
    std::string line;
    // One byte per read stops exactly at the newline and leaves later output in the pipe.
    char c;
    while (::read(pipe_[0], &c, 1) == 1 && c != '\n') line += c;
    printed = line;
    std::smatch m;
    static const std::regex url(R"((http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=[0-9a-f]+))");
    if (std::regex_search(line, m, url)) {
      launchURL = m[1];
      host = m[2];
      port = std::stoi(m[3]);
    }
  }
  // Quit comes first even if the test already called it, so it has to tolerate repeats. The wait
  // must precede the closing, because Run may still write to the stream.
  ~RunningShell() {
    shell->Quit();
    // After a successful Wait the future has been consumed and is no longer valid, so there is
    // nothing left to wait for.
    if (result.valid()) result.wait();
    // Also closes pipe_[1], which fdopen handed to the stream; only the read end is left to close
    // by hand.
    std::fclose(out_);
    ::close(pipe_[0]);
  }

  // The time limit turns a hanging Run into a failed assertion. get() consumes the future, so call
  // this once per shell.
  Status Wait() {
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Fail("Run did not return");
    return result.get();
  }

  TempDir tmp;
  std::shared_ptr<Operations> ops;
  std::unique_ptr<Shell> shell;
  std::future<Status> result;
  std::string printed, launchURL, host;
  int port = 0;
  // Atomic because the callbacks count while the test thread may be reading.
  std::atomic<int> startups{0}, shutdowns{0};
  Context startupCtx;
  // Starts as true so that a false value proves the shut-down callback ran and saw a live context.
  bool ctxDoneAtShutdown = true;

 private:
  int pipe_[2] = {-1, -1};
  std::FILE* out_ = nullptr;
};

TEST(BrowserShell, ServesThePageUntilQuitThenShutsDown) {
  RunningShell rs;
  ASSERT_GT(rs.port, 0) << rs.printed;
  EXPECT_EQ(rs.startups.load(), 1);

  PageSession session = PageSession::Trade(rs.launchURL);
  ASSERT_TRUE(session);
  httplib::Client c(rs.host, rs.port);
  auto page = c.Get("/", session.Headers());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, kIndex);

  rs.shell->Quit();
  ASSERT_TRUE(rs.Wait());
  EXPECT_EQ(rs.startups.load(), 1);
  EXPECT_EQ(rs.shutdowns.load(), 1);
  EXPECT_FALSE(rs.ctxDoneAtShutdown);  // valid through shut-down...
  EXPECT_TRUE(rs.startupCtx.Done());   // ...and over once Run has returned
  // Nothing answers any more.
  httplib::Client after(rs.host, rs.port);
  EXPECT_FALSE(after.Get("/", session.Headers()));
}

TEST(BrowserShell, QuitFromInsideACallEndsRun) {
  Shell* shellPtr = nullptr;
  RunningShell rs([&](ShellOptions& o) {
    auto ops = std::make_shared<Operations>();
    ops->Bind("BurnEverything", [&shellPtr](std::string) -> Status {
      shellPtr->Quit();
      return {};
    });
    o.operations = ops;
  });
  shellPtr = rs.shell.get();
  ASSERT_GT(rs.port, 0);
  httplib::Client c(rs.host, rs.port);
  auto res = c.Post("/_/call/BurnEverything", PageSession::Trade(rs.launchURL).Headers(),
                    R"(["burn everything"])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(rs.Wait());
  EXPECT_EQ(rs.shutdowns.load(), 1);
}

class BrowserShellSignal : public ::testing::TestWithParam<int> {};

TEST_P(BrowserShellSignal, EndsRunWithShutdown) {
  RunningShell rs;
  ASSERT_GT(rs.port, 0);
  // Without the shell's own handler, the default action of either signal would end the test
  // program here.
  ASSERT_EQ(std::raise(GetParam()), 0);
  ASSERT_TRUE(rs.Wait());
  EXPECT_EQ(rs.shutdowns.load(), 1);
  // The handlers are gone with Run: the process' own disposition is back.
  struct sigaction now{};
  ::sigaction(GetParam(), nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, BrowserShellSignal, ::testing::Values(SIGINT, SIGTERM));

TEST(BrowserShell, EventsAndCallsGoThroughTheBridge) {
  RunningShell rs([](ShellOptions& o) {
    auto ops = std::make_shared<Operations>();
    ops->Bind("Status", []() -> Result<json> { return json{{"state", "ready"}}; });
    o.operations = ops;
  });
  ASSERT_GT(rs.port, 0);
  PageSession session = PageSession::Trade(rs.launchURL);
  httplib::Client c(rs.host, rs.port);
  auto res = c.Post("/_/call/Status", session.Headers(), "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"state", "ready"}}));

  // The start-up event went out before any page listened; a page that
  // reconnects from scratch (Last-Event-ID 0) still gets it.
  std::string got;
  httplib::Client ev(rs.host, rs.port);
  httplib::Headers stream = session.Headers();
  stream.emplace("Last-Event-ID", "0");
  ev.Get("/_/events", stream,
         [&](const char* d, size_t n) {
           got.append(d, n);
           return got.find("event: app-state") == std::string::npos;
         });
  EXPECT_NE(got.find("event: app-state\ndata: {\"state\":\"initializing\"}\n\n"), std::string::npos) << got;
}

TEST(BrowserShell, NoNativeDialogAndRunsOnce) {
  RunningShell rs;
  auto picked = rs.shell->OpenFileDialog({"Pick a file to sling", "", ""});
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().text(), "no native file dialog in browser mode");
  rs.shell->Quit();
  ASSERT_TRUE(rs.Wait());
  // A shell is good for one Run; a second call must report failure instead of serving again.
  auto again = rs.shell->Run();
  EXPECT_FALSE(again);
}

TEST(BrowserShell, UploadsGoUnderTheDataDirectory) {
  RunningShell rs;
  httplib::Client c(rs.host, rs.port);
  auto res = c.Post("/_/upload?name=a.txt", PageSession::Trade(rs.launchURL).Headers(),
                    "hello", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  fs::path p = json::parse(res->body)["path"].get<std::string>();
  EXPECT_EQ(p.parent_path().parent_path(), fs::path(rs.tmp / "staging"));
  EXPECT_EQ(ReadFile(p), "hello");
}

TEST(BrowserShell, LogNamesTheAddressButNotTheToken) {
  TempDir logDir;
  // Set before the shell starts, so that its start-up line lands in this file.
  ASSERT_TRUE(SetLogFile(logDir / "tandemoor.log"));
  std::string token, host;
  {
    RunningShell rs;
    ASSERT_GT(rs.port, 0);
    // The 6 skips the length of "token=". The port check above matters: with an empty address,
    // find would return npos and substr would throw.
    token = rs.launchURL.substr(rs.launchURL.find("token=") + 6);
    host = rs.host;
    rs.shell->Quit();
    ASSERT_TRUE(rs.Wait());
  }
  // Comes after the inner scope has destroyed the shell, so none of its log lines can miss the
  // file.
  ResetLogOutput();
  std::string log = ReadFile(logDir / "tandemoor.log");
  EXPECT_NE(log.find("shell: browser mode on http://" + host + ":"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(NewShell, ChoosesByEnvironment) {
  struct Case {
    const char* ui;  // nullptr: unset
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{nullptr, true}, {"browser", true}, {"window", false}, {"tv", false}}) {
    // The environment belongs to the whole process, so each case sets or clears the variable
    // itself instead of inheriting the previous value.
    if (c.ui) ::setenv("TANDEMOOR_UI", c.ui, 1);
    else ::unsetenv("TANDEMOOR_UI");
    auto s = NewShell(ShellOptions{});
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (c.ui ? c.ui : "(unset)");
  }
  ::unsetenv("TANDEMOOR_UI");
}

}  // namespace
