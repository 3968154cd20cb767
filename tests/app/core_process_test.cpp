// The built program, twice, on a private tailnet: each runs in browser mode
// with its own data directory, the page's calls go over HTTP with the
// session cookie, and SIGTERM ends each cleanly after telling its peers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <vector>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/page_session.h"
#include "tailnet/local.h"

extern char** environ;

namespace tandemoor::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string ProgramPath() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "tandemoor").string();
}

// Starts the program in browser mode with this process's environment less
// every TANDEMOOR_ variable, plus `env`, with `args` after its name.
int SpawnProgram(pid_t* pid, const posix_spawn_file_actions_t& fa, const std::vector<std::string>& env,
                 std::vector<std::string> args = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("TANDEMOOR_")) envs.emplace_back(*e);
  envs.push_back("TANDEMOOR_UI=browser");
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = ProgramPath();
  std::vector<char*> argv{prog.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return posix_spawn(pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
}

// One running copy of the program.
class Program {
 public:
  Program(const std::string& name, const std::string& dir, const std::vector<std::string>& env) : name_(name) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> envs = {"TANDEMOOR_DIR=" + dir, "TANDEMOOR_HOSTNAME=" + name};
    envs.insert(envs.end(), env.begin(), env.end());
    int rc = SpawnProgram(&pid_, fa, envs);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    EXPECT_EQ(rc, 0);
    outFd_ = out[0];
  }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
  }

  // Reads standard output until the page's address shows, then trades the
  // token for the page's session.
  bool Open() {
    const std::string marker = "Open http://";
    std::string text;
    auto until = Clock::now() + std::chrono::seconds(20);
    auto lineDone = [&] {
      size_t m = text.find(marker);
      return m != std::string::npos && text.find('\n', m) != std::string::npos;
    };
    while (!lineDone()) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      char buf[512];
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    size_t at = text.find(marker) + 5;
    std::string url = text.substr(at, text.find('\n', at) - at);
    std::string hostport = url.substr(7, url.find('/', 7) - 7);
    origin_ = "http://" + hostport;
    port_ = std::stoi(hostport.substr(hostport.rfind(':') + 1));
    host_ = hostport.substr(0, hostport.rfind(':'));
    client_ = std::make_unique<httplib::Client>(host_, port_);
    session_ = shelltest::PageSession::Trade(url);
    return static_cast<bool>(session_);
  }

  // Calls an operation; the JSON body of the answer and its status.
  std::pair<int, json> Call(const std::string& op, const json& args) {
    auto res = client_->Post("/_/call/" + op, session_.Headers(), args.dump(), "application/json");
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Calls until `ok` holds for the result (or the time is up).
  json CallUntil(const std::string& op, const json& args, const std::function<bool(const json&)>& ok) {
    json last;
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      auto [status, body] = Call(op, args);
      last = body;
      if (status == 200 && ok(body)) return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << name_ << ": " << op << " never satisfied; last " << last.dump();
    return last;
  }

  // Every UI event the page would have seen so far, as event-stream text,
  // up to the first that holds `until` (a failure when none does within a
  // minute: the stream's keep-alives would otherwise hold it open for good).
  std::string EventsSoFar(const std::string& until) {
    std::string got;
    httplib::Headers h = session_.Headers();
    h.emplace("Last-Event-ID", "0");
    httplib::Client c(host_, port_);
    c.set_read_timeout(std::chrono::seconds(20));
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    c.Get("/_/events", h, [&](const char* data, size_t n) {
      got.append(data, n);
      return got.find(until) == std::string::npos && Clock::now() < deadline;
    });
    if (got.find(until) == std::string::npos) ADD_FAILURE() << name_ << ": no event with " << until << " came";
    return got;
  }

  // SIGKILL: the program gets no chance to tidy anything up.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

  // SIGTERM, then the exit status (-1 when it did not end in time).
  int Stop() {
    ::kill(pid_, SIGTERM);
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int outFd_ = -1;
  int port_ = 0;
  std::string host_;
  std::string origin_;
  shelltest::PageSession session_;
  std::unique_ptr<httplib::Client> client_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder under /tmp with a private tailnet's control in it, and
// the environment that lets a program join that tailnet.
void PrivateTailnet(std::string& root, std::vector<std::string>& env) {
  char tmpl[] = "/tmp/tm-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root = tmpl;
  auto ctl = LocalControl::Open(root + "/control");
  ASSERT_TRUE(ctl);
  auto key = ctl->CreateKey(/*reusable=*/true);
  ASSERT_TRUE(key);
  env = {"TANDEMOOR_AUTHKEY=" + *key, "TANDEMOOR_CONTROL_URL=file://" + root + "/control"};
}

TEST(ProcessTest, TwoProgramsTalkAndStopCleanly) {
  if (!fs::exists(ProgramPath())) GTEST_SKIP() << "the program is not built";
  std::string root;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(PrivateTailnet(root, env));

  {
    Program alice("alice", root + "/alice", env);
    Program bob("bob", root + "/bob", env);
    ASSERT_TRUE(alice.Open());
    ASSERT_TRUE(bob.Open());
    auto ready = [](const json& s) { return s.value("state", "") == "ready"; };
    alice.CallUntil("Status", json::array(), ready);
    bob.CallUntil("Status", json::array(), ready);

    auto [st, body] = alice.Call("Connect", json::array({"bob"}));
    ASSERT_EQ(st, 200) << body.dump();
    bob.CallUntil("ListPeers", json::array(), [](const json& rows) {
      return rows.is_array() && rows.size() == 1 && rows[0]["name"] == "alice" && rows[0]["connected"] == true;
    });

    // An operation's error comes back as the call's error.
    auto [est, ebody] = alice.Call("Connect", json::array({""}));
    EXPECT_NE(est, 200);
    EXPECT_EQ(ebody["error"], "peer name required");

    auto [mst, mbody] = alice.Call("SendMessage", json::array({"bob", "hello from alice"}));
    ASSERT_EQ(mst, 200) << mbody.dump();
    bob.CallUntil("ListMessages", json::array({"alice", 50}), [](const json& msgs) {
      return msgs.is_array() && msgs.size() == 1 && msgs[0]["text"] == "hello from alice" &&
             msgs[0]["direction"] == "in";
    });

    EXPECT_EQ(alice.Stop(), 0);
    std::string events = bob.EventsSoFar("BYE: window closed");
    EXPECT_NE(events.find("BYE: window closed"), std::string::npos) << events;
    EXPECT_EQ(bob.Stop(), 0);
  }

  std::string log = ReadFile(root + "/alice/tandemoor.log");
  EXPECT_NE(log.find(R"(main: starting (hostname="alice", dir=")" + root + "/alice\")"), std::string::npos) << log;
  EXPECT_NE(log.find("main: distFS root entries: ["), std::string::npos) << log;
  EXPECT_NE(log.find("init: ready (self={Hostname:alice "), std::string::npos) << log;
  EXPECT_NE(log.find("main: window shell returned: <nil>, exiting"), std::string::npos) << log;
  EXPECT_EQ(fs::status(root + "/alice").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* f : {"/tandemoor.log", "/store.db"})
    EXPECT_EQ(fs::status(root + "/alice" + f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
  EXPECT_TRUE(fs::exists(root + "/alice/store.db"));
  EXPECT_TRUE(fs::exists(root + "/alice/tailscaled.state"));

  std::error_code ec;
  fs::remove_all(root, ec);
}

// Whether two files hold the same bytes, read a MiB at a time.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

// The size of the one partial file in `dir`; 0 when there is none.
int64_t HeldBytes(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".part") {
      auto n = fs::file_size(it->path(), ec);
      return ec ? 0 : static_cast<int64_t>(n);
    }
  return 0;
}

void SlingGoesOnAfterAKill(bool killSender) {
  std::string root;
  std::vector<std::string> env;
  ASSERT_NO_FATAL_FAILURE(PrivateTailnet(root, env));
  // Pseudo-random bytes, so that a misplaced piece shows.
  const int64_t size = int64_t{256} << 20;
  const std::string source = root + "/big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int64_t left = size; left > 0; left -= int64_t{1} << 20) {
      for (auto& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto ready = [](const json& s) { return s.value("state", "") == "ready"; };
  const std::string held = root + "/bob/catch/alice/.partial";

  {
    std::optional<Program> alice(std::in_place, "alice", root + "/alice", env);
    std::optional<Program> bob(std::in_place, "bob", root + "/bob", env);
    ASSERT_TRUE(alice->Open());
    ASSERT_TRUE(bob->Open());
    alice->CallUntil("Status", json::array(), ready);
    bob->CallUntil("Status", json::array(), ready);
    auto [st, body] = alice->Call("Connect", json::array({"bob"}));
    ASSERT_EQ(st, 200) << body.dump();

    auto [sst, sent] = alice->Call("SendSling", json::array({"bob", source}));
    ASSERT_EQ(sst, 200) << sent.dump();
    ASSERT_TRUE(sent.is_string()) << sent.dump();
    const std::string id = sent.get<std::string>();

    // Killed once a good part has arrived, well before the end.
    int64_t atKill = 0;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      atKill = HeldBytes(held);
      if (atKill >= size / 16) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::optional<Program>& killed = killSender ? alice : bob;
    const std::string name = killSender ? "alice" : "bob";
    killed->Kill();
    atKill = HeldBytes(held);
    ASSERT_GT(atKill, 0);
    ASSERT_LT(atKill, size) << "the sling ended before the kill";
    if (!killSender) {
      json cut = alice->CallUntil("ListSlings", json::array({"bob"}), [&](const json& rows) {
        return rows.is_array() && rows.size() == 1 && rows[0]["id"] == id && rows[0]["status"] == "failed";
      });
      // The listed card says why, as the live one did, and offers to go on.
      EXPECT_NE(cut.at(0).value("reason", ""), "") << cut.dump();
      EXPECT_EQ(cut.at(0).value("resumable", false), true) << cut.dump();
    }

    killed.emplace(name, root + "/" + name, env);
    ASSERT_TRUE(killed->Open());
    killed->CallUntil("Status", json::array(), ready);
    // The sender offers the cut sling again when it reaches the peer.
    alice->CallUntil("Connect", json::array({"bob"}), [](const json&) { return true; });

    json done = bob->CallUntil("ListSlings", json::array({"alice"}), [&](const json& rows) {
      return rows.is_array() && !rows.empty() && rows[0]["id"] == id && rows[0]["status"] == "complete";
    });
    ASSERT_TRUE(done.is_array() && !done.empty()) << done.dump();
    // It went on from what the killed receiver held (the page's card says
    // so): the second leg sent the rest only, so the bytes sent in all stay
    // well under twice the file.
    int64_t resumedFrom = 0;
    std::istringstream events(bob->EventsSoFar("\"status\":\"complete\""));
    for (std::string line; std::getline(events, line);) {
      if (!line.starts_with("data: ")) continue;
      json ev = json::parse(line.substr(6), nullptr, false);
      if (ev.is_object() && ev.value("id", "") == id && ev.value("status", "") == "complete")
        resumedFrom = ev.value("resumedFrom", int64_t{0});
    }
    EXPECT_GE(resumedFrom, atKill) << done.dump();
    EXPECT_LT(resumedFrom, size);
    EXPECT_TRUE(SameBytes(source, done[0].value("path", ""))) << done.dump();
    EXPECT_EQ(HeldBytes(held), 0);
    json sentList = alice->CallUntil("ListSlings", json::array({"bob"}), [&](const json& rows) {
      return rows.is_array() && rows.size() == 1 && rows[0]["status"] == "complete";
    });
    // A reloaded page's cards say where the sling went on from, on both
    // sides, and no longer why it was cut.
    for (const json* list : {&done, &sentList}) {
      EXPECT_EQ(list->at(0).value("resumedFrom", int64_t{0}), resumedFrom) << list->dump();
      EXPECT_FALSE(list->at(0).contains("reason")) << list->dump();
    }
  }

  std::error_code ec;
  fs::remove_all(root, ec);
}


// A large sling, and one side killed partway: the receiver's partial
// survives the kill, and so does the sender's note of the sling; once the
// killed side runs again and the sender reconnects, the sling goes on from
// what was held and arrives whole.
TEST(ProcessTest, ASlingGoesOnAfterEitherSideIsKilled) {
  if (!fs::exists(ProgramPath())) GTEST_SKIP() << "the program is not built";
  for (bool killSender : {false, true}) {
    SCOPED_TRACE(killSender ? "the sender killed" : "the receiver killed");
    ASSERT_NO_FATAL_FAILURE(SlingGoesOnAfterAKill(killSender));
  }
}

// A data folder that other users may change is refused before anything is
// written into it, the log included: the program says why and stops.
TEST(ProcessTest, RefusesADataFolderOthersMayWrite) {
  if (!fs::exists(ProgramPath())) GTEST_SKIP() << "the program is not built";
  char tmpl[] = "/tmp/tm-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string dir = root + "/shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);

  int errPipe[2];
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(SpawnProgram(&pid, fa, {"TANDEMOOR_DIR=" + dir}), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  std::string err;
  char buf[512];
  pollfd p{errPipe[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0) {
    ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(errPipe[0]);
  int status = 0;
  pid_t done = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); done == 0 && Clock::now() < until;) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done != pid) {
    ::kill(pid, SIGKILL);  // still running: it took the folder
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program ran with a data folder that others may write";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  }
  EXPECT_NE(err.find("tandemoor: refusing the data folder: folder \"" + dir + "\" may be written by other users"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_empty(dir));

  std::error_code ec;
  fs::remove_all(root, ec);
}

// Reads a pipe to its end (the writer gone), for at most `limit`.
std::string ReadToEnd(int fd, std::chrono::seconds limit) {
  std::string out;
  char buf[4096];
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// --help and --version print and exit before anything is made or started:
// no data folder, no log, no node. Any other argument is a mistake, said
// on standard error, and starts nothing either.
TEST(ProcessTest, HelpAndVersionPrintAndExitWithoutStarting) {
  if (!fs::exists(ProgramPath())) GTEST_SKIP() << "the program is not built";
  char tmpl[] = "/tmp/tm-process-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string dir = root + "/data";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;        // what standard output holds, as a pattern
    std::string errHas;     // what standard error holds ("" for nothing)
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, R"(usage: tandemoor \[--help \| --version\]\n[\s\S]*TANDEMOOR_DIR[\s\S]*)", ""},
      {{"-h"}, 0, R"(usage: tandemoor [\s\S]*)", ""},
      // One line: the name and the version number.
      {{"--version"}, 0, R"(tandemoor \d+\.\d+\.\d+\n)", ""},
      {{"-V"}, 0, R"(tandemoor \d+\.\d+\.\d+\n)", ""},
      {{"--frobnicate"}, 2, "", "tandemoor: unexpected argument \"--frobnicate\""},
      {{"--help", "extra"}, 2, "", "tandemoor: unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(SpawnProgram(&pid, fa, {"TANDEMOOR_DIR=" + dir, "TANDEMOOR_HOSTNAME=helpful"}, c.args), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    std::string said = ReadToEnd(out[0], std::chrono::seconds(20));
    std::string complained = ReadToEnd(err[0], std::chrono::seconds(5));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    pid_t done = 0;
    for (auto until = Clock::now() + std::chrono::seconds(10); done == 0 && Clock::now() < until;) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done != pid) {
      ::kill(pid, SIGKILL);  // it went on to start
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not exit; it said: " << said;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_TRUE(std::regex_match(said, std::regex(c.out))) << said;
    if (c.errHas.empty()) EXPECT_EQ(complained, "");
    else EXPECT_NE(complained.find(c.errHas), std::string::npos) << complained;
    EXPECT_FALSE(fs::exists(dir)) << "a data folder was made";
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tandemoor::testing
