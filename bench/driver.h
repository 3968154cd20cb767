// Drives real tandemoor processes for the benchmarks: a private local
// tailnet in a temporary folder, nodes started in browser mode on it, their
// operations called over the web bridge, their UI events read from the
// bridge's event stream, their memory read from /proc; and the one-line
// result format every benchmark program prints.
//
//   bench::Tailnet net;                       // temp folder + control dir
//   auto a = net.Start("alpha");              // fresh key, waits for the URL
//   a->WaitReady();                           // Status says "ready"
//   a->OnEvent([](const bench::Event& e) {}); // every UI event, as it arrives
//   auto r = a->Call("SendMessage", {"bravo", "hi"});
//   a->PeakRSS();  a->Stop();
//
// The build folder holding `tandemoor` and `tandemoor-tailnet` is
// BENCH_BUILD_DIR, else the folder of the running benchmark program. The
// temporary folder goes under BENCH_TMPDIR, else TMPDIR, else /tmp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "shell/page_session.h"

extern char** environ;

namespace bench {

using nlohmann::json;
using tandemoor::Fail;
using tandemoor::Result;
using tandemoor::Status;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Small helpers

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The p-th percentile (0..100) by nearest rank.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

inline bool QuickMode() {
  const char* q = std::getenv("BENCH_QUICK");
  return q != nullptr && *q != '\0' && std::string(q) != "0";
}

inline std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

inline std::string BuildDir() {
  std::string d = EnvOr("BENCH_BUILD_DIR", "");
  if (!d.empty()) return fs::absolute(d).string();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

inline std::string TempRoot() {
  return EnvOr("BENCH_TMPDIR", EnvOr("TMPDIR", "/tmp"));
}

// A fresh folder under TempRoot(), e.g. MakeTempDir("sling").
inline Result<std::string> MakeTempDir(const std::string& stem) {
  std::string tmpl = TempRoot() + "/tandemoor-bench-" + stem + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return std::string(buf.data());
}

// Our environment without TANDEMOOR_* entries, plus `extra` ("K=V").
inline std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TANDEMOOR_", 10) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

inline std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv[0] (a path) with `env`; its stdout and stderr go to *outFd
// (read end of a pipe) when outFd is given, else to /dev/null.
inline Result<pid_t> Spawn(std::vector<std::string> argv, std::vector<std::string> env, int* outFd,
                           const std::string& stdinPath = "/dev/null") {
  int fds[2] = {-1, -1};
  if (outFd != nullptr && ::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  if (outFd != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  auto av = CStrings(argv);
  auto ev = CStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (outFd != nullptr) ::close(fds[1]);
  if (rc != 0) {
    if (outFd != nullptr) ::close(fds[0]);
    return Fail("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  if (outFd != nullptr) *outFd = fds[0];
  return pid;
}

// Waits up to `timeout` for pid; the exit status (as waitpid gives it) or
// nothing when it is still running.
inline std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs a program to its end (bounded by `timeout`, then killed) and answers
// its output; a non-zero exit is an error carrying the output.
inline Result<std::string> RunCapture(std::vector<std::string> argv, std::vector<std::string> env,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  int fd = -1;
  std::string name = argv[0];
  auto pid = Spawn(std::move(argv), std::move(env), &fd);
  if (!pid) return std::unexpected(pid.error());
  std::string out;
  auto end = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto st = WaitPid(*pid, std::chrono::milliseconds(std::max<int64_t>(
                              0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count())));
  if (!st) {
    ::kill(*pid, SIGKILL);
    WaitPid(*pid, std::chrono::seconds(5));
    return Fail(name + ": timed out");
  }
  if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return Fail(name + " failed (status " + std::to_string(*st) + "): " + out);
  return out;
}

// Resident and peak resident memory of a process, in bytes (VmRSS and
// VmHWM of /proc/<pid>/status); 0 when it cannot be read.
struct Memory {
  int64_t rss = 0;
  int64_t peak = 0;
};

inline Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](const char* key, int64_t* out) {
      size_t k = std::strlen(key);
      if (line.compare(0, k, key) == 0) *out = std::atoll(line.c_str() + k) * 1024;
    };
    field("VmRSS:", &m.rss);
    field("VmHWM:", &m.peak);
  }
  return m;
}

// Fields `first` to `last` of /proc/<pid>/stat (clock ticks) summed, in
// seconds; 0 when they cannot be read.
inline double StatSeconds(pid_t pid, int first, int last) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ')', which ends field 2.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= last && rest >> field; i++)
    if (i >= first) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time a process has used so far (user and system, all its threads).
inline double CpuSeconds(pid_t pid) { return StatSeconds(pid, 14, 15); }

// CPU time of the children a process has waited for (cutime and cstime).
inline double ReapedCpuSeconds(pid_t pid) { return StatSeconds(pid, 16, 17); }

// Whether a process has children that it has not yet reaped.
inline bool HasChildren(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string first;
  return static_cast<bool>(in >> first);
}

// CPU time of the children this process has waited for.
inline double ChildrenCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

constexpr double kMiB = 1024.0 * 1024.0;

// Children and folders still to clean up if a failed check ends the program
// before their owners' destructors run.
struct Leftovers {
  std::mutex mu;
  std::vector<pid_t> pids;
  std::vector<std::string> dirs;

  static Leftovers& Get() {
    static Leftovers l;
    return l;
  }
  void AddPid(pid_t p) {
    std::lock_guard lk(mu);
    pids.push_back(p);
    for (auto& s : slots) {
      pid_t none = 0;
      if (s.compare_exchange_strong(none, p)) break;
    }
    InstallSignalCleanup();
  }
  void DropPid(pid_t p) {
    std::lock_guard lk(mu);
    std::erase(pids, p);
    for (auto& s : slots) {
      pid_t mine = p;
      if (s.compare_exchange_strong(mine, 0)) break;
    }
  }

  // The same children, readable from a signal handler.
  std::atomic<pid_t> slots[64] = {};

  // SIGTERM/SIGINT/SIGHUP (a `timeout` that ran out, ^C) kill the children
  // before the program dies, so no node outlives its benchmark.
  static void InstallSignalCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
      struct sigaction sa{};
      sa.sa_handler = [](int sig) {
        for (auto& s : Get().slots) {
          pid_t p = s.load();
          if (p > 0) ::kill(p, SIGKILL);
        }
        ::_exit(128 + sig);
      };
      sigemptyset(&sa.sa_mask);
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    });
  }
  void AddDir(const std::string& d) {
    std::lock_guard lk(mu);
    dirs.push_back(d);
  }
  void DropDir(const std::string& d) {
    std::lock_guard lk(mu);
    std::erase(dirs, d);
  }
  // Kills every child left and removes every folder left.
  void CleanUp() {
    std::lock_guard lk(mu);
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      WaitPid(p, std::chrono::seconds(5));
    }
    pids.clear();
    for (auto& d : dirs) {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
    dirs.clear();
  }
};

// ---------------------------------------------------------------------------
// One node

// A UI event as the page's event stream delivered it.
struct Event {
  std::string name;
  json data;
  Clock::time_point at;  // when the event's block was read off the stream
};

class Node {
 public:
  Node(std::string name, std::string dataDir) : name_(std::move(name)), dataDir_(std::move(dataDir)) {}
  ~Node() { Kill(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DataDir() const { return dataDir_; }
  const std::string& URL() const { return url_; }
  pid_t Pid() const { return pid_; }
  Clock::time_point SpawnedAt() const { return spawnedAt_; }
  // When the launch address appeared on the output.
  Clock::time_point URLAt() const { return urlAt_; }
  std::string Output() const {
    std::lock_guard lk(mu_);
    return output_;
  }
  std::string Log() const {
    std::ifstream in(dataDir_ + "/tandemoor.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Memory ReadMemory() const { return bench::ReadMemory(pid_); }
  int64_t RSS() const { return ReadMemory().rss; }
  int64_t PeakRSS() const { return ReadMemory().peak; }

  // Starts the program with the given environment and waits up to
  // `timeout` for its launch address; then trades the token for the
  // page's session.
  Status Launch(const std::string& program, std::vector<std::string> env,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    int fd = -1;
    spawnedAt_ = Clock::now();
    auto pid = Spawn({program}, std::move(env), &fd);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    Leftovers::Get().AddPid(pid_);
    outFd_ = fd;
    reader_ = std::jthread([this] { readOutput(); });
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, timeout, [&] { return !url_.empty() || outClosed_; }))
        return Fail(name_ + ": printed no address in time\n" + output_);
      if (url_.empty()) return Fail(name_ + ": exited before printing its address\n" + output_);
    }
    return login();
  }

  // Calls an operation of the bridge with a JSON array of arguments and
  // answers its JSON result. One call at a time per node (calls from
  // several threads queue); a connection is kept open between calls.
  Result<json> Call(const std::string& op, json args = json::array(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::lock_guard lk(callMu_);
    if (!client_) {
      client_ = std::make_unique<httplib::Client>(host_, port_);
      client_->set_keep_alive(true);
      client_->set_tcp_nodelay(true);
    }
    client_->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 1, 0);
    auto res = client_->Post(("/_/call/" + op).c_str(), session_.Headers(), args.dump(), "application/json");
    if (!res) return Fail(name_ + ": " + op + ": " + httplib::to_string(res.error()));
    json value;
    try {
      value = res->body.empty() ? json(nullptr) : json::parse(res->body);
    } catch (const std::exception& e) {
      return Fail(name_ + ": " + op + ": bad answer: " + res->body.substr(0, 200));
    }
    if (res->status != 200) {
      std::string text = value.is_object() && value.contains("error") ? value["error"].dump() : res->body;
      return Fail(name_ + ": " + op + ": status " + std::to_string(res->status) + ": " + text);
    }
    return value;
  }

  // Every UI event from now on goes to `fn`, called on the stream's reader
  // thread (keep it short). Opens the event stream on first use; waits
  // until the stream is open.
  void OnEvent(std::function<void(const Event&)> fn) {
    {
      std::lock_guard lk(evMu_);
      handlers_.push_back(std::move(fn));
    }
    openEvents();
  }

  // Waits for an event named `name` for which `pred` holds, arriving from
  // now on; answers it, or an error at the timeout.
  Result<Event> WaitEvent(const std::string& name, std::function<bool(const json&)> pred,
                          std::chrono::milliseconds timeout) {
    auto w = std::make_shared<Waiter>();
    w->name = name;
    w->pred = std::move(pred);
    {
      std::lock_guard lk(evMu_);
      waiters_.push_back(w);
    }
    openEvents();
    std::unique_lock lk(evMu_);
    bool got = evCv_.wait_for(lk, timeout, [&] { return w->hit.has_value(); });
    waiters_.remove(w);
    if (!got) return Fail(name_ + ": no \"" + name + "\" event in time");
    return *w->hit;
  }

  // Polls Status every `interval` until its state is "ready"; answers the
  // status, or an error when the state is "error" or time is up.
  Result<json> WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    auto end = Clock::now() + timeout;
    for (;;) {
      auto st = Call("Status");
      if (st && st->value("state", "") == "ready") return st;
      if (st && st->value("state", "") == "error") return Fail(name_ + ": " + st->dump());
      if (Clock::now() >= end) return Fail(name_ + ": not ready in time: " + (st ? st->dump() : st.error().text()));
      std::this_thread::sleep_for(interval);
    }
  }

  // SIGTERM, then waits; SIGKILL after `timeout`. Answers the wait status
  // (0 for a clean exit).
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (pid_ <= 0) return exitStatus_;
    closeClients();
    ::kill(pid_, SIGTERM);
    auto st = WaitPid(pid_, timeout);
    if (!st) {
      ::kill(pid_, SIGKILL);
      st = WaitPid(pid_, std::chrono::seconds(10));
      exitStatus_ = -1;
    } else {
      exitStatus_ = *st;
    }
    finish();
    return exitStatus_;
  }

  void Kill() {
    if (pid_ <= 0) return;
    closeClients();
    ::kill(pid_, SIGKILL);
    WaitPid(pid_, std::chrono::seconds(10));
    exitStatus_ = -1;
    finish();
  }

 private:
  struct Waiter {
    std::string name;
    std::function<bool(const json&)> pred;
    std::optional<Event> hit;
  };

  void readOutput() {
    static const std::regex kURL(R"((http://127\.\d+\.\d+\.\d+:\d+/\?token=[0-9A-Za-z]+))");
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      output_.append(buf, static_cast<size_t>(n));
      if (url_.empty()) {
        std::smatch m;
        if (std::regex_search(output_, m, kURL)) {
          url_ = m[1];
          urlAt_ = Clock::now();
          cv_.notify_all();
        }
      }
    }
    std::lock_guard lk(mu_);
    outClosed_ = true;
    cv_.notify_all();
  }

  Status login() {
    // http://<loopback address>:<port>/?token=<t>
    std::string rest = url_.substr(std::strlen("http://"));
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    host_ = rest.substr(0, colon);
    port_ = std::stoi(rest.substr(colon + 1, slash - colon - 1));
    origin_ = "http://" + rest.substr(0, slash);
    session_ = shelltest::PageSession::Trade(url_);
    if (!session_) return Fail(name_ + ": login: refused (status " + std::to_string(session_.status) + ")");
    return {};
  }

  void openEvents() {
    std::unique_lock lk(evMu_);
    if (events_.joinable()) {
      evCv_.wait(lk, [&] { return streamOpen_ || streamEnded_; });
      return;
    }
    events_ = std::jthread([this] { readEvents(); });
    evCv_.wait(lk, [&] { return streamOpen_ || streamEnded_; });
  }

  void readEvents() {
    {
      std::lock_guard lk(evMu_);
      sseClient_ = std::make_unique<httplib::Client>(host_, port_);
      sseClient_->set_read_timeout(3600, 0);
    }
    std::string buf;
    sseClient_->Get(
        "/_/events", session_.Headers(),
        [this](const httplib::Response&) {
          std::lock_guard lk(evMu_);
          streamOpen_ = true;
          evCv_.notify_all();
          return true;
        },
        [&](const char* data, size_t len) {
          auto at = Clock::now();
          buf.append(data, len);
          size_t i;
          while ((i = buf.find("\n\n")) != std::string::npos) {
            deliver(std::string_view(buf).substr(0, i), at);
            buf.erase(0, i + 2);
          }
          return !stopping_.load();
        });
    std::lock_guard lk(evMu_);
    streamEnded_ = true;
    evCv_.notify_all();
  }

  void deliver(std::string_view block, Clock::time_point at) {
    Event ev;
    ev.at = at;
    std::string data;
    size_t pos = 0;
    while (pos <= block.size()) {
      size_t nl = block.find('\n', pos);
      std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (line.starts_with("event: ")) ev.name = line.substr(7);
      else if (line.starts_with("data: ")) data += line.substr(6);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (ev.name.empty()) return;
    try {
      ev.data = json::parse(data);
    } catch (const std::exception&) {
      ev.data = data;
    }
    std::vector<std::function<void(const Event&)>*> hs;
    {
      std::lock_guard lk(evMu_);
      for (auto& h : handlers_) hs.push_back(&h);
      for (auto& w : waiters_) {
        if (!w->hit && w->name == ev.name && (!w->pred || w->pred(ev.data))) {
          w->hit = ev;
          evCv_.notify_all();
        }
      }
    }
    // Handlers are only ever added, never removed, so the pointers hold.
    for (auto* h : hs) (*h)(ev);
  }

  void closeClients() {
    stopping_ = true;
    std::lock_guard lk(evMu_);
    if (sseClient_) sseClient_->stop();
  }

  void finish() {
    Leftovers::Get().DropPid(pid_);
    pid_ = -1;
    if (events_.joinable()) events_.join();
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
  }

  std::string name_;
  std::string dataDir_;
  pid_t pid_ = -1;
  int exitStatus_ = 0;
  int outFd_ = -1;
  Clock::time_point spawnedAt_{};
  Clock::time_point urlAt_{};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::string url_;
  bool outClosed_ = false;
  std::jthread reader_;

  std::string host_;
  int port_ = 0;
  std::string origin_;
  shelltest::PageSession session_;
  std::mutex callMu_;
  std::unique_ptr<httplib::Client> client_;

  std::mutex evMu_;
  std::condition_variable evCv_;
  std::list<std::function<void(const Event&)>> handlers_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::unique_ptr<httplib::Client> sseClient_;
  bool streamOpen_ = false;
  bool streamEnded_ = false;
  std::atomic<bool> stopping_{false};
  std::jthread events_;
};

// ---------------------------------------------------------------------------
// A private local tailnet

class Tailnet {
 public:
  Tailnet() {
    auto d = MakeTempDir("net");
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      std::exit(2);
    }
    root_ = *d;
    Leftovers::Get().AddDir(root_);
    fs::create_directories(root_ + "/control");
    ::chmod((root_ + "/control").c_str(), 0700);
    build_ = BuildDir();
  }
  ~Tailnet() {
    nodes_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
    Leftovers::Get().DropDir(root_);
  }
  Tailnet(const Tailnet&) = delete;
  Tailnet& operator=(const Tailnet&) = delete;

  const std::string& Root() const { return root_; }
  // More "K=V" entries for the nodes started from now on.
  std::vector<std::string> ExtraEnv;
  std::string ControlURL() const { return "file://" + root_ + "/control"; }
  std::string Program() const { return build_ + "/tandemoor"; }
  std::string Tool() const { return build_ + "/tandemoor-tailnet"; }

  Result<std::string> CreateKey(bool reusable = false) {
    std::vector<std::string> argv{Tool(), "create-key"};
    if (reusable) argv.push_back("--reusable");
    auto out = RunCapture(argv, ChildEnv({"TANDEMOOR_CONTROL_URL=" + ControlURL()}));
    if (!out) return std::unexpected(out.error());
    std::string key = *out;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    if (key.empty()) return Fail("create-key printed nothing");
    return key;
  }

  // The environment a node runs with: browser mode, its data folder, its
  // name, this tailnet, and the key when one is given.
  std::vector<std::string> NodeEnv(const std::string& name, const std::string& dataDir,
                                   const std::string& authKey) const {
    std::vector<std::string> extra{"TANDEMOOR_UI=browser", "TANDEMOOR_DIR=" + dataDir,
                                   "TANDEMOOR_HOSTNAME=" + name, "TANDEMOOR_CONTROL_URL=" + ControlURL()};
    if (!authKey.empty()) extra.push_back("TANDEMOOR_AUTHKEY=" + authKey);
    extra.insert(extra.end(), ExtraEnv.begin(), ExtraEnv.end());
    return ChildEnv(extra);
  }

  // Starts a node and waits for its launch address (not for "ready").
  // withKey: a fresh key (first start); false: saved state (a restart of
  // a node whose `dataDir` was used before). An empty dataDir makes one.
  Result<Node*> Start(const std::string& name, bool withKey = true, std::string dataDir = {}) {
    if (dataDir.empty()) dataDir = root_ + "/data-" + name + "-" + std::to_string(nodes_.size());
    std::string key;
    if (withKey) {
      auto k = CreateKey();
      if (!k) return std::unexpected(k.error());
      key = *k;
    }
    auto node = std::make_unique<Node>(name, dataDir);
    auto st = node->Launch(Program(), NodeEnv(name, dataDir, key));
    if (!st) return std::unexpected(st.error());
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
  }

  // Connects a to b and waits until each lists the other as connected.
  static Status Connect(Node& a, Node& b, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto r = a.Call("Connect", json::array({b.Name()}));
    if (!r) return std::unexpected(r.error());
    auto end = Clock::now() + timeout;
    auto sees = [](Node& x, const std::string& other) {
      auto peers = x.Call("ListPeers");
      if (!peers || !peers->is_array()) return false;
      for (const auto& p : *peers) {
        if (p.value("name", "") == other && p.value("connected", false)) return true;
      }
      return false;
    };
    while (!(sees(a, b.Name()) && sees(b, a.Name()))) {
      if (Clock::now() >= end) return Fail(a.Name() + " and " + b.Name() + " did not connect in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

 private:
  std::string root_;
  std::string build_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// ---------------------------------------------------------------------------
// Results

struct Baseline {
  std::string name;
  double value = 0;
};

// One figure of a benchmark. value is the median of runs unless set.
struct Figure {
  std::string id;
  std::string title;
  std::string unit;
  std::string better = "higher";  // "higher" or "lower"
  std::vector<double> runs;
  std::optional<double> value;  // default: Median(runs)
  std::optional<Baseline> baseline;
  std::string goal;
  bool met = false;
  json extra = nullptr;  // optional details, kept in the line as "extra"
};

inline double Round(double v, int digits = 3) {
  double f = std::pow(10.0, digits);
  return std::round(v * f) / f;
}

// Prints the figure as one "RESULT {json}" line on stdout.
inline void Print(const Figure& f) {
  json j;
  j["id"] = f.id;
  j["title"] = f.title;
  j["value"] = Round(f.value.value_or(Median(f.runs)));
  j["unit"] = f.unit;
  j["better"] = f.better;
  json runs = json::array();
  for (double r : f.runs) runs.push_back(Round(r));
  j["runs"] = runs;
  if (f.baseline) j["baseline"] = json{{"name", f.baseline->name}, {"value", Round(f.baseline->value)}};
  else j["baseline"] = nullptr;
  j["goal"] = f.goal;
  j["met"] = f.met;
  if (!f.extra.is_null()) j["extra"] = f.extra;
  std::printf("RESULT %s\n", j.dump().c_str());
  std::fflush(stdout);
}

// A correctness check of a benchmark: on failure says why on stderr and
// ends the program with status 1 (the harness reports it as a failure).
inline void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  Leftovers::Get().CleanUp();
  std::_Exit(1);
}

template <typename T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Check(false, what + ": " + r.error().text());
  return std::move(*r);
}

inline void Must(Status s, const std::string& what) {
  if (!s) Check(false, what + ": " + s.error().text());
}

}  // namespace bench
