/*
 * Sends the log to files under the temporary folder and reads them back, checking line form,
 * permissions and which paths are accepted. The log output is shared by the whole process, so each
 * test follows one order: SetLogFile, write, ResetLogOutput, then read. Leaving out the reset
 * would let later output go on into a test's file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "base/log.h"

using namespace tandemoor;

TEST(Log, LinesCarryClockAndStayWholeAcrossThreads) {
  // The process id keeps runs side by side apart, and a leftover file is removed so that the count
  // and mode below belong to this run.
  auto path = std::filesystem::temp_directory_path() / ("tm-log-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  ASSERT_TRUE(SetLogFile(path.string()));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 100; i++) Logf("main: worker %d line %d", t, i);
    });
  for (auto& t : ts) t.join();
  // The text brings its own line break, which must not be doubled: an empty extra line would fail
  // both the pattern and the count of 4 * 100 + 1.
  LogLine("init: done\n");
  ResetLogOutput();
  std::ifstream in(path);
  std::string line;
  int n = 0;
  // The whole line has to match, so two threads' text mixed into one line fails.
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (main: worker \d line \d+|init: done)$)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    n++;
  }
  EXPECT_EQ(n, 401);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(path);
}

// The log is the owner's alone, and what lies at its path is never followed
// or written through: another user's link there would make the program
// append to (or create) a file of the attacker's choosing.
TEST(Log, OpensOnlyARegularFileOfItsOwnAndKeepsItPrivate) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tm-logfile-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The link case points here; its content is compared after all cases have run.
  fs::path victim = dir / "profile";
  {
    std::ofstream(victim) << "untouched\n";
  }
  struct Case {
    const char* what;
    // Runs after the previous case's log was removed, so it finds the path free.
    std::function<void(const fs::path&)> make;  // prepares the log's path
    bool opens;
  } cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"readable by all", [](const fs::path& p) {
         std::ofstream(p) << "old line\n";
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
       }, true},
      {"link to another file", [&](const fs::path& p) { fs::create_symlink(victim, p); }, false},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }, false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path log = dir / "tandemoor.log";
    // Removes a link itself, not what it points to, so the target survives from case to case.
    fs::remove(log);
    c.make(log);
    // A plain write-only open of the fifo would wait for a reader, so the call also has to return
    // here instead of blocking.
    auto st = SetLogFile(log.string());
    EXPECT_EQ(bool(st), c.opens) << (st ? "" : st.error().text());
    // Written even when opening was refused: the line must then not turn up in the link's target,
    // which is checked at the end.
    LogLine("main: a line");
    ResetLogOutput();
    if (c.opens) {
      // The file made readable by all must have been narrowed to 0600 by the opening, not just a
      // newly created one.
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(all.find("main: a line"), std::string::npos);
    }
  }
  std::ifstream in(victim);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "untouched\n");
  // Opening through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  fs::remove_all(dir);
}
