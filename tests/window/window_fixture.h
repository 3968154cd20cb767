// The test process's own X server and desktop folders, started once before
// the first test, and helpers shared by the window tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/shell_fixture.h"
#include "x_driver.h"

namespace wintest {

namespace fs = std::filesystem;

using shelltest::TempDir;
using shelltest::WriteFile;

// dbus-daemon with a session bus for this process only; its address is in
// DBUS_SESSION_BUS_ADDRESS while it runs. Start answers why it could not
// start, or "".
class SessionBus {
 public:
  // `dir` holds the bus's configuration: no services to start on demand,
  // so nothing (the accessibility bus, say) outlives the bus.
  std::string Start(const std::string& dir) {
    std::string config = dir + "/session-bus.conf";
    WriteFile(config, R"(<busconfig><type>session</type><listen>unix:tmpdir=)" + dir +
                          R"(</listen><auth>EXTERNAL</auth><policy context="default">
<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>)");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);  // its warnings are not the test's
      if (null >= 0) ::dup2(null, 2);
      std::string configArg = "--config-file=" + config;
      ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (pid_ < 0 || line.empty()) {
      Stop();
      return "dbus-daemon did not start";
    }
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return "";
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Xvfb for the whole process, with GTK's and WebKit's per-user folders in a
// temporary home so that a run leaves nothing behind.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::string why = xvfb_.Start(); !why.empty()) {
      skip_ = why;
      ::unsetenv("DISPLAY");
      return;
    }
    ::setenv("DISPLAY", xvfb_.Display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    home_ = std::make_unique<TempDir>();
    for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      std::string dir = *home_ / var;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
      ::setenv(var, dir.c_str(), 1);
    }
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The software renderer without compositing is lighter on memory.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::unsetenv("TANDEMOOR_UI");
    // A session bus of the desktop's own (for its notification server);
    // without one only the notification tests are skipped.
    busSkip_ = bus_.Start(home_->path());
    if (!busSkip_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    bus_.Stop();
    xvfb_.Stop();
    home_.reset();
  }

  static const std::string& SkipReason() { return skip_; }
  static const std::string& NoBusReason() { return busSkip_; }
  static std::string Display() { return xvfb_.Display(); }

 private:
  static inline xtest::Xvfb xvfb_;
  static inline std::string skip_;
  static inline SessionBus bus_;
  static inline std::string busSkip_;
  std::unique_ptr<TempDir> home_;
};

#define REQUIRE_DESKTOP()                                                       \
  do {                                                                          \
    if (!::wintest::Desktop::SkipReason().empty())                              \
      GTEST_SKIP() << ::wintest::Desktop::SkipReason();                         \
  } while (0)

// The window opens at 1100 x 750, may shrink to 720 x 480 and no further,
// and may grow.
inline void ExpectWindowGeometry(xtest::X& x, Window w) {
  auto size = x.SizeOf(w);
  EXPECT_EQ(size.w, 1100);
  EXPECT_EQ(size.h, 750);
  auto min = x.MinSize(w);
  EXPECT_EQ(min.w, 720);
  EXPECT_EQ(min.h, 480);
  EXPECT_TRUE(x.Resizable(w));
}

// Saves a screenshot for a person to look at when TANDEMOOR_WINDOW_SHOTS
// names a folder.
inline void KeepShot(const xtest::Shot& shot, const std::string& name) {
  const char* dir = std::getenv("TANDEMOOR_WINDOW_SHOTS");
  if (dir == nullptr || *dir == '\0') return;
  EXPECT_TRUE(shot.SavePNG(std::string(dir) + "/" + name + ".png"));
}

}  // namespace wintest
