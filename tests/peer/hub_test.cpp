// The hub between real nodes of a private local tailnet: handshakes, the
// registry, the receive loop, the send family and the event queue.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/text.h"
#include "peer/peer_fixture.h"

namespace tandemoor {
namespace {

using namespace std::chrono_literals;
using testing::PeerTest;

// One frame from a raw JSON payload (no checks: tests send broken ones).
std::string rawFrame(std::string_view payload) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  f += payload;
  return f;
}

void writeRaw(TLSConn& c, std::string_view bytes) { ASSERT_TRUE(c.Write(bytes.data(), bytes.size())); }

// True once the other side has closed: a read ends without a frame.
bool closedByPeer(TLSConn& c) {
  c.Bound(Context::WithTimeout(Context::Background(), 10s));
  for (;;) {
    auto env = proto::ReadFrame(c);
    if (!env) return !env.error().Is(ErrKind::Timeout);
  }
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const Time kAt = Time::FromUnix(1700000000, 123000000);

class HubTest : public PeerTest {
 protected:
  void expectEvent(Peer& p, HubEventKind kind, const std::string& peer, const std::string& text) {
    HubEvent ev = NextEvent(p);
    EXPECT_EQ(ev.Kind, kind) << ev.Text;
    EXPECT_EQ(ev.Peer, peer);
    EXPECT_EQ(ev.Text, text);
  }

  // A raw peer greeted under `name` that never reads: its receive buffer is
  // small, so p's writes to it soon wait for room that never comes.
  std::unique_ptr<TLSConn> StalledPeer(const std::string& name, Peer& p) {
    auto tcp = RawTCP(RegisterRaw(name), p);
    if (!tcp) return nullptr;
    int small = 4096;
    ::setsockopt(tcp->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto cfg = NewTLSConfig(name);
    auto c = TLSConn::Client(Soon(), std::move(tcp), *cfg);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    EXPECT_TRUE(proto::WriteFrame(**c, proto::kHello, proto::Hello{name, "tandemoor/0.10"}));
    auto env = proto::ReadFrame(**c);
    EXPECT_TRUE(env && env->Type == "HELLO");
    EXPECT_EQ(EventOfKind(p, HubEventKind::Connect).Peer, name);
    return std::move(*c);
  }

  // Writes large frames from p to `peer` on a thread of its own until a
  // write fails, and returns once the writer is stuck (its count stops
  // moving): it then holds the connection's write lock on full buffers.
  std::jthread StallWrites(Peer& p, const std::string& peer) {
    auto written = std::make_shared<std::atomic<int>>(0);
    std::jthread writer([&p, peer, written] {
      const std::string big(100000, 'x');
      while (p.hub->SendBooth(peer, "", big)) ++*written;
    });
    for (int last = -1; written->load() != last;) {
      last = written->load();
      std::this_thread::sleep_for(300ms);
    }
    return writer;
  }
};

// ---- handshake and registry ----

TEST_F(HubTest, ConnectionsInBothDirectionsAreRegisteredByName) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  Peer& c = StartPeer("carol");
  ConnectPeers(a, b);
  ConnectPeers(c, a);

  EXPECT_EQ(sorted(a.hub->Names()), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(b.hub->Names(), std::vector<std::string>{"alice"});
  EXPECT_EQ(c.hub->Names(), std::vector<std::string>{"alice"});

  auto out = a.hub->Get("bob");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Name, "bob");
  EXPECT_EQ(out->Addr, "bob:41642");
  EXPECT_EQ(out->Version, "tandemoor/0.10");
  auto in = a.hub->Get("carol");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Addr.rfind(c.ip + ":", 0), 0u) << in->Addr;
  EXPECT_EQ(a.hub->Get("dave"), nullptr);

  // Frames flow both ways on the outbound and the inbound connection.
  ASSERT_TRUE(a.hub->SendBooth("bob", "b1", "to bob"));
  ASSERT_TRUE(b.hub->SendBooth("alice", "b1", "to alice"));
  ASSERT_TRUE(a.hub->SendBooth("carol", "b1", "to carol"));
  expectEvent(b, HubEventKind::Message, "alice", "to bob");
  expectEvent(a, HubEventKind::Message, "bob", "to alice");
  expectEvent(c, HubEventKind::Message, "alice", "to carol");
}

// Hubs greet each other with their features; a peer that greets without
// any is answered with the base protocol's greeting, not one key more.
TEST_F(HubTest, FeaturesInTheGreeting) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  EXPECT_TRUE(a.hub->Get("bob")->Has("receipts"));
  EXPECT_TRUE(b.hub->Get("alice")->Has("receipts"));

  struct Case {
    const char* name;
    std::vector<std::string> features;
    std::string wantHello;
  } cases[] = {
      {"old peer", {}, R"({"type":"HELLO","body":{"name":"alice","version":"tandemoor/0.10"}})"},
      {"newer peer", {"receipts", "telepathy"},
       R"({"type":"HELLO","body":{"name":"alice","version":"tandemoor/0.10","features":["receipts","sling-binary","sling-resume","sling-size","authored-ids","refusals"]}})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string name = tc.features.empty() ? "old" : "new";
    auto c = RawConnect(RegisterRaw(name), a);
    ASSERT_TRUE(c);
    ASSERT_TRUE(proto::WriteFrame(*c, proto::kHello, proto::Hello{name, "tandemoor/0.10", tc.features}));
    auto env = proto::ReadFrame(*c);
    ASSERT_TRUE(env) << env.error().text();
    std::string payload = R"({"type":"HELLO","body":)" + env->Body + "}";
    EXPECT_EQ(payload, tc.wantHello);
    EXPECT_EQ(EventOfKind(a, HubEventKind::Connect).Peer, name);
    auto conn = a.hub->Get(name);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Features, tc.features);
    EXPECT_EQ(conn->Has("receipts"), !tc.features.empty());
  }
}

TEST_F(HubTest, DialRegistersUnderTheGreetingNameNotTheDialledText) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  auto st = b.node->Status(Soon());
  ASSERT_TRUE(st);
  std::string dns = st->Self.DNSName;
  ASSERT_NE(dns, "bob");
  ASSERT_TRUE(Dial(a, b, dns));
  expectEvent(a, HubEventKind::Connect, "bob", "outbound to " + dns + ":41642");
  EXPECT_EQ(a.hub->Names(), std::vector<std::string>{"bob"});
  EXPECT_EQ(a.hub->Get("bob")->Addr, dns + ":41642");
}

TEST_F(HubTest, InboundGreetingNamingAnotherNodeIsRefused) {
  Peer& a = StartPeer("alice");
  StartPeer("bob");
  std::string ip = RegisterRaw("mallory");
  auto c = RawConnect(ip, a);
  ASSERT_TRUE(c);
  writeRaw(*c, *proto::EncodeFrame(proto::kHello, proto::Hello{"bob", "tandemoor/0.10"}));
  expectEvent(a, HubEventKind::Info, "", "inbound HELLO name \"bob\" does not match tailnet identity \"mallory\"");
  EXPECT_TRUE(closedByPeer(*c)) << "the impostor got a greeting";
  EXPECT_TRUE(a.hub->Names().empty());
  EXPECT_TRUE(NoEventWithin(a));
}

// A raw node that hubs can dial; each Serve answers one connection.
class DialTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ip_ = RegisterRaw("liar");
    ln_ = &RawListen(ip_);
    auto cfg = NewTLSConfig("liar");
    ASSERT_TRUE(cfg);
    cfg_.emplace(std::move(*cfg));
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
    HubTest::TearDown();
  }
  // Answers the next connection: TLS, then fn (which may read and write).
  void Serve(std::function<void(TLSConn&)> fn) {
    if (server_.joinable()) server_.join();
    server_ = std::jthread([this, fn = std::move(fn)] {
      auto raw = ln_->Accept(Soon());
      if (!raw) return;
      auto c = TLSConn::Server(Soon(), std::move(*raw), *cfg_);
      if (!c) return;
      (*c)->Bound(Soon());
      fn(**c);
      // Hold the connection until the dialler is done with it.
      char b;
      while ((*c)->Read(&b, 1)) {
      }
    });
  }
  static void readHello(TLSConn& c) {
    auto env = proto::ReadFrame(c);
    EXPECT_TRUE(env && env->Type == "HELLO");
    auto h = proto::DecodeBody<proto::Hello>(env->Body);
    EXPECT_TRUE(h && h->Name == "alice" && h->Version == "tandemoor/0.10");
  }

  std::string ip_;
  NetListener* ln_ = nullptr;
  std::optional<TLSConfig> cfg_;
  std::jthread server_;
};

TEST_F(DialTest, FailuresCloseAndRegisterNothing) {
  Peer& a = StartPeer("alice");
  struct Case {
    const char* name;
    std::function<void(TLSConn&)> answer;
    std::string want;  // exact text, or prefix when it ends in "*"
    bool timeout = false;
  };
  const Case cases[] = {
      {"greeting names another node",
       [](TLSConn& c) {
         readHello(c);
         (void)proto::WriteFrame(c, proto::kHello, proto::Hello{"bob", "tandemoor/0.10"});
       },
       "peer HELLO name \"bob\" does not match tailnet identity \"liar\""},
      {"answers with BYE",
       [](TLSConn& c) {
         readHello(c);
         (void)proto::WriteFrame(c, proto::kBye, proto::Bye{"nope"});
       },
       "expected HELLO, got \"BYE\""},
      {"answers with an empty type",
       [](TLSConn& c) {
         readHello(c);
         (void)c.Write(rawFrame("{}").data(), 6);
       },
       "expected HELLO, got \"\""},
      {"HELLO without body",
       [](TLSConn& c) {
         readHello(c);
         (void)proto::WriteFrame(c, proto::kHello);
       },
       "decode HELLO: *"},
      {"closes without answering",
       [](TLSConn& c) {
         readHello(c);
         c.Close();
       },
       "receive HELLO: EOF"},
      {"never answers", [](TLSConn& c) { readHello(c); }, "receive HELLO: *", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Serve(tc.answer);
    auto ctx = Context::WithTimeout(Context::Background(), tc.timeout ? 300ms : 10s);
    auto st = a.hub->Dial(ctx, a.dial, *a.tls, "liar", "alice", a.lookup);
    ASSERT_FALSE(st);
    std::string want = tc.want;
    if (want.back() == '*')
      EXPECT_EQ(st.error().text().rfind(want.substr(0, want.size() - 1), 0), 0u) << st.error().text();
    else
      EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(st.error().Is(ErrKind::Timeout), tc.timeout) << st.error().text();
    EXPECT_TRUE(a.hub->Names().empty());
    server_.join();  // the hub closed its side
  }
  EXPECT_TRUE(NoEventWithin(a));
}

TEST_F(DialTest, TransportFailuresNameTheAddress) {
  Peer& a = StartPeer("alice");
  auto st = Dial(a, a, "nobody");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("dial nobody:41642: ", 0), 0u) << st.error().text();

  // Something that is not TLS: the connection is closed at once.
  std::jthread plain([this] {
    auto raw = ln_->Accept(Soon());
    if (raw) (*raw)->Close();
  });
  st = Dial(a, a, "liar");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("tls handshake to liar:41642: ", 0), 0u) << st.error().text();
  EXPECT_TRUE(a.hub->Names().empty());
}

TEST_F(DialTest, AnyVersionTextIsAccepted) {
  Peer& a = StartPeer("alice");
  Serve([](TLSConn& c) {
    readHello(c);
    (void)proto::WriteFrame(c, proto::kHello, proto::Hello{"liar", ""});
  });
  ASSERT_TRUE(Dial(a, a, "liar"));
  auto c = a.hub->Get("liar");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Version, "");
  expectEvent(a, HubEventKind::Connect, "liar", "outbound to liar:41642");
  c->Close();
}

TEST_F(HubTest, InboundConnectionsThatDoNotGreetProperly) {
  Peer& a = StartPeer("alice");
  std::string ip = RegisterRaw("rita");
  struct Case {
    const char* name;
    std::string first;  // the first frame
    const char* info;   // the info event, or nullptr for none
  };
  const Case cases[] = {
      {"BYE first", *proto::EncodeFrame(proto::kBye, proto::Bye{"x"}), "inbound HELLO missing or malformed"},
      {"lower-case type", rawFrame(R"({"type":"hello","body":{"name":"rita"}})"), "inbound HELLO missing or malformed"},
      {"not an envelope", rawFrame("[]"), "inbound HELLO missing or malformed"},
      {"HELLO without body", rawFrame(R"({"type":"HELLO"})"), nullptr},
      {"HELLO with a bad body", rawFrame(R"({"type":"HELLO","body":{"name":5}})"), nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RawConnect(ip, a);
    ASSERT_TRUE(c);
    writeRaw(*c, tc.first);
    EXPECT_TRUE(closedByPeer(*c));
    if (tc.info) expectEvent(a, HubEventKind::Info, "", tc.info);
    EXPECT_TRUE(NoEventWithin(a, 100ms));
    EXPECT_TRUE(a.hub->Names().empty());
  }

  // Not TLS at all.
  auto tcp = RawTCP(ip, a);
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(tcp->Write("GET / HTTP/1.0\r\n\r\n", 18));
  HubEvent ev = NextEvent(a);
  EXPECT_EQ(ev.Kind, HubEventKind::Info);
  EXPECT_EQ(ev.Text.rfind("inbound tls handshake failed: ", 0), 0u) << ev.Text;

  // Any version text, the empty one included, is fine.
  auto c = RawConnect(ip, a);
  ASSERT_TRUE(c);
  writeRaw(*c, *proto::EncodeFrame(proto::kHello, proto::Hello{"rita", ""}));
  auto env = proto::ReadFrame(*c);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Type, "HELLO");
  EXPECT_EQ(*proto::DecodeBody<proto::Hello>(env->Body), (proto::Hello{"alice", "tandemoor/0.10"}));
  HubEvent conn = NextEvent(a);
  EXPECT_EQ(conn.Kind, HubEventKind::Connect);
  EXPECT_EQ(conn.Text.rfind("inbound from " + ip + ":", 0), 0u) << conn.Text;
  EXPECT_EQ(a.hub->Get("rita")->Version, "");
}

TEST_F(HubTest, PeerThatNeverGreetsIsClosedAtTheDeadline) {
  HandshakeTimeout = 300ms;
  Peer& a = StartPeer("alice");
  auto c = RawConnect(RegisterRaw("rita"), a);
  ASSERT_TRUE(c);
  expectEvent(a, HubEventKind::Info, "", "inbound HELLO missing or malformed");
  EXPECT_TRUE(closedByPeer(*c));
  EXPECT_TRUE(a.hub->Names().empty());
}

// ---- receive loop ----

TEST_F(HubTest, EveryFrameTypeBecomesItsEvent) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  Hub& h = *a.hub;

  proto::MessageEdit edit{"m-1", "new text", "booth-1", kAt};
  proto::MessageDelete del{"m-2", "", kAt};
  proto::MessagePin pin{"m-3", true, "booth-1", kAt};
  proto::MessageReaction react{"m-4", "\xf0\x9f\x91\x8d", "add", "", kAt};
  proto::PeerStatus status{"away", kAt};
  proto::BoothInvite invite{"booth-9", "Night <owls> & co", "alice", {"alice", "bob"}, "hoot", kAt};
  proto::NotepadUpdate notepad{"booth-9", "line 1\nline 2", 7, "alice", kAt};
  proto::ShowtimeStart stStart{"s-1", "booth-9", "sling-1", "alice", "film.mp4", "video/mp4", kAt};
  proto::ShowtimeState stState{"s-1", "booth-9", true, 12.5, kAt};
  proto::ShowtimeEnd stEnd{"s-1", "booth-9", kAt};
  proto::TwinSyncMessage twin{"carol", "out", "mirrored", kAt, ""};
  proto::Message direct{"u-1", "a reply", kAt, "", "u-0"};
  proto::MessageReceipt receipt{{"u-1", "u-2"}, kAt};

  struct Case {
    const char* name;
    std::function<Status()> send;
    HubEventKind kind;
    std::string text;
    HubEventData data;
  };
  const Case cases[] = {
      {"booth post", [&] { return h.SendBooth("bob", "booth-1", "hello booth"); }, HubEventKind::Message, "hello booth",
       MessageEventData{"booth-1", "", ""}},
      {"direct reply", [&] { return h.Get("bob")->WriteFrame(direct); }, HubEventKind::Message, "a reply",
       MessageEventData{"", "u-1", "u-0"}},
      {"edit", [&] { return h.SendMessageEdit("bob", edit); }, HubEventKind::MessageEdit, "", edit},
      {"delete", [&] { return h.SendMessageDelete("bob", del); }, HubEventKind::MessageDelete, "", del},
      {"pin", [&] { return h.SendMessagePin("bob", pin); }, HubEventKind::MessagePin, "", pin},
      {"reaction", [&] { return h.SendMessageReaction("bob", react); }, HubEventKind::MessageReaction, "", react},
      {"status", [&] { return h.SendPeerStatus("bob", status); }, HubEventKind::PeerStatus, "away", status},
      {"invite", [&] { return h.SendBoothInvite("bob", invite); }, HubEventKind::BoothInvited, "Night <owls> & co",
       invite},
      {"notepad", [&] { return h.SendNotepadUpdate("bob", notepad); }, HubEventKind::NotepadUpdated, "", notepad},
      {"showtime start", [&] { return h.SendShowtimeStart("bob", stStart); }, HubEventKind::ShowtimeStarted, "sling-1",
       stStart},
      {"showtime state", [&] { return h.SendShowtimeState("bob", stState); }, HubEventKind::ShowtimeState, "", stState},
      {"showtime end", [&] { return h.SendShowtimeEnd("bob", stEnd); }, HubEventKind::ShowtimeEnded, "", stEnd},
      {"twin", [&] { return h.SendTwinSyncMessage("bob", twin); }, HubEventKind::TwinSyncedMessage, "", twin},
      {"receipt", [&] { return h.Get("bob")->WriteFrame(receipt); }, HubEventKind::MessageReceipt, "", receipt},
      {"mark", [&] { return h.Get("bob")->WriteFrame(proto::OutboxMark{5}); }, HubEventKind::OutboxMark, "",
       proto::OutboxMark{5}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Time before = Time::Now();
    ASSERT_TRUE(tc.send());
    HubEvent ev = NextEvent(b);
    EXPECT_EQ(ev.Kind, tc.kind);
    EXPECT_EQ(ev.Peer, "alice");
    EXPECT_EQ(ev.Text, tc.text);
    EXPECT_TRUE(ev.Data == tc.data) << "data index " << ev.Data.index() << ", want " << tc.data.index();
    EXPECT_GE(ev.At, before);
    EXPECT_EQ(ev.At.Offset(), Time::Now().Offset());  // local time
  }

  // BroadcastPeerStatus reaches every connection.
  Peer& c = StartPeer("carol");
  ConnectPeers(a, c);
  h.BroadcastPeerStatus(status);
  for (Peer* p : {&b, &c}) {
    HubEvent ev = NextEvent(*p);
    EXPECT_EQ(ev.Kind, HubEventKind::PeerStatus);
    EXPECT_TRUE(ev.Data == HubEventData(status));
  }
}

TEST_F(HubTest, SendBoothWritesItsOwnBody) {
  Peer& a = StartPeer("alice");
  auto c = RawGreeted("rita", RegisterRaw("rita"), a);
  ASSERT_TRUE(c);
  Time before = Time::Now();
  ASSERT_TRUE(a.hub->SendBooth("rita", "booth-1", "hi"));
  auto env = proto::ReadFrame(*c);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "MESSAGE");
  EXPECT_EQ(env->Body.find("uuid"), std::string::npos) << env->Body;
  auto m = proto::DecodeBody<proto::Message>(env->Body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Text, "hi");
  EXPECT_EQ(m->BoothID, "booth-1");
  EXPECT_GE(m->At, before);
  size_t at = env->Body.find("\"at\":\"");
  ASSERT_NE(at, std::string::npos) << env->Body;
  std::string atText = env->Body.substr(at + 6, env->Body.find('"', at + 6) - at - 6);
  EXPECT_EQ(atText.back(), 'Z') << atText;
}

TEST_F(HubTest, ByeAndEndOfStream) {
  Peer& a = StartPeer("alice");
  std::string ip = RegisterRaw("rita");
  struct Case {
    const char* name;
    std::string frame;  // empty: the peer just closes
    const char* info;   // nullptr: no info event
  };
  const Case cases[] = {
      {"reason", *proto::EncodeFrame(proto::kBye, proto::Bye{"window closed"}), "BYE: window closed"},
      {"no body", rawFrame(R"({"type":"BYE"})"), "BYE: (no reason)"},
      {"empty body", rawFrame(R"({"type":"BYE","body":{}})"), "BYE: (no reason)"},
      {"undecodable body", rawFrame(R"({"type":"BYE","body":5})"), "BYE: (no reason)"},
      {"clean close", "", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RawGreeted("rita", ip, a);
    ASSERT_TRUE(c);
    if (tc.frame.empty())
      c->Close();
    else
      writeRaw(*c, tc.frame);
    if (tc.info) expectEvent(a, HubEventKind::Info, "rita", tc.info);
    expectEvent(a, HubEventKind::Disconnect, "rita", "");
    EXPECT_TRUE(a.hub->Names().empty());
    if (!tc.frame.empty()) {
      EXPECT_TRUE(closedByPeer(*c));
    }
  }
}

TEST_F(HubTest, OversizedLengthPrefixEndsTheConnection) {
  Peer& a = StartPeer("alice");
  auto c = RawGreeted("rita", RegisterRaw("rita"), a);
  ASSERT_TRUE(c);
  writeRaw(*c, std::string("\x00\x04\x00\x01", 4));
  expectEvent(a, HubEventKind::Info, "rita", "read err: frame too large: 262145 > 262144");
  expectEvent(a, HubEventKind::Disconnect, "rita", "");
  EXPECT_TRUE(a.hub->Names().empty());
  EXPECT_TRUE(closedByPeer(*c));
}

TEST_F(HubTest, UndecodableAndUnknownFramesAreDroppedAndTheConnectionStays) {
  Peer& a = StartPeer("alice");
  auto c = RawGreeted("rita", RegisterRaw("rita"), a);
  ASSERT_TRUE(c);
  const char* dropped[] = {
      R"({"type":"MESSAGE"})",
      R"({"type":"MESSAGE","body":[1]})",
      R"({"type":"MESSAGE","body":{"text":5}})",
      R"({"type":"MESSAGE_EDIT","body":{"at":"yesterday"}})",
      R"({"type":"PEER_STATUS","body":"away"})",
      R"({"type":"BOOTH_INVITE","body":{"members":"bob"}})",
      R"({"type":"SLING_REJECT","body":7})",
      R"({"type":"SLING_CHUNK","body":{"id":"x","offset":0,"data":"not base64!"}})",
      R"({"type":"message","body":{"text":"lower case"}})",
      R"({"type":"FUTURE_THING","body":{}})",
      R"({"type":"HELLO","body":{"name":"rita","version":"x"}})",
      R"({"body":{"text":"no type"}})",
  };
  for (const char* f : dropped) writeRaw(*c, rawFrame(f));
  writeRaw(*c, rawFrame(R"({"type":"MESSAGE","body":{"text":"still here","uuid":"u-9"}})"));
  HubEvent ev = NextEvent(a);
  EXPECT_EQ(ev.Kind, HubEventKind::Message);
  EXPECT_EQ(ev.Text, "still here");
  EXPECT_TRUE(ev.Data == HubEventData(MessageEventData{"", "u-9", ""}));
  EXPECT_EQ(a.hub->Names(), std::vector<std::string>{"rita"});
  EXPECT_TRUE(NoEventWithin(a, 100ms));
}

TEST_F(HubTest, LocalCloseEndsTheLoopWithTheClosedError) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  a.hub->Get("bob")->Close();
  expectEvent(a, HubEventKind::Info, "bob", "read err: use of closed network connection");
  expectEvent(a, HubEventKind::Disconnect, "bob", "");
  // The other side saw a clean end: no info, only the disconnect.
  expectEvent(b, HubEventKind::Disconnect, "alice", "");
  EXPECT_TRUE(a.hub->Names().empty());
  EXPECT_TRUE(b.hub->Names().empty());
}

TEST_F(HubTest, NewerConnectionUnderTheSameNameReplacesTheOlder) {
  Peer& a = StartPeer("alice");
  std::string ip = RegisterRaw("rita");
  auto c1 = RawGreeted("rita", ip, a);
  ASSERT_TRUE(c1);
  auto first = a.hub->Get("rita");
  ASSERT_TRUE(first);

  auto c2 = RawConnect(ip, a);
  ASSERT_TRUE(c2);
  writeRaw(*c2, *proto::EncodeFrame(proto::kHello, proto::Hello{"rita", "tandemoor/0.10"}));
  ASSERT_TRUE(proto::ReadFrame(*c2));
  // The new connection's "connect" and the old loop's end race; the old
  // loop fails its pending read, then unregisters only itself.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    HubEvent ev = NextEvent(a);
    EXPECT_EQ(ev.Peer, "rita");
    got.push_back(std::string(KindText(ev.Kind)) + " " + ev.Text);
  }
  auto pos = [&](const std::string& e) { return std::find(got.begin(), got.end(), e) - got.begin(); };
  EXPECT_LT(pos("info read err: use of closed network connection"), pos("disconnect ")) << FormatList(got);
  EXPECT_LT(pos("connect inbound from " + c2->LocalAddr()), 3) << FormatList(got);
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(closedByPeer(*c1));
  EXPECT_EQ(a.hub->Names(), std::vector<std::string>{"rita"});
  auto second = a.hub->Get("rita");
  EXPECT_NE(second, first);

  // The newer connection stays and carries frames.
  ASSERT_TRUE(a.hub->SendBooth("rita", "", "still here"));
  auto env = proto::ReadFrame(*c2);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Type, "MESSAGE");
}

TEST_F(HubTest, RedialBetweenHubsLeavesOneWorkingConnection) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  auto first = a.hub->Get("bob");
  ASSERT_TRUE(Dial(a, b));
  EXPECT_TRUE(first->Closed());
  // Each side replaces the old connection and sees it end (closed here, or
  // by the other side first): a "connect" and a "disconnect" each.
  for (Peer* p : {&a, &b}) {
    bool connected = false, disconnected = false;
    while (!(connected && disconnected) && !HasFailure()) {
      HubEvent ev = NextEvent(*p);
      EXPECT_EQ(ev.Peer, p == &a ? "bob" : "alice");
      if (ev.Kind == HubEventKind::Connect) connected = true;
      if (ev.Kind == HubEventKind::Disconnect) disconnected = true;
      if (ev.Kind == HubEventKind::Info) {
        EXPECT_EQ(ev.Text, "read err: use of closed network connection");
      }
    }
  }
  EXPECT_EQ(a.hub->Names(), std::vector<std::string>{"bob"});
  EXPECT_EQ(b.hub->Names(), std::vector<std::string>{"alice"});
  ASSERT_TRUE(a.hub->SendBooth("bob", "", "over the new one"));
  ASSERT_TRUE(b.hub->SendBooth("alice", "", "and back"));
  expectEvent(b, HubEventKind::Message, "alice", "over the new one");
  expectEvent(a, HubEventKind::Message, "bob", "and back");
}

TEST_F(HubTest, ByeAllSaysGoodbyeToEveryPeerAndCloses) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  Peer& c = StartPeer("carol");
  ConnectPeers(a, b);
  ConnectPeers(c, a);
  a.hub->ByeAll("window closed");
  for (Peer* p : {&b, &c}) {
    expectEvent(*p, HubEventKind::Info, "alice", "BYE: window closed");
    expectEvent(*p, HubEventKind::Disconnect, "alice", "");
  }
  // Here each loop ends with "disconnect"; an "info" before it is the
  // closed error, unless the peer's own close came first (a clean end).
  std::set<std::string> gone;
  while (gone.size() < 2 && !HasFailure()) {
    HubEvent ev = NextEvent(a);
    if (ev.Kind == HubEventKind::Disconnect) {
      EXPECT_TRUE(gone.insert(ev.Peer).second) << ev.Peer;
    } else {
      EXPECT_EQ(ev.Kind, HubEventKind::Info);
      EXPECT_EQ(ev.Text, "read err: use of closed network connection");
      EXPECT_EQ(gone.count(ev.Peer), 0u);
    }
  }
  EXPECT_EQ(gone, (std::set<std::string>{"bob", "carol"}));
  EXPECT_TRUE(a.hub->Names().empty());
}

TEST_F(HubTest, ByeWithoutReasonHasNoReasonKey) {
  Peer& a = StartPeer("alice");
  auto c = RawGreeted("rita", RegisterRaw("rita"), a);
  ASSERT_TRUE(c);
  a.hub->ByeAll("");
  auto env = proto::ReadFrame(*c);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Type, "BYE");
  EXPECT_EQ(env->Body, "{}");
  EXPECT_TRUE(closedByPeer(*c));
}

// A peer that stopped reading cannot hold the goodbye up: with its socket
// buffers full a writer waits (holding the connection's write lock), and
// ByeAll must still end, closing the connection, which ends the writer too.
TEST_F(HubTest, ByeAllEndsWhenAPeerStoppedReading) {
  Peer& a = StartPeer("alice");
  auto c = RawGreeted("rita", RegisterRaw("rita"), a);
  ASSERT_TRUE(c);
  std::atomic<int> written{0};
  std::jthread writer([&] {
    const std::string big(100000, 'x');
    while (a.hub->SendBooth("rita", "booth-1", big)) ++written;
  });
  // Stuck once the count stops moving.
  for (int last = -1; written.load() != last;) {
    last = written.load();
    std::this_thread::sleep_for(300ms);
  }
  auto bye = std::async(std::launch::async, [&] { a.hub->ByeAll("window closed"); });
  bool ended = bye.wait_for(30s) == std::future_status::ready;
  if (!ended) c->Close();  // frees the writers, so that the test itself ends
  EXPECT_TRUE(ended) << "ByeAll still waiting on a peer that does not read";
  bye.get();
  writer.join();
  EXPECT_TRUE(a.hub->Get("rita") == nullptr || a.hub->Get("rita")->Closed());
}

// With one peer stuck (sorting first, its write lock held by a writer on
// full buffers), every other peer still gets its goodbye before the close.
TEST_F(HubTest, ByeAllGivesHealthyPeersTheirGoodbyeBesideAStuckOne) {
  Peer& a = StartPeer("alice");
  a.hub->WriteTimeout = 10min;  // only ByeAll's own bound may end the stuck write
  Peer& b = StartPeer("bob");
  Peer& c = StartPeer("carol");
  auto stuck = StalledPeer("aaron", a);
  ASSERT_TRUE(stuck);
  ConnectPeers(a, b);
  ConnectPeers(c, a);
  std::jthread writer = StallWrites(a, "aaron");

  auto bye = std::async(std::launch::async, [&] { a.hub->ByeAll("window closed"); });
  bool ended = bye.wait_for(30s) == std::future_status::ready;
  if (!ended) stuck->Close();
  ASSERT_TRUE(ended) << "ByeAll waited on the stuck peer";
  for (Peer* p : {&b, &c}) {
    SCOPED_TRACE(p->name);
    expectEvent(*p, HubEventKind::Info, "alice", "BYE: window closed");
    expectEvent(*p, HubEventKind::Disconnect, "alice", "");
  }
  writer.join();  // the close ended the stuck write
  EXPECT_TRUE(a.hub->Get("aaron") == nullptr || a.hub->Get("aaron")->Closed());
}

// ---- writes to peers that stop reading ----

// A frame that cannot be written by the write deadline fails with a
// time-out, and the connection is closed (its stream may hold part of the
// frame), which ends its receive loop.
TEST_F(HubTest, AWriteToAPeerThatStopsReadingFailsAtTheDeadlineAndClosesIt) {
  Peer& a = StartPeer("alice");
  a.hub->WriteTimeout = 1s;
  auto stuck = StalledPeer("rita", a);
  ASSERT_TRUE(stuck);
  auto sender = std::async(std::launch::async, [&] {
    const std::string big(100000, 'x');
    Status st;
    while ((st = a.hub->SendBooth("rita", "", big))) {
    }
    return st;
  });
  bool ended = sender.wait_for(30s) == std::future_status::ready;
  if (!ended) stuck->Close();  // frees the writer, so that the test itself ends
  ASSERT_TRUE(ended) << "the write to a peer that does not read never gave up";
  Status st = sender.get();
  EXPECT_TRUE(st.error().Is(ErrKind::Timeout)) << st.error().text();
  EXPECT_EQ(EventOfKind(a, HubEventKind::Disconnect).Peer, "rita");
  EXPECT_EQ(a.hub->Get("rita"), nullptr);
}

// A broadcast returns at once with a peer stuck (sorting first, its write
// lock held on full buffers); the other peers get every status, in order.
TEST_F(HubTest, BroadcastNeverWaitsOnAStuckPeer) {
  Peer& a = StartPeer("alice");
  a.hub->WriteTimeout = 10min;  // the stuck peer stays stuck for the whole test
  Peer& b = StartPeer("bob");
  auto stuck = StalledPeer("aaron", a);
  ASSERT_TRUE(stuck);
  ConnectPeers(a, b);
  std::jthread writer = StallWrites(a, "aaron");

  const std::string statuses[] = {"idle", "away", "active"};
  auto broadcast = std::async(std::launch::async, [&] {
    for (const auto& s : statuses) a.hub->BroadcastPeerStatus(proto::PeerStatus{s, kAt});
  });
  bool ended = broadcast.wait_for(10s) == std::future_status::ready;
  if (!ended) stuck->Close();
  ASSERT_TRUE(ended) << "the broadcast waited on the stuck peer";
  for (const auto& s : statuses) expectEvent(b, HubEventKind::PeerStatus, "alice", s);
  stuck->Close();
}

// ---- greeting floods ----

// Connections that never greet hold a descriptor and a thread each while
// they wait; only a bounded number may wait at once. Past one address's
// share a connection is refused at once, and with the whole table full the
// oldest waiting one gives way. A peer that greets is served throughout.
TEST_F(HubTest, AFloodOfConnectionsThatNeverGreetHoldsFewGreetingSlots) {
  HandshakeTimeout = 60s;  // so that nothing but the cap closes a flood connection here
  struct Case {
    std::string name;
    std::function<std::string(int)> from;  // the source address of connection i
    int count;
    size_t waiting;  // how many the hub keeps waiting for a greeting
  };
  const Case cases[] = {
      {"one address", [](int) { return std::string("127.102.0.1"); }, 40, kMaxGreetingsPerAddress},
      {"many addresses", [](int i) { return "127.103." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); },
       100, kMaxGreetings},
  };
  int round = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer& a = StartPeer("alice-" + std::to_string(round));
    std::vector<std::unique_ptr<NetConn>> flood;
    for (int i = 0; i < tc.count; ++i) {
      auto c = DialTCP(Soon(), tc.from(i), a.ip, kPeerPort);
      ASSERT_TRUE(c) << c.error().text();
      flood.push_back(std::move(*c));
    }
    std::vector<bool> closed(flood.size(), false);
    auto countClosed = [&] {
      size_t n = 0;
      for (size_t i = 0; i < flood.size(); ++i) {
        if (!closed[i]) {
          char b;
          flood[i]->SetDeadline(Context::Clock::now() + 1ms);
          auto r = flood[i]->Read(&b, 1);
          closed[i] = !r && !r.error().Is(ErrKind::Timeout);
        }
        n += closed[i];
      }
      return n;
    };
    size_t want = flood.size() - tc.waiting;
    for (int i = 0; i < 300 && countClosed() < want; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(countClosed(), want);

    Peer& honest = StartPeer("honest-" + std::to_string(round++));
    ConnectPeers(honest, a);
    ASSERT_TRUE(honest.hub->SendBooth(a.name, "", "served during the flood"));
    EXPECT_EQ(EventOfKind(a, HubEventKind::Message).Text, "served during the flood");
  }
}

// ---- sends ----

TEST(HubSendTest, NoConnectionIsAnErrorNamingThePeerQuoted) {
  Hub h;
  EXPECT_TRUE(h.Names().empty());
  proto::PeerStatus status{"idle", kAt};
  const std::pair<std::string, std::string> names[] = {
      {"nobody", R"(no active connection to "nobody")"},
      {"ev\"il\n", R"(no active connection to "ev\"il\n")"},
  };
  for (const auto& [name, want] : names) {
    const std::function<Status()> sends[] = {
        [&] { return h.SendBooth(name, "b", "t"); },
        [&] { return h.SendBoothInvite(name, {}); },
        [&] { return h.SendShowtimeStart(name, {}); },
        [&] { return h.SendShowtimeState(name, {}); },
        [&] { return h.SendShowtimeEnd(name, {}); },
        [&] { return h.SendNotepadUpdate(name, {}); },
        [&] { return h.SendTwinSyncMessage(name, {}); },
        [&] { return h.SendMessageReaction(name, {}); },
        [&] { return h.SendMessageEdit(name, {}); },
        [&] { return h.SendMessageDelete(name, {}); },
        [&] { return h.SendMessagePin(name, {}); },
        [&] { return h.SendPeerStatus(name, status); },
    };
    for (const auto& send : sends) {
      auto st = send();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), want);
    }
  }
  // Nothing to do without connections; nothing happens.
  h.BroadcastPeerStatus(status);
  h.ByeAll("window closed");
  EXPECT_EQ(h.Events.Size(), 0u);
}

TEST_F(HubTest, ConcurrentWritersProduceWholeFrames) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  constexpr int kThreads = 4, kEach = 60;
  // Sizes from tiny to a few hundred KiB of JSON, so frames span many TLS
  // records and writes would interleave without the write lock.
  auto text = [](int t, int i) {
    size_t n = (static_cast<size_t>(i) * 7919 + static_cast<size_t>(t) * 104729) % 200000;
    return Strf("%d:%d:", t, i) + std::string(n, static_cast<char>('a' + t));
  };
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(a.hub->SendBooth("bob", "", text(t, i)));
    });
  int next[kThreads] = {};
  for (int k = 0; k < kThreads * kEach && !HasFailure(); ++k) {
    HubEvent ev = NextEvent(b);
    ASSERT_EQ(ev.Kind, HubEventKind::Message) << ev.Text;
    int t = ev.Text[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(ev.Text, text(t, next[t]));
    ++next[t];
  }
  writers.clear();
  EXPECT_EQ(b.hub->Names(), std::vector<std::string>{"alice"});
}

// ---- the event queue ----

HubEvent info(std::string text) { return HubEvent{HubEventKind::Info, "", std::move(text), {}, {}}; }

TEST(HubEventsTest, OnlyProgressIsDroppedWhenTheQueueIsFull) {
  Hub h;
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) h.putEvent(info(std::to_string(i)));
  // Progress does not wait: dropped.
  h.putEvent(HubEvent{HubEventKind::SlingProgress, "bob", "f", SlingEventData{}, {}});
  EXPECT_EQ(h.Events.Size(), EventQueue::kCapacity);
  // Everything else waits for the consumer.
  std::atomic<bool> done{false};
  std::thread producer([&] {
    h.putEvent(HubEvent{HubEventKind::SlingFailed, "bob", "x", SlingEventData{.ID = "s"}, {}});
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  auto full = h.Events.PopBatch(EventQueue::kCapacity);
  ASSERT_EQ(full.size(), EventQueue::kCapacity);
  for (const auto& ev : full) {
    EXPECT_EQ(ev.Kind, HubEventKind::Info);
    EXPECT_FALSE(ev.At.IsZero());
  }
  producer.join();
  auto rest = h.Events.PopBatch(EventQueue::kCapacity);
  ASSERT_EQ(rest.size(), 1u);
  const HubEvent& last = rest.front();
  EXPECT_EQ(last.Kind, HubEventKind::SlingFailed);
  EXPECT_TRUE(last.Data == HubEventData(SlingEventData{.ID = "s"}));
  EXPECT_FALSE(last.At.IsZero());
  EXPECT_EQ(last.At.Offset(), Time::Now().Offset());
}

TEST_F(HubTest, AFullQueueHoldsTheSenderBackAndLosesNoMessage) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  constexpr int kCount = 300;
  std::jthread sender([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.hub->SendBooth("bob", "", std::to_string(i)));
  });
  // Nobody consumes until the queue is full.
  for (int i = 0; i < 1000 && b.hub->Events.Size() < EventQueue::kCapacity; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(b.hub->Events.Size(), EventQueue::kCapacity);
  for (int i = 0; i < kCount; ++i) {
    HubEvent ev = NextEvent(b);
    ASSERT_EQ(ev.Kind, HubEventKind::Message);
    ASSERT_EQ(ev.Text, std::to_string(i));
  }
}

// ---- shutdown ----

TEST_F(HubTest, ShutdownEndsConnectionsHandshakesAndBlockedLoops) {
  Peer& a = StartPeer("alice");
  Peer& b = StartPeer("bob");
  ConnectPeers(a, b);
  // b's queue fills up, so its loop waits in a put.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(a.hub->SendBooth("bob", "", "m"));
  for (int i = 0; i < 1000 && b.hub->Events.Size() < EventQueue::kCapacity; ++i) std::this_thread::sleep_for(5ms);
  // And an inbound handshake that never greets is pending on b.
  auto raw = RawConnect(RegisterRaw("rita"), b);
  ASSERT_TRUE(raw);

  b.hub->Shutdown();  // returns: every task joined
  EXPECT_TRUE(b.hub->Names().empty());
  EXPECT_TRUE(closedByPeer(*raw));
  expectEvent(a, HubEventKind::Disconnect, "bob", "");
  auto st = Dial(b, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "hub is shut down");
  b.hub->Shutdown();  // twice is fine
}

}  // namespace
}  // namespace tandemoor
