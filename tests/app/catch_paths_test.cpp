// The catch handler against sling rows whose path tries to leave the catch
// folder: the handler alone, with a real store, no node and no bridge.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/env.h"
#include "app/shell_hooks.h"
#include "app/slings.h"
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

}  // namespace
}  // namespace tandemoor::testing
