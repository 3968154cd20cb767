// What the suites against a real tailnet share: root, two namespaces joined
// by a veth pair (away from 100.64.0.0/10, which the tailnet hands out), a
// temporary folder, Headscale offline in the first namespace, and calls to
// the tandemoor processes started in either namespace.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostile/target_node.h"
#include "netns/headscale.h"
#include "netns/namespaces.h"

namespace {

// A first join, the server's answers and a program's start take seconds;
// on a busy machine much more.
constexpr auto kJoin = std::chrono::seconds(120);

class RealTailnetTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Skips (with the reason) unless root and Headscale's program are there;
  // `subnet` is the pair's "a.b.c" (its two addresses end in .1 and .2).
  void SetUpTailnet(const std::string& subnet) {
    // The programs under test end while this process may be writing to
    // them (a call as a node stops): the write fails, it must not end the
    // test process with SIGPIPE before it can stop them and remove the
    // namespaces.
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root; CI runs this test as root";
    std::string program = TailnetTool("headscale", "headscale");
    if (program.empty()) GTEST_SKIP() << "Headscale was not built (scripts/build-tailnet-tools.sh needs Go)";
    net_.IPA = subnet + ".1";
    net_.IPB = subnet + ".2";
    if (!net_.Make()) GTEST_SKIP() << "cannot make network namespaces here: " << net_.error;
    char tmpl[] = "/tmp/tm-realnet-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    headscale_ = std::make_unique<Headscale>(tmp_ + "/headscale", net_.A, net_.IPA);
    ASSERT_TRUE(headscale_->Start(program));
  }

  void TearDown() override {
    nodes_.clear();  // the processes end before their namespaces go
    headscale_.reset();
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  // A tandemoor in namespace ns, with its own output file for each run.
  hostile::TargetNode& StartNode(const std::string& ns, const std::string& name, const std::string& key,
                                 const std::string& controlURL, const std::vector<std::string>& env) {
    std::string out = tmp_ + "/run" + std::to_string(nodes_.size());
    std::filesystem::create_directories(out);
    std::string dir = tmp_ + "/" + name;
    nodes_.push_back(
        InNetns(ns, [&] { return std::make_unique<hostile::TargetNode>(name, dir, key, controlURL, out, env); }));
    return *nodes_.back();
  }

  std::pair<int, json> Call(const std::string& ns, hostile::TargetNode& n, const std::string& op,
                            const json& args = json::array()) {
    return InNetns(ns, [&] { return n.Call(op, args); });
  }

  // Polls op in ns until ok holds; the last answer in *last.
  bool CallUntil(const std::string& ns, hostile::TargetNode& n, const std::string& op, const json& args,
                 const std::function<bool(const json&)>& ok, json* last = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return hostile::WaitUntil([&] {
      auto [code, body] = Call(ns, n, op, args);
      if (last) *last = body;
      return code == 200 && ok(body);
    }, timeout);
  }

  // Whether ListPeers rows list `name` with `flag` ("tailnetOnline", "connected") true.
  static bool Listed(const json& rows, const std::string& name, const char* flag) {
    if (!rows.is_array()) return false;
    for (const auto& r : rows)
      if (r.value("name", "") == name && r.value(flag, false)) return true;
    return false;
  }

  // Messages both ways between a (in A) and b (in B), each seen arriving.
  void ChatBothWays(hostile::TargetNode& a, const std::string& aName, hostile::TargetNode& b,
                    const std::string& bName) {
    for (auto [from, fromNs, to, toNs, toName, fromName] :
         {std::tuple{&a, net_.A, &b, net_.B, bName, aName}, std::tuple{&b, net_.B, &a, net_.A, aName, bName}}) {
      std::string text = "hello from " + fromName;
      ASSERT_EQ(Call(fromNs, *from, "SendMessage", json::array({toName, text})).first, 200);
      EXPECT_TRUE(CallUntil(toNs, *to, "ListMessages", json::array({fromName, 50}), [&](const json& m) {
        return m.is_array() && !m.empty() && m.back().value("text", "") == text;
      })) << Diagnostics();
    }
  }

  virtual std::string Diagnostics() {
    std::string out;
    for (auto& n : nodes_) out += n->Diagnostics();
    return out + "\n--- headscale\n" + (headscale_ ? headscale_->Log() : "");
  }

  TwoNamespaces net_;
  std::string tmp_;
  std::unique_ptr<Headscale> headscale_;
  std::vector<std::unique_ptr<hostile::TargetNode>> nodes_;
};

}  // namespace
