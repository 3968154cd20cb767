// Offline delivery between two real tandemoor processes on a private
// tailnet: whatever one sends while the other is stopped (a message, a
// booth post, an edit, a reaction, a notepad update) is kept across a
// SIGKILL of the sender too, and arrives once when the friend is back; the
// two find each other without anyone pressing Connect.
#include <gtest/gtest.h>

#include <filesystem>

#include "peer/peer_fixture.h"
#include "target_node.h"

namespace tandemoor::hostiletest {
namespace {

using hostile::json;
using hostile::TargetNode;
using hostile::WaitUntil;
using namespace std::chrono_literals;

class OfflineDeliveryTest : public testing::PeerTest {
 protected:
  // The program as `name`, on its data folder of earlier runs if any. The
  // output of an earlier run goes first, so that its launch address is
  // never taken for this run's.
  std::unique_ptr<TargetNode> Run(const std::string& name) {
    std::filesystem::remove(root_ + "/" + name + ".out");
    return std::make_unique<TargetNode>(name, root_ + "/" + name + "-data", Key(), controlURL_, root_);
  }

  // The value of `op` once `ok` holds for it (null when it never does).
  static json Eventually(TargetNode& n, const std::string& op, const json& args,
                         const std::function<bool(const json&)>& ok) {
    json last;
    bool done = WaitUntil(
        [&] {
          auto [code, v] = n.Call(op, args);
          last = v;
          return code == 200 && ok(v);
        },
        60s);
    return done ? last : json();
  }

  static json WithText(const json& list, const std::string& text) {
    for (const auto& m : list)
      if (m.value("text", "") == text) return m;
    return json();
  }
  static int CountText(const json& list, const std::string& text) {
    int n = 0;
    for (const auto& m : list) n += m.value("text", "") == text;
    return n;
  }
};

TEST_F(OfflineDeliveryTest, WhatIsSentWhileAFriendIsStoppedArrivesOnceWhenItIsBack) {
  auto amy = Run("amy");
  ASSERT_TRUE(amy->Open());
  auto ben = Run("ben");
  ASSERT_TRUE(ben->Open());

  // A booth with ben: the invitation makes ben a friend amy's node dials.
  auto [code, booth] = amy->Call("CreateBooth", json::array({"Den", json::array({"ben"})}));
  ASSERT_EQ(code, 200) << booth.dump();
  ASSERT_FALSE(Eventually(*ben, "ListBooths", json::array(), [&](const json& v) {
                 for (const auto& b : v)
                   if (b.value("id", "") == booth) return true;
                 return false;
               }).is_null())
      << amy->Diagnostics() << ben->Diagnostics();
  ASSERT_EQ(amy->Call("SendMessage", json::array({"ben", "before"})).first, 200);
  json before = WithText(
      Eventually(*amy, "ListMessages", json::array({"ben", 0}),
                 [](const json& v) { return WithText(v, "before").value("delivery", "") == "delivered"; }),
      "before");
  ASSERT_FALSE(before.is_null()) << amy->Diagnostics() << ben->Diagnostics();

  // Ben stops; amy carries on.
  ASSERT_EQ(ben->Stop(), std::optional<int>(0));
  ben.reset();
  ASSERT_TRUE(WaitUntil([&] {
    auto [c, peers] = amy->Call("ListPeers");
    for (const auto& p : peers)
      if (p.value("name", "") == "ben") return !p.value("connected", true);
    return false;
  }));
  struct Step {
    const char* op;
    json args;
  } steps[] = {
      {"SendMessage", json::array({"ben", "while away"})},
      {"EditMessage", json::array({before["uuid"], "before, edited"})},
      {"ToggleReaction", json::array({before["uuid"], "👍"})},
      {"SendBoothMessage", json::array({booth, "booth while away"})},
      {"UpdateNotepad", json::array({booth, "notes while away"})},
  };
  for (const auto& s : steps) {
    auto [c, v] = amy->Call(s.op, s.args);
    EXPECT_EQ(c, 200) << s.op << ": " << v.dump();
  }
  auto [lc, list] = amy->Call("ListMessages", json::array({"ben", 0}));
  EXPECT_EQ(WithText(list, "while away").value("delivery", ""), "queued");

  // The sender is killed and started again: the queue is in its store.
  amy.reset();  // SIGKILL
  amy = Run("amy");
  ASSERT_TRUE(amy->Open());
  std::tie(lc, list) = amy->Call("ListMessages", json::array({"ben", 0}));
  EXPECT_EQ(WithText(list, "while away").value("delivery", ""), "queued");

  ben = Run("ben");
  ASSERT_TRUE(ben->Open());
  json got = Eventually(*ben, "ListMessages", json::array({"amy", 0}), [](const json& v) {
    return CountText(v, "while away") == 1 && !WithText(v, "before, edited").is_null() &&
           WithText(v, "before, edited").contains("reactions");
  });
  ASSERT_FALSE(got.is_null()) << amy->Diagnostics() << ben->Diagnostics();
  EXPECT_EQ(WithText(got, "before, edited")["reactions"], (json{{"👍", json::array({"amy"})}}));
  EXPECT_EQ(CountText(got, "before, edited"), 1);
  json posts = Eventually(*ben, "ListBoothMessages", json::array({booth, 0}),
                          [](const json& v) { return CountText(v, "booth while away") == 1; });
  ASSERT_FALSE(posts.is_null()) << ben->Diagnostics();
  EXPECT_FALSE(Eventually(*ben, "GetNotepad", json::array({booth}), [](const json& v) {
                 return v.value("text", "") == "notes while away";
               }).is_null());

  // Amy sees both delivered, and ben stored each once.
  EXPECT_FALSE(Eventually(*amy, "ListMessages", json::array({"ben", 0}), [](const json& v) {
                 return WithText(v, "while away").value("delivery", "") == "delivered";
               }).is_null());
  EXPECT_FALSE(Eventually(*amy, "ListBoothMessages", json::array({booth, 0}), [](const json& v) {
                 return WithText(v, "booth while away").value("delivery", "") == "delivered";
               }).is_null());
  std::tie(lc, list) = ben->Call("ListMessages", json::array({"amy", 0}));
  EXPECT_EQ(CountText(list, "while away"), 1);
  EXPECT_EQ(CountText(ben->Call("ListBoothMessages", json::array({booth, 0})).second, "booth while away"), 1);
  EXPECT_NE(amy->Events().find("message-delivery"), std::string::npos);
}

}  // namespace
}  // namespace tandemoor::hostiletest
