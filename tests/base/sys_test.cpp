// MakeDirs, the one "mkdir -p" of the program (data folder, catch folders,
// uploads, the node's state), and the errno texts every subsystem shows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "base/temp_dir.h"

using namespace tandemoor;
namespace fs = std::filesystem;

namespace {

class MakeDirsTest : public tandemoor::testing::TempDirTest {
 protected:
  static unsigned modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(MakeDirsTest, CreatesMissingFoldersWithTheModeAndKeepsExistingOnes) {
  ASSERT_EQ(::mkdir(at("have").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("have", at("link").c_str()), 0);
  struct Case {
    std::string rel;
    std::vector<std::string> made;  // each must be a 0700 folder afterwards
  };
  const std::vector<Case> cases = {
      {"one", {"one"}},
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"trail/ing//", {"trail", "trail/ing"}},
      {"have/inner", {"have/inner"}},
      {"link/through", {"have/through"}},
      {"have", {}},
      {"link", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(MakeDirs(at(c.rel), 0700)) << c.rel;
    for (const auto& m : c.made) EXPECT_EQ(modeOf(at(m)), 0700u) << c.rel << ": " << m;
  }
  EXPECT_EQ(modeOf(at("have")), 0755u) << "an existing folder keeps its mode";
}

TEST_F(MakeDirsTest, FileInTheWayIsNamed) {
  std::ofstream(at("file")) << "x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file", "mkdir " + at("file") + ": not a directory"},
      {"file/sub", "mkdir " + at("file") + ": not a directory"},
      {"file/sub/deeper/", "mkdir " + at("file") + ": not a directory"},
  };
  for (const auto& [rel, want] : cases) {
    Status st = MakeDirs(at(rel), 0700);
    ASSERT_FALSE(st) << rel;
    EXPECT_EQ(st.error().text(), want);
  }
  EXPECT_FALSE(MakeDirs("", 0700));
}

// Two connections of one peer (or two processes on one data folder) make
// the same folders at once: each call must see success, none "file exists".
TEST_F(MakeDirsTest, RacingCallersAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    std::string path = at("r" + std::to_string(round) + "/x/y/z");
    std::vector<Status> got(8);
    {
      std::vector<std::jthread> ts;
      for (auto& g : got) ts.emplace_back([&g, &path] { g = MakeDirs(path, 0700); });
    }
    for (const auto& g : got) EXPECT_TRUE(g) << (g ? "" : g.error().text());
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST(SysError, SystemTextWithLowerCaseStart) {
  EXPECT_EQ(SysError("open x", ENOENT).text(), "open x: no such file or directory");
  EXPECT_EQ(SysError("mkdir y", ENOTDIR).text(), "mkdir y: not a directory");
  EXPECT_EQ(SysError("connect", ECONNREFUSED).text(), "connect: connection refused");
}

}  // namespace
