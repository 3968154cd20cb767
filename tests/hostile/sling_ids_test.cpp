// Another peer's sling ids, in flight and done.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace tandemoor::hostiletest {
namespace {

using namespace std::chrono_literals;

// Chunks, ends and even starts under the id of honest's sling in flight
// change neither honest's file nor its record.
TEST_F(HostileTest, OtherPeersSlingIdsAreOutOfReach) {
  auto c = Mallory();
  ASSERT_TRUE(c);
  auto hc = honest_->hub->Get("target");
  ASSERT_TRUE(hc);
  const std::string id = "honest-sling-1";
  ASSERT_TRUE(hc->WriteFrame(proto::SlingStart{id, "shared.txt", 10, "text/plain"}));
  ASSERT_TRUE(hc->WriteFrame(proto::SlingChunk{id, 0, "part1"}));
  // On record, not only on disk: the file is made before the sling joins
  // those in flight.
  ASSERT_TRUE(WaitUntil([&] {
    auto [code, list] = target_->Call("ListSlings", json::array({"honest"}));
    for (const auto& s : list)
      if (s.value("id", "") == id) return true;
    return false;
  })) << target_->Diagnostics();

  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{id, 5, "EVIL!"}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{id, Sha256Hex("part1EVIL!")}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{id, Sha256Hex("part1")}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{id, "takeover.txt", 4, ""}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{id, 0, "evil"}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{id, std::string(64, 'f')}));
  // A start under an id in flight for someone else is refused before any
  // file is made for it.
  ExpectRejected(*c, id, "sling id in use");
  Sync(*c, "after the sling id games");

  ASSERT_TRUE(hc->WriteFrame(proto::SlingChunk{id, 5, "part2"}));
  ASSERT_TRUE(hc->WriteFrame(proto::SlingEnd{id, Sha256Hex("part1part2")}));
  EXPECT_TRUE(WaitUntil([&] {
    auto [code, list] = target_->Call("ListSlings", json::array({"honest"}));
    for (const auto& s : list)
      if (s.value("id", "") == id) return s.value("status", "") == "complete";
    return false;
  })) << target_->Diagnostics();
  EXPECT_EQ(ReadAll(dataDir_ + "/catch/honest/shared.txt"), "part1part2");
  // Once honest's sling is done, its id is on record as honest's: a start
  // under it is refused, whole data and digest or not.
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{id, "late.txt", 4, ""}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{id, 0, "late"}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{id, Sha256Hex("late")}));
  ExpectRejected(*c, id, "sling id in use");
  Sync(*c, "after the late sling id game");
  ExpectServesHonest("still there after the sling id games");

  auto st = StopAndOpenStore();
  ASSERT_TRUE(st);
  auto rec = st->GetSling(Context::Background(), id);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->Peer, "honest");
  EXPECT_EQ(rec->Filename, "shared.txt");
  EXPECT_EQ(rec->Path, dataDir_ + "/catch/honest/shared.txt");
  EXPECT_EQ(rec->Status, "complete");
  EXPECT_EQ(rec->Sha256, Sha256Hex("part1part2"));
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(dataDir_ + "/catch/mallory"), std::set<std::string>{});
}

// Mallory names a booth it is not a member of on a file of its own, and
// rejects honest's sling in flight: its file is filed under no booth, and
// honest's sling goes on to the end.
TEST_F(HostileTest, BoothNamesAndRejectionsReachOnlyWhatIsMallorysOwn) {
  auto [code, booth] = target_->Call("CreateBooth", json::array({"den", json::array({"honest"})}));
  ASSERT_EQ(code, 200) << booth.dump();
  const std::string boothID = booth.get<std::string>();
  auto c = Mallory();
  ASSERT_TRUE(c);
  auto hc = honest_->hub->Get("target");
  ASSERT_TRUE(hc);

  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{"m1", "posing.txt", 4, "", boothID}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{"m1", 0, "evil"}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{"m1", Sha256Hex("evil")}));
  ASSERT_TRUE(hc->WriteFrame(proto::SlingStart{"h1", "group.txt", 10, "text/plain", boothID}));
  ASSERT_TRUE(hc->WriteFrame(proto::SlingChunk{"h1", 0, "part1"}));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dataDir_ + "/catch/honest/group.txt"); }));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingReject, proto::SlingReject{"h1", "cancelled"}));
  Sync(*c, "after the booth and reject games");
  ASSERT_TRUE(hc->WriteFrame(proto::SlingChunk{"h1", 5, "part2"}));
  ASSERT_TRUE(hc->WriteFrame(proto::SlingEnd{"h1", Sha256Hex("part1part2")}));

  std::vector<std::string> ids;
  EXPECT_TRUE(WaitUntil([&] {
    auto [status, list] = target_->Call("ListBoothSlings", json::array({boothID}));
    ids.clear();
    for (const auto& s : list)
      if (s.value("status", "") == "complete") ids.push_back(s.value("id", ""));
    return status == 200 && ids == std::vector<std::string>{"h1"};
  })) << ::testing::PrintToString(ids) << target_->Diagnostics();
  EXPECT_EQ(ReadAll(dataDir_ + "/catch/honest/group.txt"), "part1part2");
  auto [status, mine] = target_->Call("ListSlings", json::array({"mallory"}));
  ASSERT_EQ(status, 200);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_FALSE(mine[0].contains("boothId"));
}

}  // namespace
}  // namespace tandemoor::hostiletest
