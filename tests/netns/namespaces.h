// Network namespaces for tests of several machines: two namespaces joined
// by a virtual Ethernet pair, and a way to run code inside one. Traffic
// stays inside them (and on each one's own loopback).
//
// Making them needs root (CI runs as root).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two namespaces and the veth pair between them; removed on destruction,
// whatever happened. Names carry the pid so parallel runs do not collide.
//
// The addresses may be changed before Make (a real tailnet hands out
// 100.64.0.0/10 itself, so its tests put the pair elsewhere).
struct TwoNamespaces {
  std::string A = "tmA-" + std::to_string(::getpid());
  std::string B = "tmB-" + std::to_string(::getpid());
  std::string IPA = "100.64.7.1", IPB = "100.64.7.2";
  std::string error;

  bool Make() {
    std::string va = "tmva" + std::to_string(::getpid() % 10000000);
    std::string vb = "tmvb" + std::to_string(::getpid() % 10000000);
    const std::vector<std::string> steps = {
        "ip netns add " + A,
        "ip netns add " + B,
        "ip link add " + va + " netns " + A + " type veth peer name " + vb + " netns " + B,
        "ip -n " + A + " addr add " + IPA + "/24 dev " + va,
        "ip -n " + B + " addr add " + IPB + "/24 dev " + vb,
        "ip -n " + A + " link set " + va + " up",
        "ip -n " + B + " link set " + vb + " up",
        // The bridge to the page listens on 127.0.0.1 inside each namespace.
        "ip -n " + A + " link set lo up",
        "ip -n " + B + " link set lo up",
    };
    for (const auto& s : steps) {
      if (Run(s) != 0) {
        error = "\"" + s + "\" failed";
        return false;
      }
    }
    return true;
  }
  ~TwoNamespaces() {
    Run("ip netns del " + A);
    Run("ip netns del " + B);
  }
};

// Runs fn on a thread that has entered namespace `ns`: sockets it opens, the
// threads it starts and the processes it forks live there.
template <class F>
auto InNetns(const std::string& ns, F fn) -> decltype(fn()) {
  std::optional<decltype(fn())> out;
  std::string err;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      err = "cannot enter namespace " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    out.emplace(fn());
  });
  t.join();
  if (!out) throw std::runtime_error(err);
  return std::move(*out);
}

}  // namespace
