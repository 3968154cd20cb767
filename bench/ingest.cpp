// Ingest: a peer sends 100,000 messages as fast as it can to a real
// `tandemoor` process. The sender is a peer inside this program, on the same
// private tailnet, speaking the wire protocol through the Hub. The figure is
// the sustained rate from the first frame written to the last "message"
// event read off the receiver's event stream.
//
// Checked each run: every message reaches the event stream exactly once,
// and, after the receiver has stopped, its database holds every one exactly
// once.
//
// Baseline, same run: Debian's sqlite3 shell inserting the same 100,000 rows
// into a database of the same schema (triggers and indexes included), one
// transaction per row, as an unbatched store would write them; the same rows
// in one single transaction are reported beside it in "extra".
//
// BENCH_QUICK: 20,000 messages, one run.
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "base/text.h"
#include "driver.h"
#include "peer/hub.h"
#include "peer/tls.h"
#include "store/store.h"
#include "tailnet/node.h"

using namespace tandemoor;
using bench::Clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string uuidFor(int run, int i) { return Strf("00000000-%04x-4000-8000-%012x", run, i); }
std::string textFor(int i) { return Strf("ingest message %d: the quick brown fox jumps over the lazy dog", i); }

struct RunResult {
  double rate = 0;  // messages per second
  double seconds = 0;
};

// An in-process peer on the tailnet, connected to `to`.
class Sender {
 public:
  Status Start(bench::Tailnet& net, const std::string& name, const std::string& to) {
    name_ = name;
    auto key = net.CreateKey();
    if (!key) return std::unexpected(key.error());
    auto dir = bench::MakeTempDir("ingest-sender");
    if (!dir) return std::unexpected(dir.error());
    dir_ = *dir;
    NodeOptions o;
    o.Hostname = name;
    o.Dir = dir_;
    o.ControlURL = net.ControlURL();
    o.AuthKey = *key;
    node_ = TRY(NewNode(std::move(o)));
    TRY(node_->Up(Context::WithTimeout(Context::Background(), std::chrono::seconds(30))));
    tls_ = std::make_unique<TLSConfig>(TRY(NewTLSConfig(name)));
    Node* node = node_.get();
    DialFunc dial = [node](const Context& ctx, std::string_view network, std::string_view addr) {
      return node->Dial(ctx, network, addr);
    };
    IdentityLookup lookup = [node](const Context& ctx, const std::string& addr) { return node->WhoIs(ctx, addr); };
    TRY(hub_.Dial(Context::WithTimeout(Context::Background(), kHandshakeTimeout), dial, *tls_, to, name, lookup));
    // Nothing here consumes the sender's own events: drain them.
    drain_ = std::jthread([this] {
      while (!hub_.Events.PopBatch(EventQueue::kCapacity).empty()) {
      }
    });
    conn_ = hub_.Get(to);
    if (!conn_) return Fail("no connection to " + to);
    return {};
  }

  Status Send(const proto::Message& m) { return conn_->WriteFrame(m); }

  ~Sender() {
    conn_.reset();
    hub_.Shutdown();
    if (drain_.joinable()) drain_.join();
    if (node_) (void)node_->Close();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  std::string name_, dir_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<TLSConfig> tls_;
  Hub hub_;
  std::shared_ptr<PeerConn> conn_;
  std::jthread drain_;
};

int64_t queryInt(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  int64_t v = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return v;
}

RunResult runOnce(bench::Tailnet& net, int run, int count) {
  std::string recvName = Strf("recv%d", run);
  bench::Node* recv = bench::Must(net.Start(recvName), "start receiver");
  bench::Must(recv->WaitReady(), "receiver ready");

  std::mutex mu;
  std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
  std::atomic<int> distinct{0}, total{0}, foreign{0};
  std::atomic<int64_t> lastAt{0};
  std::atomic<bool> connected{false};
  recv->OnEvent([&](const bench::Event& e) {
    if (e.name == "peer-state-changed" && e.data.value("connected", false)) connected = true;
    if (e.name != "message") return;
    std::string uuid = e.data.value("uuid", "");
    unsigned r = 0, i = 0;
    if (std::sscanf(uuid.c_str(), "00000000-%4x-4000-8000-%12x", &r, &i) != 2 || static_cast<int>(r) != run ||
        static_cast<int>(i) >= count) {
      foreign++;
      return;
    }
    total++;
    std::lock_guard lk(mu);
    if (seen[i]++ == 0) distinct++;
    lastAt = e.at.time_since_epoch().count();
  });

  Sender sender;
  bench::Must(sender.Start(net, Strf("send%d", run), recvName), "sender connects");
  for (auto end = Clock::now() + std::chrono::seconds(30); !connected && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bench::Check(connected, "the receiver sees the sender");

  auto t0 = Clock::now();
  for (int i = 0; i < count; i++)
    bench::Must(sender.Send(proto::Message{uuidFor(run, i), textFor(i), Time::Now().UTC(), "", ""}), "send");
  double sentMs = bench::MsSince(t0);
  // The stream gets every message; allow a generous bound.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (distinct.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bench::Check(distinct.load() == count, Strf("%s: %d of %d messages reached the event stream", recvName.c_str(),
                                              distinct.load(), count));
  // A moment for duplicates to show, if any were coming.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bench::Check(total.load() == count, Strf("%d message events for %d messages", total.load(), count));

  double seconds =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(lastAt.load())) - t0).count();
  std::string dataDir = recv->DataDir();
  bench::Check(recv->Stop() == 0, recvName + " did not stop cleanly");
  std::string db = dataDir + "/store.db";
  int64_t rows = queryInt(db, "SELECT count(*) FROM messages WHERE direction = 'in'");
  int64_t uuids = queryInt(db, "SELECT count(DISTINCT uuid) FROM messages WHERE direction = 'in'");
  bench::Check(rows == count && uuids == count,
               Strf("store holds %lld rows with %lld uuids for %d messages", static_cast<long long>(rows),
                    static_cast<long long>(uuids), count));
  std::fprintf(stderr, "ingest: run %d: %d messages, written in %.0f ms, all shown after %.0f ms (%.0f/s)\n", run,
               count, sentMs, seconds * 1000, count / seconds);
  return RunResult{count / seconds, seconds};
}

// The sqlite3 shell inserting `count` rows into a fresh store-shaped
// database; `perRow` puts each in its own transaction. Messages per second.
double shellRate(int count, bool perRow) {
  auto dir = bench::Must(bench::MakeTempDir("ingest-shell"), "temp dir");
  {
    auto s = store::Store::Open(dir);
    bench::Check(s.has_value(), "open baseline store");
    (void)(*s)->Close();
  }
  std::string script = dir + "/insert.sql";
  {
    std::ofstream f(script);
    // The store's own connection settings.
    f << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\nPRAGMA foreign_keys = 1;\n";
    if (!perRow) f << "BEGIN;\n";
    std::string at = Time::Now().UTC().Format();
    for (int i = 0; i < count; i++)
      f << "INSERT INTO messages (peer, direction, text, at, uuid) VALUES ('send', 'in', '" << textFor(i) << "', '"
        << at << "', '" << uuidFor(0xffff, i) << "');\n";
    if (!perRow) f << "COMMIT;\n";
  }
  auto t0 = Clock::now();
  auto out = bench::RunCapture({"/bin/sh", "-c", "exec sqlite3 -bail \"$0\" < \"$1\"", dir + "/store.db", script},
                               bench::ChildEnv({}), std::chrono::minutes(5));
  double s = bench::MsSince(t0) / 1000;
  bench::Check(out.has_value(), "sqlite3 baseline: " + (out ? std::string() : out.error().text()));
  int64_t rows = queryInt(dir + "/store.db", "SELECT count(*) FROM messages");
  bench::Check(rows == count, "sqlite3 baseline stored every row");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return count / s;
}

}  // namespace

int main() {
  bench::Leftovers::InstallSignalCleanup();
  const bool quick = bench::QuickMode();
  const int count = quick ? 20000 : 100000;
  const int runs = quick ? 1 : 3;

  bench::Tailnet net;
  std::vector<double> rates;
  for (int r = 0; r < runs; r++) rates.push_back(runOnce(net, r + 1, count).rate);

  double perRow = shellRate(count, true);
  double oneTx = shellRate(count, false);

  bench::Figure f;
  f.id = "ingest";
  f.title = Strf("Ingest: %d messages from one peer, stored and shown", count);
  f.unit = "messages/s";
  f.better = "higher";
  f.runs = rates;
  f.baseline = bench::Baseline{"sqlite3 shell, same rows, one transaction per row", perRow};
  f.goal = "at least 20,000 messages a second";
  f.met = bench::Median(rates) >= 20000;
  f.extra = json{{"sqlite3_one_transaction_per_s", bench::Round(oneTx, 0)}, {"messages", count}};
  bench::Print(f);
  return 0;
}
