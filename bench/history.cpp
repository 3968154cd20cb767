// History at scale: a store of 1,000,000 messages over 100 conversations
// (50 direct peers, 50 booths), then
//   - Open, which runs the migration at every opening, on that store;
//   - ListMessages / ListBoothMessages of the newest 200, over every
//     conversation;
//   - SearchMessages for two-word queries with limit 30, from two very common
//     words down to two rare ones.
// Each figure stands beside Debian's sqlite3 shell running the equivalent
// SQL on the same file in the same run (its own `.timer` figures).
//
// The store is generated once per run into the run's temporary folder
// (BENCH_TMPDIR when the harness sets it, else a folder of our own that is
// removed at the end) and reused by every measurement.
//
// Environment: HISTORY_MESSAGES (default 1000000) for a smaller store.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.h"
#include "app/booths.h"
#include "app/env.h"
#include "app/messaging.h"
#include "app/twin.h"
#include "base/text.h"
#include "base/time.h"
#include "store/store.h"

using namespace tandemoor;
namespace fs = std::filesystem;

namespace {

// Conversations are numbered in one run: 0 to kPeers-1 are direct peers and the numbers from
// kPeers on are booths, so 73 is booth 23. The generator and the list measurement both split the
// range this way. A kept store is recognised by its message count alone, so delete it after
// changing either constant.
constexpr int kPeers = 50;
constexpr int kBooths = 50;
// The shell's list and search statements spell out 200 and 30 in their SQL text, so change these
// two limits and that SQL together, or the baseline measures different work.
constexpr int kListLimit = 200;
constexpr int kSearchLimit = 30;

using bench::Clock;
using bench::MsSince;

double median(const std::vector<double>& v) { return bench::Median(v); }
double percentile(const std::vector<double>& v, double p) { return bench::Percentile(v, p); }

// Passes a figure on to bench::Print, fixed to milliseconds where lower is better. A baseline of
// nullopt prints as null, which is what callers hand over when the shell yielded no times.
void result(const std::string& id, const std::string& title, double value, const std::vector<double>& runs,
            const std::string& baselineName, std::optional<double> baseline, const std::string& goal, bool met) {
  bench::Figure f;
  f.id = id;
  f.title = title;
  f.unit = "ms";
  f.better = "lower";
  f.runs = runs;
  f.value = value;
  if (baseline) f.baseline = bench::Baseline{baselineName, *baseline};
  f.goal = goal;
  f.met = met;
  bench::Print(f);
}

// ---- generated text --------------------------------------------------------

// Words by frequency, commonest first; sampled with a Zipf law, so the first
// few occur in a large share of all messages, as in real chat.
const char* const kWords[] = {
    "the", "and", "to", "you", "it", "is", "that", "for", "on", "we", "have", "this", "with", "be", "are", "not",
    "just", "so", "but", "at", "do", "can", "was", "if", "what", "all", "get", "me", "my", "will", "like", "up",
    "out", "about", "no", "one", "there", "they", "know", "when", "yes", "go", "think", "time", "now", "how",
    "good", "see", "make", "want", "some", "today", "then", "work", "back", "need", "really", "people", "still",
    "tomorrow", "maybe", "sure", "thanks", "here", "going", "great", "day", "night", "later", "home", "new",
    "right", "well", "look", "come", "take", "first", "last", "week", "thing", "way", "nice", "call", "let",
    "try", "file", "send", "share", "again", "long", "little", "much", "never", "little", "music", "movie",
    "game", "coffee", "lunch", "dinner", "train", "weather", "weekend", "morning", "evening", "photo", "video",
    "meeting", "project", "idea", "plan", "trip", "city", "friend", "family", "party", "book", "story",
    "picture", "window", "garden", "kitchen", "street", "office", "school", "phone", "laptop", "screen",
    "message", "question", "answer", "problem", "reason", "minute", "hour", "moment", "place", "room", "house",
    "water", "rain", "snow", "sun", "summer", "winter", "spring", "autumn", "holiday", "ticket", "station",
    "airport", "hotel", "beach", "mountain", "river", "forest", "island", "bridge", "market", "shop", "price",
    "money", "bank", "card", "letter", "paper", "pen", "desk", "chair", "table", "door", "floor", "wall",
    "light", "lamp", "fire", "smoke", "song", "band", "concert", "guitar", "piano", "drum", "dance", "paint",
    "draw", "write", "read", "listen", "watch", "cook", "bake", "bread", "cheese", "apple", "orange", "banana",
    "lemon", "cherry", "grape", "melon", "pepper", "salt", "sugar", "honey", "butter", "soup", "salad", "pizza",
    "pasta", "rice", "noodle", "burger", "cake", "cookie", "tea", "juice", "wine", "beer", "bottle", "glass",
    "plate", "spoon", "fork", "knife", "bowl", "cup", "bag", "box", "key", "lock", "clock", "watch", "ring",
    "shirt", "jacket", "shoe", "hat", "scarf", "glove", "umbrella", "bicycle", "car", "bus", "boat", "plane",
    "rocket", "planet", "star", "moon", "cloud", "storm", "thunder", "wind", "wave", "sand", "stone", "rock",
    "tree", "flower", "leaf", "grass", "bird", "cat", "dog", "horse", "rabbit", "mouse", "fish", "whale",
    "dolphin", "turtle", "spider", "bee", "butterfly", "dragon", "castle", "tower", "village", "farm", "barn",
    "field", "fence", "gate", "path", "road", "tunnel", "harbor", "lighthouse", "lantern", "compass", "map",
    "anchor", "sail", "canvas", "marble", "velvet", "silver", "golden", "copper", "crystal", "pebble",
    "meadow", "orchard", "vineyard", "glacier", "volcano", "canyon", "desert", "oasis", "lagoon", "reef",
    "tundra", "prairie", "savanna", "jungle", "swamp", "delta", "fjord", "geyser", "quartz", "saffron",
    "cinnamon", "nutmeg", "vanilla", "paprika", "oregano", "basil", "thyme", "rosemary", "lavender",
    "juniper", "hazel", "walnut", "chestnut", "almond", "pistachio", "cashew", "apricot", "plum", "fig",
    "kiwi", "mango", "papaya", "guava", "lychee", "quince", "rhubarb", "parsnip", "turnip", "zucchini",
};
// Counts entries, not distinct words: a word listed twice, such as "little" or "watch", holds two
// ranks and is drawn with the weight of both.
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Draws words by inverting a cumulative distribution. Text, Word and Next all advance the same
// engine, so adding, dropping or moving a single call changes every value drawn after it.
class TextGen {
 public:
  explicit TextGen(uint64_t seed) : rng_(seed) {
    // The word at rank r weighs 1/r^1.05 and cdf_ holds the running sums: 1 for the first word,
    // then about 1.483 after the second, whose weight is about 0.483.
    double sum = 0;
    for (size_t i = 0; i < kWordCount; i++) {
      sum += 1.0 / std::pow(static_cast<double>(i + 1), 1.05);
      cdf_.push_back(sum);
    }
    // Dividing by the total makes the last entry exactly 1, so a draw between 0 and 1 lands on
    // some word.
    for (double& c : cdf_) c /= sum;
  }
  std::string Text() {
    // The remainder is 0 to 13, so a message has 3 to 16 words.
    int n = 3 + static_cast<int>(rng_() % 14);
    std::string s;
    for (int i = 0; i < n; i++) {
      if (i) s += ' ';
      s += Word();
    }
    return s;
  }
  // Picks the first entry of cdf_ that is not below u. Each word covers a stretch as wide as its
  // normalised weight, which is why the early ones come up most. The search needs cdf_ ascending,
  // which holds because every weight is positive.
  const char* Word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    size_t i = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    // The clamp keeps the index inside the table even if the search were to end past the last
    // entry.
    return kWords[std::min(i, kWordCount - 1)];
  }
  uint64_t Next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
  std::vector<double> cdf_;
};

// Shapes two random numbers like a version 4 UUID: the third group starts with a fixed 4, and
// or-ing 0x8000 onto 14 bits makes the fourth start with 8, 9, a or b. The text is 36 characters,
// which fits buf with its terminator.
std::string fakeUUID(uint64_t a, uint64_t b) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a & 0xffff), static_cast<unsigned>((a >> 16) & 0xfff),
                static_cast<unsigned>(0x8000 | (b & 0x3fff)), static_cast<unsigned long long>(b >> 16));
  return buf;
}

// Zero-padded names such as peer-07. The generator, the timed calls and the shell's SQL all build
// names through these two helpers, so they agree on the same rows.
std::string peerName(int i) { return Strf("peer-%02d", i); }
std::string boothID(int i) { return Strf("booth-%02d", i); }

// Accepts DONE and ROW besides OK, so one test serves sqlite3_step as well as open, exec and
// prepare. The message comes from the connection's latest error, so call it directly after the
// call it judges.
bool check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "history: %s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// Writes `count` messages into dir/store.db: a store created by Store::Open,
// filled through one raw connection in one transaction (the triggers keep
// the full-text index as every write does).
bool generate(const std::string& dir, int64_t count) {
  {
    // Opening through Store creates the tables and triggers the inserts below rely on. It is
    // closed again before the raw connection starts writing.
    auto s = store::Store::Open(dir);
    if (!s) {
      std::fprintf(stderr, "history: open: %s\n", s.error().c_str());
      return false;
    }
    (void)(*s)->Close();
  }
  sqlite3* db = nullptr;
  std::string path = dir + "/store.db";
  if (!check(sqlite3_open(path.c_str(), &db), db, "open")) return false;
  // With synchronous off SQLite does not wait for the disk, so a power cut could spoil the file.
  // That is acceptable here because main marks the store as usable only after this function
  // succeeds. A negative cache size counts KiB, so this is 256 MiB.
  sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA cache_size = -262144", nullptr, nullptr, nullptr);
  // Without an explicit transaction each insert would commit on its own, which is far slower over
  // a million rows.
  if (!check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin")) return false;

  // The seed is fixed so that repeated generations by the same build draw the same messages and
  // their figures can be compared.
  TextGen gen(20240301);
  Time base = Time::FromUnix(1704067200);  // 2024-01-01T00:00:00Z
  {
    sqlite3_stmt* b = nullptr;
    sqlite3_stmt* m = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO booths (id, name, founder, founded_at) VALUES (?1, ?2, ?3, ?4)", -1, &b,
                       nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO booth_members (booth_id, peer_name, joined_at) VALUES (?1, ?2, ?3)", -1,
                       &m, nullptr);
    std::string at = base.Format();
    for (int i = 0; i < kBooths; i++) {
      std::string id = boothID(i), name = Strf("Booth %d", i);
      // SQLITE_TRANSIENT has SQLite copy the text during the bind, since these strings are
      // replaced on the next round. The literals below outlive the statement and can be bound as
      // SQLITE_STATIC.
      sqlite3_bind_text(b, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(b, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(b, 3, "me", -1, SQLITE_STATIC);
      sqlite3_bind_text(b, 4, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(b);
      // A statement has to be reset before it takes new bindings for the next row.
      sqlite3_reset(b);
      for (int k = 0; k < 5; k++) {
        // Gives each booth five different peers, since k * 11 modulo 50 is 0, 11, 22, 33 or 44.
        // Booth 3 gets peers 21, 32, 43, 4 and 15. The message loop repeats this formula to choose
        // authors, so both must change together or messages would come from peers who are not
        // members.
        std::string p = peerName((i * 7 + k * 11) % kPeers);
        sqlite3_bind_text(m, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 2, p.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 3, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(m);
        sqlite3_reset(m);
      }
    }
    sqlite3_finalize(b);
    sqlite3_finalize(m);
  }

  sqlite3_stmt* ins = nullptr;
  if (!check(sqlite3_prepare_v2(db,
                                "INSERT INTO messages (peer, direction, text, at, booth_id, uuid, parent_uuid, "
                                "edited_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                -1, &ins, nullptr),
             db, "prepare"))
    return false;
  std::vector<std::string> recent;  // uuids replies may name
  for (int64_t n = 0; n < count; n++) {
    // Conversations are drawn evenly, so a million messages leave about 10,000 in each, while the
    // smallest store of 1,000 leaves only about 10, fewer than a list call asks for.
    int conv = static_cast<int>(gen.Next() % (kPeers + kBooths));
    bool booth = conv >= kPeers;
    bool out = gen.Next() % 2 == 0;
    std::string peer, booth_id;
    if (booth) {
      booth_id = boothID(conv - kPeers);
      int k = static_cast<int>(gen.Next() % 5);
      // In a booth the peer column names the author, "me" for outgoing messages. In a direct
      // conversation it names the other side whichever way the message went, with direction
      // telling the two apart.
      peer = out ? "me" : peerName(((conv - kPeers) * 7 + k * 11) % kPeers);
    } else {
      peer = peerName(conv);
    }
    std::string text = gen.Text();
    // Messages are 3 seconds apart plus 0 to 999 ms, so time rises strictly with n and the order
    // of insertion is the order of time. A million messages span about 35 days.
    Time t = Time::FromUnix(base.Unix() + n * 3, static_cast<int32_t>((gen.Next() % 1000) * 1000000));
    std::string at = t.Format();
    std::string uuid = fakeUUID(gen.Next(), gen.Next());
    // About one message in twenty is a reply. The pool is shared by all conversations, so the
    // parent may belong to another one. A message joins the pool only after its insert, so it
    // cannot name itself.
    std::string parent = (gen.Next() % 20 == 0 && !recent.empty()) ? recent[gen.Next() % recent.size()] : "";
    // One draw decides both outcomes, so no message is both edited and deleted: 0 to 9 means
    // edited (1%), 10 to 14 deleted (0.5%), and the rest stay untouched.
    uint64_t fate = gen.Next() % 1000;
    std::string edited = fate < 10 ? Time::FromUnix(t.Unix() + 60).Format() : "";
    std::string deleted = fate >= 10 && fate < 15 ? Time::FromUnix(t.Unix() + 120).Format() : "";
    sqlite3_bind_text(ins, 1, peer.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, out ? "out" : "in", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, at.c_str(), -1, SQLITE_TRANSIENT);
    // A NULL booth_id marks a direct message; the shell's list query for peers tests for exactly
    // that.
    if (booth)
      sqlite3_bind_text(ins, 5, booth_id.c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(ins, 5);
    sqlite3_bind_text(ins, 6, uuid.c_str(), -1, SQLITE_TRANSIENT);
    if (parent.empty())
      sqlite3_bind_null(ins, 7);
    else
      sqlite3_bind_text(ins, 7, parent.c_str(), -1, SQLITE_TRANSIENT);
    if (edited.empty())
      sqlite3_bind_null(ins, 8);
    else
      sqlite3_bind_text(ins, 8, edited.c_str(), -1, SQLITE_TRANSIENT);
    // NULL stands for not deleted. An empty string would fail the "deleted_at IS NULL" test in the
    // search SQL and hide the message there.
    if (deleted.empty())
      sqlite3_bind_null(ins, 9);
    else
      sqlite3_bind_text(ins, 9, deleted.c_str(), -1, SQLITE_TRANSIENT);
    if (!check(sqlite3_step(ins), db, "insert")) return false;
    sqlite3_reset(ins);
    // Every 64th uuid enters the pool. Its 256 slots are full after about 16,400 messages; from
    // then on a newcomer replaces a random slot, so memory stays bounded while old and new parents
    // mix.
    if (n % 64 == 0) {
      if (recent.size() < 256)
        recent.push_back(uuid);
      else
        recent[gen.Next() % recent.size()] = uuid;
    }
  }
  // Statements have to be finalized before sqlite3_close, which refuses to close a connection that
  // still has some.
  sqlite3_finalize(ins);
  if (!check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit")) return false;
  // Moves what is in the write-ahead log into store.db and empties the log, so the file size main
  // reports covers the data and the first opening does not inherit a large log.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return true;
}

// ---- the sqlite3 shell as baseline -----------------------------------------

// Runs `script` through `sqlite3 <file>` with `.timer on` and the rows sent to
// /dev/null; the figures of its "Run Time:" lines, in statement order, as
// (real, user + sys) in milliseconds. Empty on failure.
struct ShellTime {
  // Both in milliseconds; the shell prints seconds.
  double real, cpu;
};
// Failure shows only as missing lines: if sqlite3 cannot be started the list is empty, and because
// -bail stops at the first error, a script that fails midway gives fewer entries than it has
// statements. Entries that are present still match the statements from the start.
std::vector<ShellTime> shellTimes(const std::string& file, const std::string& script, const std::string& tmp) {
  std::string in = tmp + "/shell-in.sql", out = tmp + "/shell-out.txt";
  {
    // The inner scope closes the stream, so the script is fully on disk before the child opens it.
    std::ofstream f(in);
    f << ".timer on\n.output /dev/null\n" << script;
  }
  pid_t pid = fork();
  if (pid == 0) {
    FILE* i = std::freopen(in.c_str(), "r", stdin);
    FILE* o = std::freopen(out.c_str(), "w", stdout);
    FILE* e = std::freopen("/dev/null", "w", stderr);
    (void)i, (void)o, (void)e;
    execlp("sqlite3", "sqlite3", "-bail", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit ends the child without flushing stdio buffers copied
    // from the parent or running its exit handlers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<ShellTime> times;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) {
    double real, user, sys;
    // Lines without all three numbers are skipped. "Run Time: real 0.012 user 0.008 sys 0.001"
    // becomes real 12 and cpu 9.
    if (std::sscanf(line.c_str(), "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
      times.push_back({real * 1000, (user + sys) * 1000});
  }
  return times;
}

// The shell's `.timer` prints whole milliseconds of real time; below a few
// milliseconds its CPU time (microseconds) is the finer figure.
std::pair<std::string, double> shellFigure(const std::vector<ShellTime>& t, const std::string& what) {
  // Chooses by the median over all statements, not for each one: a real median of 12 ms is
  // returned as it is, while one of 3 ms gives way to the CPU median and a longer label. An empty
  // list yields 0, so callers test for that before using the number.
  std::vector<double> real, cpu;
  for (auto& x : t) {
    real.push_back(x.real);
    cpu.push_back(x.cpu);
  }
  double r = median(real);
  if (r >= 5) return {what, r};
  return {what + " (CPU time: the shell's clock counts whole ms)", median(cpu)};
}

// Makes an SQL string literal by doubling single quotes, so it's becomes 'it''s'.
std::string sqlQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A macro rather than a constant, so that it joins the neighbouring string literals at compile
// time.
#define MESSAGE_COLUMNS "id, uuid, peer, direction, text, at, booth_id, parent_uuid, edited_at, deleted_at, pinned"

}  // namespace

int main() {
  bench::Leftovers::InstallSignalCleanup();
  int64_t count = bench::QuickMode() ? 100000 : 1000000;
  // An explicit size wins over quick mode. Text that is not a number reads as 0 and is raised to
  // the minimum of 1,000.
  if (const char* n = getenv("HISTORY_MESSAGES"); n && *n) count = std::max<int64_t>(1000, atoll(n));

  // The generated store is kept for the run in the run's temporary folder
  // when the harness names one; otherwise in a folder removed at the end.
  std::string tmp;
  bool ownTmp = false;
  if (const char* t = getenv("BENCH_TMPDIR"); t && *t) {
    tmp = std::string(t) + "/tandemoor-bench-history";
    // The name is fixed, without a random part, so a later start under the same folder finds the
    // store again.
    fs::create_directories(tmp);
  } else {
    tmp = bench::Must(bench::MakeTempDir("history"), "temp dir");
    ownTmp = true;
    // Registered so that a failed Check, which skips destructors and the end of main, still
    // removes the folder.
    bench::Leftovers::Get().AddDir(tmp);
  }
  // Whole millions read as "1M", anything else as thousands rounded down: 250000 gives "250k" and
  // 1500000 gives "1500k".
  const std::string scale = count % 1000000 == 0 ? Strf("%lldM", static_cast<long long>(count / 1000000))
                                                 : Strf("%lldk", static_cast<long long>(count / 1000));
  // The count is part of the folder name, so stores of different sizes sit side by side and are
  // not mistaken for each other.
  std::string dir = tmp + Strf("/history-%lld", static_cast<long long>(count));
  std::string file = dir + "/store.db";
  std::string ready = dir + "/generated";
  int rc = 0;

  // The marker is written last, so a folder without it is the remains of an interrupted generation
  // and is rebuilt from nothing. Only its existence is tested; the count inside is for people.
  if (!fs::exists(ready)) {
    fs::remove_all(dir);
    auto t0 = Clock::now();
    if (!generate(dir, count)) return 1;
    std::ofstream(ready) << count << "\n";
    std::fprintf(stderr, "history: generated %lld messages in %.1f s (%.1f MB)\n", static_cast<long long>(count),
                 MsSince(t0) / 1000, static_cast<double>(fs::file_size(file)) / 1e6);
  }

  // ---- Open (with the migration every opening runs) ----
  {
    // One opening first, untimed: a cached store of an earlier build gets
    // what this build's schema adds, once, as on a user's first start after
    // an update.
    if (auto s = store::Store::Open(dir); s) (void)(*s)->Close();
    std::vector<double> runs;
    for (int i = 0; i < 9; i++) {
      auto t0 = Clock::now();
      auto s = store::Store::Open(dir);
      // The clock stops before the error check and before Close, so only the opening itself is
      // measured.
      double ms = MsSince(t0);
      if (!s) {
        std::fprintf(stderr, "history: open: %s\n", s.error().c_str());
        return 1;
      }
      (void)(*s)->Close();
      runs.push_back(ms);
    }
    // The same statements through the shell: the schema script, the six
    // added columns (each fails as a duplicate, as at every opening) and the
    // index check of the backfill.
    std::string script = "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = 1;\nSELECT count(*) FROM sqlite_master;\n";
    std::string dump;
    {
      // The schema as the store created it, each with IF NOT EXISTS.
      sqlite3* db = nullptr;
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* st = nullptr;
      // Leaves out the tables the full-text index creates for itself and SQLite's internal
      // objects, since recreating the virtual table covers the former. Ordering by rowid lists
      // objects as they were created, so a table comes before the indexes and triggers built on
      // it.
      sqlite3_prepare_v2(db,
                         "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'messages_fts_%' AND name NOT LIKE 'sqlite_%' "
                         "ORDER BY rowid",
                         -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string s = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // Turns "CREATE TABLE booths" into "CREATE TABLE IF NOT EXISTS booths". The objects
        // already exist in this file, and without the insertion -bail would end the script at the
        // first one.
        for (const char* kw : {"CREATE TABLE ", "CREATE INDEX ", "CREATE VIRTUAL TABLE ", "CREATE TRIGGER "})
          if (s.rfind(kw, 0) == 0) s.insert(std::string(kw).size(), "IF NOT EXISTS ");
        dump += s + ";\n";
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    std::vector<double> shellRuns;
    for (int i = 0; i < 5; i++) {
      std::string s = script + dump +
                      "SELECT (SELECT count(*) FROM messages) <> (SELECT count(*) FROM messages_fts_docsize);\n";
      // Run without -bail semantics for the duplicate columns: each ALTER is
      // its own shell run would cost a process each, so they are left out;
      // ALTER TABLE ADD COLUMN fails at once on a duplicate.
      auto t = shellTimes(file, s, tmp);
      double sum = 0;
      // Adds up the statements of one run, taking the larger of the two clocks for each because
      // wall time counts whole milliseconds: real 0 with cpu 0.4 adds 0.4, real 12 with cpu 9 adds
      // 12.
      for (auto& x : t) sum += std::max(x.real, x.cpu);
      if (!t.empty()) shellRuns.push_back(sum);
    }
    double v = median(runs);
    // The goal text and the comparison passed as met state the limit separately, here and in the
    // figures below, so change both together.
    result("history-open", "Open with migration, " + scale + " messages", v, runs,
           "sqlite3 shell, schema script and index check, same file",
           shellRuns.empty() ? std::nullopt : std::optional<double>(median(shellRuns)), "median at most 200 ms",
           v <= 200);
  }

  auto opened = store::Store::Open(dir);
  if (!opened) {
    std::fprintf(stderr, "history: open: %s\n", opened.error().c_str());
    return 1;
  }
  AppEnv env;
  env.ctx = Context::Background();
  // Must equal the author name the generator wrote for outgoing booth messages.
  env.hostname = "me";
  env.dataDir = dir;
  // env receives only a raw pointer while opened keeps ownership, so the store has to stay open
  // until the last list and search call is done.
  env.store.store(opened->get());
  Twin twin(env);
  Messaging messaging(env, twin);
  Booths booths(env, twin);

  // ---- ListMessages / ListBoothMessages, newest 200 ----
  {
    std::vector<double> runs;
    // Each round visits all 100 conversations before any is repeated, so the 500 samples are not
    // runs of the same query back to back.
    for (int round = 0; round < 5; round++) {
      for (int i = 0; i < kPeers + kBooths; i++) {
        auto t0 = Clock::now();
        size_t got;
        if (i < kPeers) {
          auto r = messaging.ListMessages(peerName(i), kListLimit);
          // A failed call counts as zero rows, so the size check below reports it too.
          got = r ? r->size() : 0;
        } else {
          auto r = booths.ListBoothMessages(boothID(i - kPeers), kListLimit);
          got = r ? r->size() : 0;
        }
        runs.push_back(MsSince(t0));
        // At 100,000 messages a conversation holds about 1,000, so fewer than 200 rows is an
        // error. Smaller stores can rightly fall short and are not checked.
        if (got != static_cast<size_t>(kListLimit) && count >= 100000) {
          std::fprintf(stderr, "history: list %d gave %zu rows\n", i, got);
          rc = 1;
        }
      }
    }
    std::string script;
    for (int i = 0; i < kPeers + kBooths; i++) {
      if (i < kPeers)
        script += "SELECT " MESSAGE_COLUMNS " FROM messages WHERE peer = " + sqlQuote(peerName(i)) +
                  " AND booth_id IS NULL ORDER BY id DESC LIMIT 200;\n";
      else
        script += "SELECT " MESSAGE_COLUMNS " FROM messages WHERE booth_id = " + sqlQuote(boothID(i - kPeers)) +
                  " ORDER BY id DESC LIMIT 200;\n";
    }
    auto t = shellTimes(file, script, tmp);
    auto [name, base] = shellFigure(t, "sqlite3 shell, newest 200 by id, same file");
    double v = median(runs);
    std::fprintf(stderr, "history: list p99 %.3f ms, max %.3f ms\n", percentile(runs, 99),
                 *std::max_element(runs.begin(), runs.end()));
    result("history-list", "ListMessages newest 200 at " + scale + " messages (100 conversations)", v, runs, name,
           t.empty() ? std::nullopt : std::optional<double>(base), "median at most 5 ms", v <= 5);
  }

  // ---- SearchMessages, two words, limit 30 ----
  {
    // From two of the commonest words down to two rare ones.
    const std::vector<std::string> queries = {"the and",       "you it",        "time people",
                                              "coffee tomorrow", "pizza weekend", "lantern harbor",
                                              "quince rhubarb"};
    // commonest keeps the samples of the first query alone, which get a figure of their own, so
    // "the and" must stay at the head of the list.
    std::vector<double> runs, commonest;
    for (const auto& q : queries) {
      std::vector<double> per;
      for (int round = 0; round < 5; round++) {
        auto t0 = Clock::now();
        auto r = messaging.SearchMessages(q, kSearchLimit);
        per.push_back(MsSince(t0));
        // Only an error or too many hits counts as a failure, since a pair of rare words may
        // rightly match fewer than 30 messages.
        if (!r) {
          std::fprintf(stderr, "history: search %s: %s\n", q.c_str(), r.error().c_str());
          rc = 1;
        } else if (r->size() > static_cast<size_t>(kSearchLimit)) {
          std::fprintf(stderr, "history: search %s gave %zu hits\n", q.c_str(), r->size());
          rc = 1;
        }
      }
      std::fprintf(stderr, "history: search %-16s median %.3f ms\n", q.c_str(), median(per));
      runs.insert(runs.end(), per.begin(), per.end());
      if (commonest.empty()) commonest = per;
    }
    std::string script;
    // Whole rounds of all queries, not repeats of each one: the position of a timing modulo the
    // number of queries tells which query it belongs to, and shellFirst below depends on that.
    for (int round = 0; round < 3; round++)
      for (const auto& q : queries)
        script += "SELECT m.id, m.uuid, m.peer, m.direction, m.text, m.at, m.booth_id, m.parent_uuid, "
                  "m.edited_at, m.deleted_at, m.pinned, snippet(messages_fts, 0, '<mark>', '</mark>', '...', 12) "
                  "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid WHERE messages_fts MATCH " +
                  sqlQuote(q) + " AND m.deleted_at IS NULL ORDER BY bm25(messages_fts) LIMIT 30;\n";
    auto t = shellTimes(file, script, tmp);
    auto [name, base] = shellFigure(t, "sqlite3 shell, bm25 over all matches, same file");
    double v = median(runs);
    result("history-search", "SearchMessages two words, limit 30, at " + scale + " messages", v, runs, name,
           t.empty() ? std::nullopt : std::optional<double>(base), "median at most 20 ms", v <= 20);
    std::vector<double> shellFirst;
    // With seven queries this takes entries 0, 7 and 14, the three timings of "the and".
    for (size_t i = 0; i < t.size(); i += queries.size()) shellFirst.push_back(std::max(t[i].real, t[i].cpu));
    double c = median(commonest);
    result("history-search-common", "SearchMessages two of the commonest words (\"the and\"), limit 30, at " + scale + " messages", c,
           commonest, "sqlite3 shell, bm25 over all matches, same file",
           shellFirst.empty() ? std::nullopt : std::optional<double>(median(shellFirst)), "median at most 20 ms",
           c <= 20);
  }

  (void)(*opened)->Close();
  // A folder named by the harness is left in place so that its store can be reused.
  if (ownTmp) {
    fs::remove_all(tmp);
    bench::Leftovers::Get().DropDir(tmp);
  }
  // A wrong row count or a failed search makes this 1 even though all figures have been printed.
  return rc;
}
