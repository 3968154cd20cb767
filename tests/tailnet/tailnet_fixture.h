// A private local tailnet in a temporary directory: its control directory
// and one state directory per node.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tailnet/local.h"
#include "tailnet/node.h"

namespace tandemoor::testing {

class TailnetTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tm-tailnet-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    controlDir_ = root_ + "/control";
    controlURL_ = "file://" + controlDir_;
    auto ctl = LocalControl::Open(controlDir_);
    ASSERT_TRUE(ctl) << ctl.error().text();
    ctl_ = std::make_unique<LocalControl>(std::move(*ctl));
  }

  void TearDown() override {
    nodes_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Key(bool reusable = false) {
    auto k = ctl_->CreateKey(reusable);
    EXPECT_TRUE(k) << k.error().text();
    return k ? *k : "";
  }

  std::string StateDir(const std::string& name) { return root_ + "/state-" + name; }

  // A node named `host` keeping its state in StateDir(stateName); owned by
  // the fixture unless taken with std::move.
  Node& MakeNode(const std::string& host, const std::string& stateName, const std::string& key = "") {
    NodeOptions o;
    o.Hostname = host;
    o.Dir = StateDir(stateName);
    o.ControlURL = controlURL_;
    o.AuthKey = key;
    auto n = NewNode(std::move(o));
    EXPECT_TRUE(n) << n.error().text();
    nodes_.push_back(std::move(*n));
    return *nodes_.back();
  }

  static Context Soon() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(10)); }

  // A node that is up; fails the test otherwise.
  Node& UpNode(const std::string& host, const std::string& stateName, const std::string& key,
               TailnetNode* self = nullptr) {
    Node& n = MakeNode(host, stateName, key);
    auto st = n.Up(Soon());
    EXPECT_TRUE(st) << host << ": " << st.error().text();
    if (st && self) *self = *st;
    return n;
  }

  static std::string IPOf(const std::string& hostport) { return hostport.substr(0, hostport.rfind(':')); }

  std::string root_;
  std::string controlDir_;
  std::string controlURL_;
  std::unique_ptr<LocalControl> ctl_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace tandemoor::testing
