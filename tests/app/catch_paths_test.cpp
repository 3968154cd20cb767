// The catch handler, opening and start-up's clean-up against sling rows
// whose path tries to leave the catch folder or was written under another
// spelling of the data folder: the sling code alone, with a real store, no
// node and no bridge.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/env.h"
#include "app/shell_hooks.h"
#include "app/slings.h"
#include "base/log.h"
#include "store/store.h"

namespace tandemoor::testing {
namespace {

namespace fs = std::filesystem;

class CatchPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "catch-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    data_ = tmpl;
    catch_ = data_ + "/catch";
    fs::create_directories(catch_ + "/peer");
    std::ofstream(catch_ + "/peer/file.txt") << "inside";
    std::ofstream(data_ + "/secret.txt") << "outside";
    fs::create_symlink("../../secret.txt", catch_ + "/peer/link");

    auto st = store::Store::Open(data_);
    ASSERT_TRUE(st) << st.error().text();
    store_ = std::move(*st);
    env_.ctx = Context::Background();
    env_.dataDir = data_;
    env_.store.store(store_.get());
    slings_ = std::make_unique<Slings>(env_, hooks_);
  }

  void TearDown() override {
    slings_.reset();
    if (store_) (void)store_->Close();
    fs::remove_all(data_);
  }

  void AddRow(const std::string& id, const std::string& path) {
    store::SlingRecord row;
    row.ID = id;
    row.Peer = "peer";
    row.Direction = "in";
    row.Filename = "f.txt";
    row.Path = path;
    row.Status = "complete";
    row.StartedAt = Time::FromUnix(1700000000);
    ASSERT_TRUE(store_->AppendSling(env_.ctx, row));
  }

  // Runs `script` as the program that opens files (it gets the path as $1
  // and writes what it reports to $OUT), and answers what it wrote.
  std::string OpenWith(const std::string& id, const std::string& script) {
    std::string out = data_ + "/opened";
    std::string program = data_ + "/opener";
    std::ofstream(program) << "#!/bin/sh\nOUT='" << out << "'\n" << script << "\nmv \"$OUT.tmp\" \"$OUT\"\n";
    ::chmod(program.c_str(), 0755);
    fs::remove(out);
    slings_->SetOpener(program);
    auto st = slings_->OpenSlingExternally(id);
    if (!st) return "error: " + st.error().text();
    for (int i = 0; i < 250 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  CatchResponse Get(const std::string& id) {
    CatchRequest req;
    req.method = "GET";
    req.path = "/catch/" + id;
    req.ctx = Context::Background();
    return slings_->catchHandler(req);
  }

  std::string data_;
  std::string catch_;
  std::unique_ptr<store::Store> store_;
  AppEnv env_;
  ShellHooks hooks_;
  std::unique_ptr<Slings> slings_;
};

TEST_F(CatchPathsTest, ServesOnlyWhatIsInsideTheCatchFolder) {
  struct Case {
    std::string id;
    std::string path;  // under the data folder
    bool served;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"inside", "/catch/peer/file.txt", true},
      {"dotted", "/catch/./peer//file.txt", true},
      {"dotdot", "/catch/peer/../../secret.txt", false},
      {"link", "/catch/peer/link", false},
      {"root", "/catch", false},
      // A NUL ends the path the system opens: the name checked would not be
      // the file served.
      {"nul-missing", "/nope" + nul + "/../catch/peer/file.txt", false},
      {"nul-inside", "/catch/peer/file.txt" + nul + "/x", false},
  };
  for (const auto& c : cases) AddRow(c.id, data_ + c.path);
  for (const auto& c : cases) {
    CatchResponse res = Get(c.id);
    if (c.served) {
      EXPECT_EQ(res.status, 200) << c.id;
      EXPECT_EQ(res.file, data_ + c.path) << c.id;
    } else {
      EXPECT_EQ(res.status, 404) << c.id;
      EXPECT_TRUE(res.file.empty()) << c.id << " serves " << res.file.c_str();
    }
  }
}

// Received files (and sent uploads) stay known however the data folder is
// written: with a trailing slash, with "." parts, relative, or moved since
// they came. The clean-up at start keeps them (and still removes what no
// record names), the catch handler serves received files and opening finds
// them where they are now.
TEST_F(CatchPathsTest, ReceivedFilesOutliveAnotherSpellingOfTheDataFolder) {
  struct Case {
    const char* label;
    std::function<std::string(const std::string&)> spell;  // the folder as given today
    bool moved;
  };
  const Case cases[] = {
      {"trailing slash", [](const std::string& d) { return d + "/"; }, false},
      {"dot parts", [](const std::string& d) { return d + "/./"; }, false},
      {"relative", [](const std::string& d) { return fs::relative(d, fs::current_path()).string(); }, false},
      {"moved", [](const std::string& d) { return d + "-moved"; }, true},
  };
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "kept-" + std::to_string(n);
    const std::string then = data_ + "/case-" + std::to_string(n++);
    fs::create_directories(then + "/catch/bob");
    std::ofstream(then + "/catch/bob/kept.txt") << "received";
    std::ofstream(then + "/catch/bob/stray.txt") << "nobody recorded me";
    fs::last_write_time(then + "/catch/bob/kept.txt", hourAgo);
    fs::last_write_time(then + "/catch/bob/stray.txt", hourAgo);
    // Browser-mode uploads: one sent (an outgoing row names it), one not.
    fs::create_directories(then + "/staging/u-sent");
    fs::create_directories(then + "/staging/u-unsent");
    std::ofstream(then + "/staging/u-sent/up.txt") << "sent";
    std::ofstream(then + "/staging/u-unsent/draft.txt") << "never sent";
    fs::last_write_time(then + "/staging/u-sent", hourAgo);
    fs::last_write_time(then + "/staging/u-unsent", hourAgo);
    {
      auto st = store::Store::Open(then);
      ASSERT_TRUE(st) << st.error().text();
      store::SlingRecord row;
      row.ID = id;
      row.Peer = "bob";
      row.Direction = "in";
      row.Filename = "kept.txt";
      row.Path = then + "/catch/bob/kept.txt";
      row.Status = "complete";
      ASSERT_TRUE((*st)->AppendSling(env_.ctx, row));
      row.ID = "up-" + id;
      row.Direction = "out";
      row.Path = then + "/staging/u-sent/up.txt";
      ASSERT_TRUE((*st)->AppendSling(env_.ctx, row));
      ASSERT_TRUE((*st)->Close());
    }
    const std::string now = c.moved ? then + "-moved" : then;
    if (c.moved) fs::rename(then, now);
    const std::string given = c.spell(then);

    auto st = store::Store::Open(given);
    ASSERT_TRUE(st) << st.error().text();
    env_.store.store(st->get());
    env_.dataDir = given;
    slings_ = std::make_unique<Slings>(env_, hooks_);
    slings_->dropLeftovers(fs::file_time_type::clock::now());

    const std::string kept = now + "/catch/bob/kept.txt";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(now + "/catch/bob/stray.txt"));
    EXPECT_TRUE(fs::exists(now + "/staging/u-sent/up.txt"));
    EXPECT_FALSE(fs::exists(now + "/staging/u-unsent"));
    CatchResponse res = Get(id);
    EXPECT_EQ(res.status, 200) << res.text;
    std::error_code ec;
    EXPECT_TRUE(!res.file.empty() && fs::equivalent(res.file, kept, ec)) << "serves " << res.file;
    std::string opened = OpenWith(id, "printf '%s' \"$1\" > \"$OUT.tmp\"");
    EXPECT_TRUE(fs::equivalent(opened, kept, ec)) << "opens " << opened;

    slings_.reset();
    env_.store.store(store_.get());
    env_.dataDir = data_;
    ASSERT_TRUE((*st)->Close());
  }
}

// A peer's file name goes into the log only escaped: a line break in it
// cannot start a line of its own.
TEST_F(CatchPathsTest, PeersFileNamesCannotForgeLogLines) {
  // (No "/" here: a received name never holds one.)
  const std::string forged = "main: forged line";
  const std::string name = "x\n" + forged + "\r.txt";
  std::ofstream(catch_ + "/peer/" + name) << "unrecorded";
  fs::last_write_time(catch_ + "/peer/" + name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string log = data_ + "/tandemoor.log";
  ASSERT_TRUE(SetLogFile(log));
  slings_->dropLeftovers(fs::file_time_type::clock::now());
  ResetLogOutput();

  EXPECT_FALSE(fs::exists(catch_ + "/peer/" + name));
  std::ifstream in(log);
  std::string line;
  bool mentioned = false;
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (line.find("\\n" + forged + "\\r.txt") != std::string::npos) mentioned = true;
  }
  EXPECT_TRUE(mentioned) << "the removal is logged with the name escaped";
}

// A program opened for the user gets the process's environment, less the
// tailnet key.
TEST_F(CatchPathsTest, OpenedProgramsDoNotGetTheTailnetKey) {
  AddRow("inside", catch_ + "/peer/file.txt");
  ASSERT_EQ(::setenv("TANDEMOOR_AUTHKEY", "tskey-auth-secret", 1), 0);
  ASSERT_EQ(::setenv("TANDEMOOR_PROBE", "passed on", 1), 0);
  std::string env = OpenWith("inside", "env > \"$OUT.tmp\"");
  ::unsetenv("TANDEMOOR_AUTHKEY");
  ::unsetenv("TANDEMOOR_PROBE");
  EXPECT_NE(env.find("TANDEMOOR_PROBE=passed on"), std::string::npos) << env;
  EXPECT_EQ(env.find("TANDEMOOR_AUTHKEY"), std::string::npos) << env;
  EXPECT_EQ(env.find("tskey-auth-secret"), std::string::npos) << env;
}

}  // namespace
}  // namespace tandemoor::testing
