// The test process's own X server and desktop folders, started once before
// the first test, and helpers shared by the window tests.
#pragma once

#include <gtest/gtest.h>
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
  }
  void TearDown() override {
    xvfb_.Stop();
    home_.reset();
  }

  static const std::string& SkipReason() { return skip_; }
  static std::string Display() { return xvfb_.Display(); }

 private:
  static inline xtest::Xvfb xvfb_;
  static inline std::string skip_;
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
