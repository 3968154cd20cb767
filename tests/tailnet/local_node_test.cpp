/*
 * Drives nodes of the local tailnet, where a control directory on disk takes the place of a
 * coordination server, from key and first bring-up to listening, dialling, who-is and renames.
 * Most tests make a key in the control directory, bring nodes up with a state directory of their
 * own, and then compare what the nodes report with what the directory holds. A node's identity
 * lives in its state directory, so the tests restart a node by closing it and bringing up another
 * over the same directory. The order matters: a key before the first bring-up, a close before a
 * restart. The tests at the end need no tailnet and check how labels, folders and coordination
 * URLs are worked out.
 */
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/text.h"
#include "tailnet/tailnet_fixture.h"

using namespace tandemoor;
using tandemoor::testing::TailnetTest;

namespace {

// Gives only the permission bits: a regular file's 0100600 & 0777 is 0600. `st` starts zeroed, so
// a failed stat is recorded and yields 0, which then fails the caller's comparison as well.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bool inTailnetRange(const std::string& ip) { return ip.rfind("127.100.", 0) == 0; }

// Writes `text` and reads it back on the other end.
void expectRoundTrip(NetConn& from, NetConn& to, const std::string& text) {
  // An ASSERT here leaves only this helper; the calling test goes on with its next statement.
  // Write and read share one thread, so `text` has to stay small enough for the connection to
  // buffer it.
  ASSERT_TRUE(from.Write(text.data(), text.size()));
  std::string got(text.size(), '\0');
  // Bytes that go missing then fail the read after five seconds instead of hanging the test.
  to.SetDeadline(Context::Clock::now() + std::chrono::seconds(5));
  // The stream keeps no message borders, so one write may arrive in pieces; ReadFull gathers
  // exactly the number of bytes written.
  auto r = ReadFull(to, got.data(), got.size());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, text);
}

}  // namespace

using LocalNodeTest = TailnetTest;

// Three starts over state directory "a": with a key, without one, and with a key that isn't
// needed. Each earlier node is closed first, because a state directory whose node is still up
// refuses a second one.
TEST_F(LocalNodeTest, KeyRegistersAndSavedStateKeepsIdentity) {
  std::string key = Key();
  TailnetNode first;
  Node& alice = UpNode("alice", "a", key, &first);
  EXPECT_EQ(first.HostName, "alice");
  EXPECT_EQ(first.DNSName, "alice.tandemoor.local.");
  ASSERT_EQ(first.IPs.size(), 1u);
  EXPECT_TRUE(inTailnetRange(first.IPs[0])) << first.IPs[0];
  EXPECT_TRUE(first.Online);
  // The state file is what lets a later start be this node without a key, so its owner alone may
  // read it.
  EXPECT_EQ(modeOf(StateDir("a") + "/tailscaled.state"), 0600u);
  EXPECT_EQ(modeOf(controlDir_), 0700u);
  ASSERT_TRUE(alice.Close());

  // Restart without a key: same node, same address.
  TailnetNode again;
  Node& restarted = UpNode("alice", "a", "", &again);
  EXPECT_EQ(again.IPs, first.IPs);
  EXPECT_EQ(again.DNSName, first.DNSName);
  ASSERT_TRUE(restarted.Close());

  // A key given to a node that already has state is not spent on it.
  std::string spare = Key();
  TailnetNode third;
  UpNode("alice", "a", spare, &third);
  EXPECT_EQ(third.IPs, first.IPs);
  // Key() without an argument gives a single-use key, so bob can join with it only if alice's
  // third start left it unspent.
  UpNode("bob", "b", spare);
}

// Each row prepares a tailnet, gives the key for the newcomer and names the error expected from
// Up. The rows that plant a state file put it in directory "n", the one the newcomer uses.
TEST_F(LocalNodeTest, BringUpKeyRules) {
  struct Case {
    const char* name;
    std::function<std::string(LocalNodeTest&)> key;  // prepares the tailnet, gives the key to use
    const char* wantErr;                              // empty: bring-up succeeds
  };
  const Case cases[] = {
      {"fresh single-use key", [](LocalNodeTest& t) { return t.Key(); }, ""},
      {"used single-use key",
       [](LocalNodeTest& t) {
         // Spending the key on another node first makes the newcomer's use the second one.
         std::string k = t.Key();
         t.UpNode("first", "first", k);
         return k;
       },
       "auth key has already been used"},
      {"reusable key used before",
       [](LocalNodeTest& t) {
         // Same steps as the row before, but Key(true) makes a reusable key, so the second use is
         // accepted.
         std::string k = t.Key(true);
         t.UpNode("first", "first", k);
         return k;
       },
       ""},
      {"unknown key", [](LocalNodeTest&) { return std::string("hskey-auth-0123"); },
       "auth key is not valid on this tailnet"},
      {"key of another tailnet",
       [](LocalNodeTest& t) {
         // The key is a real one, only recorded in another control directory. If that directory
         // can't be opened, the empty key leads to the "no auth key" error, and the row fails on
         // the message.
         auto other = LocalControl::Open(t.root_ + "/other-control");
         return other ? *other->CreateKey(false) : std::string();
       },
       "auth key is not valid on this tailnet"},
      {"no key and no state", [](LocalNodeTest&) { return std::string(); },
       "no saved node state and no auth key"},
      {"no key and an empty state file",
       [](LocalNodeTest& t) {
         std::filesystem::create_directories(t.StateDir("n"));
         // Opening the stream creates the file and nothing is written to it, so it exists with
         // length zero. That must count as no state, not as damaged state.
         std::ofstream(t.StateDir("n") + "/tailscaled.state").flush();
         return std::string();
       },
       "no saved node state and no auth key"},
      {"no key and an unreadable state file",
       [](LocalNodeTest& t) {
         // Damaged state gets an error of its own: reporting it as missing would hide that a
         // node's identity was there.
         std::filesystem::create_directories(t.StateDir("n"));
         std::ofstream(t.StateDir("n") + "/tailscaled.state") << "{not json";
         return std::string();
       },
       "saved node state is unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Running the fixture's teardown and setup by hand gives each row an empty tailnet; otherwise
    // the node "first" and the files in "n" would carry over. The calls stay balanced with the
    // framework's own, since its setup ran before the loop and its teardown runs after it. The
    // row's key function must come after SetUp, as it works on the new tailnet.
    TearDown();
    SetUp();
    std::string key = c.key(*this);
    Node& n = MakeNode("newcomer", "n", key);
    auto st = n.Up(Soon());
    if (*c.wantErr == '\0') {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find(c.wantErr), std::string::npos) << st.error().text();
      // A refused node leaves no state behind, so the next start asks again.
      auto text = ReadFileIfExists(StateDir("n") + "/tailscaled.state");
      ASSERT_TRUE(text);
      // The rows that plant a file leave it behind, so the file's existence proves nothing. "{not
      // json" even starts with a brace, hence the search for "node_id" too. The empty check has to
      // come before front(), which is undefined on an empty string.
      bool stateWritten = *text && !(*text)->empty() && (*text)->front() == '{' &&
                          (*text)->find("node_id") != std::string::npos;
      EXPECT_FALSE(stateWritten);
    }
  }
}

// Eight nodes come up at once: 0 to 3 with a reusable key, 4 to 7 all with the same single-use
// key. Checking a key, spending it and choosing an address must act as one step, or two nodes
// could win the key or share an address.
TEST_F(LocalNodeTest, ConcurrentRegistrationsGetDistinctAddressesAndOneUseOfAKey) {
  std::string reusable = Key(true);
  std::string single = Key();
  constexpr int kNodes = 8;
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    NodeOptions o;
    o.Hostname = "n" + std::to_string(i);
    o.Dir = StateDir(o.Hostname);
    o.ControlURL = controlURL_;
    o.AuthKey = i < kNodes / 2 ? reusable : single;
    // The nodes are made before any thread starts, so the threads compete in Up alone.
    nodes.push_back(std::move(*NewNode(std::move(o))));
  }
  // Every slot exists beforehand and each thread writes only its own, so the vector needs no lock.
  // A slot still holding "not run" would fail the checks below.
  std::vector<Result<TailnetNode>> results(kNodes, Fail("not run"));
  {
    // The jthreads join when this block ends; the results may be read only after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kNodes; ++i)
      threads.emplace_back([&, i] { results[i] = nodes[i]->Up(Soon()); });
  }
  std::set<std::string> addrs;
  int singleWins = 0;
  for (int i = 0; i < kNodes; ++i) {
    if (i < kNodes / 2) {
      ASSERT_TRUE(results[i]) << results[i].error().text();
    } else if (results[i]) {
      ++singleWins;
    } else {
      EXPECT_NE(results[i].error().text().find("already been used"), std::string::npos)
          << results[i].error().text();
    }
    if (results[i]) addrs.insert(results[i]->IPs.at(0));
  }
  EXPECT_EQ(singleWins, 1);
  // Four nodes with the reusable key and one winner of the single-use key make five. The set drops
  // duplicates, so two nodes sharing an address would give four.
  EXPECT_EQ(addrs.size(), size_t(kNodes / 2 + 1));
  // Also five: a refused node must leave no record in the control directory.
  EXPECT_EQ(ctl_->Records().size(), size_t(kNodes / 2 + 1));
}

// Who-is goes by the address a connection comes from, so a dialler has to connect from its own
// tailnet address for the other side to name it.
TEST_F(LocalNodeTest, ListenDialAcceptAndWhoIsNamesTheDialler) {
  std::string key = Key(true);
  TailnetNode a, b;
  Node& alice = UpNode("alice", "a", key, &a);
  Node& bob = UpNode("bob", "b", key, &b);
  auto ln = alice.Listen("tcp", ":41642");
  ASSERT_TRUE(ln) << ln.error().text();
  // A port without a host stands for the node's own tailnet address, and Addr reports it filled
  // in.
  EXPECT_EQ((*ln)->Addr(), a.IPs[0] + ":41642");

  // The same listener under each accepted spelling: short name, full name with and without the
  // final dot, other letter case, short name with a dot, and plain address.
  for (const std::string& target : std::vector<std::string>{"alice:41642", "alice.tandemoor.local.:41642",
                             "alice.tandemoor.local:41642", "ALICE.Tandemoor.Local:41642",
                             "alice.:41642", a.IPs[0] + ":41642"}) {
    SCOPED_TRACE(target);
    // Dial returns before Accept is called on this same thread, so connecting can't depend on the
    // other side accepting.
    auto out = bob.Dial(Soon(), "tcp", target);
    ASSERT_TRUE(out) << out.error().text();
    auto in = (*ln)->Accept(Soon());
    ASSERT_TRUE(in) << in.error().text();
    EXPECT_EQ((*in)->LocalAddr(), a.IPs[0] + ":41642");
    // The dialler's port isn't known in advance, so only the address is compared here; the full
    // pair is checked below, where both ends must agree on it.
    EXPECT_EQ(IPOf((*in)->RemoteAddr()), b.IPs[0]);
    EXPECT_EQ((*out)->RemoteAddr(), a.IPs[0] + ":41642");
    EXPECT_EQ((*out)->LocalAddr(), (*in)->RemoteAddr());
    expectRoundTrip(**out, **in, "HELLO from bob");
    expectRoundTrip(**in, **out, "HELLO from alice");

    auto who = alice.WhoIs(Soon(), (*in)->RemoteAddr());
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(*who, "bob");
    auto back = bob.WhoIs(Soon(), (*out)->RemoteAddr());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, "alice");
  }

  // A loopback address that no node holds gives an error, not an empty name that a caller might
  // take for an identity.
  auto stranger = alice.WhoIs(Soon(), "127.0.0.1:5555");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "no tailnet node owns address 127.0.0.1:5555");

  // The listener is bound to the tailnet address only.
  auto elsewhere = alice.Listen("tcp", "127.0.0.1:41642");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().text().find("not this node's tailnet address"), std::string::npos);
}

// Online state is followed through bob, who stays up the whole time, while alice closes and
// returns.
TEST_F(LocalNodeTest, OnlineFollowsTheNodeLock) {
  std::string key = Key(true);
  Node& alice = UpNode("alice", "a", key);
  Node& bob = UpNode("bob", "b", key);
  UpNode("carol", "c", key);
  auto ln = alice.Listen("tcp", ":41642");
  ASSERT_TRUE(ln);

  // Asks for a fresh status at each call. The answer has three values: online, offline, or empty
  // when the host isn't among the peers, so comparing with false also proves that a closed node is
  // still listed.
  auto onlineOf = [&](const std::string& host) {
    auto st = bob.Status(Soon());
    EXPECT_TRUE(st) << st.error().text();
    for (const auto& p : st->Peers)
      if (p.HostName == host) return std::optional<bool>(p.Online);
    return std::optional<bool>();
  };
  auto st = bob.Status(Soon());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Self.HostName, "bob");
  // Three nodes are up but a node doesn't list itself among its peers, which leaves two.
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].HostName, "alice");
  EXPECT_EQ(st->Peers[0].DNSName, "alice.tandemoor.local.");
  EXPECT_EQ(st->Peers[1].HostName, "carol");
  EXPECT_EQ(onlineOf("alice"), true);

  // The same state directory cannot bring the node up twice.
  auto twin = MakeNode("alice", "a").Up(Soon());
  ASSERT_FALSE(twin);
  EXPECT_NE(twin.error().text().find("already up"), std::string::npos) << twin.error().text();

  ASSERT_TRUE(alice.Close());
  EXPECT_EQ(onlineOf("alice"), false);
  EXPECT_EQ(onlineOf("carol"), true);
  // This listener was opened before the close, and accepting on it must end with the Closed kind
  // rather than wait for the context to run out.
  auto accepted = (*ln)->Accept(Soon());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrKind::Closed));  // closing the node closed its listener
  auto nodes = ctl_->Nodes();
  ASSERT_TRUE(nodes);
  // Closing a node doesn't unregister it: all three remain, with the closed one marked offline.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_FALSE((*nodes)[0].Online);

  auto dial = bob.Dial(Soon(), "tcp", "alice:41642");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().text(), "tailnet node \"alice\" is offline");
  EXPECT_FALSE(alice.Listen("tcp", ":41642"));
  EXPECT_FALSE(alice.Status(Soon()));
  EXPECT_TRUE(alice.Close());  // idempotent

  // Back up from its state: online again.
  UpNode("alice", "a", "");
  EXPECT_EQ(onlineOf("alice"), true);
}

// Errors are compared as whole texts, so a change of wording in the dialler shows up here.
TEST_F(LocalNodeTest, DialFailures) {
  std::string key = Key(true);
  Node& bob = UpNode("bob", "b", key);
  UpNode("alice", "a", key);  // online, but listening nowhere

  // Cancelled before any dial. Its row has the same target as the "connection refused" row, so the
  // different error shows that the context's state wins over the connection attempt.
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  struct Case {
    const char* network;
    const char* addr;
    Context ctx;
    std::string wantErr;
  };
  const Case cases[] = {
      {"tcp", "nobody:41642", Soon(), "unknown tailnet node \"nobody\""},
      {"tcp", ".:41642", Soon(), "unknown tailnet node \".\""},
      {"tcp", "alice", Soon(), "address alice: missing port in address"},
      {"tcp", "alice:http", Soon(), "address alice:http: invalid port"},
      {"udp", "alice:41642", Soon(), "network \"udp\" is not supported by the tailnet"},
      {"tcp", "alice:41642", Soon(), "connect: connection refused"},
      {"tcp", "alice:41642", cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = bob.Dial(c.ctx, c.network, c.addr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.wantErr);
  }

  // Made but not brought up: having a key doesn't let a node dial.
  Node& idle = MakeNode("idle", "i", key);
  auto early = idle.Dial(Soon(), "tcp", "bob:41642");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "tailnet node is not up");
}

// A name belongs to the node that holds its state: a newcomer with a key
// that asks for it, while the holder is online or offline, gets a name of
// its own, and the holder comes back under its name and address.
TEST_F(LocalNodeTest, ATakenNameIsNeverTakenOver) {
  TailnetNode old;
  // Key() is called anew for each node in this test because these keys work once.
  Node& first = UpNode("carol", "old", Key(), &old);
  Node& bob = UpNode("bob", "b", Key());

  TailnetNode whileOnline, whileOffline;
  Node& newcomer = UpNode("carol", "new-1", Key(), &whileOnline);
  // With the holder closed, the second newcomer meets the name "carol" while nobody is using it.
  ASSERT_TRUE(first.Close());
  UpNode("carol", "new-2", Key(), &whileOffline);
  // `got` is a reference, so the table must come after both bring-ups have filled in the results.
  // The second newcomer gets "-2" because "carol-1" is already taken, also by a node that holds
  // its state.
  struct Case {
    const char* what;
    const TailnetNode& got;
    std::string host, dns;
  } cases[] = {
      {"holder online", whileOnline, "carol-1", "carol-1.tandemoor.local."},
      {"holder offline", whileOffline, "carol-2", "carol-2.tandemoor.local."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.HostName, c.host) << c.what;
    EXPECT_EQ(c.got.DNSName, c.dns) << c.what;
    EXPECT_NE(c.got.IPs, old.IPs) << c.what;
  }

  // The holder's state still names its node: same name, same address, and
  // who-is of that address names it.
  TailnetNode back;
  // No key is given, so only the state in directory "old" can bring this node back under its name.
  UpNode("carol", "old", "", &back);
  EXPECT_EQ(back.HostName, "carol");
  EXPECT_EQ(back.IPs, old.IPs);
  auto who = bob.WhoIs(Soon(), old.IPs[0]);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(*who, "carol");
  auto st = bob.Status(Soon());
  ASSERT_TRUE(st);
  std::set<std::string> names;
  for (const auto& p : st->Peers) names.insert(p.HostName);
  EXPECT_EQ(names, (std::set<std::string>{"carol", "carol-1", "carol-2"}));

  // Restarted, the newcomers keep the names they were given.
  ASSERT_TRUE(newcomer.Close());
  TailnetNode again;
  UpNode("carol", "new-1", "", &again);
  EXPECT_EQ(again.HostName, "carol-1");
  EXPECT_EQ(again.IPs, whileOnline.IPs);
}

// A DNS label holds at most 63 characters. The first name of 70 is cut to 63; the second needs
// room for "-1", so 61 + 2 = 63. Host names aren't cut, and the second becomes 72 long.
TEST_F(LocalNodeTest, SuffixedNamesFitTheDNSLabel) {
  std::string key = Key(true);
  std::string longName(70, 'x');
  TailnetNode a, b;
  UpNode(longName, "a", key, &a);
  UpNode(longName, "b", key, &b);
  EXPECT_EQ(a.HostName, longName);
  EXPECT_EQ(a.DNSName, std::string(63, 'x') + ".tandemoor.local.");
  EXPECT_EQ(b.HostName, longName + "-1");
  EXPECT_EQ(b.DNSName, std::string(61, 'x') + "-1.tandemoor.local.");
}

// Host names keep their letter case, while DNS names are lower case and must be unique. So "Bob"
// takes "bob", and a node asking for "bob" gets the suffix in both names.
TEST_F(LocalNodeTest, DNSNamesStayUniqueAndRenamesFollowTheHostName) {
  std::string key = Key(true);
  TailnetNode upper, lower;
  Node& dialler = UpNode("dialler", "d", key);
  Node& first = UpNode("Bob", "B", key, &upper);
  Node& second = UpNode("bob", "b", key, &lower);
  // The same letters in another case are the same DNS name: taken.
  EXPECT_EQ(upper.HostName, "Bob");
  EXPECT_EQ(upper.DNSName, "bob.tandemoor.local.");
  EXPECT_EQ(lower.HostName, "bob-1");
  EXPECT_EQ(lower.DNSName, "bob-1.tandemoor.local.");
  auto l1 = first.Listen("tcp", ":41642");
  auto l2 = second.Listen("tcp", ":41642");
  ASSERT_TRUE(l1 && l2);
  // A dial to "bob" reaches the host named "Bob", not the node that asked for "bob" and became
  // "bob-1". Nothing accepts these connections; the remote address is enough to tell who was
  // reached.
  for (auto [target, want] : {std::pair{"bob:41642", "Bob"}, {"Bob:41642", "Bob"},
                              {"bob-1:41642", "bob-1"}, {"bob.tandemoor.local.:41642", "Bob"}}) {
    SCOPED_TRACE(target);
    auto c = dialler.Dial(Soon(), "tcp", target);
    ASSERT_TRUE(c) << c.error().text();
    auto who = dialler.WhoIs(Soon(), (*c)->RemoteAddr());
    ASSERT_TRUE(who);
    EXPECT_EQ(*who, want);
  }

  // Started again under another host name, a node keeps its address.
  ASSERT_TRUE(second.Close());
  TailnetNode renamed;
  // Directory "b" decides which node this is and the host name only what it is called, so "bob-1"
  // becomes "robert" at the same address, and who-is gives the new name.
  UpNode("robert", "b", "", &renamed);
  EXPECT_EQ(renamed.HostName, "robert");
  EXPECT_EQ(renamed.DNSName, "robert.tandemoor.local.");
  EXPECT_EQ(renamed.IPs, lower.IPs);
  auto who = dialler.WhoIs(Soon(), lower.IPs[0]);
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, "robert");
}

// The control directory has the data folder's checks: whoever else can
// write there, or point its path elsewhere, could hand out keys and names.
TEST_F(LocalNodeTest, ControlDirectoryThatOthersCanChangeIsRefused) {
  bool root = ::geteuid() == 0;  // only root can give a folder or a link to another user
  constexpr uid_t kOtherUser = 65534;
  // Each `make` puts something at the path before it is opened. The chmod is needed because
  // mkdir's mode is narrowed by the umask. In the last row lchown changes the link and not its
  // target, which stays ours, so only the link's owner can cause the refusal.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* wantErr;
    bool needsRoot = false;
  } cases[] = {
      {"made first by another user, open to all as /tmp is",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 01777);
       },
       "may be written by other users (mode 1777)"},
      {"made first by another user",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         (void)::chown(p.c_str(), kOtherUser, kOtherUser);
       },
       "belongs to another user (uid 65534", true},
      {"another user's link to a folder of ours",
       [this](const std::string& p) {
         (void)::symlink(controlDir_.c_str(), p.c_str());
         (void)::lchown(p.c_str(), kOtherUser, kOtherUser);
       },
       "is a link owned by another user (uid 65534)", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    std::string path = root_ + "/ctl-" + std::to_string(n++);
    c.make(path);
    auto ctl = LocalControl::Open(path);
    ASSERT_FALSE(ctl);
    EXPECT_NE(ctl.error().text().find(c.wantErr), std::string::npos) << ctl.error().text();
    // The node refuses it too: it never comes up on such a tailnet.
    NodeOptions o;
    o.Hostname = "alice";
    o.Dir = StateDir("refused-" + std::to_string(n));
    o.ControlURL = "file://" + path;
    // Making the node succeeds even so; the directory is checked when the node comes up.
    auto node = NewNode(std::move(o));
    ASSERT_TRUE(node) << node.error().text();
    auto up = (*node)->Up(Soon());
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().text().find(c.wantErr), std::string::npos) << up.error().text();
  }
}

// A node keeps to the control directory it came up in: pointing the path at
// another tailnet while it runs (where "bob" has another address) changes
// neither whom it sees nor whom who-is names.
TEST_F(LocalNodeTest, ControlDirectorySwappedWhileUpIsNotFollowed) {
  // Alice gets the link as her control path while `ctl_` keeps the real directory, so the two can
  // be told apart once the link points elsewhere.
  std::string link = root_ + "/control-link";
  ASSERT_EQ(::symlink(controlDir_.c_str(), link.c_str()), 0);
  auto key = ctl_->CreateKey(true);
  ASSERT_TRUE(key);
  // Puts bob in the records without a running node; his address is all that who-is needs.
  auto bobHere = ctl_->RegisterExternal("bob");
  ASSERT_TRUE(bobHere) << bobHere.error().text();

  NodeOptions o;
  o.Hostname = "alice";
  o.Dir = StateDir("alice");
  o.ControlURL = "file://" + link;
  o.AuthKey = *key;
  auto made = NewNode(std::move(o));
  ASSERT_TRUE(made) << made.error().text();
  Node& alice = **made;
  ASSERT_TRUE(alice.Up(Soon()));

  // Another tailnet whose "bob" owns a different address, swapped in.
  std::string elsewhere;
  std::optional<LocalControl> other;
  Result<TailnetNode> bobThere = Fail("not registered");
  // Both tailnets might give "bob" the same address, and the test would then prove nothing, so new
  // ones are opened until the addresses differ. On the first pass `bobThere` holds an error and
  // the condition stops there, before reading its addresses.
  for (int i = 0; !bobThere || bobThere->IPs == bobHere->IPs; ++i) {
    elsewhere = root_ + "/elsewhere-" + std::to_string(i);
    auto opened = LocalControl::Open(elsewhere);
    ASSERT_TRUE(opened) << opened.error().text();
    other = std::move(*opened);
    bobThere = other->RegisterExternal("bob");
    ASSERT_TRUE(bobThere) << bobThere.error().text();
  }
  // A name that exists only in the other tailnet: it would turn up among alice's peers if she
  // followed the link.
  auto mallory = other->RegisterExternal("mallory");
  ASSERT_TRUE(mallory);
  std::string tmpLink = link + ".new";
  ASSERT_EQ(::symlink(elsewhere.c_str(), tmpLink.c_str()), 0);
  // rename replaces the old link in one step, so the path exists throughout; symlink alone would
  // fail on a name already in use.
  ASSERT_EQ(::rename(tmpLink.c_str(), link.c_str()), 0);

  // In alice's tailnet this address may belong to nobody or to some other node, so an error or
  // another name is fine. Only "bob" would show that the other records were read.
  auto who = alice.WhoIs(Soon(), bobThere->IPs.front() + ":5000");
  EXPECT_FALSE(who && *who == "bob") << "took " << bobThere->IPs.front() << " for bob";
  auto whoHere = alice.WhoIs(Soon(), bobHere->IPs.front() + ":5000");
  ASSERT_TRUE(whoHere) << whoHere.error().text();
  EXPECT_EQ(*whoHere, "bob");
  auto st = alice.Status(Soon());
  ASSERT_TRUE(st) << st.error().text();
  std::set<std::string> names;
  for (const auto& p : st->Peers) names.insert(p.HostName);
  EXPECT_EQ(names, std::set<std::string>{"bob"});
  // Keys it makes are keys of the tailnet it is on.
  auto made2 = alice.CreateAuthKey(Soon());
  ASSERT_TRUE(made2) << made2.error().text();
  // Held to the end of the test, so the key is looked up under the lock.
  auto lock = ctl_->Lock(Soon());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(ctl_->CheckKey(*made2)) << "the key went to the swapped-in tailnet";
}

// A name drawn as another ("alice" from U+202E and "ecila") or looking like
// another (a zero-width character inside) is never registered, neither by a
// node nor for an outside program; other letters are names like any.
TEST_F(LocalNodeTest, NamesWithHiddenCharactersAreNotRegistered) {
  // The last row has a Cyrillic letter in the middle and looks like "bob", yet it is registered:
  // the rule covers invisible and direction-changing characters, not letters that resemble others.
  struct Case {
    std::string name;
    const char* hidden;  // empty: registered
  } cases[] = {
      {"\u202e" "ecila", "U+202E"},  {"b\u200b" "ob", "U+200B"},  {"bob\u200d", "U+200D"},
      {"\ufeff" "bob", "U+FEFF"},    {"al\u2066" "ice", "U+2066"}, {"carol\u200f", "U+200F"},
      {"da\u00ad" "ve", "U+00AD"},   {"Ünïcode", ""},               {"b\u043e" "b", ""},
  };
  std::string key = Key(true);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    Node& node = MakeNode(c.name, "hidden-" + std::to_string(n++), key);
    auto up = node.Up(Soon());
    // The suffix keeps this name apart from the one the node has just registered, while a hidden
    // character in it is still there to be found.
    auto outside = ctl_->RegisterExternal(c.name + "-x");
    if (*c.hidden == '\0') {
      ASSERT_TRUE(up) << up.error().text();
      EXPECT_EQ(up->HostName, c.name);
      EXPECT_TRUE(outside) << outside.error().text();
      continue;
    }
    ASSERT_FALSE(up) << "registered as " << Quote(up->HostName);
    EXPECT_NE(up.error().text().find(c.hidden), std::string::npos) << up.error().text();
    EXPECT_NE(up.error().text().find("invisible or direction-changing"), std::string::npos) << up.error().text();
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().text().find(c.hidden), std::string::npos) << outside.error().text();
  }
  // None of them reached the tailnet.
  auto nodes = ctl_->Nodes();
  ASSERT_TRUE(nodes);
  // Two of the names are allowed, and each is registered once by a node and once from outside: 2 ×
  // 2 = 4.
  EXPECT_EQ(nodes->size(), 4u);
}

// Letters become lower case, a run of other characters becomes one hyphen, and hyphens at the ends
// go. In "Ünïcode" the leading letter leaves nothing and the ï one hyphen: "n-code". With nothing
// left the label is "node", and longer ones stop at 63.
TEST(DNSLabel, FromHostNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "alice"},
      {"Alice's Laptop", "alice-s-laptop"},
      {"--x--", "x"},
      {"", "node"},
      {"???", "node"},
      {"Ünïcode", "n-code"},
      {std::string(70, 'a'), std::string(63, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DNSLabel(in), want) << in;
}

// Without a runtime folder the control directory is in the user's own
// state folder: a shared folder lets another user make it first.
TEST(ControlURL, LocalFallsBackToTheUsersOwnStateFolder) {
  // A null pointer stands for an unset variable. The runtime folder comes first, then the state
  // folder, then the home folder; empty and relative values are passed over, and with none usable
  // the result is an error, not a shared folder.
  struct Case {
    const char *runtime, *state, *home;
    const char* want;  // empty: refused
  } cases[] = {
      {"/run/user/7", "/h/.st", "/h", "/run/user/7/tandemoor-tailnet"},
      {nullptr, "/h/.st", "/h", "/h/.st/tandemoor/tailnet"},
      {nullptr, nullptr, "/h", "/h/.local/state/tandemoor/tailnet"},
      {"", "", "/h", "/h/.local/state/tandemoor/tailnet"},
      {"run/user/7", "rel/state", "/h", "/h/.local/state/tandemoor/tailnet"},  // relative: ignored
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "relative-home", ""},
  };
  for (const auto& c : cases) {
    // The three values are passed in, so the rows run without touching the process environment.
    auto got = LocalControlDirFor(c.runtime, c.state, c.home);
    SCOPED_TRACE(std::string(c.runtime ? c.runtime : "(unset)") + " " + (c.state ? c.state : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    if (*c.want == '\0') {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().text().find("a folder of your own"), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Changes the process environment, so the values found are kept first and put back at the end.
TEST(ControlURL, SelectsTheLocalTailnetOrRefuses) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because the pointer from getenv may no longer be valid after a later setenv or
  // unsetenv.
  std::string savedXdg = xdg ? xdg : "";
  const char* env = std::getenv(kControlURLEnv);
  std::string savedEnv = env ? env : "";

  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(*LocalControlDir("local"), "/run/user/4242/tandemoor-tailnet");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto fallback = LocalControlDir("local");
  ASSERT_TRUE(fallback) << fallback.error().text();
  // The result depends on the environment the test runs in, so the check only rules out the shared
  // temporary folder instead of naming an exact path.
  EXPECT_FALSE(fallback->starts_with("/tmp")) << *fallback;

  // The final slash is dropped, and in the next line "%20" is decoded to a space, so the result is
  // a plain path.
  EXPECT_EQ(*LocalControlDir("file:///srv/tailnet/"), "/srv/tailnet");
  EXPECT_EQ(*LocalControlDir("file:///a%20b"), "/a b");
  // In turn: a host where only a local path is possible, no path at all, an escape cut short, and
  // an encoded NUL, which would end the path early in system calls.
  for (const char* bad : {"file://host/dir", "file://", "file:///x%2", "file:///x%00y"}) {
    auto r = LocalControlDir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("coordination URL"), std::string::npos) << r.error().text();
  }
  NodeOptions o;
  o.Hostname = "x";
  o.Dir = "/nonexistent";
  o.ControlURL = "https://headscale.example.com";
  // Refused when the node is made and not first at Up, so a wrong coordination URL shows before
  // the state directory matters.
  auto remote = NewNode(o);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(),
            "coordination server \"https://headscale.example.com\" is not available in this build "
            "(only the local tailnet: \"local\" or \"file:///dir\")");

  ::setenv(kControlURLEnv, "file:///somewhere", 1);
  EXPECT_EQ(ResolveControlURL(), "file:///somewhere");
  ::setenv(kControlURLEnv, "", 1);
  // Set but empty counts the same as unset: both give the default.
  EXPECT_EQ(ResolveControlURL(), std::string(kDefaultControlURL));
  ::unsetenv(kControlURLEnv);
  EXPECT_EQ(ResolveControlURL(), std::string(kDefaultControlURL));

  // Both variables are unset by now, so an empty saved value needs no restoring.
  if (!savedXdg.empty()) ::setenv("XDG_RUNTIME_DIR", savedXdg.c_str(), 1);
  if (!savedEnv.empty()) ::setenv(kControlURLEnv, savedEnv.c_str(), 1);
}
