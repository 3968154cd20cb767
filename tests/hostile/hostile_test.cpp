// Attacks on the wire, the greeting, floods and stalls, sling names and
// access decisions.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace tandemoor::hostiletest {
namespace {

using namespace std::chrono_literals;

// ---- the wire ------------------------------------------------------------------

TEST_F(HostileTest, MalformedFramesEndOnlyTheAttackersConnection) {
  struct Case {
    std::string name;
    std::string bytes;     // written after the greeting
    bool weHangUp = false;  // the target waits for more; mallory gives up
  };
  // This frame is four 0xFF bytes and nothing else, so the target has to refuse on the prefix
  // alone. If it waited for the payload, ClosedByTarget would time out and report failure.
  std::string huge = RawFrame(0xFFFFFFFFu, "");
  // The limit is written out here as 262144 bytes, and 262145 is one more, so this number has to
  // follow if the limit moves. Just 64 bytes come after that prefix. The last case promises 4096
  // bytes and delivers 17, which leaves the target rightly waiting for 4079 more.
  const std::vector<Case> cases = {
      {"length prefix of 4 GiB", huge},
      {"length prefix one over the limit", RawFrame(262145, std::string(64, 'x'))},
      {"empty payload", RawFrame("")},
      {"payload not JSON", RawFrame("\x01\x02not json")},
      {"payload a JSON array", RawFrame("[1,2,3]")},
      {"type a number", RawFrame(R"({"type":7,"body":{}})")},
      {"payload cut short", RawFrame(4096, "{\"type\":\"MESSAGE\""), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a fresh, greeted connection, because the one before it has been closed by
    // one side or the other.
    auto c = Mallory();
    ASSERT_TRUE(c);
    Send(*c, tc.bytes);
    if (tc.weHangUp) {
      c->Close();
    } else {
      // Frames the target still had under way are read and skipped. A read that ends in a timeout
      // counts as "not closed", so a target that ignores the bad frame fails here.
      EXPECT_TRUE(ClosedByTarget(*c));
    }
  }
  ExpectServesHonest("still there after malformed frames");
  EXPECT_TRUE(target_->Alive()) << target_->Diagnostics();
}

TEST_F(HostileTest, FloodsAndWrongShapesAreDroppedAndTheConnectionLivesOn) {
  // One connection carries the whole test. If any frame below made the target hang up, the Sync
  // further down would never see its marker stored.
  auto c = Mallory();
  ASSERT_TRUE(c);

  // Thousands of frames of types nobody knows, some of them near the limit.
  std::string flood;
  for (int i = 0; i < 5000; ++i) flood += BodyFrame("NOT_A_TYPE_" + std::to_string(i), "{}");
  flood += BodyFrame("hello", R"({"name":"honest"})");  // letter case matters: ignored
  flood += BodyFrame("HELLO", R"({"name":"honest"})");  // a second greeting: ignored
  flood += RawFrame("{\"type\":\"\xff\xfe\",\"body\":\"\xc3\x28\"}");  // invalid UTF-8 reads as U+FFFD
  // BodyFrame adds 24 bytes around this text: 8 for the opening and "type" key, 5 for "BIG" in
  // quotes, 8 for the "body" key, 2 for the text's own quotes and 1 for the closing brace. The
  // payload is thus kMaxFrameSize - 16, close to the limit but still a legal frame.
  std::string big(proto::kMaxFrameSize - 40, 'a');
  for (int i = 0; i < 8; ++i) flood += BodyFrame("BIG", "\"" + big + "\"");
  Send(*c, flood);
  // Honest is served while mallory's frames are still being read.
  ExpectServesHonest("served during the flood");

  // Bodies of the wrong shape for every type that carries one.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"MESSAGE", "[1,2]"},
      {"MESSAGE", R"({"text":5})"},
      {"MESSAGE", R"({"text":"bad time","at":"yesterday"})"},
      {"MESSAGE", R"({"text":"bad time","at":12})"},
      {"MESSAGE", "\"just text\""},
      {"MESSAGE_EDIT", R"({"message_uuid":["x"]})"},
      {"MESSAGE_DELETE", "true"},
      {"MESSAGE_PIN", R"({"pinned":"yes"})"},
      {"MESSAGE_REACTION", R"({"emoji":{}})"},
      {"PEER_STATUS", R"({"status":null,"at":"2024-13-45T99:00:00Z"})"},
      {"BOOTH_INVITE", R"({"id":"b","name":"n","founder":"mallory","members":"everyone"})"},
      {"NOTEPAD_UPDATE", R"({"booth_id":"b","version":"one"})"},
      {"NOTEPAD_UPDATE", R"({"booth_id":"b","version":1e300})"},
      {"SHOWTIME_STATE", R"({"position":"far"})"},
      {"TWIN_SYNC_MESSAGE", "[]"},
      {"SLING_START", R"({"id":"s1","filename":"f","size":1e30})"},
      {"SLING_START", R"({"id":"s1","filename":"f","size":-1.5})"},
      {"SLING_CHUNK", R"({"id":"s1","offset":0,"data":"***not base64***"})"},
      {"SLING_END", R"({"id":7})"},
      {"SLING_REJECT", "3"},
      {"MESSAGE_RECEIPT", R"({"uuids":"all"})"},
      {"MESSAGE_RECEIPT", R"({"uuids":[1,2],"at":"2024-01-01T00:00:00Z"})"},
  };
  std::string wrong;
  // The envelope of each frame is valid JSON with a known type. What is wrong is confined to the
  // body, so these frames get past framing and reach the decoding of each type.
  for (const auto& [type, body] : shapes) wrong += BodyFrame(type, body);
  Send(*c, wrong);

  // The marker does two jobs: it shows that the connection survived, and it guarantees that all
  // the frames before it were dealt with before the store is examined.
  Sync(*c, "mallory is still being read");
  ExpectServesHonest("still there after the flood");

  // From here on the target is stopped, so helpers that call it, such as Messages or
  // ExpectServesHonest, can no longer be used.
  auto st = StopAndOpenStore();
  ASSERT_TRUE(st);
  auto msgs = st->Messages(Context::Background(), "mallory", 100);
  ASSERT_TRUE(msgs);
  // The one message is the Sync marker. Storing any of the MESSAGE shapes above, for instance one
  // with the text "bad time", would raise the count.
  ASSERT_EQ(msgs->size(), 1u) << "only mallory's one well-formed message is stored";
  auto booths = st->ListBooths(Context::Background());
  ASSERT_TRUE(booths);
  EXPECT_TRUE(booths->empty());
  auto slings = st->SlingsByPeer(Context::Background(), "mallory");
  ASSERT_TRUE(slings);
  EXPECT_TRUE(slings->empty());
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  // StrayFiles passes over mallory's own catch folder, so that folder needs this check of its own.
  EXPECT_EQ(FilesUnder(dataDir_ + "/catch/mallory"), std::set<std::string>{});
}

// ---- the greeting ----------------------------------------------------------------

TEST_F(HostileTest, GreetingsThatLieAreRefused) {
  struct Case {
    std::string name;
    std::string first;  // the first frame after the TLS handshake
  };
  const std::vector<Case> cases = {
      {"names the honest peer", RawFrame(R"({"type":"HELLO","body":{"name":"honest","version":"tandemoor/0.10"}})")},
      {"names a node that does not exist", RawFrame(R"({"type":"HELLO","body":{"name":"ghost","version":"x"}})")},
      {"names the target itself", RawFrame(R"({"type":"HELLO","body":{"name":"target","version":"x"}})")},
      {"names mallory in other letters", RawFrame(R"({"type":"HELLO","body":{"name":"Mallory","version":"x"}})")},
      {"no greeting but a message", BodyFrame("MESSAGE", R"({"text":"hi","at":"2024-01-01T00:00:00Z"})")},
      {"greeting body of the wrong shape", BodyFrame("HELLO", "[\"honest\"]")},
      {"greeting without a body", RawFrame(R"({"type":"HELLO"})")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // MalloryTLS stops after the TLS handshake. Mallory() would already have sent a truthful
    // HELLO, and the lie would then be a mere second greeting.
    auto c = MalloryTLS();
    ASSERT_TRUE(c);
    Send(*c, tc.first);
    // The time limit turns a connection that is kept open into a Timeout error, which the check
    // below tells apart from a real hang-up, instead of blocking the test for good.
    c->Bound(Context::WithTimeout(Context::Background(), 10s));
    auto env = proto::ReadFrame(*c);
    // The streamed text is evaluated only when the expectation fails, which is when env holds a
    // frame, so reading env->Type is valid there.
    EXPECT_FALSE(env) << "the target greeted back: " << env->Type;
    if (!env) {
      EXPECT_FALSE(env.error().Is(ErrKind::Timeout)) << "the target kept the connection open";
    }
  }
  // A spoofed greeting did not take honest's place.
  EXPECT_TRUE(Connected("honest"));
  ExpectServesHonest("still honest after the spoofed greetings");
  EXPECT_TRUE(WaitUntil([&] { return target_->Events().find("does not match tailnet identity") != std::string::npos; }))
      << target_->Events();

  // The target dials mallory, which answers in honest's name.
  auto& ln = RawListen(malloryIP_);
  // Connect below blocks the test thread until the dial is settled, so mallory's side has to
  // answer from another thread. The listener is opened first, so the dial finds it. If a step here
  // fails the thread just returns, and the check of the error text below then fails.
  std::jthread answer([&] {
    auto raw = ln.Accept();
    if (!raw) return;
    auto cfg = NewTLSConfig("mallory");
    if (!cfg) return;
    auto c = TLSConn::Server(Soon(), std::move(*raw), *cfg);
    if (!c) return;
    (*c)->Bound(Soon());
    (void)proto::ReadFrame(**c);
    (void)proto::WriteFrame(**c, proto::kHello, proto::Hello{"honest", "tandemoor/0.10"});
    (void)proto::ReadFrame(**c);  // until the target hangs up
  });
  auto [code, res] = target_->Call("Connect", json::array({"mallory"}));
  EXPECT_NE(code, 200);
  // The status code alone would not do, since a dial that failed for any other reason would give
  // an error too. The text shows that it was the name check that refused.
  EXPECT_NE(res.value("error", "").find("does not match tailnet identity"), std::string::npos) << res.dump();
  answer.join();
  EXPECT_TRUE(Connected("honest"));
  ExpectServesHonest("still honest after the spoofed answer");

  auto st = StopAndOpenStore();
  ASSERT_TRUE(st);
  auto peers = st->Peers(Context::Background());
  ASSERT_TRUE(peers);
  // Neither mallory nor the invented names "ghost" and "Mallory" may have left a peer record
  // behind, even though their connections got as far as the TLS handshake.
  for (const auto& p : *peers) EXPECT_TRUE(p.Name == "honest") << "stored peer " << p.Name;
  auto fromHonest = st->Messages(Context::Background(), "honest", 100);
  ASSERT_TRUE(fromHonest);
  // "hi" is the text of the MESSAGE sent in place of a greeting. Honest's conversation is not
  // empty, as ExpectServesHonest has written to it, so the test looks for that text and not for a
  // count.
  for (const auto& m : *fromHonest) EXPECT_NE(m.Text, "hi") << "a message under honest's name from mallory";
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
}

// ---- floods and stalls ----

// Any local process can open connections to the node's port. More of them
// than the usual 1,024 open files must not stop the node taking peers,
// during the flood or after it.
TEST_F(HostileTest, AConnectionFloodDoesNotStopTheNodeAcceptingPeers) {
  // This process holds a descriptor per connection too.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  // The flood takes 1100 descriptors here, and the margin up to 1500 is for everything else this
  // process holds open.
  if (nofile.rlim_max < 1500) GTEST_SKIP() << "needs 1,500 open files, the hard limit is " << nofile.rlim_max;
  // A process may raise its soft limit up to the hard one without privileges. The change applies
  // to this process and not to the target, which is already running.
  nofile.rlim_cur = nofile.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);

  // The vector owns the connections and so keeps them open until clear(). They never begin a TLS
  // handshake, so the target holds 1100 peers that say nothing.
  std::vector<std::unique_ptr<NetConn>> flood;
  for (int i = 0; i < 1100; ++i) {
    auto c = DialTCP(Soon(), malloryIP_, targetIP_, kPeerPort);
    ASSERT_TRUE(c) << i << ": " << c.error().text();
    flood.push_back(std::move(*c));
  }
  // Carol goes through the full dial, TLS and greeting included, while the 1100 connections are
  // still held. An accepted TCP connection alone would prove little.
  Peer& carol = StartPeer("carol");
  auto during = carol.hub->Dial(Soon(), carol.dial, *carol.tls, "target", "carol", carol.lookup);
  ASSERT_TRUE(during) << "a new peer could not connect during the flood: " << during.error().text()
                      << target_->Diagnostics();
  ExpectServesHonest("served during the connection flood");

  flood.clear();
  Peer& dave = StartPeer("dave");
  auto after = dave.hub->Dial(Soon(), dave.dial, *dave.tls, "target", "dave", dave.lookup);
  ASSERT_TRUE(after) << "a new peer could not connect after the flood: " << after.error().text()
                     << target_->Diagnostics();
  // Dial returning shows the dialer's side. The target's own list may lag behind it, hence the
  // wait.
  EXPECT_TRUE(WaitUntil([&] { return Connected("carol") && Connected("dave"); })) << target_->Diagnostics();
  ExpectServesHonest("served after the connection flood");
  EXPECT_TRUE(target_->Alive()) << target_->Diagnostics();
}

// Junk on the peer port (a scanner, a confused program) fails its greeting;
// the page hears of a burst of such failures once, not once per connection.
TEST_F(HostileTest, JunkConnectionsRaiseOneNoticeForTheBurst) {
  for (int i = 0; i < 200; ++i) {
    auto c = DialTCP(Soon(), malloryIP_, targetIP_, kPeerPort);
    ASSERT_TRUE(c) << c.error().text();
    (void)(*c)->Write("GET / HTTP/1.0\r\n\r\n", 18);
  }
  // A failed connection is logged under one of two phrases, so the count is the sum over both.
  // Stepping one past each hit keeps the search from finding the same place again.
  auto logged = [&] {
    std::string log = ReadAll(dataDir_ + "/tandemoor.log");
    int n = 0;
    for (size_t at = 0; (at = log.find("peers: inbound", at)) != std::string::npos; ++at) ++n;
    for (size_t at = 0; (at = log.find("from that address", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Notices are counted only after all 200 failures are in the log. Counted earlier, a second
  // notice could still be on its way and be missed.
  ASSERT_TRUE(WaitUntil([&] { return logged() == 200; })) << logged() << target_->Diagnostics();
  ExpectServesHonest("after the junk");  // the page's stream has caught up with the pump
  std::string events = target_->Events();
  int notices = 0;
  // Each event is an "event:" line followed by a "data:" line. The JSON starts 6 characters after
  // the start of "data: " and runs to the end of that line.
  for (size_t at = 0; (at = events.find("event: info\n", at)) != std::string::npos; ++at) {
    size_t data = events.find("data: ", at);
    size_t end = events.find('\n', data);
    // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so it
    // adds nothing to the count.
    json v = json::parse(events.substr(data + 6, end - data - 6), nullptr, false);
    // A notice counts when its peer is present and empty, meaning it is about no particular peer.
    // The "?" default keeps notices without that key from matching.
    notices += v.is_object() && v.value("peer", "?") == "";
  }
  EXPECT_EQ(notices, 1) << events;
}

// A peer that completes its greeting and then never reads: writes to it
// wait on full buffers. Nobody else waits with them, and past the write
// deadline the node closes that connection.
TEST_F(HostileTest, APeerThatStopsReadingHoldsNobodyElseUp) {
  auto c = SlowReadingMallory();
  ASSERT_TRUE(c);

  // The target writes to mallory until its buffers are full.
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::jthread filler([&] {
    const std::string big(100000, 'm');
    while (!stop) {
      auto [code, res] = target_->Call("SendMessage", json::array({"mallory", big}));
      if (code != 200) break;
      ++sent;
    }
  });
  for (int last = -1, i = 0; sent.load() != last && i < 30; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(1s);
  }

  auto [code, res] = target_->Call("SetStatus", json::array({"away"}));
  EXPECT_EQ(code, 200) << res.dump() << target_->Diagnostics();
  EXPECT_EQ(EventOfKind(*honest_, HubEventKind::PeerStatus).Text, "away");
  ExpectServesHonest("served beside a peer that stopped reading");
  EXPECT_TRUE(WaitUntil([&] { return !Connected("mallory"); }, 40s)) << "the stalled connection was never closed";
  stop = true;
  filler.join();
  ExpectServesHonest("served after the stalled peer was closed");
  EXPECT_TRUE(target_->Alive()) << target_->Diagnostics();
}

// A message to a peer that a file is being sent to, and that stopped
// reading, is not written on the caller's thread behind the transfer (which
// holds the connection's turn to write until the write deadline): the call
// returns with the connection still up, and the message waits its turn.
TEST_F(HostileTest, AMessageBehindAStuckSlingDoesNotHoldTheCall) {
  auto c = SlowReadingMallory();
  ASSERT_TRUE(c);

  std::string path = root_ + "/stuck.bin";
  std::ofstream(path, std::ios::binary) << std::string(64u << 20, 's');
  auto [slung, id] = target_->Call("SendSling", json::array({"mallory", path}));
  ASSERT_EQ(slung, 200) << id.dump();
  // Mallory reads nothing: the transfer fills the buffers and waits to
  // write (what follows holds however soon it does).
  std::this_thread::sleep_for(300ms);

  auto [code, res] = target_->Call("SendMessage", json::array({"mallory", "behind the file"}));
  EXPECT_EQ(code, 200) << res.dump();
  EXPECT_TRUE(Connected("mallory")) << "the call waited for the write deadline";
  json list = Messages("mallory");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0].value("text", ""), "behind the file");
  EXPECT_EQ(list[0].value("delivery", ""), "queued");
  c->Close();
  ExpectServesHonest("served after the stalled peer was closed");
}

// ---- slings ------------------------------------------------------------------------

TEST_F(HostileTest, SlingsStayInTheSendersFolder) {
  auto c = Mallory();
  ASSERT_TRUE(c);
  struct Case {
    std::string announced;
    std::string stored;  // empty: refused with "invalid filename"
  };
  const std::vector<Case> cases = {
      {"../../x", "x"},
      {"C:\\x", "x (1)"},
      {"..\\..\\..\\etc\\passwd", "passwd"},
      {"/abs/olute/path.txt", "path.txt"},
      {"CON.txt", "CON.txt"},
      {"///", "_"},
      {"   ", ""},
      {"\t \n", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"dir/   ", ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE("announced " + Quote(tc.announced));
    std::string id = "mal-" + std::to_string(n++);
    std::string data = "from mallory as " + tc.announced;
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{id, tc.announced, (int64_t)data.size(), ""}));
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{id, 0, data}));
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{id, Sha256Hex(data)}));
    if (tc.stored.empty()) {
      ExpectRejected(*c, id, "invalid filename");
    } else {
      ExpectCaught("mallory", id, "mallory/" + tc.stored, data);
    }
  }

  // A size no disk holds is refused; from this peer of the base protocol any
  // other announced size is only a number (the file is what arrives); a
  // wrong digest removes the file.
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{"endless", "endless.bin", INT64_MAX, ""}));
  ExpectRejected(*c, "endless", "not enough disk space");
  std::string huge = "small";
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{"big", "huge.bin", 1 << 20, ""}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{"big", INT64_MAX - 1, huge}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{"big", Sha256Hex(huge)}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{"bad", "bad.bin", 4, ""}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{"bad", 0, "evil"}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{"bad", std::string(64, '0')}));
  // One that never ends: its partial file goes with the connection.
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{"open", "open.bin", 1 << 20, ""}));
  ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{"open", 0, "partial"}));
  Sync(*c, "after the size games");
  EXPECT_TRUE(WaitUntil([&] { return ReadAll(dataDir_ + "/catch/mallory/huge.bin") == huge; }))
      << ReadAll(dataDir_ + "/catch/mallory/huge.bin");
  c->Close();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dataDir_ + "/catch/mallory/open.bin"); }));

  ExpectSlingFromHonest("after-mallory.txt", "honest's bytes");
  ExpectServesHonest("still there after the slings");

  auto st = StopAndOpenStore();
  ASSERT_TRUE(st);
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  EXPECT_EQ(FilesUnder(dataDir_ + "/catch/mallory"),
            (std::set<std::string>{"x", "x (1)", "passwd", "path.txt", "CON.txt", "_", "huge.bin"}));
  auto slings = st->SlingsByPeer(Context::Background(), "mallory");
  ASSERT_TRUE(slings);
  for (const auto& s : *slings) {
    SCOPED_TRACE(s.ID);
    EXPECT_TRUE(s.Path.starts_with(dataDir_ + "/catch/mallory/")) << s.Path;
    EXPECT_NE(s.Status, "started");
    if (s.ID == "bad" || s.ID == "open") {
      EXPECT_EQ(s.Status, "failed");
    }
  }
}

// Nodes whose very names look like paths: each one's files land in a
// folder that is a direct child of the catch root.
TEST_F(HostileTest, PeerNamesThatLookLikePathsStayInsideTheCatchRoot) {
  struct Case {
    std::string asked;   // the name the node registers with
    std::string name;    // the name the tailnet gives it
    std::string folder;  // its folder below the catch root
  };
  // Slashes, backslashes and the colon turn into underscores, so "../../up" becomes the single
  // folder ".._.._up". The name ".." has nothing to replace and gets an underscore in front, as it
  // would otherwise mean the parent folder.
  const std::vector<Case> cases = {
      {"..", "..", "_.."},
      // "." shares the DNS label "node" with "..", which holds it: the
      // tailnet gives the newcomer a name of its own.
      {".", ".-1", ".-1"},
      {"../../up", "../../up", ".._.._up"},
      {"..\\down", "..\\down", ".._down"},
      {"c:", "c:", "c_"},
  };
  // This list replaces the default of StrayFiles. Mallory sends nothing in this test, so a file in
  // mallory's folder would count as stray.
  std::vector<std::string> folders = {"honest"};
  for (const auto& tc : cases) {
    SCOPED_TRACE("node " + Quote(tc.asked));
    auto reg = ctl_->RegisterExternal(tc.asked);
    if (!reg || reg->IPs.empty()) continue;  // a name the tailnet itself refuses
    EXPECT_EQ(reg->HostName, tc.name);
    folders.push_back(tc.folder);
    // The connection comes from the node's own address and greets with the name the tailnet gave
    // it, since the target refuses a greeting that does not match the tailnet identity.
    auto c = Mallory(reg->HostName, reg->IPs[0]);
    ASSERT_TRUE(c);
    std::string data = "from " + reg->HostName;
    // Sling ids are one space for all peers: each node takes its own.
    std::string id = "p-" + tc.folder;
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingStart, proto::SlingStart{id, "f.txt", (int64_t)data.size(), ""}));
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingChunk, proto::SlingChunk{id, 0, data}));
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kSlingEnd, proto::SlingEnd{id, Sha256Hex(data)}));
    ExpectCaught(reg->HostName, id, tc.folder + "/f.txt", data);
  }
  ExpectServesHonest("still there after the odd names");
  auto st = StopAndOpenStore();
  ASSERT_TRUE(st);
  // A file passes only below one of the expected folders. One written straight into the catch
  // root, or above it, is listed as stray.
  EXPECT_EQ(StrayFiles(folders), std::vector<std::string>{});
}

// ---- access ------------------------------------------------------------------------

// Honest and the target share a direct conversation and a booth that
// mallory is not in; everything mallory says about them is refused.
TEST_F(HostileTest, ActionsOnConversationsAndBoothsOfOthersAreRefused) {
  auto hc = honest_->hub->Get("target");
  ASSERT_TRUE(hc);
  // A fixed id lets mallory's frames name the exact message, so they cannot fail merely for
  // pointing at nothing.
  const std::string dm = "11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(hc->WriteFrame(proto::Message{dm, "between us", Time::Now().UTC(), "", ""}));
  // The message has to be stored before the attacks start. Otherwise they could be dropped as
  // naming an unknown message, and the access check would not be tested.
  ASSERT_TRUE(WaitUntil([&] { return HasText(Messages("honest"), "between us"); }));
  auto [code, booth] = target_->Call("CreateBooth", json::array({"club", json::array({"honest"})}));
  ASSERT_EQ(code, 200) << booth.dump();
  const std::string boothID = booth.get<std::string>();
  EXPECT_EQ(EventOfKind(*honest_, HubEventKind::BoothInvited).Text, "club");
  ASSERT_TRUE(hc->WriteFrame(proto::Message{"", "members only", Time::Now().UTC(), boothID, ""}));

  auto c = Mallory();
  ASSERT_TRUE(c);
  Time now = Time::Now().UTC();
  struct Attack {
    std::string name;
    std::string frame;
  };
  // The order is deliberate: the post and the notepad change come again after the two invitations,
  // and would succeed if either had let mallory in. The notepad versions 99 to 101 are far above
  // the stored one, so they cannot be turned down as out of date.
  const std::vector<Attack> attacks = {
      {"reaction on a direct message of others", Encoded(proto::MessageReaction{dm, "💣", "add", "", now})},
      {"reaction naming the booth", Encoded(proto::MessageReaction{dm, "💣", "add", boothID, now})},
      {"pin of a direct message of others", Encoded(proto::MessagePin{dm, true, "", now})},
      {"pin naming the booth", Encoded(proto::MessagePin{dm, true, boothID, now})},
      {"edit of a message of others", Encoded(proto::MessageEdit{dm, "forged", "", now})},
      {"delete of a message of others", Encoded(proto::MessageDelete{dm, "", now})},
      {"post to the booth", Encoded(proto::Message{"", "gatecrash", now, boothID, ""})},
      {"notepad of the booth", Encoded(proto::NotepadUpdate{boothID, "defaced", 99, "mallory", now})},
      {"notepad in honest's name", Encoded(proto::NotepadUpdate{boothID, "forged", 100, "honest", now})},
      {"showtime start in the booth",
       Encoded(proto::ShowtimeStart{"sess-m", boothID, "sl", "mallory", "x.mp4", "video/mp4", now})},
      {"showtime state in the booth", Encoded(proto::ShowtimeState{"sess-m", boothID, true, 42.5, now})},
      {"showtime end in the booth", Encoded(proto::ShowtimeEnd{"sess-m", boothID, now})},
      {"invitation in honest's name",
       Encoded(proto::BoothInvite{boothID, "club", "honest", {"honest", "target", "mallory"}, "", now})},
      {"invitation taking the booth over",
       Encoded(proto::BoothInvite{boothID, "mine now", "mallory", {"mallory", "target"}, "pwned", now})},
      {"post to the booth after the invitations", Encoded(proto::Message{"", "gatecrash again", now, boothID, ""})},
      {"notepad after the invitations", Encoded(proto::NotepadUpdate{boothID, "defaced", 101, "mallory", now})},
      {"mirror of honest's conversation", Encoded(proto::TwinSyncMessage{"honest", "in", "send money", now, ""})},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    // An empty frame would send nothing, and the attack would seem to have been refused.
    ASSERT_FALSE(a.frame.empty());
    Send(*c, a.frame);
  }
  Sync(*c, "after the access attacks");
  ASSERT_TRUE(hc->WriteFrame(proto::Message{"", "members still", Time::Now().UTC(), boothID, ""}));
  // Sync has already seen mallory's frames dealt with, so once this later post is stored, a
  // gatecrashing one would be in the store as well.
  EXPECT_TRUE(WaitUntil([&] {
    auto [code, list] = target_->Call("ListBoothMessages", json::array({boothID, 100}));
    return code == 200 && HasText(list, "members still");
  }));
  ExpectServesHonest("still there after the access attacks");
  std::string events = target_->Events();
  // "sess-m" occurs in mallory's showtime frames and nowhere else in the test, so finding it means
  // one of them got through.
  EXPECT_EQ(events.find("sess-m"), std::string::npos) << "showtime of an outsider reached the page";

  auto st = StopAndOpenStore();
  ASSERT_TRUE(st);
  Context ctx = Context::Background();
  auto m = st->FindMessageByUUID(ctx, dm);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "between us");
  EXPECT_FALSE(m->Pinned);
  EXPECT_TRUE(m->EditedAt.IsZero());
  EXPECT_TRUE(m->DeletedAt.IsZero());
  auto reactions = st->ReactionsForMessages(ctx, {dm});
  ASSERT_TRUE(reactions);
  EXPECT_TRUE(reactions->empty());

  auto b = st->GetBooth(ctx, boothID);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Founder, "target");
  EXPECT_EQ(b->Name, "club");
  EXPECT_EQ(b->Motto, "");
  auto members = st->BoothMembers(ctx, boothID);
  ASSERT_TRUE(members);
  std::set<std::string> names;
  for (const auto& mm : *members) names.insert(mm.PeerName);
  // Comparing the whole set catches both kinds of damage: mallory being added, and honest being
  // dropped by the takeover invitation, whose member list leaves honest out.
  EXPECT_EQ(names, (std::set<std::string>{"target", "honest"}));
  auto pad = st->GetBoothNotepad(ctx, boothID);
  // The booth may have no notepad at all, which is fine. If there is one, version 0 means no
  // change was ever applied.
  if (pad) {
    EXPECT_EQ(pad->Version, 0) << pad->Text;
  }

  auto posts = st->MessagesByBooth(ctx, boothID, 100);
  ASSERT_TRUE(posts);
  for (const auto& p : *posts) EXPECT_EQ(p.Peer, "honest") << p.Text;
  // The two posts are "members only" and "members still", both from honest. The count also shows
  // that the attacks removed neither of them.
  EXPECT_EQ(posts->size(), 2u);
  auto fromHonest = st->Messages(ctx, "honest", 100);
  ASSERT_TRUE(fromHonest);
  // Had the mirror frame been accepted, this text would stand in honest's conversation as if
  // honest had written it.
  for (const auto& p : *fromHonest) EXPECT_NE(p.Text, "send money");
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tandemoor::hostiletest
