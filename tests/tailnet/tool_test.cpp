// The tandemoor-tailnet tool, run as a real process next to this test binary
// (both are built into the same directory).
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tailnet/tailnet_fixture.h"

using namespace tandemoor;
using tandemoor::testing::TailnetTest;

namespace {

// One finished run of the tool. runTool starts the process, drains its two pipes and fills this
// in, and the tests judge the run by exit code and text alone. exitCode stays -1 when the pipes
// cannot be made or the process does not exit normally, so it matches none of the statuses the
// tests expect (0, 1 or 2).
struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

// Resolved from the running binary's own link, so the working directory does not matter.
std::string toolPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tandemoor-tailnet").string();
}

// Takes over fd: it reads to end of file or an error, then closes it. End of file comes only when
// no process holds the pipe's write end, so runTool must close its own copies before calling this.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs the tool with `args` and TANDEMOOR_CONTROL_URL set to `url`.
ToolRun runTool(const std::string& url, std::vector<std::string> args) {
  ToolRun r;
  std::string path = toolPath();
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    ::setenv("TANDEMOOR_CONTROL_URL", url.c_str(), 1);
    // execv needs a null-terminated array of mutable pointers. These point into path and args,
    // which must stay unchanged until the call.
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed execv shows up here as 127, a death by signal as -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

class ToolTest : public TailnetTest {
 protected:
  // The base class goes first because it sets controlURL_. Without the check, a missing binary
  // would show only as exit code 127 in each test.
  void SetUp() override {
    TailnetTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(toolPath()))
        << toolPath() << " is missing: build the tandemoor-tailnet target too";
  }
  ToolRun tool(std::vector<std::string> args) { return runTool(controlURL_, std::move(args)); }
};

TEST_F(ToolTest, CreateKeyPrintsKeysThatBringNodesUp) {
  ToolRun single = tool({"create-key"});
  ASSERT_EQ(single.exitCode, 0) << single.err;
  // regex_match must cover the whole output, so the key is followed by exactly one newline, which
  // the next line cuts off.
  EXPECT_TRUE(std::regex_match(single.out, std::regex("hskey-auth-[0-9a-f]{16,}\n"))) << single.out;
  std::string key = single.out.substr(0, single.out.size() - 1);
  UpNode("alice", "a", key);
  // Calls Up directly because UpNode would record the expected refusal as a test failure.
  auto second = MakeNode("bob", "b", key).Up(Soon());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("already been used"), std::string::npos);

  ToolRun reusable = tool({"create-key", "--reusable"});
  ASSERT_EQ(reusable.exitCode, 0) << reusable.err;
  std::string rkey = reusable.out.substr(0, reusable.out.size() - 1);
  EXPECT_NE(rkey, key);
  UpNode("carol", "c", rkey);
  UpNode("dave", "d", rkey);
}

TEST_F(ToolTest, RegisterGivesAnOutsidePeerAnAddressTheTailnetKnows) {
  TailnetNode a;
  Node& alice = UpNode("alice", "a", Key(), &a);
  auto aliceLn = alice.Listen("tcp", ":41642");
  ASSERT_TRUE(aliceLn);

  ToolRun reg = tool({"register", "probe"});
  ASSERT_EQ(reg.exitCode, 0) << reg.err;
  // The address is in the loopback range, so this process can bind it and play the outside peer
  // itself.
  ASSERT_TRUE(std::regex_match(reg.out, std::regex("127\\.100\\.\\d+\\.\\d+\n"))) << reg.out;
  std::string ip = reg.out.substr(0, reg.out.size() - 1);

  ToolRun before = tool({"nodes"});
  ASSERT_EQ(before.exitCode, 0) << before.err;
  // Registering alone does not make a peer online: nothing listens on probe's address yet.
  EXPECT_EQ(before.out, "alice\talice.tandemoor.local.\t" + a.IPs[0] + "\tonline\n" +
                            "probe\tprobe.tandemoor.local.\t" + ip + "\toffline\n");

  // The outside peer listens on its address: it is online and reachable by name.
  auto probeLn = ListenTCP(ip, 41642);
  ASSERT_TRUE(probeLn) << probeLn.error().text();
  // Only the new listener separates this run from the one before, so it is what turns probe
  // online.
  ToolRun after = tool({"nodes"});
  EXPECT_NE(after.out.find("probe\tprobe.tandemoor.local.\t" + ip + "\tonline\n"), std::string::npos)
      << after.out;
  auto toProbe = alice.Dial(Soon(), "tcp", "probe.tandemoor.local.:41642");
  ASSERT_TRUE(toProbe) << toProbe.error().text();
  ASSERT_TRUE((*probeLn)->Accept(Soon()));

  // Dialling from its own address, the outside peer is named by who-is.
  auto fromProbe = DialTCP(Soon(), ip, a.IPs[0], 41642);
  ASSERT_TRUE(fromProbe) << fromProbe.error().text();
  auto in = (*aliceLn)->Accept(Soon());
  ASSERT_TRUE(in);
  // This passes address and port; the later lookups pass a bare address, and both forms must work.
  auto who = alice.WhoIs(Soon(), (*in)->RemoteAddr());
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(*who, "probe");

  // Its name is never taken over, online or not: a second registration
  // gets a name of its own and says so.
  probeLn->reset();
  ToolRun again = tool({"register", "probe"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // The notice goes to stderr, so stdout still holds just the address and its newline.
  EXPECT_NE(again.err.find("probe is taken; registered as probe-1"), std::string::npos) << again.err;
  std::string ip2 = again.out.substr(0, again.out.size() - 1);
  EXPECT_NE(ip2, ip);
  auto stillProbe = alice.WhoIs(Soon(), ip);
  ASSERT_TRUE(stillProbe);
  EXPECT_EQ(*stillProbe, "probe");
  auto newcomer = alice.WhoIs(Soon(), ip2);
  ASSERT_TRUE(newcomer) << newcomer.error().text();
  EXPECT_EQ(*newcomer, "probe-1");
}

TEST_F(ToolTest, UsageAndErrors) {
  // Status 2 is a malformed command line; status 1 is a well-formed command that fails on its
  // control URL.
  struct Case {
    std::vector<std::string> args;
    std::string url;  // empty: the fixture's tailnet
    int exitCode;
    std::string errHas;
  };
  const Case cases[] = {
      {{}, "", 2, "missing command"},
      {{"frobnicate"}, "", 2, "unknown command \"frobnicate\""},
      {{"create-key", "--forever"}, "", 2, "unknown argument \"--forever\""},
      {{"register"}, "", 2, "register needs exactly one NAME"},
      {{"register", "a", "b"}, "", 2, "register needs exactly one NAME"},
      {{"nodes", "extra"}, "", 2, "nodes takes no arguments"},
      {{"nodes"}, "https://headscale.example.com", 1, "not available in this build"},
      {{"create-key"}, "file://relative", 1, "absolute directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun r = runTool(c.url.empty() ? controlURL_ : c.url, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // A failed run prints nothing on stdout, so a caller capturing it cannot take an error for a
    // key or an address.
    EXPECT_EQ(r.out, "");
    if (c.exitCode == 2) {
      EXPECT_NE(r.err.find("usage: tandemoor-tailnet"), std::string::npos);
    }
  }
  // Help that was asked for goes to stdout with status 0, unlike the usage text after a mistake.
  ToolRun help = tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("create-key [--reusable]"), std::string::npos);
  EXPECT_NE(help.out.find("register NAME"), std::string::npos);
}
