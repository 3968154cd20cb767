// The native window on a virtual X server: the window a user sees, the page
// in it, the close button, the file-open dialog, files dropped from a file
// manager, quitting, and the choice between window and browser mode.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "shell/shell.h"
#include "window/gtk_shell.h"
#include "notification_server.h"
#include "window_fixture.h"

using namespace tandemoor;
using namespace wintest;
using namespace std::chrono_literals;
using nlohmann::json;
using xtest::Pixel;
using xtest::WaitUntil;

namespace {

[[maybe_unused]] auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// A page with a transparent background and one coloured square in its top
// left corner; it reports to the test through its calls. Unlike the real
// page it does not cancel the browser's own handling of a drop, which would
// load the dropped file in its place unless the window stops that.
const char kIndex[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title>
<style>
  html, body { margin: 0; background: transparent; }
  #mark { position: fixed; left: 0; top: 0; width: 200px; height: 200px; background: rgb(40, 160, 90); }
</style></head>
<body><div id="mark"></div><script src="test.js"></script></body></html>
)";

// It talks to the bridge as the real page does: with the session the
// launch address left in the origin's storage, and its event stream opened
// with a ticket (listeners added before the stream opens are kept for it).
const char kScript[] = R"(
const session = JSON.parse(localStorage.getItem('tandemoor-session')).session;
async function call(name, ...args) {
  const r = await fetch('/_/call/' + name, {
    method: 'POST', headers: {'Content-Type': 'application/json', 'X-Tandemoor-Session': session},
    body: JSON.stringify(args)});
  const body = await r.json();
  if (!r.ok) throw new Error(body.error);
  return body;
}
window.tandemoorDragHover = (on = true) => call('Hover', on !== false);
window.tandemoorNativeDrop = (paths) => call('Dropped', paths);
const listeners = [];
const events = {
  addEventListener: (name, fn) => listeners.push([name, fn]),
  set onopen(fn) { listeners.push(['open', fn]); },
};
(async () => {
  const r = await fetch('/_/events/ticket', {method: 'POST', headers: {'X-Tandemoor-Session': session}});
  const source = new EventSource('/_/events?ticket=' + (await r.json()).ticket);
  for (const [name, fn] of listeners) source.addEventListener(name, fn);
})();
events.addEventListener('ping-page', (e) => call('Pong', JSON.parse(e.data)));
events.addEventListener('ask-notifications', () => call('Pong', {notifications: Notification.permission}));
events.addEventListener('call', (e) => call(JSON.parse(e.data)));
events.addEventListener('notify', (e) => {
  const d = JSON.parse(e.data);
  const n = new Notification(d.title, {body: d.body});
  n.onclick = () => call('Pong', {clicked: d.title});
});
events.onopen = () => call('Listening');
requestAnimationFrame(() => requestAnimationFrame(() => call('Painted')));
)";

const Pixel kMark{40, 160, 90};
const Pixel kBackground{18, 18, 22};

// What the page and the callbacks told the test.
struct Record {
  std::mutex mu;
  bool painted = false;
  bool listening = false;
  std::vector<json> pongs;
  std::vector<bool> hovers;
  std::vector<std::vector<std::string>> drops;
  int startups = 0;
  int shutdowns = 0;
  bool windowAtStartup = false;
  bool ctxDoneAtShutdown = true;

  template <class F>
  auto With(F f) {
    std::lock_guard lk(mu);
    return f();
  }
};

class WindowShellTest : public ::testing::Test {
 public:
  void SetUp() override {
    REQUIRE_DESKTOP();
    ops = std::make_shared<Operations>();
    ops->Add("Painted", [this](const json&) -> Result<json> { return rec.With([&] { return rec.painted = true; }); });
    ops->Add("Listening",
             [this](const json&) -> Result<json> { return rec.With([&] { return rec.listening = true; }); });
    ops->Add("Pong", [this](const json& a) -> Result<json> {
      rec.With([&] { rec.pongs.push_back(a.at(0)); });
      return nullptr;
    });
    ops->Add("Hover", [this](const json& a) -> Result<json> {
      rec.With([&] { rec.hovers.push_back(a.at(0).get<bool>()); });
      return nullptr;
    });
    ops->Add("Dropped", [this](const json& a) -> Result<json> {
      rec.With([&] { rec.drops.push_back(a.at(0).get<std::vector<std::string>>()); });
      return nullptr;
    });
    ops->Add("Quit", [this](const json&) -> Result<json> {
      shell->Quit();
      return nullptr;
    });
  }

  ShellOptions Options() {
    ShellOptions o;
    o.dataDir = data.path();
    o.assets = FileTree(std::map<std::string, std::string_view>{{"index.html", kIndex}, {"test.js", kScript}});
    o.operations = ops;
    o.startup = [this](Shell&, const Context& ctx) {
      startupCtx = ctx;
      xtest::X x(Desktop::Display());
      bool shown = x.Find("Tandemoor").has_value();
      rec.With([&] {
        ++rec.startups;
        rec.windowAtStartup = shown;
      });
    };
    o.shutdown = [this] {
      bool done = startupCtx.Done();
      rec.With([&] {
        ++rec.shutdowns;
        rec.ctxDoneAtShutdown = done;
      });
    };
    return o;
  }

  void MakeShell() {
    auto s = NewWindowShell(Options());
    ASSERT_TRUE(s) << s.error().text();
    shell = std::move(*s);
  }

  // Runs the window on this (the main) thread while `drive` works it from
  // another thread with a connection of its own. Whatever the driver leaves
  // open is closed, so a failed check never hangs the test.
  Status RunWith(const std::function<void(xtest::X&)>& drive) {
    std::jthread driver([&] {
      xtest::X x(Desktop::Display());
      if (!x.ok()) {
        ADD_FAILURE() << "cannot open " << Desktop::Display();
      } else {
        drive(x);
      }
      if (!runDone.load()) shell->Quit();
    });
    Status st = shell->Run();
    runDone = true;
    driver.join();
    return st;
  }

  // The window's page has been drawn and listens for events.
  std::optional<Window> WaitForPage(xtest::X& x) {
    auto w = x.WaitFind("Tandemoor");
    if (!w) {
      ADD_FAILURE() << "no window titled Tandemoor";
      return std::nullopt;
    }
    if (!WaitUntil([&] { return rec.With([&] { return rec.painted && rec.listening; }); })) {
      ADD_FAILURE() << "the page did not load";
      return std::nullopt;
    }
    if (!WaitUntil([&] { return x.PixelAt(*w, 100, 100).Near(kMark); })) {
      ADD_FAILURE() << "the page is not on screen: " << xtest::ToString(x.PixelAt(*w, 100, 100));
    }
    return w;
  }

  TempDir data;
  std::shared_ptr<Operations> ops;
  std::unique_ptr<Shell> shell;
  Record rec;
  Context startupCtx;
  std::atomic<bool> runDone{false};
};

TEST_F(WindowShellTest, ShowsThePageAndClosesLikeAnyWindow) {
  MakeShell();
  bool closed = false;
  Status st = RunWith([&](xtest::X& x) {
    auto w = WaitForPage(x);
    ASSERT_TRUE(w);
    EXPECT_TRUE(rec.With([&] { return rec.windowAtStartup; })) << "start-up ran before the window was shown";

    ExpectWindowGeometry(x, *w);

    // The page's square is drawn over the window's own background, which
    // shows wherever the page is transparent.
    xtest::Shot shot = x.Screenshot(*w);
    KeepShot(shot, "window-test-page");
    ASSERT_EQ(shot.width, 1100);
    EXPECT_TRUE(shot.At(100, 100).Near(kMark)) << xtest::ToString(shot.At(100, 100));
    EXPECT_TRUE(shot.At(800, 500).Near(kBackground)) << xtest::ToString(shot.At(800, 500));
    EXPECT_TRUE(shot.At(1099, 749).Near(kBackground)) << xtest::ToString(shot.At(1099, 749));

    // Events emitted through the shell reach the page.
    shell->Emit("ping-page", json{{"n", 7}});
    EXPECT_TRUE(WaitUntil([&] { return rec.With([&] { return !rec.pongs.empty(); }); }));
    EXPECT_EQ(rec.With([&] { return rec.pongs; }), (std::vector<json>{json{{"n", 7}}}));

    // The page may show notifications (on the desktop) without asking.
    shell->Emit("ask-notifications", json::object());
    EXPECT_TRUE(WaitUntil([&] { return rec.With([&] { return rec.pongs.size() == 2; }); }));
    EXPECT_EQ(rec.With([&] { return rec.pongs.back(); }), (json{{"notifications", "granted"}}));
    EXPECT_EQ(rec.With([&] { return rec.shutdowns; }), 0);

    x.Close(*w);
    closed = WaitUntil([&] { return runDone.load(); });
    EXPECT_TRUE(closed) << "the close button did not end the run";
    EXPECT_TRUE(x.Gone("Tandemoor"));
  });
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(closed);
  EXPECT_EQ(rec.startups, 1);
  EXPECT_EQ(rec.shutdowns, 1);
  EXPECT_FALSE(rec.ctxDoneAtShutdown) << "the start-up context ended before shut-down";
  EXPECT_TRUE(startupCtx.Done()) << "the start-up context outlived the window";
  EXPECT_TRUE(fs::is_directory(data / "webview")) << "the view's data folder is not in the data directory";
  // Run is once only.
  EXPECT_FALSE(shell->Run());
}

// --- the file-open dialog ------------------------------------------------------

class FileDialogTest : public WindowShellTest {
 protected:
  // Opens the dialog from a worker thread, as a page's call does. The call
  // is kept until the test ends: a check that gives up early must not wait
  // for a dialog that only closing the window answers.
  std::shared_future<Result<std::string>> Open() {
    calls.push_back(std::async(std::launch::async, [this] {
                      return shell->OpenFileDialog(FileDialogOptions{.title = "Pick a file to sling"});
                    }).share());
    return calls.back();
  }
  ~FileDialogTest() override {
    if (shell) shell->Quit();
  }
  std::vector<std::shared_future<Result<std::string>>> calls;
};

TEST_F(FileDialogTest, ChosenFileOrCancelFromAnyThread) {
  // A folder whose path types on any keyboard layout.
  std::string dir = "/tmp/tmwin" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::string file = dir + "/pick.txt";
  WriteFile(file, "hello\n");
  MakeShell();

  struct Outcome {
    std::string name;
    Result<std::string> got;
  };
  std::vector<Outcome> outcomes;
  Status st = RunWith([&](xtest::X& x) {
    ASSERT_TRUE(WaitForPage(x));

    // The user pastes the file's path into the location bar and presses
    // Enter.
    auto pick = Open();
    auto d = x.WaitFind("Pick a file to sling");
    ASSERT_TRUE(d) << "no dialog titled \"Pick a file to sling\"";
    {
      // The location bar takes a moment to appear after Ctrl+L and drops
      // keys until it has: paste until the path has been taken.
      xtest::Clipboard clip(x, file);
      x.Focus(*d);
      x.Key(XK_l, true);
      bool pasted = WaitUntil([&] {
        x.Key(XK_a, true);
        x.Key(XK_v, true);
        return clip.ServeUntilTaken(200ms);
      });
      ASSERT_TRUE(pasted) << "the dialog did not take the pasted path";
    }
    // Open stays insensitive until the dialog has looked at the path.
    ASSERT_TRUE(WaitUntil([&] {
      x.Key(XK_Return);
      return pick.wait_for(300ms) == std::future_status::ready;
    }));
    outcomes.push_back({"typed path", pick.get()});
    ASSERT_TRUE(WaitUntil([&] { return x.Gone("Pick a file to sling"); }));

    // Escape, and the dialog's own close button: both cancel. A dialog
    // just mapped may not take input yet, so each is repeated while the
    // dialog is still up and unanswered.
    auto answeredAfter = [&](std::shared_future<Result<std::string>>& pending, const std::function<void(Window)>& act) {
      return WaitUntil([&] {
        if (auto w = x.Find("Pick a file to sling")) act(*w);
        return pending.wait_for(300ms) == std::future_status::ready;
      });
    };
    auto esc = Open();
    ASSERT_TRUE(x.WaitFind("Pick a file to sling"));
    ASSERT_TRUE(answeredAfter(esc, [&](Window w) {
      x.Focus(w);
      x.Key(XK_Escape);
    }));
    outcomes.push_back({"escape", esc.get()});
    ASSERT_TRUE(WaitUntil([&] { return x.Gone("Pick a file to sling"); }));

    auto closeBtn = Open();
    ASSERT_TRUE(x.WaitFind("Pick a file to sling"));
    ASSERT_TRUE(answeredAfter(closeBtn, [&](Window w) { x.Close(w); }));
    outcomes.push_back({"close button", closeBtn.get()});

    x.Close(*x.Find("Tandemoor"));
  });
  EXPECT_TRUE(st) << st.error().text();
  fs::remove_all(dir);

  ASSERT_EQ(outcomes.size(), 3u);
  std::vector<std::string> want = {file, "", ""};
  for (size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i].got) << outcomes[i].name << ": " << outcomes[i].got.error().text();
    EXPECT_EQ(*outcomes[i].got, want[i]) << outcomes[i].name;
  }
}

// The dialog is modal, so the window's close button waits for it; quitting
// (burning all data, say) does not.
TEST_F(FileDialogTest, QuittingAnswersAnOpenDialog) {
  MakeShell();
  std::shared_future<Result<std::string>> pick;
  Status st = RunWith([&](xtest::X& x) {
    ASSERT_TRUE(WaitForPage(x));
    pick = Open();
    ASSERT_TRUE(x.WaitFind("Pick a file to sling"));
    shell->Quit();
    EXPECT_TRUE(WaitUntil([&] { return runDone.load(); })) << "an open dialog kept the window from closing";
    // The X server unmaps the dialog when its destroy request is flushed,
    // which may come just after the run has ended.
    EXPECT_TRUE(WaitUntil([&] { return x.Gone("Pick a file to sling"); }));
  });
  EXPECT_TRUE(st);
  ASSERT_TRUE(pick.valid());
  auto got = pick.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_EQ(rec.shutdowns, 1);
  // Once the window is gone, a dialog is a cancel too.
  auto after = shell->OpenFileDialog({.title = "Pick a file to sling"});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "");
}

TEST_F(FileDialogTest, NoDialogBeforeTheWindowIsOpen) {
  MakeShell();
  auto got = shell->OpenFileDialog({.title = "Pick a file to sling"});
  EXPECT_FALSE(got);
}

// --- files dropped on the window -----------------------------------------------

TEST_F(WindowShellTest, DroppedFilesReachThePageWithTheirPaths) {
  std::vector<std::string> paths = {data / "notes.txt", data / "holiday photo é.jpg"};
  for (const auto& p : paths) WriteFile(p, "x");
  MakeShell();
  Status st = RunWith([&](xtest::X& x) {
    auto w = WaitForPage(x);
    ASSERT_TRUE(w);
    std::vector<std::string> uris;
    for (const auto& p : paths) uris.push_back(xtest::FileURI(p));

    // While the files hover, the page hears so, again and again.
    {
      xtest::FileDrag drag(x, *w, uris);
      drag.Enter();
      ASSERT_TRUE(drag.Pump([&] {
        drag.Move();
        return rec.With([&] { return rec.hovers.size() >= 2; });
      })) << "no hover signal while dragging files";
      EXPECT_TRUE(drag.Accepted());
      EXPECT_TRUE(rec.With([&] { return rec.drops.empty(); })) << "delivered before the drop";
      drag.Drop();
      EXPECT_TRUE(drag.Pump([&] { return drag.Finished() && rec.With([&] { return !rec.drops.empty(); }); }));
    }
    auto drops = rec.With([&] { return rec.drops; });
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], paths);
    EXPECT_TRUE(rec.With([&] { return rec.hovers.front(); }));

    // A drag that leaves again ends the hover and drops nothing.
    rec.With([&] { rec.hovers.clear(); });
    {
      xtest::FileDrag drag(x, *w, {uris[0]});
      drag.Enter();
      ASSERT_TRUE(drag.Pump([&] {
        drag.Move();
        return rec.With([&] { return !rec.hovers.empty(); });
      }));
      drag.Leave();
      EXPECT_TRUE(drag.Pump([&] { return rec.With([&] { return rec.hovers.back() == false; }); }))
          << "leaving did not end the hover";
    }

    // Links that are not local files are no drop of files.
    rec.With([&] { rec.hovers.clear(); });
    {
      xtest::FileDrag drag(x, *w, {"https://example.com/picture.png"});
      drag.Enter();
      drag.Pump([&] {
        drag.Move();
        return drag.Requests() > 0;
      });
      drag.Drop();
      drag.Pump([&] { return drag.Finished(); }, 3s);
    }
    // A last drop of a file, to know the page has had time to hear anything
    // the link drop might have sent.
    {
      xtest::FileDrag drag(x, *w, {uris[0]});
      drag.Enter();
      drag.Move();
      drag.Drop();
      EXPECT_TRUE(drag.Pump([&] { return rec.With([&] { return rec.drops.size() == 2; }); }));
    }
    drops = rec.With([&] { return rec.drops; });
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[1], std::vector<std::string>{paths[0]}) << "the link was delivered as a file";
    EXPECT_TRUE(x.PixelAt(*w, 100, 100).Near(kMark)) << "a drop replaced the page";

    x.Close(*w);
  });
  EXPECT_TRUE(st) << st.error().text();
}

// --- links -----------------------------------------------------------------------

// A peer names the title and writes the body of a notification. A desktop
// notification server that renders markup must not draw a peer's <b>, nor
// show a link whose target it hides: they reach it escaped, and one that
// shows plain text gets them as they are. A click still reaches the page.
TEST_F(WindowShellTest, NotificationsReachTheDesktopAsText) {
  if (!Desktop::NoBusReason().empty()) GTEST_SKIP() << Desktop::NoBusReason();
  const std::string title = "<b>bob</b> & co";
  const std::string body = R"(<a href="https://evil.example/">your file</a> <i>now</i>)";
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string summary, body;
  };
  for (const auto& c : std::vector<Case>{
           {"a server that renders markup", {"actions", "body", "body-markup"}, "&lt;b&gt;bob&lt;/b&gt; &amp; co",
            "&lt;a href=&quot;https://evil.example/&quot;&gt;your file&lt;/a&gt; &lt;i&gt;now&lt;/i&gt;"},
           {"a server that shows text", {"actions", "body"}, title, body},
       }) {
    SCOPED_TRACE(c.name);
    FakeNotificationServer server(c.capabilities);
    ASSERT_TRUE(server.ok());
    rec.With([&] { rec.pongs.clear(); rec.painted = rec.listening = false; });
    runDone = false;
    MakeShell();
    Status st = RunWith([&](xtest::X& x) {
      ASSERT_TRUE(WaitForPage(x));
      shell->Emit("notify", json{{"title", title}, {"body", body}});
      ASSERT_TRUE(WaitUntil([&] { return !server.Notifications().empty(); })) << "no notification shown";
      auto shown = server.Notifications();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].summary, c.summary);
      EXPECT_EQ(shown[0].body, c.body);
      EXPECT_NE(std::find(shown[0].actions.begin(), shown[0].actions.end(), "default"), shown[0].actions.end());

      server.Click(shown[0].id);
      EXPECT_TRUE(WaitUntil([&] {
        return rec.With([&] { return !rec.pongs.empty() && rec.pongs.back() == json{{"clicked", title}}; });
      })) << "the click did not reach the page";
    });
    EXPECT_TRUE(st) << st.error().text();
  }
}

// Links as boxes the test clicks, 300 x 50 pixels each; they lead nowhere
// real (loopback port 10: the view itself refuses some ports, such as 9,
// before asking the window), and only a stand-in xdg-open sees them. The
// page can also be told to navigate or open a window by script, no click.
const char kLinksIndex[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>links</title>
<style>
  html, body { margin: 0; background: transparent; }
  #mark { position: fixed; left: 0; top: 0; width: 200px; height: 200px; background: rgb(40, 160, 90); }
  a { position: fixed; left: 300px; width: 300px; height: 50px; background: rgb(200, 60, 60); }
</style></head>
<body><div id="mark"></div>
<a style="top: 0" href="https://127.0.0.1:10/a?b=1&amp;c=two%20words" target="_blank" rel="noopener noreferrer">new window</a>
<a style="top: 60px" href="http://127.0.0.1:10/same-window">same window</a>
<a style="top: 120px" href="mailto:friend@example.com?subject=hi">mail</a>
<a style="top: 180px" href="file:///etc/hostname" target="_blank">file</a>
<a style="top: 240px" href="ftp://127.0.0.1:10/f">ftp</a>
<a style="top: 300px" href="tandemoor-test://x" target="_blank">custom scheme</a>
<script src="test.js"></script></body></html>
)";

const std::string kLinksScript = std::string(kScript) + R"(
call('Loaded');
events.addEventListener('navigate', (e) => { location.href = JSON.parse(e.data); });
events.addEventListener('open-window', (e) => { window.open(JSON.parse(e.data)); });
)";

// The y of the middle of the link box in row i.
int LinkRow(int i) { return i * 60 + 25; }

class LinkTest : public WindowShellTest {
 protected:
  void SetUp() override {
    WindowShellTest::SetUp();
    if (IsSkipped()) return;
    ops->Add("Loaded", [this](const json&) -> Result<json> {
      ++loads;
      return nullptr;
    });
    // The system's default browser, for this test: a program first on PATH
    // that writes down how it was called.
    opened = bin / "opened";
    std::string fake = bin / "xdg-open";
    WriteFile(fake, "#!/bin/sh\nprintf '%s %s %s\\n' \"$#\" \"${TANDEMOOR_AUTHKEY-(no key)}\" \"$1\" >> '" +
                        opened + "'\n");
    fs::permissions(fake, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    ::setenv("TANDEMOOR_AUTHKEY", "hskey-auth-not-for-the-browser", 1);
  }
  void TearDown() override {
    if (!oldPath.empty()) ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("TANDEMOOR_AUTHKEY");
  }

  void MakeLinkShell() {
    ShellOptions o = Options();
    o.assets = FileTree(std::map<std::string, std::string_view>{{"index.html", kLinksIndex}, {"test.js", kLinksScript}});
    auto s = NewWindowShell(std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    shell = std::move(*s);
  }

  std::vector<std::string> Opened() {
    std::vector<std::string> lines;
    std::istringstream in(shelltest::ReadFile(opened));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir bin;
  std::string opened;
  std::string oldPath;
  std::atomic<int> loads{0};
};

// A click on a web or mail link opens it in the default browser with the
// address as its one argument; other schemes, and links the page follows by
// script with no click, open nothing; and the view stays on its page.
TEST_F(LinkTest, ClickedWebAndMailLinksOpenInTheBrowserAndThePageStays) {
  MakeLinkShell();
  Status st = RunWith([&](xtest::X& x) {
    auto w = WaitForPage(x);
    ASSERT_TRUE(w);
    auto pong = [&](int n) {
      shell->Emit("ping-page", json{{"n", n}});
      return WaitUntil([&] { return rec.With([&] { return !rec.pongs.empty() && rec.pongs.back() == json{{"n", n}}; }); });
    };

    // Refused first, so that anything they wrongly opened is written down
    // before the links that must open are.
    x.Click(*w, 450, LinkRow(3));  // file:
    x.Click(*w, 450, LinkRow(4));  // ftp:
    x.Click(*w, 450, LinkRow(5));  // a custom scheme
    shell->Emit("navigate", "https://127.0.0.1:10/by-script");
    shell->Emit("open-window", "https://127.0.0.1:10/popup-by-script");
    ASSERT_TRUE(pong(1)) << "the page stopped answering";

    const std::vector<std::string> want = {
        "1 (no key) https://127.0.0.1:10/a?b=1&c=two%20words",
        "1 (no key) http://127.0.0.1:10/same-window",
        "1 (no key) mailto:friend@example.com?subject=hi",
    };
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i]);
      x.Click(*w, 450, LinkRow(static_cast<int>(i)));
      EXPECT_TRUE(WaitUntil([&] { return Opened().size() > i; }, 10s)) << "the browser was not asked";
    }
    EXPECT_EQ(Opened(), want);

    // Still the same page, never loaded again: it answers, and it is on screen.
    EXPECT_TRUE(pong(2)) << "the page went away";
    EXPECT_EQ(loads.load(), 1);
    EXPECT_TRUE(x.PixelAt(*w, 100, 100).Near(kMark)) << xtest::ToString(x.PixelAt(*w, 100, 100));
    x.Close(*w);
  });
  EXPECT_TRUE(st) << st.error().text();
}

// --- quitting --------------------------------------------------------------------

// Quit from anywhere, and SIGINT or SIGTERM (Ctrl+C, the session ending),
// close the window as its close button does.
TEST_F(WindowShellTest, QuitOrASignalEndsTheRun) {
  struct Case {
    const char* name;
    std::function<void(WindowShellTest&, xtest::X&)> quit;
  };
  std::vector<Case> cases = {
      {"another thread", [](WindowShellTest& t, xtest::X&) { t.shell->Quit(); }},
      {"a page's call", [](WindowShellTest& t, xtest::X&) { t.shell->Emit("call", "Quit"); }},
      {"SIGTERM", [](WindowShellTest&, xtest::X&) { ::kill(::getpid(), SIGTERM); }},
      {"SIGINT", [](WindowShellTest&, xtest::X&) { ::kill(::getpid(), SIGINT); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.With([&] {
      rec.startups = rec.shutdowns = 0;
      rec.painted = rec.listening = false;
    });
    runDone = false;
    MakeShell();
    bool ended = false;
    Status st = RunWith([&](xtest::X& x) {
      ASSERT_TRUE(WaitForPage(x));
      c.quit(*this, x);
      ended = WaitUntil([&] { return runDone.load(); });
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(st);
    EXPECT_EQ(rec.startups, 1);
    EXPECT_EQ(rec.shutdowns, 1);
  }
}

TEST_F(WindowShellTest, QuitBeforeRunShowsNothing) {
  MakeShell();
  shell->Quit();
  EXPECT_TRUE(shell->Run());
  EXPECT_EQ(rec.startups, 0);
  EXPECT_EQ(rec.shutdowns, 0);
}

// --- which shell -------------------------------------------------------------------

TEST(NewShellWithDisplay, PicksTheWindowWhenADisplayIsThere) {
  REQUIRE_DESKTOP();
  std::string display = Desktop::Display();
  struct Case {
    const char* ui;       // nullptr: unset
    const char* display;  // nullptr: unset
    const char* want;     // "window", "browser" or "error"
    bool hasWindow = true;  // whether the program offers a window shell
  };
  const Case cases[] = {
      {nullptr, display.c_str(), "window"},
      {"window", display.c_str(), "window"},
      {"browser", display.c_str(), "browser"},
      {nullptr, nullptr, "browser"},
      {nullptr, "", "browser"},
      {"tv", display.c_str(), "error"},
      // A program without the window: browser mode, unless asked by name.
      {nullptr, display.c_str(), "browser", false},
      {"window", display.c_str(), "error", false},
  };
  for (const auto& c : cases) {
    std::string label = std::string("ui=") + (c.ui ? c.ui : "(unset)") + " display=" + (c.display ? c.display : "(unset)") +
                        (c.hasWindow ? "" : " without window");
    if (c.ui) ::setenv("TANDEMOOR_UI", c.ui, 1);
    else ::unsetenv("TANDEMOOR_UI");
    if (c.display) ::setenv("DISPLAY", c.display, 1);
    else ::unsetenv("DISPLAY");
    ShellOptions opts;
    if (c.hasWindow) opts.windowShell = NewWindowShell;
    auto s = NewShell(opts);
    std::string got = "error";
    if (s) {
      // Only the browser has no dialog at all; the window has one once open.
      auto d = (*s)->OpenFileDialog({});
      got = (!d && d.error().text().find("browser mode") != std::string::npos) ? "browser" : "window";
    }
    EXPECT_EQ(got, c.want) << label;
  }
  ::unsetenv("TANDEMOOR_UI");
  ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
