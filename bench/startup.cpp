// Start and idle: a node with saved tailnet state (it joined once with a
// key, then stopped) is started again several times; each start is timed
// from the spawn of the process to the first Status answer that says
// "ready" (polled every 2 ms from the moment the launch address appears).
// After each start the node sits idle a few seconds and its resident memory
// (VmRSS) is read; the program alone, no browser.
//
// Baseline, same run: Debian's OpenSSH server started in the foreground on
// a loopback port, timed from spawn to its first banner on that port, and
// its resident memory after the same idle time.
#include <thread>

#include "driver.h"
#include "sshd.h"

using namespace bench;

int main() {
  const bool quick = QuickMode();
  const int runs = quick ? 2 : 5;
  const auto idle = std::chrono::milliseconds(quick ? 1000 : 3000);

  std::vector<double> startMs, urlMs, idleMiB;
  {
    Tailnet net;
    std::string dataDir = net.Root() + "/data-alpha";
    Node* first = Must(net.Start("alpha", true, dataDir), "first start");
    Must(first->WaitReady(), "first start ready");
    Check(first->Stop() == 0, "first stop: clean exit\n" + first->Output());

    for (int i = 0; i < runs; i++) {
      Node* n = Must(net.Start("alpha", false, dataDir), "restart");
      auto st = n->WaitReady(std::chrono::seconds(30), std::chrono::milliseconds(2));
      Check(st.has_value(), "restart ready: " + (st ? std::string() : st.error().text()) + "\n" + n->Log());
      startMs.push_back(MsSince(n->SpawnedAt()));
      urlMs.push_back(std::chrono::duration<double, std::milli>(n->URLAt() - n->SpawnedAt()).count());
      std::this_thread::sleep_for(idle);
      idleMiB.push_back(static_cast<double>(n->RSS()) / kMiB);
      Check(n->Stop() == 0, "restart stop: clean exit\n" + n->Output());
    }
  }

  std::vector<double> sshStartMs, sshIdleMiB;
  {
    Sshd sshd;
    for (int i = 0; i < runs; i++) {
      double ms = Must(sshd.Start(), "sshd start");
      sshStartMs.push_back(ms);
      std::this_thread::sleep_for(idle);
      sshIdleMiB.push_back(static_cast<double>(ReadMemory(sshd.Pid()).rss) / kMiB);
      sshd.Stop();
    }
  }

  Figure start;
  start.id = "start-ready";
  start.title = "start to \"ready\" with saved tailnet state";
  start.unit = "ms";
  start.better = "lower";
  start.runs = startMs;
  start.baseline = Baseline{"sshd start to first banner on loopback", Median(sshStartMs)};
  start.goal = "at most 200 ms";
  start.met = Median(startMs) <= 200;
  start.extra = json{{"launchAddressMs", Median(urlMs)}};
  Print(start);

  Figure mem;
  mem.id = "idle-rss";
  mem.title = "idle resident memory of the program";
  mem.unit = "MiB";
  mem.better = "lower";
  mem.runs = idleMiB;
  mem.baseline = Baseline{"sshd idle resident memory", Median(sshIdleMiB)};
  mem.goal = "at most 25 MiB";
  mem.met = Median(idleMiB) <= 25;
  Print(mem);
  return 0;
}
