// Slings: a file of random bytes (1 GiB; 64 MiB in quick mode; SLING_BYTES
// to choose) sent from node A to node B, two real processes connected over
// a private local tailnet. Each run is timed from the SendSling call on A
// to the "sling" event with status "complete" on B's page stream; the file
// B received must have the source's SHA-256. Reported beside it:
//   - the peak resident memory (VmHWM) of each process over all runs;
//   - how often "sling-progress" reached each page during the run (the
//     highest count in any one-second window, per sling), and whether the
//     final "complete" record reached both pages.
// Baseline, same run: Debian's scp of the same file to a file over loopback,
// to an sshd of our own (see sshd.h), one copy right after each sling of the
// new protocol: this machine's speed drifts from minute to minute (scp alone
// has ranged from 180 to 300 MB/s within an hour), so each pair is measured
// under the same conditions.
//
// Each side has one untimed warm-up copy first. This VM backs its memory on
// first touch: a copy into page-cache pages that were never used costs
// about 1.7 s of system time per GiB, against 0.2 s into pages freed by an
// earlier file. Without the warm-up the first sling always paid that, and
// the scp right after it reused the pages the sling's file had freed.
//
// The same slings between two nodes that offer none of the newer features
// (TANDEMOOR_PEER_FEATURES empty: 64 KiB SLING_CHUNKs in base64) are the
// old-protocol figure beside it. Last, one sling between nodes with the
// features is cut about half way (bravo disconnects) and goes on when the
// two connect again: the bytes alpha sent in all against the file's size,
// and the file's digest.
#include <openssl/evp.h>

#include <functional>
#include <random>
#include <thread>

#include "driver.h"
#include "sshd.h"

using namespace bench;

namespace {

// SHA-256 of a file, lowercase hex.
Result<std::string> FileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Status WriteRandomFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(std::random_device{}());
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  out.close();
  if (!out) return Fail("cannot write " + path);
  return {};
}

// What one page saw of one sling.
struct PageView {
  std::vector<Clock::time_point> progress;
  std::optional<json> final;  // the "sling" record with a final status
  Clock::time_point finalAt{};
};

// Collects the sling events of a page for the sling under way.
class SlingWatch {
 public:
  void Handle(const Event& e) {
    std::lock_guard lk(mu_);
    if (filename_.empty()) return;
    if (e.name == "sling-progress") {
      if (id_.empty() || e.data.value("id", "") != id_) {
        // Ours once we know the id; progress before the "sling" record
        // names the same id (checked when the record arrives).
        pending_.emplace_back(e.data.value("id", ""), e.at);
        return;
      }
      view_.progress.push_back(e.at);
    } else if (e.name == "sling" && e.data.value("filename", "") == filename_) {
      id_ = e.data.value("id", "");
      for (auto& [id, at] : pending_)
        if (id == id_) view_.progress.push_back(at);
      pending_.clear();
      std::string status = e.data.value("status", "");
      if (status == "complete" || status == "failed") {
        view_.final = e.data;
        view_.finalAt = e.at;
        cv_.notify_all();
      }
    }
  }

  void Arm(const std::string& filename) {
    std::lock_guard lk(mu_);
    filename_ = filename;
    id_.clear();
    pending_.clear();
    view_ = PageView{};
  }

  Result<PageView> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return view_.final.has_value(); }))
      return Fail("no final sling record in time (" + std::to_string(view_.progress.size()) + " progress events)");
    PageView v = view_;
    filename_.clear();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string filename_;
  std::string id_;
  std::vector<std::pair<std::string, Clock::time_point>> pending_;
  PageView view_;
};

// The most progress events in any one-second window.
double MaxPerSecond(const std::vector<Clock::time_point>& ts) {
  size_t best = 0;
  size_t lo = 0;
  for (size_t hi = 0; hi < ts.size(); hi++) {
    while (ts[hi] - ts[lo] >= std::chrono::seconds(1)) lo++;
    best = std::max(best, hi - lo + 1);
  }
  return static_cast<double>(best);
}

struct SlingRuns {
  std::vector<double> mbs, rateA, rateB;
  std::vector<double> cpuMsPerMB;  // both processes' CPU time per megabyte slung
  double peakA = 0, peakB = 0;
};

// `runs` slings of src from alpha to bravo, each checked byte for byte,
// after one untimed warm-up sling (see main).
// features: what both nodes offer (nullopt: everything they have).
// afterEach, when given, runs after each timed sling (with both nodes idle).
SlingRuns RunSlings(const std::string& tmp, const std::string& src, const std::string& want, int64_t size, int runs,
                    std::optional<std::string> features, const std::function<void()>& afterEach = {}) {
  const auto waitLimit = std::chrono::seconds(600);
  SlingRuns out;
  Tailnet net;
  if (features) net.ExtraEnv.push_back("TANDEMOOR_PEER_FEATURES=" + *features);
  Node* a = Must(net.Start("alpha"), "start alpha");
  Node* b = Must(net.Start("bravo"), "start bravo");
  Must(a->WaitReady(), "alpha ready");
  Must(b->WaitReady(), "bravo ready");
  Must(Tailnet::Connect(*a, *b), "connect");
  SlingWatch watchA, watchB;
  a->OnEvent([&](const Event& e) { watchA.Handle(e); });
  b->OnEvent([&](const Event& e) { watchB.Handle(e); });

  for (int i = -1; i < runs; i++) {
    const bool warmUp = i < 0;
    // A fresh name per run, so a page's records are told apart.
    std::string path = tmp + "/random-" + (warmUp ? std::string("warm-up") : std::to_string(i)) + ".bin";
    Check(::rename(src.c_str(), path.c_str()) == 0, "rename source");
    std::string name = fs::path(path).filename().string();
    watchA.Arm(name);
    watchB.Arm(name);
    double cpu0 = CpuSeconds(a->Pid()) + CpuSeconds(b->Pid());
    auto t0 = Clock::now();
    auto id = a->Call("SendSling", json::array({"bravo", path}));
    Check(id.has_value(), "SendSling: " + (id ? std::string() : id.error().text()));
    auto vb = watchB.Wait(waitLimit);
    Check(vb.has_value(), "bravo: " + (vb ? std::string() : vb.error().text()) + "\n" + b->Log());
    double secs = std::chrono::duration<double>(vb->finalAt - t0).count();
    double cpuMsPerMB = (CpuSeconds(a->Pid()) + CpuSeconds(b->Pid()) - cpu0) * 1e3 / (static_cast<double>(size) / 1e6);
    auto va = watchA.Wait(std::chrono::seconds(60));
    Check(va.has_value(), "alpha: " + (va ? std::string() : va.error().text()));
    Check(vb->final->value("status", "") == "complete", "bravo's record: " + vb->final->dump());
    Check(va->final->value("status", "") == "complete", "alpha's record: " + va->final->dump());
    std::string got = vb->final->value("path", "");
    Check(!got.empty(), "no path in bravo's record: " + vb->final->dump());
    auto digest = FileSha256(got);
    Check(digest && *digest == want, "received file differs from the source: " + got);
    Check(static_cast<int64_t>(fs::file_size(got)) == size, "received size");
    fs::remove(got);
    Check(::rename(path.c_str(), src.c_str()) == 0, "rename source back");
    if (warmUp) {
      std::fprintf(stderr, "warm-up sling (%s): %.1f MB/s, not counted\n", features ? "old protocol" : "new",
                   static_cast<double>(size) / 1e6 / secs);
      continue;
    }

    out.mbs.push_back(static_cast<double>(size) / 1e6 / secs);
    out.cpuMsPerMB.push_back(cpuMsPerMB);
    out.rateA.push_back(MaxPerSecond(va->progress));
    out.rateB.push_back(MaxPerSecond(vb->progress));
    std::fprintf(stderr, "sling run %d (%s): %.1f MB/s, %.2f ms of CPU per MB, progress events alpha %zu bravo %zu\n",
                 i, features ? "old protocol" : "new", out.mbs.back(), cpuMsPerMB, va->progress.size(),
                 vb->progress.size());
    if (afterEach) afterEach();
  }
  out.peakA = static_cast<double>(a->PeakRSS()) / kMiB;
  out.peakB = static_cast<double>(b->PeakRSS()) / kMiB;
  Check(a->Stop() == 0, "alpha: clean exit");
  Check(b->Stop() == 0, "bravo: clean exit");
  return out;
}

struct ResumeRun {
  bool cut = false;        // false: the sling was over before the cut came
  double sentRatio = 0;    // bytes alpha sent in all / file size
  double resumedAt = 0;    // share of the file bravo held when it went on
  bool identical = false;
};

// One sling cut about half way (bravo disconnects) and gone on with when
// the two connect again. The bytes alpha sent: what its page was last told
// before the cut (the newest progress always precedes the final record),
// plus the rest from where bravo went on; at most one frame that was being
// written at the cut is not counted.
ResumeRun RunCutAndResume(const std::string& src, const std::string& want, int64_t size) {
  Tailnet net;
  Node* a = Must(net.Start("alpha"), "start alpha");
  Node* b = Must(net.Start("bravo"), "start bravo");
  Must(a->WaitReady(), "alpha ready");
  Must(b->WaitReady(), "bravo ready");
  Must(Tailnet::Connect(*a, *b), "connect");
  std::mutex mu;
  std::condition_variable cv;
  int64_t held = 0, sentAtCut = 0, sent = 0;
  std::optional<json> last, lastA;
  b->OnEvent([&](const Event& e) {
    std::lock_guard lk(mu);
    if (e.name == "sling-progress") held = std::max<int64_t>(held, e.data.value("bytes", int64_t{0}));
    if (e.name == "sling") last = e.data;
    cv.notify_all();
  });
  a->OnEvent([&](const Event& e) {
    std::lock_guard lk(mu);
    if (e.name == "sling-progress") sent = e.data.value("bytes", int64_t{0});
    if (e.name == "sling") {
      lastA = e.data;
      if (e.data.value("status", "") == "failed") sentAtCut = sent;
    }
    cv.notify_all();
  });
  auto id = a->Call("SendSling", json::array({"bravo", src}));
  Check(id.has_value(), "SendSling: " + (id ? std::string() : id.error().text()));
  {
    std::unique_lock lk(mu);
    Check(cv.wait_for(lk, std::chrono::seconds(300), [&] { return held >= size / 2; }), "half way in time");
  }
  Check(b->Call("Disconnect", json::array({"alpha"})).has_value(), "disconnect");
  ResumeRun r;
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] {
      return lastA && (lastA->value("status", "") == "failed" || lastA->value("status", "") == "complete");
    });
    r.cut = lastA && lastA->value("status", "") == "failed";
  }
  if (r.cut) {
    Must(Tailnet::Connect(*a, *b), "connect again");
    std::unique_lock lk(mu);
    Check(cv.wait_for(lk, std::chrono::seconds(600), [&] { return last && last->value("status", "") == "complete"; }),
          "resumed sling complete\n" + b->Log());
    int64_t from = last->value("resumedFrom", int64_t{0});
    r.resumedAt = static_cast<double>(from) / static_cast<double>(size);
    r.sentRatio = static_cast<double>(sentAtCut + (size - from)) / static_cast<double>(size);
    std::string got = last->value("path", "");
    auto digest = FileSha256(got);
    r.identical = digest && *digest == want && static_cast<int64_t>(fs::file_size(got)) == size;
    fs::remove(got);
  }
  std::fprintf(stderr, "cut and resumed: cut %d, alpha sent %.3f x the file, bravo went on at %.0f%%, identical %d\n",
               r.cut, r.sentRatio, r.resumedAt * 100, r.identical);
  Check(a->Stop() == 0, "alpha: clean exit");
  Check(b->Stop() == 0, "bravo: clean exit");
  return r;
}

}  // namespace

int main() {
  const bool quick = QuickMode();
  const int runs = quick ? 1 : 3;
  const int64_t size = std::stoll(EnvOr("SLING_BYTES", quick ? "67108864" : "1073741824"));

  auto tmp = Must(MakeTempDir("sling"), "temp folder");
  Leftovers::Get().AddDir(tmp);
  const std::string src = tmp + "/random.bin";
  Must(WriteRandomFile(src, size), "source file");
  const std::string want = Must(FileSha256(src), "source digest");

  std::vector<double> scpMBs, scpCpuMsPerMB;
  Sshd sshd;
  Must(sshd.Start(), "sshd");
  auto scpCopy = [&](bool counted) {
    std::string dst = tmp + "/scp-copy.bin";
    auto copy = Must(sshd.Scp(src, dst, std::chrono::seconds(600)), "scp");
    Check(static_cast<int64_t>(fs::file_size(dst)) == size, "scp copy size");
    fs::remove(dst);
    double mbs = static_cast<double>(size) / 1e6 / copy.secs;
    if (!counted) {
      std::fprintf(stderr, "warm-up scp: %.1f MB/s, not counted\n", mbs);
      return;
    }
    scpMBs.push_back(mbs);
    scpCpuMsPerMB.push_back(copy.cpuSecs * 1e3 / (static_cast<double>(size) / 1e6));
    std::fprintf(stderr, "scp: %.1f MB/s, %.2f ms of CPU per MB\n", scpMBs.back(), scpCpuMsPerMB.back());
  };
  scpCopy(false);
  SlingRuns now = RunSlings(tmp, src, want, size, runs, std::nullopt, [&] { scpCopy(true); });
  sshd.Stop();
  SlingRuns old = RunSlings(tmp, src, want, size, runs, "");
  ResumeRun resumed = RunCutAndResume(src, want, size);
  std::vector<double>& slingMBs = now.mbs;
  double peakA = now.peakA, peakB = now.peakB;
  fs::remove_all(tmp);
  Leftovers::Get().DropDir(tmp);

  const std::string sizeText = size == (int64_t{1} << 30) ? "1 GiB" : std::to_string(size >> 20) + " MiB";
  Figure f;
  f.id = "sling-file";
  f.title = sizeText + " sling, A to B, to a file";
  f.unit = "MB/s";
  f.runs = slingMBs;
  f.baseline = Baseline{"scp to a file over loopback", Median(scpMBs)};
  f.goal = "at least 2.0 x scp";
  f.met = Median(slingMBs) >= 2.0 * Median(scpMBs);
  f.extra = json{{"scpRuns", scpMBs}, {"bytes", size}, {"cpuMsPerMB", now.cpuMsPerMB}, {"scpCpuMsPerMB", scpCpuMsPerMB}};
  Print(f);

  Figure o;
  o.id = "sling-file-old-protocol";
  o.title = sizeText + " sling between nodes of the base protocol (64 KiB base64 chunks), to a file";
  o.unit = "MB/s";
  o.runs = old.mbs;
  o.baseline = Baseline{"scp to a file over loopback", Median(scpMBs)};
  o.goal = "at least 0.9 x scp (as before the binary frames)";
  o.met = Median(old.mbs) >= 0.9 * Median(scpMBs);
  o.extra = json{{"peakAlpha", old.peakA}, {"peakBravo", old.peakB}, {"cpuMsPerMB", old.cpuMsPerMB}};
  Print(o);

  Figure r;
  r.id = "sling-cut-resumed";
  r.title = sizeText + " sling cut about half way and resumed: bytes the sender wrote / file size";
  r.unit = "x";
  r.better = "lower";
  r.runs = {resumed.sentRatio};
  r.goal = "at most 1.1, the file identical";
  r.met = resumed.cut && resumed.sentRatio <= 1.1 && resumed.identical;
  r.extra = json{{"resumedAt", resumed.resumedAt}, {"identical", resumed.identical}, {"cut", resumed.cut}};
  Print(r);

  Figure m;
  m.id = "sling-peak-rss";
  m.title = "peak resident memory during the sling (larger of A and B)";
  m.unit = "MiB";
  m.better = "lower";
  m.runs = {std::max(peakA, peakB)};
  m.goal = "under 64 MiB";
  m.met = std::max(peakA, peakB) < 64;
  m.extra = json{{"alpha", peakA}, {"bravo", peakB}};
  Print(m);

  Figure p;
  p.id = "sling-progress-rate";
  p.title = "sling progress updates reaching the page, most in one second";
  p.unit = "updates/s";
  p.better = "lower";
  for (size_t i = 0; i < now.rateA.size(); i++) p.runs.push_back(std::max(now.rateA[i], now.rateB[i]));
  p.goal = "at most 20 a second per sling, final state delivered";
  p.met = Median(p.runs) <= 20;
  p.extra = json{{"alpha", now.rateA}, {"bravo", now.rateB}};
  Print(p);
  return 0;
}
