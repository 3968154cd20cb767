// A real Headscale coordination server for tests, offline: inside a network
// namespace of the test, plain HTTP on the namespace's address, its own DERP
// relay and STUN there too, no DERP map fetched from anywhere. Built by
// scripts/build-tailnet-tools.sh into the build folder.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <string>

#include "hostile/target_node.h"
#include "netns/namespaces.h"

namespace {

// The folder of a tool the build script made ("headscale", "tailscale"),
// whatever its version; empty when it was not built (no Go).
inline std::string TailnetTool(const std::string& prefix, const std::string& program) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(TANDEMOOR_TAILNET_TOOLS_DIR, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix + "-v") && !name.ends_with(".tmp") &&
        std::filesystem::exists(e.path() / program))
      return (e.path() / program).string();
  }
  return {};
}

class Headscale {
 public:
  static constexpr int kPort = 8080;

  // `dir`: its configuration, database and keys; `ns` and `ip`: where it listens.
  Headscale(std::string dir, std::string ns, std::string ip)
      : dir_(std::move(dir)), ns_(std::move(ns)), ip_(std::move(ip)) {}
  ~Headscale() { Stop(); }

  std::string URL() const { return "http://" + ip_ + ":" + std::to_string(kPort); }
  std::string Log() const { return hostile::ReadAll(dir_ + "/headscale.log"); }

  // Starts it and waits until it answers its health check.
  ::testing::AssertionResult Start(const std::string& program) {
    program_ = program;
    std::filesystem::create_directories(dir_);
    std::ofstream(config()) << "server_url: " << URL() << "\n"
        << "listen_addr: " << ip_ << ":" << kPort << "\n"
        << "metrics_listen_addr: \"\"\n"
        << "grpc_listen_addr: 127.0.0.1:50443\n"
        << "disable_check_updates: true\n"
        << "noise:\n  private_key_path: " << dir_ << "/noise_private.key\n"
        << "prefixes:\n  v4: 100.64.0.0/10\n  v6: fd7a:115c:a1e0::/48\n  allocation: sequential\n"
        << "derp:\n  server:\n    enabled: true\n    region_id: 999\n    region_code: test\n"
        << "    region_name: Test DERP\n    stun_listen_addr: " << ip_ << ":3478\n"
        << "    private_key_path: " << dir_ << "/derp_server_private.key\n"
        << "    automatically_add_embedded_derp_region: true\n"
        << "    ipv4: " << ip_ << "\n    ipv6: \"none\"\n"
        << "  urls: []\n  paths: []\n  auto_update_enabled: false\n"
        << "database:\n  type: sqlite\n  sqlite:\n    path: " << dir_ << "/db.sqlite\n"
        << "unix_socket: " << dir_ << "/headscale.sock\n"
        << "unix_socket_permission: \"0770\"\n"
        << "log:\n  level: info\n"
        << "dns:\n  magic_dns: true\n  base_domain: tailtest.example\n  override_local_dns: false\n"
        << "  nameservers:\n    global: []\n";
    std::string log = dir_ + "/headscale.log";
    pid_ = InNetns(ns_, [&] {
      pid_t p = ::fork();
      if (p == 0) {
        ::freopen(log.c_str(), "w", stdout);
        ::freopen(log.c_str(), "a", stderr);
        ::execl(program_.c_str(), "headscale", "-c", config().c_str(), "serve", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      return p;
    });
    bool up = hostile::WaitUntil([&] {
      return InNetns(ns_, [&] {
        httplib::Client c(ip_, kPort);
        c.set_connection_timeout(std::chrono::seconds(1));
        auto res = c.Get("/health");
        return res && res->status == 200;
      }) || !alive();
    }, std::chrono::seconds(60));
    if (!up || !alive()) return ::testing::AssertionFailure() << "headscale did not start\n" << Log();
    if (Cli("users create tester -o json").find("\"id\"") == std::string::npos)
      return ::testing::AssertionFailure() << "headscale made no user\n" << Log();
    return ::testing::AssertionSuccess();
  }

  // A new pre-authorization key of the test's user.
  std::string CreateKey(bool reusable) {
    std::string out = Cli(std::string("preauthkeys create -u 1 -e 1h") + (reusable ? " --reusable" : ""));
    auto at = out.find("hskey-auth-");
    if (at == std::string::npos) return {};
    auto end = out.find_first_of(" \r\n", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // One command of headscale's own CLI (it talks to the server over its
  // Unix socket); its output.
  std::string Cli(const std::string& args) {
    std::string cmd = program_ + " -c " + config() + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf{};
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      ::pclose(p);
    }
    return out;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!hostile::WaitUntil([&] { return !alive(); }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  std::string config() const { return dir_ + "/config.yaml"; }
  bool alive() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  std::string dir_, ns_, ip_, program_;
  pid_t pid_ = -1;
};

}  // namespace
