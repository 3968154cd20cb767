// The twin relay between two devices of one user, with a third node to talk to.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/feature_fixture.h"
#include "base/text.h"

namespace tandemoor::testing {
namespace {

class TwinTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    alice = &Start("alice");
    laptop = &Start("alice-laptop");
    bob = &Start("bob");
    alice->Connect(*bob);
    alice->Connect(*laptop);
    ASSERT_TRUE(alice->twin.SetTwin(" alice-laptop\t"));
    ASSERT_TRUE(laptop->twin.SetTwin("alice"));
  }

  json mirrored(const std::string& text) {
    return laptop->events.WaitFor("message", [&](const json& v) { return v["text"] == text; });
  }

  FeatureNode* alice = nullptr;
  FeatureNode* laptop = nullptr;
  FeatureNode* bob = nullptr;
};

TEST_F(TwinTest, Pairing) {
  EXPECT_EQ(*alice->twin.GetTwin(), "alice-laptop");
  struct Case {
    std::string name, want;
  } cases[] = {{"alice", "cannot pair with yourself"}, {" alice ", "cannot pair with yourself"}, {" \n", "hostname required"},
                 {"\xc2\xa0", "hostname required"}, {"\xe3\x80\x80\xe2\x80\xa8", "hostname required"},
                 {"\xe3\x80\x80" "alice\xc2\xa0", "cannot pair with yourself"}};
  for (const auto& c : cases) {
    auto st = alice->twin.SetTwin(c.name);
    ASSERT_FALSE(st) << Quote(c.name);
    EXPECT_EQ(st.error().text(), c.want);
  }
  EXPECT_EQ(*alice->twin.GetTwin(), "alice-laptop");
  ASSERT_TRUE(alice->twin.SetTwin("ALICE"));  // compared byte for byte
  EXPECT_EQ(*alice->twin.GetTwin(), "ALICE");
  ASSERT_TRUE(alice->twin.ClearTwin());
  EXPECT_EQ(*alice->twin.GetTwin(), "");
  EXPECT_TRUE(alice->twin.ClearTwin());
}

TEST_F(TwinTest, SentReceivedAndBoothMessagesAreMirroredOnce) {
  ASSERT_TRUE(alice->messaging.SendReply("bob", "to bob", "some-parent"));
  json out = mirrored("to bob");
  ASSERT_FALSE(out.is_null());
  EXPECT_EQ(out["peer"], "bob");
  EXPECT_EQ(out["direction"], "out");
  EXPECT_FALSE(out.contains("uuid"));
  EXPECT_FALSE(out.contains("parentUuid"));
  EXPECT_EQ(out["at"], alice->events.WaitFor("message")["at"]);

  ASSERT_TRUE(bob->messaging.SendMessage("alice", "to alice"));
  json in = mirrored("to alice");
  ASSERT_FALSE(in.is_null());
  EXPECT_EQ(in["peer"], "bob");
  EXPECT_EQ(in["direction"], "in");
  EXPECT_TRUE(std::string(in["at"]).ends_with("Z"));

  auto booth = alice->booths.CreateBooth("club", {"bob"});
  ASSERT_TRUE(booth);
  ASSERT_TRUE(alice->booths.SendBoothMessage(*booth, "to the club"));
  json post = mirrored("to the club");
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(post["peer"], "alice");
  EXPECT_EQ(post["direction"], "out");
  EXPECT_EQ(post["boothId"], *booth);

  auto conv = laptop->messaging.ListMessages("bob", 0);
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->size(), 2u);
  EXPECT_EQ(conv->at(0).Direction, "out");
  EXPECT_EQ(conv->at(0).UUID, "");
  EXPECT_EQ(conv->at(1).Direction, "in");
  EXPECT_EQ(laptop->booths.ListBoothMessages(*booth, 0)->size(), 1u);

  // The laptop names alice as its twin but forwards no mirror back: alice
  // holds each message once.
  laptop->Sync(*alice);
  EXPECT_EQ(alice->messaging.ListMessages("bob", 0)->size(), 2u);
  EXPECT_EQ(alice->booths.ListBoothMessages(*booth, 0)->size(), 1u);
}

TEST_F(TwinTest, MirrorsFromAnyoneButTheTwinAreDropped) {
  bob->Send("alice", proto::TwinSyncMessage{"carol", "in", "forged mirror", Time::Now().UTC(), ""});
  bob->Sync(*alice);
  EXPECT_FALSE(alice->events.Has("message", [](const json& v) { return v["text"] == "forged mirror"; }));
  EXPECT_TRUE(alice->messaging.ListMessages("carol", 0)->empty());

  // Unpaired, even the former twin is refused.
  ASSERT_TRUE(alice->twin.ClearTwin());
  laptop->Send("alice", proto::TwinSyncMessage{"carol", "in", "after clear", Time::Now().UTC(), ""});
  laptop->Sync(*alice);
  EXPECT_TRUE(alice->messaging.ListMessages("carol", 0)->empty());
}

TEST_F(TwinTest, NothingIsMirroredWhileUnpairedOrOffline) {
  ASSERT_TRUE(alice->twin.ClearTwin());
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "unpaired"));
  alice->Sync(*laptop);
  ASSERT_TRUE(alice->twin.SetTwin("alice-desktop"));  // not connected
  ASSERT_TRUE(alice->messaging.SendMessage("bob", "twin offline"));
  alice->Sync(*laptop);
  EXPECT_TRUE(laptop->messaging.ListMessages("bob", 0)->empty());
  EXPECT_EQ(laptop->events.Named("message").size(), 2u);  // the two syncs only
}

// Twins chatting hard with each other: each pump mirrors every message it
// takes back to its sender, which is its twin, so the two pumps write to
// each other while each receive loop may be waiting for room in its queue.
// Every message must still arrive.
TEST_F(TwinTest, TwinsChattingHardWithEachOtherGetEveryMessage) {
  using namespace std::chrono_literals;
  const std::string big(120000, 'y');
  constexpr int kEach = 150;
  std::atomic<int> calls{0};
  auto sendAll = [&](FeatureNode* from, std::string to) {
    for (int i = 0; i < kEach; ++i) {
      auto r = from->messaging.SendMessage(to, Strf("%s %d ", from->name().c_str(), i) + big);
      if (!r) ADD_FAILURE() << from->name() << " message " << i << ": " << r.error().text();
      ++calls;
    }
  };
  auto fromAlice = std::async(std::launch::async, sendAll, alice, "alice-laptop");
  auto fromLaptop = std::async(std::launch::async, sendAll, laptop, "alice");
  // Stuck means no send returned for a while; a slow (or sanitized) build
  // that keeps sending gets its time.
  bool sent = false;
  for (int seen = -1; !sent;) {
    int now = calls.load();
    if (now == seen) break;
    seen = now;
    auto until = std::chrono::steady_clock::now() + 20s;
    sent = fromAlice.wait_until(until) == std::future_status::ready &&
           fromLaptop.wait_until(until) == std::future_status::ready;
  }
  if (!sent) {
    // Closing the connections frees the writers, so that the test ends.
    alice->hub().Shutdown();
    laptop->hub().Shutdown();
  }
  fromAlice.get();
  fromLaptop.get();
  ASSERT_TRUE(sent) << "the senders are stuck: the twins' pumps wait on each other";
  // What was written may still be on its way through the receiver's queue:
  // the wait goes on while messages keep arriving, so a slow (or
  // sanitized) build gets its time and a stuck pump still fails.
  // A batch of these messages can take a sanitized pump longer than one
  // wait, so only a minute with no message at all counts as stuck.
  auto last = [&](FeatureNode* at, const std::string& from) {
    std::string prefix = Strf("%s %d ", from.c_str(), kEach - 1);
    for (size_t seen = 0, idle = 0;;) {
      bool found = !at->events.WaitFor("message", [&](const json& v) {
        return v["direction"] == "in" && v["text"].get<std::string>().starts_with(prefix);
      }).is_null();
      if (found) return true;
      size_t now = at->events.Named("message").size();
      idle = now == seen ? idle + 1 : 0;
      if (idle * kWait >= 60s) return false;
      seen = now;
    }
  };
  EXPECT_TRUE(last(alice, "alice-laptop"));
  EXPECT_TRUE(last(laptop, "alice"));
}

// Holds back the pump of a node whose UI events pass through it, so that
// the node stops reading from its peers once its queue is full.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A twin that stops reading: the mirrors waiting for it stay within their
// bound whatever their size, and the write it holds up is cut off after
// the deadline by closing its connection; once it is connected again,
// mirroring goes on.
TEST_F(FeatureTest, AStalledTwinIsBoundedAndCutOffAndMirroringResumes) {
  using namespace std::chrono_literals;
  // Shared with the node's emit: the pump goes on emitting (the goodbyes
  // at the end) after this body has returned.
  auto gate = std::make_shared<Gate>();
  struct OpenAtEnd {
    Gate& g;
    ~OpenAtEnd() { g.Open(); }
  } openAtEnd{*gate};
  FeatureNode& alice = Start("alice");
  FeatureNode& laptop = Start("alice-laptop", [&](FeatureNode& n) {
    n.env.emit = [gate, &n](std::string_view name, const json& v) {
      gate->Pass();
      n.events.Add(name, v);
    };
  });
  alice.Connect(laptop);
  ASSERT_TRUE(alice.twin.SetTwin("alice-laptop"));
  ASSERT_TRUE(laptop.twin.SetTwin("alice"));
  alice.twin.SetWriteDeadline(10min);  // not yet

  // Enough to fill the laptop's queue and the connection: the relay's
  // write then waits. Short and empty mirrors cost memory too.
  const std::string big(100000, 'm');
  for (int i = 0; i < 600; ++i) alice.twin.relayToTwin("bob", "in", big, Time::Now().UTC(), "");
  for (int i = 0; i < 70000; ++i) alice.twin.relayToTwin("bob", "in", "", Time::Now().UTC(), "");
  EXPECT_LE(alice.twin.PendingMirrors(), kRelayPendingBytes / kMirrorOverhead + 1);
  EXPECT_GT(alice.twin.PendingMirrors(), 0u) << "the relay did not wait for the laptop";

  alice.twin.SetWriteDeadline(200ms);
  auto until = std::chrono::steady_clock::now() + kWait;
  while (alice.hub().Get("alice-laptop") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alice.hub().Get("alice-laptop")) << "the stalled twin's connection is still open";

  gate->Open();
  until = std::chrono::steady_clock::now() + kWait;
  while (laptop.hub().Get("alice") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  alice.Connect(laptop);
  alice.twin.relayToTwin("bob", "in", "after the cut", Time::Now().UTC(), "");
  EXPECT_FALSE(laptop.events.WaitFor("message", [](const json& v) { return v["text"] == "after the cut"; }).is_null());
}

}  // namespace
}  // namespace tandemoor::testing
