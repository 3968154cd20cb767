// Slings between real hubs over real TLS on a private local tailnet, and
// between a hub and a hand-driven peer that writes and reads raw frames.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "peer/peer_fixture.h"
#include "peer/sling_internal.h"

namespace tandemoor {
namespace {

namespace fs = std::filesystem;

// What a peer of this build lists in its greeting for slings.
const std::vector<std::string> kNewer = {"sling-binary", "sling-resume", "sling-size"};
// ... and of the build before sizes were held to.
const std::vector<std::string> kBeforeSizes = {"sling-binary", "sling-resume"};
using testing::After;
using testing::PeerTest;
using testing::PopOne;

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexLower(md, sizeof md);
}

const SlingEventData& D(const HubEvent& ev) {
  static const SlingEventData none;
  const auto* d = std::get_if<SlingEventData>(&ev.Data);
  EXPECT_NE(d, nullptr) << ev.Kind << " " << ev.Text << " carries no sling data";
  return d ? *d : none;
}

bool isSling(const HubEvent& ev) { return std::holds_alternative<SlingEventData>(ev.Data); }
bool isEnd(const HubEvent& ev) { return ev.Kind == HubEventKind::SlingCompleted || ev.Kind == HubEventKind::SlingFailed; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a raw peer's connection on a thread of its own until it closes,
// noting whether a SLING_END came.
class Drain {
 public:
  explicit Drain(TLSConn& c)
      : c_(c), t_([this] {
          while (auto env = proto::ReadFrame(c_)) {
            if (env->Type == proto::kSlingEnd) sawEnd_ = true;
          }
        }) {}
  // Closes the connection, waits for the thread; true when SLING_END came.
  bool StopSawEnd() {
    c_.Close();
    t_.join();
    return sawEnd_;
  }

 private:
  TLSConn& c_;
  std::atomic<bool> sawEnd_{false};
  std::jthread t_;
};

class SlingTest : public PeerTest {
 protected:
  // A file of `size` pseudo-random bytes under the test's folder.
  std::string MakeFile(const std::string& name, size_t size, uint64_t seed = 1) {
    fs::create_directories(root_ + "/out");
    std::string path = root_ + "/out/" + name;
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t left = size; left > 0;) {
      for (auto& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      size_t n = std::min(left, block.size() * sizeof(uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    return path;
  }

  std::string Catch(const Peer& receiver, const std::string& sender, const std::string& name) {
    return receiver.hub->CatchRoot + "/" + sender + "/" + name;
  }

  // Waits for an event of `kind` on p's queue; the events before it are kept
  // for the calls below.
  void AwaitKind(Peer& p, HubEventKind kind) {
    auto deadline = After(EventTimeout);
    while (auto ev = PopOne(p.hub->Events, deadline)) {
      if (ev->Kind == kind) return;
      backlog_[&p].push_back(std::move(*ev));
    }
    ADD_FAILURE() << p.name << ": no " << kind << " event in time";
  }

  // The sling events of p for `id`, up to and including the first one for
  // which `last` holds. Sling events of other ids are kept for later calls
  // (transfers run side by side); other events are dropped. The wait fails
  // when the sling goes quiet for EventTimeout, not after a fixed total, so
  // a large file on a slow (or sanitized) build still gets its time.
  template <class Pred>
  std::vector<HubEvent> SlingEventsUntil(Peer& p, const std::string& id, Pred last) {
    std::vector<HubEvent> out;
    std::deque<HubEvent> pending = std::exchange(backlog_[&p], {});
    std::deque<HubEvent> kept;
    auto deadline = After(EventTimeout);
    for (;;) {
      std::optional<HubEvent> ev;
      if (!pending.empty()) {
        ev = std::move(pending.front());
        pending.pop_front();
      } else {
        ev = PopOne(p.hub->Events, deadline);
      }
      if (!ev) {
        ADD_FAILURE() << p.name << ": sling " << id << " did not get there in time";
        break;
      }
      if (!isSling(*ev)) continue;
      if (D(*ev).ID != id) {
        kept.push_back(std::move(*ev));
        continue;
      }
      out.push_back(std::move(*ev));
      if (last(out.back())) break;
      deadline = After(EventTimeout);
    }
    kept.insert(kept.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    backlog_[&p] = std::move(kept);
    return out;
  }

  // ... up to and including the `ends`-th completion or failure.
  std::vector<HubEvent> SlingEvents(Peer& p, const std::string& id, int ends = 1) {
    return SlingEventsUntil(p, id, [&ends](const HubEvent& e) { return isEnd(e) && --ends == 0; });
  }

  // ... up to the progress event that reports `bytes`.
  std::vector<HubEvent> SlingProgressTo(Peer& p, const std::string& id, int64_t bytes) {
    return SlingEventsUntil(
        p, id, [bytes](const HubEvent& e) { return e.Kind == HubEventKind::SlingProgress && D(e).Bytes == bytes; });
  }

  // Kinds and texts in order, progress events left out.
  static std::vector<std::string> Outline(const std::vector<HubEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e.Kind != HubEventKind::SlingProgress) out.push_back(std::string(KindText(e.Kind)) + " " + e.Peer + " " + e.Text);
    }
    return out;
  }
  static std::vector<int64_t> Progress(const std::vector<HubEvent>& evs) {
    std::vector<int64_t> out;
    for (const auto& e : evs) {
      if (e.Kind == HubEventKind::SlingProgress) out.push_back(D(e).Bytes);
    }
    return out;
  }

  // ---- a peer driven by hand ----

  // A raw peer named `name`, greeted to p's hub, its reads and writes bounded.
  std::unique_ptr<TLSConn> Raw(const std::string& name, Peer& p) {
    if (!rawIPs_.contains(name)) rawIPs_[name] = RegisterRaw(name);
    auto c = RawGreeted(name, rawIPs_[name], p);
    if (c) c->Bound(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
    return c;
  }

  template <proto::WireBody T>
  static void Send(TLSConn& c, const T& body) {
    ASSERT_TRUE(proto::WriteFrame(c, T::kType, body));
  }
  static void SendChunk(TLSConn& c, const std::string& id, int64_t offset, std::string data) {
    Send(c, proto::SlingChunk{id, offset, std::move(data)});
  }
  static proto::Envelope Read(TLSConn& c) {
    auto env = proto::ReadFrame(c);
    EXPECT_TRUE(env) << env.error().text();
    return env ? *env : proto::Envelope{};
  }
  template <proto::WireBody T>
  static T ReadBody(TLSConn& c) {
    proto::Envelope env = Read(c);
    EXPECT_EQ(env.Type, T::kType);
    auto b = proto::DecodeBody<T>(env.Body);
    EXPECT_TRUE(b) << env.Body;
    return b ? *b : T{};
  }

  // A raw peer's connection greeted like RawGreeted does, but leaving p's
  // events alone.
  std::unique_ptr<TLSConn> RawHello(const std::string& name, Peer& p) {
    auto c = RawConnect(rawIPs_.at(name), p);
    if (!c) return nullptr;
    c->Bound(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
    EXPECT_TRUE(proto::WriteFrame(*c, proto::kHello, proto::Hello{name, "tandemoor/0.10"}));
    EXPECT_EQ(Read(*c).Type, "HELLO");
    return c;
  }

  // A raw peer greeted to p's hub with `features` in its HELLO; the hub's
  // greeting must list them back.
  std::unique_ptr<TLSConn> RawWith(const std::string& name, Peer& p, std::vector<std::string> features) {
    if (!rawIPs_.contains(name)) rawIPs_[name] = RegisterRaw(name);
    auto c = RawConnect(rawIPs_[name], p);
    if (!c) return nullptr;
    c->Bound(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
    EXPECT_TRUE(proto::WriteFrame(*c, proto::kHello, proto::Hello{name, "tandemoor/0.10", features}));
    auto hello = ReadBody<proto::Hello>(*c);
    EXPECT_FALSE(hello.Features.empty());
    AwaitKind(p, HubEventKind::Connect);
    return c;
  }
  // p slings `path` to a raw peer `name` with the newer features, who
  // takes the announcement and answers it from the start, then reads no
  // more: once the sockets are full, the transfer waits to write. The raw
  // peer, and the sling's id.
  std::pair<std::unique_ptr<TLSConn>, std::string> SlingToAPeerThatStopsReading(Peer& p, const std::string& name,
                                                                                 const std::string& path) {
    auto raw = RawWith(name, p, kNewer);
    if (!raw) {
      ADD_FAILURE() << "no connection for " << name;
      return {};
    }
    auto [id, st] = p.hub->SendSling(name, path);
    EXPECT_TRUE(st) << st.error().text();
    (void)ReadBody<proto::SlingStart>(*raw);
    Send(*raw, proto::SlingAccept{id, 0});
    return {std::move(raw), id};
  }
  static void SendData(TLSConn& c, const std::string& id, int64_t offset, std::string_view data) {
    std::string frame;
    ASSERT_TRUE(proto::AppendSlingDataFrame(frame, id, offset, data));
    ASSERT_TRUE(c.Write(frame.data(), frame.size()));
  }
  // The partial files kept aside for `peer` on p.
  static std::vector<fs::path> Partials(Peer& p, const std::string& peer) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(p.hub->CatchRoot) / peer / ".partial", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".part") out.push_back(it->path());
    return out;
  }

  // The partial of `peer`'s sling as a run that was killed leaves it on p:
  // the data held and the announcement, no state of the data's digest.
  static void LeavePartial(Peer& p, const std::string& peer, const proto::SlingStart& start, const std::string& data) {
    std::string stem = partialStem(p.hub->CatchRoot, peer, start.ID);
    fs::create_directories(fs::path(stem).parent_path());
    std::ofstream(stem + ".part", std::ios::binary) << data;
    std::ofstream(stem + ".meta") << *proto::EncodeBody(start);
  }

  // Publishes a CatchRoot changed after StartPeer to the hub's threads:
  // every connection is registered under the registry lock taken here.
  static void SetCatchRoot(Peer& p, std::string root) {
    p.hub->CatchRoot = std::move(root);
    (void)p.hub->Names();
  }

  std::map<std::string, std::string> rawIPs_;
  std::map<const Peer*, std::deque<HubEvent>> backlog_;
};

// ---- pacing of progress ----

TEST(SlingProgressPace, ReportsTheFirstThenOnePerIntervalAndAlwaysTheEnd) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const int64_t size = 1000;
  struct Step {
    int64_t bytes;
    std::chrono::milliseconds at;
    bool due;
  } steps[] = {
      {100, 0ms, true},    // the first
      {200, 5ms, false},   // too soon after it
      {300, 19ms, false},  // still too soon
      {400, 20ms, true},   // an interval after the last that went
      {500, 21ms, false},
      {1000, 22ms, true},  // the end, however soon
  };
  SlingProgressPace pace;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.bytes);
    EXPECT_EQ(pace.Due(st.bytes, size, t0 + st.at), st.due);
  }
  // What was held back goes before a failure, once; nothing older does.
  SlingProgressPace cut;
  EXPECT_TRUE(cut.Due(100, size, t0));
  EXPECT_FALSE(cut.Due(300, size, t0 + 1ms));
  EXPECT_TRUE(cut.Behind(300));
  EXPECT_FALSE(cut.Behind(300));
  EXPECT_FALSE(cut.Behind(200));
  // Nothing reported yet: any count but zero is news.
  SlingProgressPace none;
  EXPECT_FALSE(none.Behind(0));
  EXPECT_TRUE(none.Behind(1));
}

// ---- between two hubs ----

TEST_F(SlingTest, FilesArriveWholeWithTheirEvents) {
  // Between nodes of the base protocol (the dialer offers nothing, so the
  // greeting it gets lists nothing either) the data goes in 64 KiB
  // SLING_CHUNK frames; between nodes with "sling-binary", in binary frames
  // as large as a frame allows.
  const int64_t whole = static_cast<int64_t>(proto::SlingDataCapacity(36));
  struct Protocol {
    std::string from, to;
    bool base;
    int64_t chunk;
  } protocols[] = {{"alice", "bob", true, 65536}, {"carol", "dave", false, whole}};
  for (const auto& pr : protocols) {
    SCOPED_TRACE(pr.base ? "base protocol" : "binary frames");
    auto& a = StartPeer(pr.from);
    auto& b = StartPeer(pr.to);
    if (pr.base) a.hub->Features.clear();
    ConnectPeers(a, b);
    ASSERT_EQ(b.hub->Get(pr.from)->Features.empty(), pr.base);
    ASSERT_EQ(a.hub->Get(pr.to)->Features.empty(), pr.base);

    for (int64_t size : {int64_t{0}, int64_t{65536}, int64_t{65537}, 3 * int64_t{65536} + 100, whole + 1}) {
      SCOPED_TRACE("size " + std::to_string(size));
      std::vector<int64_t> progress;
      for (int64_t at = pr.chunk; at - pr.chunk < size; at += pr.chunk) progress.push_back(std::min(at, size));
      std::string name = "size-" + std::to_string(size) + ".txt";
      std::string path = MakeFile(name, static_cast<size_t>(size), static_cast<unsigned>(size + 7));
      std::string digest = sha256Hex(readAll(path));

      auto [id, st] = a.hub->SendSling(pr.to, path);
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_EQ(id.size(), 36u);

      // One side's events: the incoming ones carry the media type
      // throughout, the outgoing ones only when started.
      auto check = [&](const std::vector<HubEvent>& evs, const std::string& dir, const std::string& other,
                       const std::string& local) {
        SCOPED_TRACE(dir);
        std::string started = (dir == "out" ? " outbound " : " inbound ") + name;
        EXPECT_EQ(Outline(evs), (std::vector<std::string>{"sling-started " + other + started,
                                                           "sling-completed " + other + " " + name}));
        // Progress goes by whole pieces, paced: the first and the last are
        // always reported, those between as time allows.
        std::vector<int64_t> got = Progress(evs);
        if (progress.empty()) {
          EXPECT_TRUE(got.empty());
        } else if (!got.empty()) {
          EXPECT_EQ(got.front(), progress.front());
          EXPECT_EQ(got.back(), progress.back());
          EXPECT_EQ(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()), got.end()) << "not increasing";
          EXPECT_TRUE(std::includes(progress.begin(), progress.end(), got.begin(), got.end())) << "not at a piece's end";
        } else {
          ADD_FAILURE() << "no progress";
        }
        for (const auto& e : evs) {
          const auto& d = D(e);
          EXPECT_EQ(d.Direction, dir);
          EXPECT_EQ(d.Filename, name);
          EXPECT_EQ(d.Size, size);
          EXPECT_EQ(d.Path, local);
          bool mime = dir == "in" || e.Kind == HubEventKind::SlingStarted;
          EXPECT_EQ(d.Mime, mime ? "text/plain" : "") << e.Kind;
          EXPECT_EQ(d.Sha256, e.Kind == HubEventKind::SlingCompleted ? digest : "") << e.Kind;
          EXPECT_EQ(d.Reason, "");
          EXPECT_EQ(d.ResumedFrom, 0);
          EXPECT_FALSE(e.At.IsZero());
        }
        ASSERT_FALSE(evs.empty());
        EXPECT_EQ(D(evs.back()).Bytes, size);
      };
      std::string caught = Catch(b, pr.from, name);
      check(SlingEvents(a, id), "out", pr.to, path);
      check(SlingEvents(b, id), "in", pr.from, caught);
      EXPECT_TRUE(readAll(caught) == readAll(path)) << "content differs";
    }
    // Nothing is left aside of a sling that arrived whole.
    std::error_code ec;
    fs::path partials = fs::path(b.hub->CatchRoot) / pr.from / ".partial";
    EXPECT_TRUE(!fs::exists(partials) || fs::is_empty(partials, ec));
  }
  auto& b = *peers_[1];

  // Folders and received files are the owner's alone.
  struct stat st;
  ASSERT_EQ(::stat((b.hub->CatchRoot + "/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Catch(b, "alice", "size-0.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SlingTest, HundredMebibytesArriveByteIdentical) {
  auto& a = StartPeer("alice");
  auto& b = StartPeer("bob");
  ConnectPeers(a, b);
  const size_t size = 100u << 20;
  std::string path = MakeFile("big.bin", size, 42);
  std::string digest = sha256Hex(readAll(path));

  auto [id, st] = a.hub->SendSling("bob", path);
  ASSERT_TRUE(st) << st.error().text();
  // Progress events may be dropped while nobody reads the queue; the others
  // are all there.
  auto out = SlingEvents(a, id);
  EXPECT_EQ(Outline(out), (std::vector<std::string>{"sling-started bob outbound big.bin",
                                                     "sling-completed bob big.bin"}));
  auto in = SlingEvents(b, id);
  EXPECT_EQ(Outline(in), (std::vector<std::string>{"sling-started alice inbound big.bin",
                                                    "sling-completed alice big.bin"}));
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(D(in.front()).Mime, "application/octet-stream");
  EXPECT_EQ(D(out.back()).Sha256, digest);
  EXPECT_EQ(D(in.back()).Sha256, digest);
  EXPECT_EQ(D(in.back()).Bytes, static_cast<int64_t>(size));
  EXPECT_EQ(fs::file_size(Catch(b, "alice", "big.bin")), size);
  EXPECT_EQ(sha256Hex(readAll(Catch(b, "alice", "big.bin"))), digest);
}

TEST_F(SlingTest, SameNameTwiceIsStoredUnderTwoNames) {
  auto& a = StartPeer("alice");
  auto& b = StartPeer("bob");
  ConnectPeers(a, b);
  std::string first = MakeFile("report.pdf", 1000, 1);
  fs::create_directories(root_ + "/other");
  std::string second = root_ + "/other/report.pdf";
  std::ofstream(second) << "second";

  auto [id1, st1] = a.hub->SendSling("bob", first);
  auto [id2, st2] = a.hub->SendSling("bob", second);
  ASSERT_TRUE(st1 && st2);
  auto in1 = SlingEvents(b, id1);
  auto in2 = SlingEvents(b, id2);
  ASSERT_EQ(in1.size(), 3u);
  ASSERT_EQ(in2.size(), 3u);
  EXPECT_EQ(in1.front().Text, "inbound report.pdf");
  EXPECT_EQ(in2.front().Text, "inbound report.pdf");
  EXPECT_EQ(D(in1.front()).Mime, "application/pdf");
  EXPECT_EQ(D(in1.back()).Path, Catch(b, "alice", "report.pdf"));
  EXPECT_EQ(D(in2.back()).Path, Catch(b, "alice", "report (1).pdf"));
  EXPECT_EQ(in2.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(readAll(Catch(b, "alice", "report (1).pdf")), "second");
  EXPECT_EQ(readAll(Catch(b, "alice", "report.pdf")), readAll(first));
}

TEST_F(SlingTest, SendErrorsComeBackAndPutNoEvent) {
  auto& a = StartPeer("alice");
  auto& b = StartPeer("bob");
  ConnectPeers(a, b);
  std::string missing = root_ + "/no/such.file";

  auto [id, st] = a.hub->SendSling("no\"body", MakeFile("x.txt", 10));
  EXPECT_EQ(id.size(), 36u);  // the id comes back with the error
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no active connection to \"no\\\"body\"");

  Status open = a.hub->SendSlingWithID("bob", missing, "some-id");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), "open " + missing + ": no such file or directory");

  EXPECT_TRUE(NoEventWithin(a));
  EXPECT_TRUE(NoEventWithin(b));
}

TEST_F(SlingTest, BoothSlingRejectedByOnePeerStillReachesTheOther) {
  auto& a = StartPeer("alice");
  auto& b = StartPeer("bob");
  ConnectPeers(a, b);
  auto carol = Raw("carol", a);
  ASSERT_TRUE(carol);
  // Large enough that carol's transfer waits on a full connection until she
  // reads again.
  const size_t size = 16u << 20;
  std::string path = MakeFile("clip.mp4", size, 3);
  auto id = NewSlingID().value();

  ASSERT_TRUE(a.hub->SendSlingWithID("carol", path, id));
  ASSERT_TRUE(a.hub->SendSlingWithID("bob", path, id));
  auto start = ReadBody<proto::SlingStart>(*carol);
  EXPECT_EQ(start.ID, id);
  Send(*carol, proto::SlingReject{id, "no room"});

  Drain drain(*carol);

  // Three endings for one id: bob's completion, carol's rejection and
  // carol's cancellation, in some order between the peers.
  auto evs = SlingEvents(a, id, 3);
  std::vector<std::string> forCarol, forBob;
  for (const auto& e : evs) {
    if (e.Kind == HubEventKind::SlingProgress) continue;
    (e.Peer == "carol" ? forCarol : forBob).push_back(std::string(KindText(e.Kind)) + " " + e.Text);
  }
  EXPECT_EQ(forBob, (std::vector<std::string>{"sling-started outbound clip.mp4", "sling-completed clip.mp4"}));
  EXPECT_EQ(forCarol, (std::vector<std::string>{"sling-started outbound clip.mp4", "sling-failed rejected: no room",
                                                "sling-failed cancelled"}));
  auto in = SlingEvents(b, id);
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(fs::file_size(Catch(b, "alice", "clip.mp4")), size);
  EXPECT_EQ(D(in.back()).Sha256, sha256Hex(readAll(path)));

  EXPECT_FALSE(drain.StopSawEnd());
}

// ---- sending to a peer driven by hand ----

TEST_F(SlingTest, FramesOnTheWire) {
  auto& a = StartPeer("alice");
  auto carol = Raw("carol", a);
  ASSERT_TRUE(carol);

  std::string path = MakeFile("data.bin", 65537, 9);
  std::string content = readAll(path);
  auto [id, st] = a.hub->SendSling("carol", path);
  ASSERT_TRUE(st);

  proto::Envelope start = Read(*carol);
  EXPECT_EQ(start.Type, "SLING_START");
  EXPECT_EQ(start.Body, "{\"id\":\"" + id + "\",\"filename\":\"data.bin\",\"size\":65537,\"mime\":\"application/octet-stream\"}");
  auto c1 = ReadBody<proto::SlingChunk>(*carol);
  auto c2 = ReadBody<proto::SlingChunk>(*carol);
  EXPECT_EQ(c1.ID, id);
  EXPECT_EQ(c1.Offset, 0);
  EXPECT_EQ(c1.Data, content.substr(0, 65536));
  EXPECT_EQ(c2.Offset, 65536);
  EXPECT_EQ(c2.Data, content.substr(65536));
  auto end = ReadBody<proto::SlingEnd>(*carol);
  EXPECT_EQ(end.ID, id);
  EXPECT_EQ(end.Sha256, sha256Hex(content));
  auto evs = SlingEvents(a, id);
  ASSERT_EQ(evs.back().Kind, HubEventKind::SlingCompleted);

  // A rejection after the end finds nothing and changes nothing.
  Send(*carol, proto::SlingReject{id, "too late"});

  // No extension: no media type, and no "mime" key at all.
  std::string bare = root_ + "/out/README";
  std::ofstream(bare) << "";
  auto [id2, st2] = a.hub->SendSling("carol", bare);
  ASSERT_TRUE(st2);
  EXPECT_EQ(Read(*carol).Body, "{\"id\":\"" + id2 + "\",\"filename\":\"README\",\"size\":0}");
  EXPECT_EQ(ReadBody<proto::SlingEnd>(*carol).Sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto evs2 = SlingEvents(a, id2);
  ASSERT_EQ(evs2.size(), 2u);
  EXPECT_EQ(D(evs2.front()).Mime, "");
  EXPECT_TRUE(NoEventWithin(a));
}

TEST_F(SlingTest, RejectionStopsTheTransferOnlyFromItsOwnPeer) {
  auto& a = StartPeer("alice");
  auto carol = Raw("carol", a);
  auto dave = Raw("dave", a);
  ASSERT_TRUE(carol && dave);
  const size_t size = 16u << 20;  // several times what the connection buffers hold
  std::string path = MakeFile("movie.mkv", size, 5);

  auto [id, st] = a.hub->SendSling("carol", path);
  ASSERT_TRUE(st);
  EXPECT_EQ(ReadBody<proto::SlingStart>(*carol).Filename, "movie.mkv");
  // The transfer runs (and soon waits for carol to read).
  auto evs = SlingProgressTo(a, id, 65536);
  // Another peer cannot stop carol's transfer (the status after it tells
  // when alice has read the rejection).
  Send(*dave, proto::SlingReject{id, "not mine"});
  Send(*dave, proto::PeerStatus{"idle", Time::Now().UTC()});
  AwaitKind(a, HubEventKind::PeerStatus);
  Send(*carol, proto::SlingReject{id, "no thanks"});
  Send(*carol, proto::SlingReject{id, "really not"});

  Drain drain(*carol);
  auto rest = SlingEvents(a, id, 2);
  evs.insert(evs.end(), rest.begin(), rest.end());
  EXPECT_EQ(Outline(evs), (std::vector<std::string>{"sling-started carol outbound movie.mkv",
                                                     "sling-failed carol rejected: no thanks",
                                                     "sling-failed carol cancelled"}));
  auto rejectedAt = std::find_if(evs.begin(), evs.end(), [](const HubEvent& e) {
    return e.Kind == HubEventKind::SlingFailed && e.Text != "cancelled";
  });
  ASSERT_NE(rejectedAt, evs.end());
  const HubEvent& rejected = *rejectedAt;
  EXPECT_EQ(D(rejected).Reason, "rejected: no thanks");
  EXPECT_EQ(D(rejected).Bytes, 0);
  EXPECT_EQ(D(rejected).Filename, "movie.mkv");
  EXPECT_EQ(D(rejected).Size, static_cast<int64_t>(size));
  EXPECT_EQ(D(rejected).Path, path);
  const auto& cancelled = D(evs.back());
  EXPECT_EQ(cancelled.Reason, "cancelled");
  EXPECT_GT(cancelled.Bytes, 0);
  EXPECT_LT(cancelled.Bytes, static_cast<int64_t>(size));
  EXPECT_EQ(cancelled.Bytes % 65536, 0);
  EXPECT_TRUE(NoEventWithin(a));

  EXPECT_FALSE(drain.StopSawEnd());
}

// The sender stops its own transfer: its side ends at once, the receiver
// is told and ends its side too, leaving no partial file. A sling that is
// over cannot be cancelled.
TEST_F(SlingTest, SenderCancelsAndTheReceiverDropsThePartialFile) {
  auto& a = StartPeer("alice");
  auto& b = StartPeer("bob");
  ConnectPeers(a, b);
  const size_t size = 16u << 20;
  std::string path = MakeFile("long.bin", size, 3);

  auto [id, st] = a.hub->SendSling("bob", path);
  ASSERT_TRUE(st);
  // Some data is in (chunks are as large as a frame allows between two
  // nodes of this build, so no exact count is waited for).
  auto in = SlingEventsUntil(
      b, id, [](const HubEvent& e) { return e.Kind == HubEventKind::SlingProgress && D(e).Bytes > 0; });
  ASSERT_TRUE(fs::exists(Catch(b, "alice", "long.bin")));
  ASSERT_TRUE(a.hub->CancelSling("bob", id));

  auto out = SlingEvents(a, id, 2);
  auto outline = Outline(out);
  ASSERT_GE(outline.size(), 2u);
  EXPECT_EQ(outline[1], "sling-failed bob cancelled");
  std::ranges::move(SlingEvents(b, id), std::back_inserter(in));
  EXPECT_EQ(in.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(D(in.back()).Reason, "cancelled by alice");
  EXPECT_FALSE(fs::exists(Catch(b, "alice", "long.bin")));
  // Progress is paced, yet on each side the last report before the end is
  // what had gone or been written when it ended.
  for (const auto* evs : {&out, &in}) {
    auto progress = Progress(*evs);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), D(evs->back()).Bytes) << D(evs->back()).Direction;
  }

  // Over now, on both sides.
  EXPECT_EQ(a.hub->CancelSling("bob", id).error().text(), "no sling \"" + id + "\" in flight with \"bob\"");
  EXPECT_FALSE(b.hub->CancelSling("alice", id));
}

// The receiver stops a file coming in: the sender is told with a
// SLING_REJECT, the partial file goes, and the sender's later frames for
// that id change nothing.
TEST_F(SlingTest, ReceiverCancelsAndTellsTheSender) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  ASSERT_TRUE(carol);
  Send(*carol, proto::SlingStart{"c1", "part.bin", 100, ""});
  SendChunk(*carol, "c1", 0, std::string(40, 'x'));
  SlingProgressTo(b, "c1", 40);
  ASSERT_TRUE(fs::exists(Catch(b, "carol", "part.bin")));

  EXPECT_FALSE(b.hub->CancelSling("dave", "c1"));  // not dave's
  ASSERT_TRUE(b.hub->CancelSling("carol", "c1"));
  auto reject = ReadBody<proto::SlingReject>(*carol);
  EXPECT_EQ(reject, (proto::SlingReject{"c1", "cancelled"}));
  auto evs = SlingEvents(b, "c1");
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(D(evs.back()).Reason, "cancelled");
  EXPECT_EQ(D(evs.back()).Bytes, 40);
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "part.bin")));

  SendChunk(*carol, "c1", 40, std::string(60, 'y'));
  Send(*carol, proto::SlingEnd{"c1", sha256Hex(std::string(40, 'x') + std::string(60, 'y'))});
  EXPECT_TRUE(NoEventWithin(b));
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "part.bin")));
}

// A SLING_REJECT for a sling coming in ends it only when it comes from that
// sling's own sender: another peer naming the id changes nothing.
TEST_F(SlingTest, OnlyTheSenderCanCancelAnIncomingSling) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  auto dave = Raw("dave", b);
  ASSERT_TRUE(carol && dave);
  Send(*carol, proto::SlingStart{"shared", "mine.txt", 6, ""});
  SendChunk(*carol, "shared", 0, "car");
  SlingProgressTo(b, "shared", 3);

  Send(*dave, proto::SlingReject{"shared", "cancelled"});
  Send(*dave, proto::PeerStatus{"idle", Time::Now().UTC()});
  AwaitKind(b, HubEventKind::PeerStatus);
  SendChunk(*carol, "shared", 3, "ol!");
  Send(*carol, proto::SlingEnd{"shared", sha256Hex("carol!")});
  auto done = SlingEvents(b, "shared");
  EXPECT_EQ(done.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(readAll(Catch(b, "carol", "mine.txt")), "carol!");

  // Its own sender can.
  Send(*carol, proto::SlingStart{"next", "next.txt", 6, ""});
  SendChunk(*carol, "next", 0, "nex");
  SlingProgressTo(b, "next", 3);
  Send(*carol, proto::SlingReject{"next", "cancelled"});
  auto ended = SlingEvents(b, "next");
  EXPECT_EQ(ended.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(ended.back().Text, "cancelled by carol");
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "next.txt")));
}

// ---- receiving from a peer driven by hand ----

TEST_F(SlingTest, AnnouncementsThatAreRefused) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  ASSERT_TRUE(carol);
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {".", "invalid filename"},
      {"..", "invalid filename"},
      {"dir/..", "invalid filename"},
      {" \t ", "invalid filename"},
      {"", "invalid filename"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string id = "refused-" + std::to_string(i);
    Send(*carol, proto::SlingStart{id, cases[i].name, 5, ""});
    auto rej = ReadBody<proto::SlingReject>(*carol);
    EXPECT_EQ(rej.ID, id);
    EXPECT_EQ(rej.Reason, cases[i].reason) << "name " << Quote(cases[i].name);
  }
  EXPECT_TRUE(NoEventWithin(b));
}

// A name longer than the file system takes is received under a shortened
// one that keeps its extension, twice under two names.
TEST_F(SlingTest, OverlongNameIsReceivedUnderAShortenedOne) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  ASSERT_TRUE(carol);
  std::string name;
  for (int i = 0; i < 150; ++i) name += "\xC3\xA9";  // é: 300 bytes
  name += ".txt";
  std::set<std::string> paths;
  for (std::string id : {"long-1", "long-2"}) {
    Send(*carol, proto::SlingStart{id, name, 2, "text/plain"});
    SendChunk(*carol, id, 0, "ok");
    Send(*carol, proto::SlingEnd{id, sha256Hex("ok")});
    auto evs = SlingEvents(b, id);
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.back().Kind, HubEventKind::SlingCompleted) << evs.back().Text;
    std::string path = D(evs.back()).Path;
    std::string stored = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(b.hub->CatchRoot) / "carol");
    EXPECT_LE(stored.size(), 255u);
    EXPECT_TRUE(stored.ends_with(".txt")) << stored;
    EXPECT_EQ(ToValidUTF8(stored), stored);
    EXPECT_EQ(readAll(path), "ok");
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 2u);
}

// One peer may have only so many slings unfinished: the next is refused
// with a reason, another peer is still served, and once one of the first
// ends there is room again.
TEST_F(SlingTest, UnfinishedSlingsPerPeerAreBounded) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  auto dave = Raw("dave", b);
  ASSERT_TRUE(carol && dave);
  auto started = [](const HubEvent& e) { return e.Kind == HubEventKind::SlingStarted; };
  for (size_t i = 0; i < kIncomingSlingsPerPeer; ++i) {
    std::string id = "open-" + std::to_string(i);
    Send(*carol, proto::SlingStart{id, "f.bin", 1, ""});
    // Taken off the queue as they come: it holds fewer events than this.
    ASSERT_FALSE(SlingEventsUntil(b, id, started).empty()) << id;
  }
  // Announcing an id again replaces that sling and is no extra one.
  Send(*carol, proto::SlingStart{"open-0", "again.bin", 1, ""});
  ASSERT_FALSE(SlingEventsUntil(b, "open-0", started).empty());

  Send(*carol, proto::SlingStart{"one-too-many", "f.bin", 1, ""});
  auto rej = ReadBody<proto::SlingReject>(*carol);
  EXPECT_EQ(rej.ID, "one-too-many");
  EXPECT_EQ(rej.Reason, "too many slings in flight");
  std::error_code ec;
  size_t files = 0;
  for (auto it = fs::directory_iterator(b.hub->CatchRoot + "/carol", ec); !ec && it != fs::directory_iterator(); ++it)
    ++files;
  EXPECT_EQ(files, kIncomingSlingsPerPeer) << "the refused sling left a file";

  Send(*dave, proto::SlingStart{"honest", "d.txt", 2, ""});
  SendChunk(*dave, "honest", 0, "hi");
  Send(*dave, proto::SlingEnd{"honest", sha256Hex("hi")});
  auto honest = SlingEvents(b, "honest");
  ASSERT_FALSE(honest.empty());
  EXPECT_EQ(honest.back().Kind, HubEventKind::SlingCompleted);

  SendChunk(*carol, "open-1", 0, "x");
  Send(*carol, proto::SlingEnd{"open-1", sha256Hex("x")});
  ASSERT_EQ(SlingEvents(b, "open-1").back().Kind, HubEventKind::SlingCompleted);
  Send(*carol, proto::SlingStart{"room-again", "g.bin", 1, ""});
  SendChunk(*carol, "room-again", 0, "y");
  Send(*carol, proto::SlingEnd{"room-again", sha256Hex("y")});
  auto again = SlingEvents(b, "room-again");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().Kind, HubEventKind::SlingCompleted);
}

TEST_F(SlingTest, CatchRootProblemsAreRefused) {
  auto& dora = StartPeer("dora");
  auto& erin = StartPeer("erin");
  std::ofstream(root_ + "/plain") << "not a folder";
  SetCatchRoot(dora, "");
  SetCatchRoot(erin, root_ + "/plain/catch");

  auto toDora = Raw("carol", dora);
  auto toErin = Raw("carol", erin);
  ASSERT_TRUE(toDora && toErin);
  Send(*toDora, proto::SlingStart{"s1", "a.txt", 1, ""});
  EXPECT_EQ(ReadBody<proto::SlingReject>(*toDora).Reason, "catch directory not configured");
  Send(*toErin, proto::SlingStart{"s2", "a.txt", 1, ""});
  EXPECT_EQ(ReadBody<proto::SlingReject>(*toErin).Reason, "mkdir catch: mkdir " + root_ + "/plain: not a directory");
  EXPECT_TRUE(NoEventWithin(dora));
  EXPECT_TRUE(NoEventWithin(erin));
}

TEST_F(SlingTest, NamesAreCleanedAndKeptInTheSendersFolder) {
  auto& b = StartPeer("bob");
  auto raw = Raw("carol:2", b);
  ASSERT_TRUE(raw);
  struct Case {
    std::string announced;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"../../escape.txt", "escape.txt"},
      {"C:\\Users\\x\\photo.jpg", "photo.jpg"},
      {"///", "_"},
      {"  spaced.txt  ", "spaced.txt"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string id = "clean-" + std::to_string(i);
    Send(*raw, proto::SlingStart{id, cases[i].announced, 2, "text/plain"});
    SendChunk(*raw, id, 0, "ok");
    Send(*raw, proto::SlingEnd{id, sha256Hex("ok")});
    auto evs = SlingEvents(b, id);
    ASSERT_EQ(evs.size(), 3u);
    std::string path = Catch(b, "carol_2", cases[i].stored);
    EXPECT_EQ(evs[0].Text, "inbound " + cases[i].stored);
    EXPECT_EQ(D(evs[0]).Filename, cases[i].stored);
    // Later events name the file as it was announced.
    EXPECT_EQ(evs[2].Text, cases[i].announced);
    EXPECT_EQ(D(evs[2]).Filename, cases[i].announced);
    EXPECT_EQ(D(evs[2]).Path, path);
    EXPECT_EQ(readAll(path), "ok");
  }
  EXPECT_FALSE(fs::exists(root_ + "/escape.txt"));
}

TEST_F(SlingTest, DigestDecidesWhateverTheOffsets) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  ASSERT_TRUE(carol);

  // Offsets with gaps and overlaps: chunks are appended as they come.
  Send(*carol, proto::SlingStart{"ok", "parts.txt", 1, ""});
  SendChunk(*carol, "ok", 100, "abc");
  SendChunk(*carol, "ok", 0, "def");
  SendChunk(*carol, "ok", 1, "g");
  Send(*carol, proto::SlingEnd{"ok", sha256Hex("abcdefg")});
  auto good = SlingEvents(b, "ok");
  EXPECT_EQ(Progress(good), (std::vector<int64_t>{3, 6, 7}));
  EXPECT_EQ(good.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(D(good.back()).Bytes, 7);
  EXPECT_EQ(readAll(Catch(b, "carol", "parts.txt")), "abcdefg");

  // The right digest in upper case is a mismatch; the file goes.
  std::string upper = sha256Hex("hello");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Send(*carol, proto::SlingStart{"bad", "hello.txt", 5, "text/plain"});
  SendChunk(*carol, "bad", 0, "hello");
  Send(*carol, proto::SlingEnd{"bad", upper});
  auto bad = SlingEvents(b, "bad");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(bad.back().Text, "sha256 mismatch");
  EXPECT_EQ(D(bad.back()).Reason, "sha256 mismatch");
  EXPECT_EQ(D(bad.back()).Bytes, 5);
  EXPECT_EQ(D(bad.back()).Mime, "");
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "hello.txt")));

  // An empty sling straight to its end.
  Send(*carol, proto::SlingStart{"empty", "empty.txt", 0, ""});
  Send(*carol, proto::SlingEnd{"empty", sha256Hex("")});
  auto empty = SlingEvents(b, "empty");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(fs::file_size(Catch(b, "carol", "empty.txt")), 0u);

  // Frames for ids that are unknown or over are ignored.
  SendChunk(*carol, "bad", 5, "more");
  Send(*carol, proto::SlingEnd{"nobody", sha256Hex("")});
  EXPECT_TRUE(NoEventWithin(b));
}

// A sling's id is taken while it is in flight: another peer announcing it
// is refused, and the first transfer goes on untouched.
TEST_F(SlingTest, AnotherPeersIdNeverCutsOffATransfer) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  auto dave = Raw("dave", b);
  ASSERT_TRUE(carol && dave);

  Send(*carol, proto::SlingStart{"same", "c.txt", 11, ""});
  SendChunk(*carol, "same", 0, "carol-");
  SlingProgressTo(b, "same", 6);
  // Dave's start under the id of carol's sling in flight is refused before
  // any file is made; his data and end under it reach nothing.
  Send(*dave, proto::SlingStart{"same", "d.txt", 4, ""});
  SendChunk(*dave, "same", 0, "dave");
  Send(*dave, proto::SlingEnd{"same", sha256Hex("dave")});
  EXPECT_EQ(ReadBody<proto::SlingReject>(*dave), (proto::SlingReject{"same", "sling id in use"}));
  SendChunk(*carol, "same", 6, "again");
  Send(*carol, proto::SlingEnd{"same", sha256Hex("carol-again")});

  auto evs = SlingEvents(b, "same");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Peer, "carol");
  EXPECT_EQ(KindText(evs.back().Kind), "sling-completed");
  for (const auto& e : evs) EXPECT_EQ(e.Peer, "carol") << KindText(e.Kind);
  EXPECT_EQ(readAll(Catch(b, "carol", "c.txt")), "carol-again");
  EXPECT_FALSE(fs::exists(Catch(b, "dave", "d.txt")));
}

TEST_F(SlingTest, ReannouncedIdReplacesTheEarlierFile) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  ASSERT_TRUE(carol);

  Send(*carol, proto::SlingStart{"x", "first.txt", 3, ""});
  SendChunk(*carol, "x", 0, "old");
  Send(*carol, proto::SlingStart{"x", "second.txt", 3, ""});
  SendChunk(*carol, "x", 0, "new");
  Send(*carol, proto::SlingEnd{"x", sha256Hex("new")});
  auto evs = SlingEvents(b, "x");
  EXPECT_EQ(Outline(evs), (std::vector<std::string>{"sling-started carol inbound first.txt",
                                                     "sling-started carol inbound second.txt",
                                                     "sling-completed carol second.txt"}));
  // The first file's piece may be written (and reported) before the second
  // announcement gives it up, or passed over after: either way the last
  // progress is the second file's.
  std::vector<int64_t> progress = Progress(evs);
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), 3);
  EXPECT_EQ(readAll(Catch(b, "carol", "second.txt")), "new");
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "first.txt")));
}

TEST_F(SlingTest, ConnectionLostMidSlingFailsItAndRemovesThePartialFile) {
  auto& b = StartPeer("bob");
  auto first = Raw("carol", b);
  ASSERT_TRUE(first);
  Send(*first, proto::SlingStart{"cut", "cut.bin", 100, ""});
  SendChunk(*first, "cut", 0, std::string(40, 'x'));
  SlingProgressTo(b, "cut", 40);
  std::string partial = Catch(b, "carol", "cut.bin");
  ASSERT_TRUE(fs::exists(partial));
  std::shared_ptr<PeerConn> firstConn = b.hub->Get("carol");
  ASSERT_TRUE(firstConn);

  // A newer connection of the same peer replaces the first one, which ends.
  auto second = RawHello("carol", b);
  ASSERT_TRUE(second);
  auto evs = SlingEvents(b, "cut");
  ASSERT_FALSE(evs.empty());
  const HubEvent& failed = evs.back();
  EXPECT_EQ(failed.Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(failed.Peer, "carol");
  EXPECT_EQ(failed.Text, "connection closed before the sling ended");
  EXPECT_EQ(D(failed).Reason, failed.Text);
  EXPECT_EQ(D(failed).Bytes, 40);
  EXPECT_EQ(D(failed).Filename, "cut.bin");
  EXPECT_EQ(D(failed).Path, partial);
  EXPECT_FALSE(fs::exists(partial));

  // Only slings of the ended connection fail: one on the newer connection
  // survives a second report of the old connection's end.
  Send(*second, proto::SlingStart{"kept", "kept.bin", 2, ""});
  SendChunk(*second, "kept", 0, "ok");
  SlingProgressTo(b, "kept", 2);
  b.hub->connectionEnded(firstConn);
  Send(*second, proto::SlingEnd{"kept", sha256Hex("ok")});
  auto kept = SlingEvents(b, "kept");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(readAll(Catch(b, "carol", "kept.bin")), "ok");

  // A plain disconnect in the middle fails the sling as well.
  Send(*second, proto::SlingStart{"gone", "gone.bin", 10, ""});
  SendChunk(*second, "gone", 0, "12345");
  second->Close();
  auto gone = SlingEvents(b, "gone");
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back().Text, "connection closed before the sling ended");
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "gone.bin")));
}

TEST_F(SlingTest, WriteFailureFailsTheSlingAndRemovesThePartialFile) {
  auto& b = StartPeer("bob");
  auto carol = Raw("carol", b);
  ASSERT_TRUE(carol);

  // Files of this process may not grow past 100000 bytes for a moment.
  struct Limit {
    rlimit old{};
    sighandler_t oldHandler;
    Limit() {
      oldHandler = ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      small.rlim_cur = 100000;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, oldHandler);
    }
  };
  std::vector<HubEvent> evs;
  std::string path = Catch(b, "carol", "huge.bin");
  {
    Limit limit;
    Send(*carol, proto::SlingStart{"w", "huge.bin", 200000, ""});
    SendChunk(*carol, "w", 0, std::string(65536, 'a'));
    SendChunk(*carol, "w", 65536, std::string(65536, 'b'));
    evs = SlingEvents(b, "w");
  }
  ASSERT_EQ(evs.size(), 3u);
  const HubEvent& failed = evs.back();
  EXPECT_EQ(failed.Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(D(failed).Reason, "write " + path + ": file too large");
  EXPECT_EQ(failed.Text, "write: write " + path + ": file too large");
  EXPECT_EQ(D(failed).Bytes, 65536);
  EXPECT_FALSE(fs::exists(path));

  // The sender is not told; what it sends next is ignored.
  SendChunk(*carol, "w", 131072, "c");
  Send(*carol, proto::SlingEnd{"w", sha256Hex("")});
  EXPECT_TRUE(NoEventWithin(b));
}


// ---- resumption and binary frames ----

TEST_F(SlingTest, ACutSlingIsKeptAsideAndGoesOnFromWhatIsHeld) {
  auto& b = StartPeer("bob");
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 31 + 5);
  const std::string id = "8c1e4f5a-0d5b-4e8e-9c1f-3e2a1b0c9d8e";
  proto::SlingStart start{id, "movie.bin", static_cast<int64_t>(content.size()), ""};

  auto first = RawWith("carol", b, kNewer);
  ASSERT_TRUE(first);
  Send(*first, start);
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*first), (proto::SlingAccept{id, 0}));
  SendData(*first, id, 0, std::string_view(content).substr(0, 100000));
  SlingProgressTo(b, id, 100000);
  first->Close();
  auto cut = SlingEvents(b, id);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(D(cut.back()).Reason, "connection closed before the sling ended");
  // The file's place is free again, the partial waits aside, and nothing
  // in the peer's folder but the partial's own folder remains.
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "movie.bin")));
  auto kept = Partials(b, "carol");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::file_size(kept[0]), 100000u);

  // Announced again: the answer is what is held, and the rest completes it.
  auto second = RawWith("carol", b, kNewer);
  ASSERT_TRUE(second);
  Send(*second, start);
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*second), (proto::SlingAccept{id, 100000}));
  SendData(*second, id, 100000, std::string_view(content).substr(100000, 150000));
  // Either kind of frame carries data between such peers.
  SendChunk(*second, id, 250000, content.substr(250000));
  Send(*second, proto::SlingEnd{id, sha256Hex(content)});
  auto evs = SlingEvents(b, id);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs.front().Kind, HubEventKind::SlingStarted);
  EXPECT_EQ(D(evs.front()).ResumedFrom, 100000);
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingCompleted) << evs.back().Text;
  EXPECT_EQ(D(evs.back()).ResumedFrom, 100000);
  EXPECT_EQ(D(evs.back()).Bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(D(evs.back()).Path, Catch(b, "carol", "movie.bin"));
  EXPECT_TRUE(readAll(Catch(b, "carol", "movie.bin")) == content);
  EXPECT_TRUE(Partials(b, "carol").empty());
}

// A cut sling's partial keeps the state of its digest: announced again, it
// goes on without being read back. Without a state of exactly what is held
// (a partial that a killed run left, a damaged state) it is read back.
TEST_F(SlingTest, AHeldPartialGoesOnFromItsDigestsKeptState) {
  auto& b = StartPeer("bob");
  std::atomic<int> readBack{0};
  b.hub->BeforePartialCheck = [&readBack](const std::string&) { ++readBack; };
  (void)b.hub->Names();  // published to the connections' threads
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 31 + 5);
  const size_t held = 100001;
  struct Case {
    std::string id;
    bool cut;           // held after a cut; else left as a killed run leaves it
    std::string state;  // of the hand-made partial, empty for none
    int reads;
  } cases[] = {
      {"cut", true, "", 0},
      {"killed", false, "", 1},
      {"damaged", false, "sha256-state-1 100001 00", 1},
      {"shorter", false, "sha256-state-1 0 " + std::string(64, '0') + " ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    readBack = 0;
    proto::SlingStart start{c.id, c.id + ".bin", static_cast<int64_t>(content.size()), ""};
    std::string stem = partialStem(b.hub->CatchRoot, "carol", c.id);
    if (c.cut) {
      auto first = RawWith("carol", b, kNewer);
      ASSERT_TRUE(first);
      Send(*first, start);
      EXPECT_EQ(ReadBody<proto::SlingAccept>(*first).Offset, 0);
      SendData(*first, c.id, 0, std::string_view(content).substr(0, held));
      SlingProgressTo(b, c.id, held);
      first->Close();
      (void)SlingEvents(b, c.id);
    } else {
      LeavePartial(b, "carol", start, content.substr(0, held));
      if (!c.state.empty()) std::ofstream(stem + ".digest") << c.state;
    }
    auto conn = RawWith("carol", b, kNewer);
    ASSERT_TRUE(conn);
    Send(*conn, start);
    EXPECT_EQ(ReadBody<proto::SlingAccept>(*conn).Offset, static_cast<int64_t>(held));
    SendData(*conn, c.id, held, std::string_view(content).substr(held));
    Send(*conn, proto::SlingEnd{c.id, sha256Hex(content)});
    auto evs = SlingEvents(b, c.id);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Kind, HubEventKind::SlingCompleted) << evs.back().Text;
    EXPECT_TRUE(readAll(Catch(b, "carol", c.id + ".bin")) == content);
    EXPECT_EQ(readBack.load(), c.reads);
    EXPECT_TRUE(Partials(b, "carol").empty());
    EXPECT_FALSE(fs::exists(stem + ".digest"));  // it goes with the partial
    conn->Close();
    AwaitKind(b, HubEventKind::Disconnect);
  }
}

// Holds the hub's reading back of each held partial until the test lets
// that sling's go.
class PartialGate {
 public:
  void Hold(const std::string& id) {
    std::unique_lock lock(mu_);
    entered_.insert(id);
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_.contains(id); });
  }
  bool AwaitEntered(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_.contains(id); });
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> entered_, released_;
};

TEST_F(SlingTest, ReadingBackAHeldPartialHoldsUpNothingElseOnTheConnection) {
  auto& b = StartPeer("bob");
  auto gate = std::make_shared<PartialGate>();
  b.hub->BeforePartialCheck = [gate](const std::string& id) { gate->Hold(id); };
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + 3);
  proto::SlingStart movie{"movie", "movie.bin", static_cast<int64_t>(content.size()), ""};
  proto::SlingStart early{"early", "early.bin", 20, ""};

  // Two slings with part of their data held, and no state of its digest:
  // what is held is read back.
  LeavePartial(b, "carol", movie, content.substr(0, 100000));
  LeavePartial(b, "carol", early, "0123456789");

  // Offered again: while what is held is being read back, a message sent
  // after the offer is taken, and only then does the answer come.
  auto second = RawWith("carol", b, kNewer);
  ASSERT_TRUE(second);
  Send(*second, movie);
  Send(*second, proto::Message{.Text = "meanwhile"});
  ASSERT_TRUE(gate->AwaitEntered("movie"));
  AwaitKind(b, HubEventKind::Message);
  gate->Release("movie");
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*second), (proto::SlingAccept{"movie", 100000}));
  SendData(*second, "movie", 100000, std::string_view(content).substr(100000));
  Send(*second, proto::SlingEnd{"movie", sha256Hex(content)});
  auto evs = SlingEvents(b, "movie");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingCompleted) << evs.back().Text;
  EXPECT_TRUE(readAll(Catch(b, "carol", "movie.bin")) == content);

  // Data that comes before the answer, even where the held part ends, is
  // out of place: it would go into a file still being read back.
  Send(*second, early);
  ASSERT_TRUE(gate->AwaitEntered("early"));
  SendData(*second, "early", 10, "abcdefghij");
  auto reject = ReadBody<proto::SlingReject>(*second);
  EXPECT_EQ(reject.ID, "early");
  EXPECT_TRUE(reject.Reason.starts_with("data out of place")) << reject.Reason;
  gate->Release("early");
  auto refused = SlingEvents(b, "early");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().Kind, HubEventKind::SlingFailed);
  EXPECT_TRUE(Partials(b, "carol").empty());
}

TEST_F(SlingTest, APartialThatNoLongerMatchesEndsForGood) {
  auto& b = StartPeer("bob");
  const std::string id = "0b5e4f5a-0d5b-4e8e-9c1f-3e2a1b0c9d8e";
  auto first = RawWith("carol", b, kNewer);
  ASSERT_TRUE(first);
  Send(*first, proto::SlingStart{id, "notes.txt", 8, ""});
  (void)ReadBody<proto::SlingAccept>(*first);
  SendData(*first, id, 0, "OLD!");
  SlingProgressTo(b, id, 4);
  first->Close();
  (void)SlingEvents(b, id);

  // The source changed meanwhile: the sender goes on from 4 with new bytes,
  // and the digest of the whole new file does not match what was put
  // together. The sling fails, and its partial goes with it.
  auto second = RawWith("carol", b, kNewer);
  Send(*second, proto::SlingStart{id, "notes.txt", 8, ""});
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*second).Offset, 4);
  SendData(*second, id, 4, "new!");
  Send(*second, proto::SlingEnd{id, sha256Hex("NEW!new!")});
  auto evs = SlingEvents(b, id);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Text, "sha256 mismatch");
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "notes.txt")));
  EXPECT_TRUE(Partials(b, "carol").empty());

  // Announced once more, it starts from nothing.
  Send(*second, proto::SlingStart{id, "notes.txt", 8, ""});
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*second).Offset, 0);

  // A different name or size under the same id is another sling: nothing
  // held counts for it.
  SendData(*second, id, 0, "abc");
  SlingProgressTo(b, id, 3);
  second->Close();
  (void)SlingEvents(b, id);
  auto third = RawWith("carol", b, kNewer);
  Send(*third, proto::SlingStart{id, "notes.txt", 9, ""});
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*third).Offset, 0);
}

TEST_F(SlingTest, HostileDataIsRefusedWithoutHarm) {
  auto& b = StartPeer("bob");
  const std::string id = "1b5e4f5a-0d5b-4e8e-9c1f-3e2a1b0c9d8e";

  // Binary frames from a peer that never listed "sling-binary" are dropped:
  // the sling gets none of it and its connection goes on.
  auto old = Raw("carol", b);
  ASSERT_TRUE(old);
  Send(*old, proto::SlingStart{"plain", "plain.txt", 4, ""});
  SendData(*old, "plain", 0, "evil");
  SendChunk(*old, "plain", 0, "good");
  Send(*old, proto::SlingEnd{"plain", sha256Hex("good")});
  auto plain = SlingEvents(b, "plain");
  EXPECT_EQ(Progress(plain), (std::vector<int64_t>{4}));
  EXPECT_EQ(plain.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(readAll(Catch(b, "carol", "plain.txt")), "good");

  // From a peer with the features, data past the announced size, or not
  // where the file ends, ends the sling: the sender is told, nothing stays.
  struct Case {
    std::string name;
    int64_t offset;
    std::string data;
  } cases[] = {
      {"past-end.bin", 0, "123456"},
      {"gap.bin", 2, "12"},
      {"far.bin", int64_t{1} << 40, "1"},
  };
  auto peer = RawWith("dave", b, kNewer);
  ASSERT_TRUE(peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cid = "id-" + c.name;
    Send(*peer, proto::SlingStart{cid, c.name, 5, ""});
    EXPECT_EQ(ReadBody<proto::SlingAccept>(*peer).Offset, 0);
    SendData(*peer, cid, c.offset, c.data);
    auto reject = ReadBody<proto::SlingReject>(*peer);
    EXPECT_EQ(reject.ID, cid);
    EXPECT_TRUE(reject.Reason.starts_with("data out of place")) << reject.Reason;
    auto evs = SlingEvents(b, cid);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Kind, HubEventKind::SlingFailed);
    EXPECT_EQ(D(evs.back()).Bytes, 0);
    EXPECT_FALSE(fs::exists(Catch(b, "dave", c.name)));
  }
  EXPECT_TRUE(Partials(b, "dave").empty());

  // Someone else's sling id: carol's partial is carol's alone. dave
  // offering it is answered as a new sling, and carol's stays as it was.
  auto carol = RawWith("carol", b, kNewer);
  Send(*carol, proto::SlingStart{id, "secret.bin", 10, ""});
  (void)ReadBody<proto::SlingAccept>(*carol);
  SendData(*carol, id, 0, "secret");
  SlingProgressTo(b, id, 6);
  carol->Close();
  (void)SlingEvents(b, id);
  ASSERT_EQ(Partials(b, "carol").size(), 1u);
  Send(*peer, proto::SlingStart{id, "secret.bin", 10, ""});
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*peer).Offset, 0);
  SendData(*peer, id, 0, "0123456789");
  Send(*peer, proto::SlingEnd{id, sha256Hex("0123456789")});
  auto theirs = SlingEvents(b, id);
  EXPECT_EQ(theirs.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(readAll(Catch(b, "dave", "secret.bin")), "0123456789");
  auto kept = Partials(b, "carol");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readAll(kept[0].string()), "secret");
}

// What arrives is held to what was announced by a peer that says it holds
// its slings to their size; from other peers the file is what arrived, and
// its events say how large that is. A negative size is nobody's.
TEST_F(SlingTest, AnnouncedSizesAreHeldToOrReportedAsReceived) {
  auto& b = StartPeer("bob");
  const int64_t gigs = int64_t{1400} << 20;
  struct Case {
    std::string peer;
    std::vector<std::string> features;
    int64_t announced;
    std::string data;
    std::string reject;   // the answer to SLING_START, empty: taken
    std::string failure;  // empty: completes with the size of `data`
  } cases[] = {
      {"carol", kNewer, gigs, "tiny", "", "size mismatch: 4 of 1468006400 bytes arrived"},
      {"carol", kNewer, 5, "tiny", "", "size mismatch: 4 of 5 bytes arrived"},
      {"carol", kNewer, 4, "tiny", "", ""},
      {"carol", kNewer, 0, "", "", ""},
      {"carol", kNewer, -1, "", "invalid size", ""},
      {"dave", kBeforeSizes, gigs, "tiny", "", ""},
      {"erin", {}, gigs, "tiny", "", ""},
      {"erin", {}, 0, "tiny", "", ""},
      {"erin", {}, std::numeric_limits<int64_t>::min(), "", "invalid size", ""},
  };
  std::map<std::string, std::unique_ptr<TLSConn>> peers;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = Strf("size-%d", n++);
    SCOPED_TRACE(c.peer + " " + id);
    auto& conn = peers[c.peer];
    if (!conn) conn = c.features.empty() ? Raw(c.peer, b) : RawWith(c.peer, b, c.features);
    ASSERT_TRUE(conn);
    const bool answers = !c.features.empty();
    Send(*conn, proto::SlingStart{id, id + ".bin", c.announced, ""});
    if (!c.reject.empty()) {
      EXPECT_EQ(ReadBody<proto::SlingReject>(*conn), (proto::SlingReject{id, c.reject}));
      continue;
    }
    if (answers) {
      EXPECT_EQ(ReadBody<proto::SlingAccept>(*conn).Offset, 0);
    }
    if (!c.data.empty()) SendChunk(*conn, id, 0, c.data);
    Send(*conn, proto::SlingEnd{id, sha256Hex(c.data)});
    auto evs = SlingEvents(b, id);
    ASSERT_FALSE(evs.empty());
    const HubEvent& end = evs.back();
    if (c.failure.empty()) {
      ASSERT_EQ(end.Kind, HubEventKind::SlingCompleted) << end.Text;
      EXPECT_EQ(D(end).Size, static_cast<int64_t>(c.data.size()));
      EXPECT_EQ(readAll(Catch(b, c.peer, id + ".bin")), c.data);
    } else {
      ASSERT_EQ(end.Kind, HubEventKind::SlingFailed);
      EXPECT_EQ(end.Text, c.failure);
      EXPECT_FALSE(fs::exists(Catch(b, c.peer, id + ".bin")));
    }
  }
  EXPECT_TRUE(Partials(b, "carol").empty());
}

// Bounds of the kept partials: too old, beyond a peer's bytes, beyond all
// peers' bytes (the oldest go first); a partial in flight stays, but counts.
TEST_F(SlingTest, KeptPartialsAreBoundedInAgeAndBytes) {
  auto& b = StartPeer("bob");
  b.hub->PartialBytesPerPeer = 1000;
  b.hub->PartialBytesTotal = 1500;
  (void)b.hub->Names();  // published to the connections' threads
  std::map<std::string, std::unique_ptr<TLSConn>> conns;
  // `peer` starts sling `id` of 5000 bytes and sends `bytes` of it.
  auto start = [&](const std::string& peer, const std::string& id, size_t bytes) {
    auto& c = conns[peer];
    if (!c) c = RawWith(peer, b, kNewer);
    ASSERT_TRUE(c);
    Send(*c, proto::SlingStart{id, id + ".bin", 5000, ""});
    EXPECT_EQ(ReadBody<proto::SlingAccept>(*c).Offset, 0);
    SendData(*c, id, 0, std::string(bytes, 'x'));
    SlingProgressTo(b, id, static_cast<int64_t>(bytes));
  };
  auto cut = [&](const std::string& peer) {
    conns[peer]->Close();
    conns.erase(peer);
    AwaitKind(b, HubEventKind::Disconnect);
  };
  auto part = [&](const std::string& peer, const std::string& id) {
    return partialStem(b.hub->CatchRoot, peer, id) + ".part";
  };
  // Partials written within one tick of the file system's clock share a
  // time: the order the sweep goes by is set here, oldest first.
  auto inOrder = [&](std::initializer_list<std::string> parts) {
    auto at = fs::file_time_type::clock::now() - std::chrono::hours(parts.size() + 1);
    for (const auto& p : parts) fs::last_write_time(p, at += std::chrono::hours(1));
  };
  // Waits until the partials kept are `want` (the sweep after a cut runs
  // behind the disk work of the slings it cut).
  auto expectKept = [&](std::set<std::string> want) {
    std::set<std::string> have;
    for (auto deadline = After(EventTimeout); std::chrono::steady_clock::now() < deadline;) {
      have.clear();
      for (const char* peer : {"carol", "dave"})
        for (const auto& p : Partials(b, peer)) have.insert(p.string());
      if (have == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(have, want);
  };

  // A partial of a peer that never came back goes once it is too old.
  start("carol", "a", 400);
  cut("carol");
  expectKept({part("carol", "a")});
  fs::last_write_time(part("carol", "a"), fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  b.hub->SweepPartials();
  expectKept({});

  // A peer's own bytes: its oldest goes.
  start("carol", "b", 400);
  start("carol", "c", 400);
  cut("carol");
  expectKept({part("carol", "b"), part("carol", "c")});
  inOrder({part("carol", "b"), part("carol", "c")});
  start("carol", "d", 400);
  cut("carol");
  expectKept({part("carol", "c"), part("carol", "d")});
  // All peers' bytes: the oldest of anyone's goes.
  start("dave", "e", 600);
  cut("dave");
  expectKept({part("carol", "c"), part("carol", "d"), part("dave", "e")});
  inOrder({part("carol", "c"), part("carol", "d"), part("dave", "e")});
  start("dave", "f", 200);
  cut("dave");
  expectKept({part("carol", "d"), part("dave", "e"), part("dave", "f")});

  // A sling in flight keeps its partial whatever it holds, and makes room
  // for it; once cut, it is bound like any other.
  start("dave", "g", 3000);
  b.hub->SweepPartials();
  expectKept({part("dave", "g")});
  cut("dave");
  expectKept({});
}

// The disk keeps its reserve: a sling that would take it is refused, and one
// that passes its announced size into it fails.
TEST_F(SlingTest, SlingsLeaveTheDiskItsReserve) {
  auto& b = StartPeer("bob");
  std::atomic<int64_t> free{5000};
  b.hub->DiskReserve = 1000;
  b.hub->DiskFree = [&free](const std::string&) -> std::optional<int64_t> { return free.load(); };
  (void)b.hub->Names();  // published to the connections' threads

  auto carol = RawWith("carol", b, kNewer);
  ASSERT_TRUE(carol);
  Send(*carol, proto::SlingStart{"big", "big.bin", 4001, ""});
  EXPECT_EQ(ReadBody<proto::SlingReject>(*carol), (proto::SlingReject{"big", "not enough disk space"}));
  EXPECT_FALSE(fs::exists(Catch(b, "carol", "big.bin")));
  Send(*carol, proto::SlingStart{"fits", "fits.bin", 4000, ""});
  EXPECT_EQ(ReadBody<proto::SlingAccept>(*carol).Offset, 0);

  // A peer of the base protocol is not held to its size: what it sends past
  // it is looked after as it comes.
  auto erin = Raw("erin", b);
  ASSERT_TRUE(erin);
  Send(*erin, proto::SlingStart{"grows", "grows.bin", 10, ""});
  SendChunk(*erin, "grows", 0, std::string(10, 'x'));
  SlingProgressTo(b, "grows", 10);
  free = 900;
  SendChunk(*erin, "grows", 10, std::string(10, 'x'));
  EXPECT_EQ(ReadBody<proto::SlingReject>(*erin), (proto::SlingReject{"grows", "not enough disk space"}));
  auto evs = SlingEvents(b, "grows");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Text, "not enough disk space");
  EXPECT_FALSE(fs::exists(Catch(b, "erin", "grows.bin")));
}

TEST_F(SlingTest, OldPeersGetTodaysSlingsFromANewerNode) {
  // A hand-written peer of the base protocol receiving: it gets the base
  // greeting, SLING_START and 64 KiB SLING_CHUNKs at once (nobody waits for
  // an answer it would never give), and SLING_END.
  auto& a = StartPeer("alice");
  auto& ln = RawListen(rawIPs_["carol"] = RegisterRaw("carol"));
  std::string path = MakeFile("old.bin", 65536 + 10, 3);
  std::string content = readAll(path);
  std::unique_ptr<TLSConn> c;
  std::jthread acceptor([&] {
    auto raw = ln.Accept(Soon());
    ASSERT_TRUE(raw);
    auto cfg = NewTLSConfig("carol");
    auto t = TLSConn::Server(Soon(), std::move(*raw), *cfg);
    ASSERT_TRUE(t);
    c = std::move(*t);
    c->Bound(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
    auto hello = ReadBody<proto::Hello>(*c);
    EXPECT_EQ(hello.Name, "alice");
    EXPECT_TRUE(proto::WriteFrame(*c, proto::kHello, proto::Hello{"carol", "tandemoor/0.10"}));
  });
  ASSERT_TRUE(a.hub->Dial(Soon(), a.dial, *a.tls, "carol", a.name, a.lookup));
  acceptor.join();
  ASSERT_TRUE(c);
  auto [id, st] = a.hub->SendSling("carol", path);
  ASSERT_TRUE(st);
  EXPECT_EQ(ReadBody<proto::SlingStart>(*c).ID, id);
  std::string got;
  for (int64_t offset : {0, 65536}) {
    auto chunk = ReadBody<proto::SlingChunk>(*c);
    EXPECT_EQ(chunk.Offset, offset);
    got += chunk.Data;
  }
  EXPECT_TRUE(got == content);
  EXPECT_EQ(ReadBody<proto::SlingEnd>(*c).Sha256, sha256Hex(content));
  auto evs = SlingEvents(a, id);
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingCompleted);
}

// A transfer to a peer that stopped reading waits to write, holding the
// connection's turn to write until the write deadline ends it. Cancelling
// it then does not wait for that: the call returns with the connection
// still up.
TEST_F(SlingTest, CancellingTowardsAPeerThatStoppedReadingDoesNotWait) {
  auto& a = StartPeer("alice");
  auto [carol, id] = SlingToAPeerThatStopsReading(a, "carol", MakeFile("stuck.bin", 64u << 20, 7));
  ASSERT_TRUE(carol);
  auto evs = SlingEventsUntil(
      a, id, [](const HubEvent& e) { return e.Kind == HubEventKind::SlingProgress && D(e).Bytes > 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::shared_ptr<PeerConn> conn = a.hub->Get("carol");
  ASSERT_TRUE(conn);

  ASSERT_TRUE(a.hub->CancelSling("carol", id));
  EXPECT_FALSE(conn->Closed()) << "the cancel waited for the write deadline";
  EXPECT_EQ(a.hub->Get("carol"), conn);
  std::ranges::move(SlingEventsUntil(a, id, [](const HubEvent& e) { return isEnd(e); }), std::back_inserter(evs));
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(D(evs.back()).Reason, "cancelled");
  carol->Close();
}

// How many bytes of the file at `path` are in the page cache.
int64_t CachedBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  ::fstat(fd, &st);
  const long page = ::sysconf(_SC_PAGESIZE);
  size_t pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  std::vector<unsigned char> in(pages);
  int rc = ::mincore(map, static_cast<size_t>(st.st_size), in.data());
  ::munmap(map, static_cast<size_t>(st.st_size));
  if (rc != 0) return -1;
  return static_cast<int64_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) * page;
}

// The digest is taken from the file beside the transfer, but not far ahead
// of it: a transfer to a receiver that stops reading leaves most of a large
// file unread, so over a slow link no page is read from the disk twice.
TEST_F(SlingTest, TheDigestReadsNotFarAheadOfTheTransfer) {
  auto& a = StartPeer("alice");
  const int64_t size = int64_t{256} << 20;
  std::string path = MakeFile("large.bin", static_cast<size_t>(size), 6);
  {
    // Out of the page cache, so that what is read shows.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  if (CachedBytes(path) > size / 8) GTEST_SKIP() << "the page cache keeps the file";

  auto [carol, id] = SlingToAPeerThatStopsReading(a, "carol", path);
  ASSERT_TRUE(carol);
  // The digest, given time, would have read the whole file by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(CachedBytes(path), int64_t{96} << 20);
  carol->Close();
  auto evs = SlingEvents(a, id);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingFailed);
}

// A receiver that asks to go on from where the file cannot: past what was
// announced (a hostile answer), or past what the file holds now (it was cut
// short after the announcement). The sling fails at once, nothing is sent.
TEST_F(SlingTest, AnAnswerPastTheFileEndsTheSling) {
  auto& a = StartPeer("alice");
  struct Case {
    const char* name;
    int64_t offset;
    bool truncate;
  } cases[] = {{"past-announced", 5000, false}, {"past-what-is-left", 800, true}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string path = MakeFile(std::string(cs.name) + ".bin", 1000, 4);
    auto carol = RawWith("carol", a, kNewer);
    ASSERT_TRUE(carol);
    auto [id, st] = a.hub->SendSling("carol", path);
    ASSERT_TRUE(st);
    EXPECT_EQ(ReadBody<proto::SlingStart>(*carol).Size, 1000);
    if (cs.truncate) fs::resize_file(path, 500);
    Send(*carol, proto::SlingAccept{id, cs.offset});
    auto evs = SlingEvents(a, id);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Kind, HubEventKind::SlingFailed);
    EXPECT_EQ(D(evs.back()).Reason, "cannot go on from byte " + std::to_string(cs.offset));
    // Nothing followed the announcement: the next frame carol reads is
    // the one alice sends her after the failure.
    ASSERT_TRUE(a.hub->SendMessageDelete("carol", proto::MessageDelete{"after", "", Time::Now().UTC()}));
    std::string buf;
    auto f = proto::ReadAnyFrame(*carol, buf);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Binary);
    EXPECT_EQ(f->Env.Type, "MESSAGE_DELETE");
  }
}

TEST_F(SlingTest, TheSenderGoesOnWhenThePeerIsBackWhileTheSourceIsUnchanged) {
  auto& a = StartPeer("alice");
  // Larger than what the sockets between can hold, so the transfer is
  // still under way when carol goes.
  const int64_t size = 32 << 20;
  std::string path = MakeFile("long.bin", size, 9);
  std::string content = readAll(path);

  // carol takes the start and one frame of data, then the connection ends.
  auto first = RawWith("carol", a, kNewer);
  ASSERT_TRUE(first);
  auto [id, st] = a.hub->SendSling("carol", path);
  ASSERT_TRUE(st);
  EXPECT_EQ(ReadBody<proto::SlingStart>(*first).ID, id);
  Send(*first, proto::SlingAccept{id, 0});
  std::string buf;
  auto f = proto::ReadAnyFrame(*first, buf);
  ASSERT_TRUE(f && f->Binary);
  auto d = proto::DecodeSlingData(f->Payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Offset, 0);
  EXPECT_EQ(d->Data.size(), proto::SlingDataCapacity(id.size()));
  first->Close();
  auto cut = SlingEvents(a, id);
  EXPECT_EQ(cut.back().Kind, HubEventKind::SlingFailed);
  // The last progress before the cut is what went, though reports are paced.
  ASSERT_FALSE(Progress(cut).empty());
  EXPECT_EQ(Progress(cut).back(), D(cut.back()).Bytes);

  // Back: the same sling is announced again, and goes on from where
  // carol says it holds.
  auto second = RawWith("carol", a, kNewer);
  ASSERT_TRUE(second);
  auto again = ReadBody<proto::SlingStart>(*second);
  EXPECT_EQ(again.ID, id);
  EXPECT_EQ(again.Filename, "long.bin");
  EXPECT_EQ(again.Size, size);
  Send(*second, proto::SlingAccept{id, 1000});
  std::string rest;
  int64_t next = 1000;
  for (;;) {
    auto g = proto::ReadAnyFrame(*second, buf);
    ASSERT_TRUE(g);
    if (!g->Binary) {
      EXPECT_EQ(g->Env.Type, "SLING_END");
      auto end = proto::DecodeBody<proto::SlingEnd>(g->Env.Body);
      // The digest covers the whole file, not only what went this time.
      EXPECT_EQ(end->Sha256, sha256Hex(content));
      break;
    }
    auto piece = proto::DecodeSlingData(g->Payload);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->Offset, next);
    next += static_cast<int64_t>(piece->Data.size());
    rest += piece->Data;
  }
  EXPECT_TRUE(rest == std::string_view(content).substr(1000));
  auto evs = SlingEvents(a, id);
  EXPECT_EQ(evs.back().Kind, HubEventKind::SlingCompleted);
  EXPECT_EQ(D(evs.back()).ResumedFrom, 1000);

  // Cut again, and the file changes meanwhile: it is not sent again.
  auto [id2, st2] = a.hub->SendSling("carol", path);
  ASSERT_TRUE(st2);
  (void)ReadBody<proto::SlingStart>(*second);
  second->Close();
  (void)SlingEvents(a, id2);
  {
    std::ofstream out(path, std::ios::app);
    out << "more";
  }
  auto third = RawWith("carol", a, kNewer);
  auto ended = SlingEvents(a, id2);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back().Kind, HubEventKind::SlingFailed);
  EXPECT_EQ(D(ended.back()).Reason, "not resumed: the file changed or is gone");
  Send(*third, proto::SlingStart{"probe", "x", 0, ""});  // the connection is alive and quiet
}

}  // namespace
}  // namespace tandemoor
