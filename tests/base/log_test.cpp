#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "base/log.h"

using namespace tandemoor;

TEST(Log, LinesCarryClockAndStayWholeAcrossThreads) {
  auto path = std::filesystem::temp_directory_path() / ("tm-log-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  ASSERT_TRUE(SetLogFile(path.string()));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 100; i++) Logf("main: worker %d line %d", t, i);
    });
  for (auto& t : ts) t.join();
  LogLine("init: done\n");
  ResetLogOutput();
  std::ifstream in(path);
  std::string line;
  int n = 0;
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (main: worker \d line \d+|init: done)$)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    n++;
  }
  EXPECT_EQ(n, 401);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  std::filesystem::remove(path);
}
