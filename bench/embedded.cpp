// The embedded tailnet node against a real Headscale, offline, in a network
// namespace (as the embedded suite runs it), against the local tailnet in
// the same run:
//   - start to "ready": a first join with a fresh key, and a start with the
//     node's saved state (goals: 10 s and 3 s);
//   - idle resident memory of the program on the embedded node (goal 64 MiB);
//   - the message round trip (SendMessage to the peer's "message" event) and
//     a 1 GiB sling (SendSling to the peer's "sling" record "complete")
//     between two embedded nodes in two namespaces, beside the same between
//     two nodes of the local tailnet on loopback: what user-space networking
//     and the socket pair to the Go stack cost.
//
// Needs root (namespaces), the embedded node in the program and Headscale
// built by scripts/build-tailnet-tools.sh; without them it says why and
// reports nothing. BENCH_QUICK: fewer runs, 200 messages, a 256 MiB sling.
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/text.h"
#include "driver.h"
#include "netns/headscale.h"
#include "netns/namespaces.h"

namespace fs = std::filesystem;
using namespace tandemoor;
using bench::Clock;
using nlohmann::json;

namespace {

constexpr int kWarmup = 20;

// Runs every call of a node inside its namespace: its sockets (the bridge
// on 127.x, the event stream) live there.
struct Placed {
  bench::Node* node;
  std::string ns;
  template <class F>
  auto In(F fn) {
    return InNetns(ns, fn);
  }
  Result<json> Call(const std::string& op, json args = json::array()) {
    return In([&] { return node->Call(op, args); });
  }
};

// Round trips of `count` messages from a to b (a's call to b's event).
std::vector<double> roundTrips(const std::function<Result<json>(const std::string&, json)>& callA, bench::Node& b,
                               const std::string& bName, int count) {
  // The stream's handlers stay registered: their state outlives this call.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int want = -1;
    std::optional<Clock::time_point> arrived;
  };
  auto st = std::make_shared<State>();
  b.OnEvent([st](const bench::Event& e) {
    if (e.name != "message" || e.data.value("direction", "") != "in") return;
    std::lock_guard lk(st->mu);
    if (e.data.value("text", "") == Strf("rt %d", st->want)) {
      st->arrived = e.at;
      st->cv.notify_all();
    }
  });
  std::vector<double> lat;
  for (int i = 0; i < kWarmup + count; i++) {
    {
      std::lock_guard lk(st->mu);
      st->want = i;
      st->arrived.reset();
    }
    auto t0 = Clock::now();
    bench::Must(callA("SendMessage", json::array({bName, Strf("rt %d", i)})), "SendMessage");
    std::unique_lock lk(st->mu);
    bench::Check(st->cv.wait_for(lk, std::chrono::seconds(20), [&] { return st->arrived.has_value(); }),
                 Strf("message %d never arrived", i));
    if (i >= kWarmup) lat.push_back(std::chrono::duration<double, std::milli>(*st->arrived - t0).count());
  }
  st->want = -1;
  return lat;
}

// Seconds for one sling of `path` from a to b.
double slingSeconds(const std::function<Result<json>(const std::string&, json)>& callA, bench::Node& b,
                    const std::string& bName, const std::string& path) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> status;
  };
  auto st = std::make_shared<State>();
  std::string filename = fs::path(path).filename().string();
  b.OnEvent([st, filename](const bench::Event& e) {
    if (e.name != "sling" || e.data.value("filename", "") != filename) return;
    std::string status = e.data.value("status", "");
    if (status != "complete" && status != "failed" && status != "cancelled") return;
    std::lock_guard lk(st->mu);
    if (!st->status) st->status = status;
    st->cv.notify_all();
  });
  auto t0 = Clock::now();
  bench::Must(callA("SendSling", json::array({bName, path})), "SendSling");
  std::unique_lock lk(st->mu);
  bench::Check(st->cv.wait_for(lk, std::chrono::minutes(10), [&] { return st->status.has_value(); }),
               "sling never ended");
  bench::Check(*st->status == "complete", "sling ended " + *st->status);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string makeFile(const std::string& dir, const std::string& name, int64_t size) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(5);
  for (auto& c : block) c = static_cast<char>(rng());
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
    block[0] = static_cast<char>(left);  // no two MiB alike
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
  }
  return path;
}

}  // namespace

int main() {
  bench::Leftovers::InstallSignalCleanup();
  const bool quick = bench::QuickMode();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "embedded: needs root for the network namespaces; nothing measured\n");
    return 0;
  }
  if (!TANDEMOOR_PROGRAM_HAS_EMBEDDED_NODE || TailnetTool("headscale", "headscale").empty()) {
    std::fprintf(stderr, "embedded: no embedded node or no Headscale (built with Go); nothing measured\n");
    return 0;
  }
  const int joins = quick ? 2 : 4, starts = quick ? 2 : 5, messages = quick ? 200 : 1000;
  const int64_t slingBytes = (quick ? 256LL : 1024LL) << 20;
  const std::string program = bench::BuildDir() + "/tandemoor";
  std::string tmp = bench::Must(bench::MakeTempDir("embedded"), "temp folder");
  bench::Leftovers::Get().AddDir(tmp);

  TwoNamespaces net;
  net.IPA = "10.203.0.1";
  net.IPB = "10.203.0.2";
  bench::Check(net.Make(), "namespaces: " + net.error);
  Headscale hs(tmp + "/headscale", net.A, net.IPA);
  bench::Check(static_cast<bool>(hs.Start(TailnetTool("headscale", "headscale"))), "headscale start\n" + hs.Log());

  std::vector<std::unique_ptr<bench::Node>> nodes;
  auto launch = [&](const std::string& ns, const std::string& name, const std::string& dir,
                    const std::string& key) -> Placed {
    nodes.push_back(std::make_unique<bench::Node>(name, dir));
    bench::Node* n = nodes.back().get();
    std::vector<std::string> env{"TANDEMOOR_UI=browser", "TANDEMOOR_DIR=" + dir, "TANDEMOOR_HOSTNAME=" + name,
                                 "TANDEMOOR_CONTROL_URL=" + hs.URL(), "TS_DEBUG_USE_DERP_HTTP=1"};
    if (!key.empty()) env.push_back("TANDEMOOR_AUTHKEY=" + key);
    bench::Must(InNetns(ns, [&] {
      auto st = n->Launch(program, bench::ChildEnv(env));
      // The event stream's connection is made here, in the namespace.
      if (st) n->OnEvent([](const bench::Event&) {});
      return st;
    }), "launch " + name);
    return Placed{n, ns};
  };
  auto sinceSpawn = [](Placed& p) {
    auto st = p.In([&] { return p.node->WaitReady(std::chrono::seconds(120), std::chrono::milliseconds(2)); });
    bench::Check(st.has_value(), p.node->Name() + " ready: " + (st ? "" : st.error().text()) + "\n" + p.node->Log());
    return bench::MsSince(p.node->SpawnedAt());
  };

  // First joins, each a new node with a fresh key.
  std::vector<double> joinMs;
  for (int i = 0; i < joins; i++) {
    Placed p = launch(net.A, Strf("joiner%d", i), tmp + Strf("/joiner%d", i), hs.CreateKey(false));
    joinMs.push_back(sinceSpawn(p));
    bench::Check(p.node->Stop() == 0, "joiner stops cleanly");
  }

  // Starts with saved state, and the idle memory after each.
  std::vector<double> startMs, idleMiB;
  std::string alphaDir = tmp + "/alpha";
  {
    Placed p = launch(net.A, "alpha", alphaDir, hs.CreateKey(false));
    sinceSpawn(p);
    bench::Check(p.node->Stop() == 0, "alpha stops cleanly");
  }
  for (int i = 0; i < starts; i++) {
    Placed p = launch(net.A, "alpha", alphaDir, "");
    startMs.push_back(sinceSpawn(p));
    std::this_thread::sleep_for(std::chrono::seconds(quick ? 1 : 3));
    idleMiB.push_back(static_cast<double>(p.node->RSS()) / bench::kMiB);
    bench::Check(p.node->Stop() == 0, "alpha stops cleanly");
  }

  // Two embedded nodes across the pair.
  std::string file = makeFile(tmp, "sling.bin", slingBytes);
  std::vector<double> embRtt;
  double embSling = 0;
  {
    Placed a = launch(net.A, "alpha", alphaDir, "");
    Placed b = launch(net.B, "bravo", tmp + "/bravo", hs.CreateKey(false));
    sinceSpawn(a);
    sinceSpawn(b);
    auto lists = [](Placed& p, const std::string& name, const char* flag) {
      auto rows = p.Call("ListPeers");
      if (!rows || !rows->is_array()) return false;
      for (const auto& r : *rows)
        if (r.value("name", "") == name && r.value(flag, false)) return true;
      return false;
    };
    bench::Check(hostile::WaitUntil([&] { return lists(a, "bravo", "tailnetOnline"); }, std::chrono::seconds(60)),
                 "alpha sees bravo online");
    bench::Must(a.Call("Connect", json::array({"bravo"})), "connect");
    bench::Check(hostile::WaitUntil([&] { return lists(b, "alpha", "connected"); }, std::chrono::seconds(60)),
                 "alpha and bravo connect");
    auto callA = [&](const std::string& op, json args) { return a.Call(op, std::move(args)); };
    embRtt = roundTrips(callA, *b.node, "bravo", messages);
    embSling = slingSeconds(callA, *b.node, "bravo", file);
    bench::Check(a.node->Stop() == 0 && b.node->Stop() == 0, "embedded nodes stop cleanly");
  }
  nodes.clear();

  // The same over the local tailnet.
  std::vector<double> localRtt;
  double localSling = 0;
  {
    bench::Tailnet local;
    bench::Node* a = bench::Must(local.Start("alpha"), "local alpha");
    bench::Node* b = bench::Must(local.Start("bravo"), "local bravo");
    bench::Must(a->WaitReady(), "local alpha ready");
    bench::Must(b->WaitReady(), "local bravo ready");
    bench::Must(bench::Tailnet::Connect(*a, *b), "local connect");
    auto callA = [&](const std::string& op, json args) { return a->Call(op, std::move(args)); };
    localRtt = roundTrips(callA, *b, "bravo", messages);
    localSling = slingSeconds(callA, *b, "bravo", file);
    bench::Check(a->Stop() == 0 && b->Stop() == 0, "local nodes stop cleanly");
  }
  hs.Stop();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  bench::Leftovers::Get().DropDir(tmp);

  const double mb = static_cast<double>(slingBytes) / 1e6;
  bench::Figure join;
  join.id = "embedded-first-join";
  join.title = "start to \"ready\" on the embedded node, first join with a fresh key (Headscale in a namespace)";
  join.unit = "ms";
  join.better = "lower";
  join.runs = joinMs;
  join.goal = "at most 10 s";
  join.met = bench::Median(joinMs) <= 10000;
  bench::Print(join);

  bench::Figure start;
  start.id = "embedded-start-ready";
  start.title = "start to \"ready\" on the embedded node with saved state";
  start.unit = "ms";
  start.better = "lower";
  start.runs = startMs;
  start.goal = "at most 3 s";
  start.met = bench::Median(startMs) <= 3000;
  bench::Print(start);

  bench::Figure mem;
  mem.id = "embedded-idle-rss";
  mem.title = "idle resident memory of the program on the embedded node";
  mem.unit = "MiB";
  mem.better = "lower";
  mem.runs = idleMiB;
  mem.goal = "at most 64 MiB";
  mem.met = bench::Median(idleMiB) <= 64;
  bench::Print(mem);

  bench::Figure rtt;
  rtt.id = "embedded-message-rtt";
  rtt.title = Strf("message round trip between two embedded nodes across namespaces, median of %d", messages);
  rtt.unit = "ms";
  rtt.better = "lower";
  rtt.value = bench::Median(embRtt);
  rtt.runs = {bench::Median(embRtt), bench::Percentile(embRtt, 99)};
  rtt.baseline = bench::Baseline{"the same over the local tailnet (loopback)", bench::Median(localRtt)};
  rtt.goal = "report the cost";
  rtt.met = true;
  rtt.extra = json{{"p99Ms", bench::Percentile(embRtt, 99)}, {"localP99Ms", bench::Percentile(localRtt, 99)}};
  bench::Print(rtt);

  bench::Figure sling;
  sling.id = "embedded-sling";
  sling.title = Strf("sling of %.0f MiB between two embedded nodes across namespaces", mb * 1e6 / bench::kMiB);
  sling.unit = "MB/s";
  sling.better = "higher";
  sling.runs = {mb / embSling};
  sling.baseline = bench::Baseline{"the same over the local tailnet (loopback)", mb / localSling};
  sling.goal = "report the cost";
  sling.met = true;
  bench::Print(sling);
  return 0;
}
