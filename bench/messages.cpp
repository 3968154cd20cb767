// Message round trip: two real `tandemoor` processes on a private tailnet.
// Alpha's page calls SendMessage 10,000 times, one at a time; each latency
// runs from just before the call to the moment the matching "message" event
// is read off bravo's event stream. The next message goes once the previous
// one has arrived. Figures: the median and the 99th percentile; "runs" holds
// the figure of each block of 1,000 messages.
//
// Baseline, same run: one line echoed through an ssh session running `cat`
// on Debian's OpenSSH server, started here on 127.0.0.1 with throwaway keys
// (write the line, read it back): an encrypted loopback round trip between
// two processes.
//
// BENCH_QUICK: 1,000 messages.
#include <spawn.h>

#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "driver.h"
#include "sshd.h"

using namespace tandemoor;
using bench::Clock;
using nlohmann::json;

namespace {

constexpr int kWarmup = 50;
constexpr int kBlock = 1000;

// Latencies in ms of `lines` lines echoed by `cat` over ssh; empty when the
// session could not be set up (the reason on stderr).
std::vector<double> sshEcho(bench::Sshd& sshd, int lines) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv{"/usr/bin/ssh", "-T", "-i", sshd.Dir() + "/user_key", "-p",
                                std::to_string(sshd.Port()), "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                "127.0.0.1", "cat"};
  auto env = bench::ChildEnv({});
  auto av = bench::CStrings(argv);
  auto ev = bench::CStrings(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::vector<double> out;
  if (rc != 0) {
    std::fprintf(stderr, "messages: spawn ssh: %s\n", std::strerror(rc));
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return out;
  }
  bench::Leftovers::Get().AddPid(pid);
  auto echo = [&](const std::string& line) -> bool {
    if (::write(toChild[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::string got;
    char buf[256];
    while (got.size() < line.size()) {
      pollfd p{fromChild[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::read(fromChild[0], buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got == line;
  };
  // The first line also waits for the session to come up.
  if (echo("hello\n")) {
    for (int i = 0; i < kWarmup + lines; i++) {
      std::string line = Strf("round trip %d: the quick brown fox\n", i);
      auto t0 = Clock::now();
      if (!echo(line)) {
        out.clear();
        std::fprintf(stderr, "messages: ssh echo failed at line %d\n", i);
        break;
      }
      if (i >= kWarmup) out.push_back(bench::MsSince(t0));
    }
  } else {
    std::fprintf(stderr, "messages: no ssh session\n");
  }
  ::close(toChild[1]);
  ::close(fromChild[0]);
  if (!bench::WaitPid(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    bench::WaitPid(pid, std::chrono::seconds(5));
  }
  bench::Leftovers::Get().DropPid(pid);
  return out;
}

std::vector<double> blocks(const std::vector<double>& all, double (*fig)(const std::vector<double>&)) {
  std::vector<double> out;
  for (size_t i = 0; i < all.size(); i += kBlock)
    out.push_back(fig(std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(i),
                                          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kBlock)))));
  return out;
}

double median(const std::vector<double>& v) { return bench::Median(v); }
double p99(const std::vector<double>& v) { return bench::Percentile(v, 99); }

}  // namespace

int main() {
  bench::Leftovers::InstallSignalCleanup();
  const int count = bench::QuickMode() ? 1000 : 10000;

  std::vector<double> lat;
  {
    bench::Tailnet net;
    bench::Node* a = bench::Must(net.Start("alpha"), "start alpha");
    bench::Node* b = bench::Must(net.Start("bravo"), "start bravo");
    bench::Must(a->WaitReady(), "alpha ready");
    bench::Must(b->WaitReady(), "bravo ready");
    bench::Must(bench::Tailnet::Connect(*a, *b), "connect");

    std::mutex mu;
    std::condition_variable cv;
    int want = -1;
    std::optional<Clock::time_point> arrived;
    b->OnEvent([&](const bench::Event& e) {
      if (e.name != "message" || e.data.value("direction", "") != "in") return;
      std::string text = e.data.value("text", "");
      std::lock_guard lk(mu);
      if (text == Strf("rt %d", want)) {
        arrived = e.at;
        cv.notify_all();
      }
    });

    lat.reserve(static_cast<size_t>(count));
    for (int i = 0; i < kWarmup + count; i++) {
      {
        std::lock_guard lk(mu);
        want = i;
        arrived.reset();
      }
      auto t0 = Clock::now();
      bench::Must(a->Call("SendMessage", json::array({"bravo", Strf("rt %d", i)})), "SendMessage");
      std::unique_lock lk(mu);
      bench::Check(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived.has_value(); }),
                   Strf("message %d never reached bravo's event stream", i));
      if (i >= kWarmup) lat.push_back(std::chrono::duration<double, std::milli>(*arrived - t0).count());
    }
    bench::Check(a->Stop() == 0 && b->Stop() == 0, "nodes stop cleanly");
  }

  std::vector<double> base;
  {
    bench::Sshd sshd;
    if (auto st = sshd.Start(); st) {
      base = sshEcho(sshd, std::min(count, 2000));
    } else {
      std::fprintf(stderr, "messages: sshd: %s\n", st.error().text().c_str());
    }
  }

  double med = bench::Median(lat), tail = bench::Percentile(lat, 99);
  std::fprintf(stderr, "messages: %d round trips: median %.3f ms, p99 %.3f ms, max %.3f ms\n", count, med, tail,
               *std::max_element(lat.begin(), lat.end()));
  std::optional<bench::Baseline> bMed, bTail;
  if (!base.empty()) {
    bMed = bench::Baseline{"ssh session running cat on 127.0.0.1, one line", bench::Median(base)};
    bTail = bench::Baseline{"ssh session running cat on 127.0.0.1, one line, 99th percentile",
                            bench::Percentile(base, 99)};
  }

  bench::Figure f;
  f.id = "message-rtt";
  f.title = Strf("Message round trip, SendMessage to the peer's event, median of %d", count);
  f.unit = "ms";
  f.better = "lower";
  f.runs = blocks(lat, median);
  f.value = med;
  f.baseline = bMed;
  f.goal = "median at most 1 ms";
  f.met = med <= 1;
  bench::Print(f);

  bench::Figure g;
  g.id = "message-rtt-p99";
  g.title = Strf("Message round trip, 99th percentile of %d", count);
  g.unit = "ms";
  g.better = "lower";
  g.runs = blocks(lat, p99);
  g.value = tail;
  g.baseline = bTail;
  g.goal = "99th percentile at most 5 ms";
  g.met = tail <= 5;
  bench::Print(g);
  return 0;
}
