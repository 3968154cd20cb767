// The data folder's check: a folder that another user owns, may write to,
// or reaches through a link of theirs is refused; the user's own folder,
// also through the user's own link, is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/private_dir.h"
#include "base/temp_dir.h"

using namespace tandemoor;

namespace {

// Has to differ from the user running the test. The expected messages below spell the number out,
// so they change with it.
constexpr uid_t kOtherUser = 65534;  // nobody

// Gives the suite its own name; root_ is a fresh folder for each test and is removed with all the
// cases' folders.
class PrivateDirTest : public tandemoor::testing::TempDirTest {};

TEST_F(PrivateDirTest, RefusesWhatAnotherUserCanChange) {
  bool root = ::geteuid() == 0;  // only root can give a folder to another user
  struct Case {
    const char* what;
    // Builds the case at a path that doesn't exist yet. Modes are set by a separate chmod because
    // mkdir's are cut by the umask: under 022, 0770 would become 0750 and the folder would no
    // longer be writable by the group.
    std::function<void(const std::string&)> make;
    const char* wantErr;  // empty: taken
    // Marks the cases that give something away with chown or lchown. Without root those calls
    // fail, their result is ignored, and the folder would stay the user's own and be taken.
    bool needsRoot = false;
  } cases[] = {
      {"own, owner only", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ""},
      {"own, readable by all", [](const std::string& p) { ::mkdir(p.c_str(), 0755); ::chmod(p.c_str(), 0755); }, ""},
      {"writable by the group", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0770); },
       "may be written by other users (mode 0770)"},
      {"writable by all, sticky", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 01777); },
       "may be written by other users (mode 1777)"},
      {"another user's", [](const std::string& p) { ::mkdir(p.c_str(), 0700); (void)::chown(p.c_str(), kOtherUser, kOtherUser); },
       "belongs to another user (uid 65534", true},
      {"own link to an own folder", [this](const std::string& p) {
         ::mkdir((root_ + "/target-own").c_str(), 0700);
         (void)::symlink((root_ + "/target-own").c_str(), p.c_str());
       }, ""},
      {"another user's link to an own folder", [this](const std::string& p) {
         ::mkdir((root_ + "/target-theirs").c_str(), 0700);
         (void)::symlink((root_ + "/target-theirs").c_str(), p.c_str());
         (void)::lchown(p.c_str(), kOtherUser, kOtherUser);
       }, "is a link owned by another user (uid 65534)", true},
      {"a file", [](const std::string& p) { FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); }, "is not a folder"},
      {"missing", [](const std::string&) {}, "no such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    // A new path for each case that runs, so that no case meets another's folder, file or link.
    std::string path = root_ + "/case-" + std::to_string(n++);
    c.make(path);
    auto st = CheckPrivateDir(path);
    if (*c.wantErr == '\0') {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // Ends the whole test if the path was taken, since there would be no error to read below.
      ASSERT_FALSE(st);
      // Looks for a part of the message, so an expected text may stop short, as "(uid 65534"
      // without its bracket does.
      EXPECT_NE(st.error().text().find(c.wantErr), std::string::npos) << st.error().text();
      // The message must also name the path that was refused.
      EXPECT_NE(st.error().text().find(path), std::string::npos) << st.error().text();
    }
  }
}

}  // namespace
