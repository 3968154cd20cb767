// An OpenSSH server of Debian's as a same-run baseline: started by the
// benchmark on 127.0.0.1 and a free high port, with throwaway host and user
// keys and a private sshd_config in a temporary folder, stopped and removed
// afterwards. Scp() copies a file to it with the matching client options.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "driver.h"

namespace bench {

// A port nobody listens on at the moment of asking.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Connects to 127.0.0.1:port and reads the server's first line; true once
// it starts with "SSH-" (the server is up and answering).
inline bool SSHBanner(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    if (::poll(&p, 1, 2000) == 1 && ::read(fd, buf, 4) == 4) ok = std::string_view(buf, 4) == "SSH-";
  }
  ::close(fd);
  return ok;
}

class Sshd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/sshd";

  Sshd() = default;
  ~Sshd() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      Leftovers::Get().DropDir(dir_);
    }
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Makes the keys and the configuration (once).
  Status Prepare() {
    if (!dir_.empty()) return {};
    auto d = MakeTempDir("sshd");
    if (!d) return std::unexpected(d.error());
    dir_ = *d;
    Leftovers::Get().AddDir(dir_);
    for (const char* k : {"host_key", "user_key"}) {
      auto r = RunCapture({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ + "/" + k}, ChildEnv({}));
      if (!r) return std::unexpected(r.error());
    }
    std::error_code ec;
    fs::copy_file(dir_ + "/user_key.pub", dir_ + "/authorized_keys", ec);
    if (ec) return Fail("authorized_keys: " + ec.message());
    // sshd's privilege separation wants its empty folder; Debian's service
    // makes it at boot, a container may lack it.
    if (!fs::exists("/run/sshd", ec)) {
      fs::create_directories("/run/sshd", ec);
      ::chmod("/run/sshd", 0755);
    }
    port_ = FreeLoopbackPort();
    std::ofstream cfg(dir_ + "/sshd_config");
    cfg << "ListenAddress 127.0.0.1\n"
        << "Port " << port_ << "\n"
        << "HostKey " << dir_ << "/host_key\n"
        << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
        << "PidFile none\n"
        << "StrictModes no\n"
        << "UsePAM no\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication yes\n"
        << "PermitRootLogin prohibit-password\n"
        << "Subsystem sftp internal-sftp\n"
        << "LogLevel ERROR\n";
    if (!cfg) return Fail("cannot write sshd_config");
    return {};
  }

  // Starts the server in the foreground (-D) and waits until it answers
  // with its banner; answers the milliseconds from spawn to that answer.
  Result<double> Start(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    TRY(Prepare());
    auto t0 = Clock::now();
    auto pid = Spawn({kProgram, "-D", "-e", "-f", dir_ + "/sshd_config"}, ChildEnv({}), nullptr);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    Leftovers::Get().AddPid(pid_);
    while (!SSHBanner(port_)) {
      if (MsSince(t0) > static_cast<double>(timeout.count()) || WaitPid(pid_, std::chrono::milliseconds(0))) {
        Stop();
        return Fail("sshd did not start on port " + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return MsSince(t0);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitPid(pid_, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      WaitPid(pid_, std::chrono::seconds(5));
    }
    Leftovers::Get().DropPid(pid_);
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

  // How long one copy took, and the CPU time it cost both ends (the scp
  // client with its ssh, and the server's processes for the session).
  struct Copy {
    double secs = 0;
    double cpuSecs = 0;
  };

  // Copies `src` to `dst` on this server with scp (Debian's defaults for
  // protocol and cipher).
  Result<Copy> Scp(const std::string& src, const std::string& dst,
                   std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    // The client is our child, and the session's processes are reaped by
    // the server: their times are in our children's and the server's.
    double cpu0 = ChildrenCpuSeconds() + ReapedCpuSeconds(pid_);
    auto t0 = Clock::now();
    auto r = RunCapture({"/usr/bin/scp", "-q", "-i", dir_ + "/user_key", "-P", std::to_string(port_), "-o",
                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                         "-o", "LogLevel=ERROR", src, "127.0.0.1:" + dst},
                        ChildEnv({}), timeout);
    if (!r) return std::unexpected(r.error());
    double secs = MsSince(t0) / 1000.0;
    // The session's process may end a moment after the client: its time
    // counts once the server has reaped it.
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until && HasChildren(pid_);)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Copy{secs, ChildrenCpuSeconds() + ReapedCpuSeconds(pid_) - cpu0};
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
