#include "shell/conn_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <httplib.h>

namespace tandemoor {

namespace {

using Clock = std::chrono::steady_clock;

// How much of a waiting connection's input is looked at for the end of the
// headers; a client with more header text than this goes to a worker, where
// the library's own limits and the watch's deadline apply.
constexpr size_t kPeekBytes = 16384;
// Reads of the kernel's socket table before a new connection is given up
// as not found (see FindAccepted).
constexpr int kTableReads = 3;

std::string PeerKey(const std::string& addr, int port) { return addr + ":" + std::to_string(port); }

}  // namespace

struct ConnWatch::Shared {
  ConnWatchOptions opts;
  in_addr_t addr = 0;  // network order

  enum class State { Waiting, Queued, Running, InRequest };
  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    ino_t ino = 0;
    std::string peer;
    State state = State::Waiting;
    Clock::time_point deadline = Clock::time_point::max();
    bool authenticated = false;   // its current or last request
    std::function<void()> task;   // while Waiting
  };

  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> byId;
  std::unordered_map<std::string, std::shared_ptr<Conn>> byPeer;
  std::unordered_set<ino_t> inodes;  // of every socket the watch knows
  uint64_t nextId = 1;

  // The inodes of the server's accepted sockets that the watch does not
  // know yet, each once, from one read of the kernel's table. Under mu.
  bool ReadFresh(std::vector<ino_t>& fresh) {
    fresh.clear();
    FILE* f = std::fopen("/proc/self/net/tcp", "re");
    if (f == nullptr) return false;
    char line[512];
    char local[64];
    unsigned st = 0;
    unsigned long inode = 0;
    // The address as the kernel prints it: the 32-bit value in the host's
    // order, then the port.
    char want[32];
    std::snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(addr), static_cast<unsigned>(opts.port));
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &st, &inode) != 3) continue;
      if (st == 0x0A || inode == 0 || std::strcmp(local, want) != 0) continue;  // 0x0A: listening
      auto i = static_cast<ino_t>(inode);
      if (!inodes.contains(i) && std::find(fresh.begin(), fresh.end(), i) == fresh.end()) fresh.push_back(i);
    }
    std::fclose(f);
    return true;
  }

  // The one socket accepted since the last call: a socket of the server's
  // own address and port, not the listening one, not known yet. The
  // library hands its task queue a function, not the socket, and accepts on
  // its own thread right before; so the watch finds the socket itself.
  // It does so without touching any descriptor: the kernel's table of the
  // TCP sockets gives the inodes on our address and port, and the
  // names of /proc/self/fd give the descriptor of an inode. (A call on every
  // descriptor would act on those other threads are opening and closing.)
  //
  // The kernel writes that table while other threads and processes open and
  // close sockets, and a read of it then repeats or skips a line now and
  // then: a socket listed twice is still one socket, and one that was
  // skipped is looked for again in a fresh read.
  int FindAccepted(ino_t* ino) {
    std::vector<ino_t> fresh;
    {
      std::lock_guard lk(mu);
      for (int attempt = 0; attempt < kTableReads; ++attempt) {
        if (!ReadFresh(fresh)) return -1;
        if (!fresh.empty()) break;
      }
      // Never expected; if it happens, those sockets are left to the
      // library alone rather than mistaken for one another.
      if (fresh.size() != 1) {
        for (ino_t i : fresh) inodes.insert(i);
        return -1;
      }
    }
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const std::string name = "socket:[" + std::to_string(fresh[0]) + "]";
    int found = -1;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      if (std::string_view(target, static_cast<size_t>(n)) == name) {
        found = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(d);
    if (found >= 0) *ino = fresh[0];
    return found;
  }

  static std::string PeerOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return PeerKey(buf, ntohs(sin->sin_port));
  }

  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    byId.erase(c->id);
    auto it = byPeer.find(c->peer);
    if (it != byPeer.end() && it->second == c) byPeer.erase(it);
    inodes.erase(c->ino);
  }

  // Ends a connection that a worker holds. The worker may close the socket
  // at any moment and the number be reused, so the shutdown goes through a
  // duplicate that is checked to be the same socket.
  static void Cut(const Conn& c) {
    int d = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return;
    struct stat st {};
    if (::fstat(d, &st) == 0 && st.st_ino == c.ino) ::shutdown(d, SHUT_RDWR);
    ::close(d);
  }

  std::shared_ptr<Conn> ByPeer(const std::string& addr, int port) {
    auto it = byPeer.find(PeerKey(addr, port));
    return it == byPeer.end() ? nullptr : it->second;
  }
};

namespace {

using Shared = ConnWatch::Shared;

class WatchQueue : public httplib::TaskQueue {
 public:
  explicit WatchQueue(std::shared_ptr<Shared> s)
      : s_(std::move(s)), pool_(s_->opts.workers) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    poller_ = std::thread([this] { Run(); });
  }

  ~WatchQueue() override {
    StopPoller();
    ::close(ep_);
    ::close(wake_);
  }

  void enqueue(std::function<void()> fn) override {
    ino_t ino = 0;
    int fd = s_->FindAccepted(&ino);
    if (fd < 0) return pool_.enqueue(std::move(fn));
    auto c = std::make_shared<Shared::Conn>();
    c->fd = fd;
    c->ino = ino;
    c->peer = Shared::PeerOf(fd);
    c->deadline = Clock::now() + s_->opts.headerTime;
    std::weak_ptr<Shared> weak = s_;
    c->task = [fn = std::move(fn), c, weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lk(s->mu);
        c->state = Shared::State::Running;
        c->deadline = Clock::now() + s->opts.headerTime;
      }
      fn();
      if (auto s = weak.lock()) s->Forget(c);
    };
    {
      std::lock_guard lk(s_->mu);
      c->id = s_->nextId++;
      s_->byId[c->id] = c;
      if (!c->peer.empty()) s_->byPeer[c->peer] = c;
      s_->inodes.insert(ino);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->id;
    // Input that came before this is reported at once.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Release(c->id, false);
  }

  void shutdown() override {
    StopPoller();
    // Connections still waiting are ended; their tasks run to close them.
    std::vector<uint64_t> waiting;
    {
      std::lock_guard lk(s_->mu);
      for (const auto& [id, c] : s_->byId) {
        if (c->state == Shared::State::Waiting) waiting.push_back(id);
      }
    }
    for (uint64_t id : waiting) Release(id, true);
    pool_.shutdown();
  }

 private:
  void StopPoller() {
    if (!poller_.joinable()) return;
    stop_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    poller_.join();
  }

  // Hands a waiting connection to the workers (after shutting it down when
  // it ran out of time: its task then only closes it).
  void Release(uint64_t id, bool cut) {
    std::function<void()> task;
    {
      std::lock_guard lk(s_->mu);
      auto it = s_->byId.find(id);
      if (it == s_->byId.end() || it->second->state != Shared::State::Waiting) return;
      auto& c = it->second;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
      if (cut) ::shutdown(c->fd, SHUT_RDWR);
      c->state = Shared::State::Queued;
      c->deadline = Clock::time_point::max();
      task = std::move(c->task);
      c->task = nullptr;
    }
    pool_.enqueue(std::move(task));
  }

  // Whether a waiting connection is worth a worker: its headers are all
  // there, or it ended, or it failed.
  bool Ready(uint64_t id) {
    int fd;
    {
      std::lock_guard lk(s_->mu);
      auto it = s_->byId.find(id);
      if (it == s_->byId.end() || it->second->state != Shared::State::Waiting) return false;
      fd = it->second->fd;  // stays open while waiting: only its task closes it
    }
    char buf[kPeekBytes];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (n == 0 || static_cast<size_t>(n) == sizeof buf) return true;
    std::string_view v(buf, static_cast<size_t>(n));
    return v.find("\r\n\r\n") != std::string_view::npos || v.find("\n\n") != std::string_view::npos;
  }

  // Ends what ran out of time: waiting connections are handed over shut
  // down, held ones are shut down under their worker.
  void Sweep() {
    std::vector<uint64_t> late;
    {
      auto now = Clock::now();
      std::lock_guard lk(s_->mu);
      for (auto& [id, c] : s_->byId) {
        if (c->deadline > now) continue;
        if (c->state == Shared::State::Waiting) {
          late.push_back(id);
        } else if (c->state == Shared::State::Running) {
          Shared::Cut(*c);
          c->deadline = Clock::time_point::max();
        }
      }
    }
    for (uint64_t id : late) Release(id, true);
  }

  void Run() {
    epoll_event evs[64];
    while (!stop_) {
      int n = ::epoll_wait(ep_, evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) continue;  // woken to stop
        if (Ready(id)) Release(id, false);
      }
      Sweep();
    }
  }

  std::shared_ptr<Shared> s_;
  httplib::ThreadPool pool_;
  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

}  // namespace

ConnWatch::ConnWatch(ConnWatchOptions opts) : shared_(std::make_shared<Shared>()) {
  shared_->opts = std::move(opts);
  ::inet_pton(AF_INET, shared_->opts.address.c_str(), &shared_->addr);
}

ConnWatch::~ConnWatch() = default;

httplib::TaskQueue* ConnWatch::NewTaskQueue() { return new WatchQueue(shared_); }

void ConnWatch::RequestStarted(const std::string& remoteAddr, int remotePort) {
  std::lock_guard lk(shared_->mu);
  if (auto c = shared_->ByPeer(remoteAddr, remotePort)) {
    c->state = Shared::State::InRequest;
    c->deadline = Clock::time_point::max();
  }
}

void ConnWatch::RequestAuthenticated(const std::string& remoteAddr, int remotePort, bool ok) {
  std::lock_guard lk(shared_->mu);
  if (auto c = shared_->ByPeer(remoteAddr, remotePort)) c->authenticated = ok;
}

void ConnWatch::RequestDone(const std::string& remoteAddr, int remotePort) {
  std::lock_guard lk(shared_->mu);
  if (auto c = shared_->ByPeer(remoteAddr, remotePort)) {
    c->state = Shared::State::Running;
    const auto& o = shared_->opts;
    c->deadline = Clock::now() + (c->authenticated ? o.keepAlive + o.headerTime : o.refusedGrace);
  }
}

}  // namespace tandemoor
