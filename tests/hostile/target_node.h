// A real tandemoor process in browser mode as the node under attack, and the
// pieces a hostile test needs around it: its bridge (the operations, the
// page's event stream) and snapshots of the files under a folder.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/page_session.h"

extern char** environ;

namespace hostile {

using nlohmann::json;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `ok` until it holds or `timeout` passes.
template <class F>
bool WaitUntil(F ok, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every regular file under `root`, as paths relative to it.
inline std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

// The program as a child process in browser mode; its output goes to files
// in `outDir`. The destructor kills a process that is still running.
class TargetNode {
 public:
  // `extraEnv`: more TANDEMOOR_ settings ("NAME=value") for this run.
  TargetNode(const std::string& name, const std::string& dataDir, const std::string& key,
             const std::string& controlURL, const std::string& outDir,
             const std::vector<std::string>& extraEnv = {})
      : name_(name), dataDir_(dataDir), out_(outDir + "/" + name + ".out") {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (!v.starts_with("TANDEMOOR_")) vars.push_back(v);
    }
    vars.push_back("TANDEMOOR_UI=browser");
    vars.push_back("TANDEMOOR_DIR=" + dataDir);
    vars.push_back("TANDEMOOR_HOSTNAME=" + name);
    vars.push_back("TANDEMOOR_AUTHKEY=" + key);
    vars.push_back("TANDEMOOR_CONTROL_URL=" + controlURL);
    vars.insert(vars.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The program starts with the usual desktop limit of open files,
      // whatever this test process was given.
      if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur > 1024) {
        nofile.rlim_cur = 1024;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
      }
      ::freopen(out_.c_str(), "w", stdout);
      ::freopen(out_.c_str(), "a", stderr);
      ::execle(TANDEMOOR_PROGRAM, "tandemoor", static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }

  ~TargetNode() {
    StopEvents();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& DataDir() const { return dataDir_; }

  // Output and log, for failure messages.
  std::string Diagnostics() const {
    return "\n--- " + name_ + " output\n" + ReadAll(out_) + "\n--- " + name_ + " log\n" +
           ReadAll(dataDir_ + "/tandemoor.log");
  }

  // True while the process runs.
  bool Alive() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }

  // Waits for the launch address, takes the page's session, waits for the
  // state `want` ("ready" unless told; at most `timeout`) and starts reading
  // the page's event stream.
  ::testing::AssertionResult Open(const std::string& want = "ready",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::smatch m;
    std::string out;
    static const std::regex kURL(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]+))");
    if (!WaitUntil([&] {
          out = ReadAll(out_);
          return std::regex_search(out, m, kURL) || !Alive();
        }) ||
        m.empty())
      return ::testing::AssertionFailure() << "no launch address" << Diagnostics();
    host_ = m[1].str();
    port_ = std::stoi(m[2].str());
    session_ = shelltest::PageSession::Trade(m[0].str());
    if (!session_) return ::testing::AssertionFailure() << "token exchange failed" << Diagnostics();
    bool ready = WaitUntil([&] {
      auto st = Call("Status");
      return (st.first == 200 && st.second.value("state", "") == want) || !Alive();
    }, timeout);
    if (!ready || !Alive()) return ::testing::AssertionFailure() << "never " << want << Diagnostics();
    eventsClient_.emplace(host_, port_);
    eventsClient_->set_read_timeout(std::chrono::seconds(600));
    events_ = std::jthread([this] { readEvents(); });
    return ::testing::AssertionSuccess();
  }

  // POST /_/call/<op> with the arguments; the status and the JSON answer.
  std::pair<int, json> Call(const std::string& op, const json& args = json::array()) {
    httplib::Client c(host_, port_);
    c.set_read_timeout(std::chrono::seconds(20));
    auto res = c.Post("/_/call/" + op, session_.Headers(), args.dump(), "application/json");
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Everything the event stream has said so far.
  std::string Events() {
    std::lock_guard lk(evMu_);
    return eventText_;
  }

  // Ends the process with SIGTERM; its exit status, or nullopt when it
  // did not end in time (it is then killed).
  std::optional<int> Stop() {
    StopEvents();
    if (!status_ && Alive()) ::kill(pid_, SIGTERM);
    WaitUntil([&] { return !Alive(); }, std::chrono::seconds(20));
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return std::nullopt;
    }
    return status_;
  }

 private:
  void readEvents() {
    eventsClient_->Get("/_/events", session_.Headers(), [this](const char* d, size_t n) {
      std::lock_guard lk(evMu_);
      eventText_.append(d, n);
      return !stopEvents_.load();
    });
  }

  void StopEvents() {
    stopEvents_ = true;
    if (eventsClient_) eventsClient_->stop();
    if (events_.joinable()) events_.join();
  }

  std::string name_, dataDir_, out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int port_ = 0;
  std::string host_;
  shelltest::PageSession session_;
  std::atomic<bool> stopEvents_{false};
  std::optional<httplib::Client> eventsClient_;
  std::mutex evMu_;
  std::string eventText_;
  std::jthread events_;
};

}  // namespace hostile
