// Slings as the page sees them: sending, the pump's records and events,
// ListSlings, the catch handler through the real bridge, opening a file
// with the default application, and the file dialog's paths.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/slings.h"
#include "base/text.h"
#include "peer/sling_internal.h"
#include "core_fixture.h"
#include "store_damage.h"

namespace tandemoor::testing {
namespace {

namespace fs = std::filesystem;

class SlingsTest : public AppTest {
 protected:
  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The "sling" event of `id` with `status`.
  static std::optional<json> WaitSling(AppNode& n, const std::string& id, const std::string& status) {
    return n.events.WaitFor("sling", [&](const json& v) { return v["id"] == id && v["status"] == status; });
  }

  static store::Store& StoreOf(AppNode& n) { return *n.app->env().Store(); }

  // Makes n's opener a script that writes the number of its arguments and
  // each argument, one a line, to the file whose path is answered.
  std::string RecordingOpener(AppNode& n) {
    std::string out = root_ + "/opened";
    std::string opener = root_ + "/opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + out + ".tmp && mv " + out + ".tmp " +
                                 out + "\n";
    ::chmod(opener.c_str(), 0755);
    n.app->slings().SetOpener(opener);
    return out;
  }

  // Leftovers are cleared after "ready": waits until `paths` are gone, then
  // stops the App, so that the clean-up has ended before what it must keep
  // is looked at.
  static void WaitGoneThenStop(AppNode& n, const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      for (int i = 0; i < 1000 && fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(fs::exists(p)) << p;
    }
    n.app.reset();
  }
};

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'x') + "tail";

TEST_F(SlingsTest, SentFileIsRecordedOnBothSidesAndServedToThePage) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);
  std::string path = WriteFile("photo 1.png", kPNG);

  auto id = a.app->slings().SendSling("bob", path);
  ASSERT_TRUE(id) << id.error().text();

  auto inStart = WaitSling(b, *id, "started");
  auto inDone = WaitSling(b, *id, "complete");
  auto outDone = WaitSling(a, *id, "complete");
  ASSERT_TRUE(inStart && inDone && outDone);

  EXPECT_EQ((*inStart)["direction"], "in");
  EXPECT_EQ((*inStart)["peer"], "alice");
  EXPECT_EQ((*inStart)["filename"], "photo 1.png");
  EXPECT_EQ((*inStart)["size"], kPNG.size());
  EXPECT_EQ((*inStart)["mime"], "image/png");
  EXPECT_TRUE((*inStart)["startedAt"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(inStart->contains("completedAt"));
  EXPECT_FALSE(inStart->contains("catchUrl"));

  // Completion: no start time in the event, and both sides get a catch
  // URL: the sender's page shows its own file too.
  EXPECT_EQ((*inDone)["startedAt"], "");
  EXPECT_TRUE((*inDone)["completedAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ((*inDone)["catchUrl"], "/catch/" + *id);
  EXPECT_EQ((*outDone)["catchUrl"], "/catch/" + *id);
  EXPECT_EQ((*outDone)["mime"], "");
  EXPECT_EQ((*outDone)["direction"], "out");

  auto inList = b.app->slings().ListSlings("alice");
  ASSERT_TRUE(inList);
  ASSERT_EQ(inList->size(), 1u);
  const SlingRecord& r = (*inList)[0];
  EXPECT_EQ(r.Status, "complete");
  EXPECT_FALSE(r.StartedAt.empty());
  EXPECT_FALSE(r.CompletedAt.empty());
  EXPECT_EQ(r.CatchURL, "/catch/" + *id);
  EXPECT_EQ(ReadFile(r.Path), kPNG);
  auto outList = a.app->slings().ListSlings("bob");
  ASSERT_TRUE(outList);
  ASSERT_EQ(outList->size(), 1u);
  EXPECT_EQ((*outList)[0].Direction, "out");
  EXPECT_EQ((*outList)[0].Path, path);
  EXPECT_EQ(json((*outList)[0])["catchUrl"], "/catch/" + *id);

  // The page loads the received file through the bridge.
  CatchBridge web(*b.app);
  auto res = web.Get("/catch/" + *id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kPNG);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), R"(inline; filename="photo 1.png")");
  res = web.Get("/catch/" + *id, {{"Range", "bytes=8-11"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "xxxx");

  // The sender's page loads the file it sent from where it was sent,
  // with byte ranges for its player.
  CatchBridge webA(*a.app);
  res = webA.Get("/catch/" + *id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kPNG);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), R"(inline; filename="photo 1.png")");
  res = webA.Get("/catch/" + *id, {{"Range", "bytes=8-11"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "xxxx");
}

TEST_F(SlingsTest, CatchHandlerAnswers) {
  AppNode& a = StartApp("alice");
  store::Store& st = StoreOf(a);
  std::string catchDir = a.dir + "/catch/bob";
  fs::create_directories(catchDir);
  std::ofstream(catchDir + "/notes.txt") << "hello";
  std::string outside = WriteFile("secret.txt", "secret");

  auto row = [&](std::string id, std::string dir, std::string status, std::string path, std::string mime = "",
                 std::string filename = "notes.txt") {
    store::SlingRecord r;
    r.ID = std::move(id);
    r.Peer = "bob";
    r.Direction = std::move(dir);
    r.Filename = std::move(filename);
    r.Size = 5;
    r.Mime = std::move(mime);
    r.Path = std::move(path);
    r.Status = std::move(status);
    r.StartedAt = Time::Now();
    ASSERT_TRUE(st.AppendSling(Context::Background(), r));
  };
  row("running", "in", "started", catchDir + "/notes.txt");
  row("sent", "out", "complete", outside);
  row("sending", "out", "started", outside);
  row("sent-folder", "out", "complete", root_);
  std::string pipe = root_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  row("sent-pipe", "out", "complete", pipe);
  row("sent-gone", "out", "complete", root_ + "/moved-away.txt");
  row("outside", "in", "complete", outside);
  row("dotdot", "in", "complete", catchDir + "/../../../secret.txt");
  row("gone", "in", "complete", catchDir + "/gone.txt");
  row("badmime", "in", "complete", catchDir + "/notes.txt", "text/html\r\nX-Injected: 1", "say \"hi\"\n.txt");

  CatchBridge web(*a.app);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/catch/", 404, "404 page not found\n"},
      {"/catch/a%5Cb", 404, "404 page not found\n"},
      {"/catch/a%2Fb", 404, "404 page not found\n"},
      {"/elsewhere/x", 404, "404 page not found\n"},
      {"/catch/nosuch", 404, "404 page not found\n"},
      {"/catch/running", 404, "sling not complete\n"},
      {"/catch/sent", 200, "secret"},  // our own file, wherever it is
      {"/catch/sending", 404, "sling not complete\n"},
      {"/catch/sent-folder", 404, "404 page not found\n"},
      {"/catch/sent-pipe", 404, "404 page not found\n"},
      {"/catch/sent-gone", 404, "404 page not found\n"},
      {"/catch/outside", 404, "404 page not found\n"},
      {"/catch/dotdot", 404, "404 page not found\n"},
      {"/catch/gone", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = web.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
  }

  // A media type with line breaks stays out of the header; the name is
  // quoted with escapes.
  auto res = web.Get("/catch/badmime");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_FALSE(res->has_header("X-Injected"));
  EXPECT_EQ(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), R"(inline; filename="say \"hi\"\n.txt")");
}

TEST_F(SlingsTest, CatchHandlerWithoutStore) {
  AppNode& a = MakeApp("alice");
  CatchBridge web(*a.app);
  auto res = web.Get("/catch/some-id");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "store not ready\n");
  res = web.Get("/catch/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(SlingsTest, PumpBranches) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  SlingEventData d;
  d.ID = "s1";
  d.Direction = "in";
  d.Filename = "clip.mp4";
  d.Size = 1000;
  d.Mime = "video/mp4";
  d.Path = a.dir + "/catch/bob/clip.mp4";

  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "bob", "", d, Time()});
  SlingEventData p = d;
  p.Bytes = 400;
  hub->putEvent(HubEvent{HubEventKind::SlingProgress, "bob", "", p, Time()});
  hub->putEvent(HubEvent{HubEventKind::SlingCompleted, "bob", "", MessageEventData{}, Time()});  // wrong data: ignored
  SlingEventData f = d;
  f.Mime = "";
  f.Reason = "checksum mismatch";
  f.ResumedFrom = 300;
  hub->putEvent(HubEvent{HubEventKind::SlingFailed, "bob", "", f, Time()});

  auto failed = WaitSling(a, "s1", "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["startedAt"], "");
  EXPECT_TRUE(failed->contains("completedAt"));
  EXPECT_EQ((*failed)["mime"], "");
  EXPECT_FALSE(failed->contains("catchUrl"));
  // Why it failed and where it had gone on from reach the card; an
  // incoming card never offers a retry.
  EXPECT_EQ((*failed)["reason"], "checksum mismatch");
  EXPECT_EQ((*failed)["resumedFrom"], 300);
  EXPECT_FALSE(failed->contains("resumable"));
  EXPECT_EQ(a.events.All("sling").size(), 2u);
  auto started = a.events.All("sling")[0];
  EXPECT_FALSE(started.contains("reason"));
  EXPECT_FALSE(started.contains("resumedFrom"));

  // An outgoing sling that failed says whether it can be taken on again:
  // this one was never cut on its way, so no.
  SlingEventData o = d;
  o.ID = "s2";
  o.Direction = "out";
  o.Reason = "send chunk: broken pipe";
  hub->putEvent(HubEvent{HubEventKind::SlingFailed, "bob", "", o, Time()});
  auto out = WaitSling(a, "s2", "failed");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["resumable"], false);
  EXPECT_FALSE(a.app->slings().RetrySling("s2"));

  auto progress = a.events.All("sling-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], json::parse(R"({"id":"s1","peer":"bob","bytes":400,"size":1000})"));

  auto list = a.app->slings().ListSlings("bob");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Status, "failed");
  EXPECT_EQ((*list)[0].Mime, "video/mp4");  // kept from the start
  EXPECT_FALSE((*list)[0].StartedAt.empty());
  EXPECT_FALSE((*list)[0].CompletedAt.empty());
  EXPECT_TRUE((*list)[0].CatchURL.empty());
}

// A received file's card, live and after a reload, says how large the file
// that arrived is, not what the sender announced.
TEST_F(SlingsTest, AReceivedFileShowsTheSizeThatArrived) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  SlingEventData d{.ID = "s1", .Direction = "in", .Filename = "movie.mp4", .Size = int64_t{1400} << 20,
                   .Path = a.dir + "/catch/bob/movie.mp4"};
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "bob", "", d, Time()});
  SlingEventData done = d;
  done.Size = 4;
  done.Bytes = 4;
  done.Sha256 = std::string(64, 'a');
  hub->putEvent(HubEvent{HubEventKind::SlingCompleted, "bob", "", done, Time()});
  auto live = WaitSling(a, "s1", "complete");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["size"], 4);
  auto list = a.app->slings().ListSlings("bob");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Size, 4);
}

// What is kept of a received sling that was cut is on its failed card, live
// and after a reload, until the user lets it go.
TEST_F(SlingsTest, AKeptPartialIsOnItsFailedCardUntilDropped) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  std::string stem = partialStem(hub->CatchRoot, "bob", "s1");
  fs::create_directories(fs::path(stem).parent_path());
  std::ofstream(stem + ".part") << std::string(300, 'x');
  std::ofstream(stem + ".meta") << "{}";
  SlingEventData d{.ID = "s1", .Direction = "in", .Filename = "clip.mp4", .Size = 1000,
                   .Path = a.dir + "/catch/bob/clip.mp4"};
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "bob", "", d, Time()});
  SlingEventData f = d;
  f.Reason = "connection closed before the sling ended";
  hub->putEvent(HubEvent{HubEventKind::SlingFailed, "bob", "", f, Time()});

  auto failed = WaitSling(a, "s1", "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["partialBytes"], 300);
  EXPECT_FALSE(a.events.All("sling")[0].contains("partialBytes"));  // said on failed cards only
  auto list = a.app->slings().ListSlings("bob");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PartialBytes, 300);

  ASSERT_TRUE(a.app->slings().DropSlingPartial("s1"));
  EXPECT_FALSE(fs::exists(stem + ".part"));
  EXPECT_FALSE(fs::exists(stem + ".meta"));
  auto dropped = a.events.WaitFor("sling", [](const json& v) { return v["id"] == "s1" && v["partialBytes"] == 0; });
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["status"], "failed");
  list = a.app->slings().ListSlings("bob");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].PartialBytes, 0);

  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"s1", "no partial kept for sling \"s1\""},
      {"nope", "unknown sling \"nope\""},
  };
  for (const auto& c : cases) {
    auto st = a.app->slings().DropSlingPartial(c.id);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// Partials of a peer that never comes back go at the next start when they
// are too old; a recent one stays.
TEST_F(SlingsTest, StartSweepsOldPartialsOfEveryPeer) {
  AppNode& n = MakeApp("alice");
  auto kept = [&](const std::string& peer, const std::string& id) {
    std::string stem = partialStem(n.dir + "/catch", peer, id);
    fs::create_directories(fs::path(stem).parent_path());
    std::ofstream(stem + ".part") << "some of it";
    std::ofstream(stem + ".meta") << "{}";
    return stem;
  };
  std::string old = kept("bob", "old"), recent = kept("carol", "recent");
  fs::last_write_time(old + ".part", fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  Start(n);
  WaitState(n, "ready");
  WaitGoneThenStop(n, {old + ".part", old + ".meta"});
  EXPECT_TRUE(fs::exists(recent + ".part"));
  EXPECT_TRUE(fs::exists(recent + ".meta"));
}

// Why a sling failed and where a cut one went on from are what its card
// says after the page reloads or the program starts again, as they were
// live; a sling taken on again after a failure no longer carries the old
// reason, and one the program left unfinished (stopped or killed) says so
// once it is marked failed at the next start. A reason a peer sent is kept
// only up to a bound.
TEST_F(SlingsTest, ReasonAndResumePointOutliveARestart) {
  const std::string longReason = "rejected: " + std::string(189, 'x') + "\xC3\xA9" + std::string(300, 'y');
  const std::string keptReason = "rejected: " + std::string(189, 'x');  // cut before the two-byte letter
  struct Step {
    HubEventKind kind;
    std::string reason;
    int64_t resumedFrom = 0;
  };
  struct Case {
    std::string id, direction, booth;
    std::vector<Step> steps;
    std::string liveStatus, reason;
    int64_t resumedFrom;
    std::string status = "";  // after the restart, when not liveStatus
    std::string reasonAfter = "";  // after the restart, with status
  };
  const std::string stopped = "Tandemoor stopped before it ended";
  const auto kStarted = HubEventKind::SlingStarted, kFailed = HubEventKind::SlingFailed,
             kDone = HubEventKind::SlingCompleted;
  const Case cases[] = {
      {"failed", "in", "", {{kStarted}, {kFailed, "sha256 mismatch"}}, "failed", "sha256 mismatch", 0},
      {"failed-after-resuming", "in", "", {{kStarted, "", 300}, {kFailed, "connection closed", 300}},
       "failed", "connection closed", 300},
      {"resumed", "in", "", {{kStarted, "", 400}, {kDone, "", 400}}, "complete", "", 400},
      {"whole", "in", "", {{kStarted}, {kDone}}, "complete", "", 0},
      {"retried", "out", "den",
       {{kStarted}, {kFailed, "connection closed"}, {kStarted}, {kDone, "", 500}}, "complete", "", 500},
      {"rejected", "out", "", {{kStarted}, {kFailed, longReason}}, "failed", keptReason, 0},
      // Still running when the program ended: failed at the next start.
      {"resumed-then-killed", "in", "", {{kStarted, "", 300}}, "started", "", 300, "failed", stopped},
      {"retried-then-killed", "out", "", {{kStarted}, {kFailed, "connection closed"}, {kStarted}}, "started", "", 0,
       "failed", stopped},
  };

  std::map<std::string, json> live;
  {
    AppNode& a = StartApp("alice");
    Hub* hub = a.app->env().Hub();
    for (const auto& c : cases) {
      for (const auto& s : c.steps) {
        SlingEventData d{.ID = c.id, .Direction = c.direction, .Filename = c.id + ".bin", .Size = 1000,
                         .Path = a.dir + "/catch/bob/" + c.id + ".bin", .Reason = s.reason,
                         .BoothID = s.kind == kStarted ? c.booth : "", .ResumedFrom = s.resumedFrom};
        hub->putEvent(HubEvent{s.kind, "bob", "", d, Time::Now()});
      }
    }
    // The pump takes events in order: once a last one of another peer's
    // has reached the page, all of the above have too.
    hub->putEvent(HubEvent{kStarted, "carol", "", SlingEventData{.ID = "last", .Direction = "in"}, Time::Now()});
    ASSERT_TRUE(WaitSling(a, "last", "started"));
    for (const auto& v : a.events.All("sling")) live[v["id"]] = v;  // the last of each is its card
    for (const auto& c : cases) EXPECT_EQ(live[c.id]["status"], c.liveStatus) << c.id;
    a.app->shutdown();
  }
  nodes.clear();

  AppNode& again = MakeApp("alice");
  Start(again);
  WaitState(again, "ready");
  auto list = again.app->slings().ListSlings("bob");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), std::size(cases));
  std::map<std::string, json> listed;
  for (const auto& r : *list) listed[r.ID] = json(r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json& r = listed[c.id];
    EXPECT_EQ(r["status"], c.status.empty() ? c.liveStatus : c.status);
    EXPECT_EQ(r.value("reason", ""), c.status.empty() ? c.reason : c.reasonAfter);
    EXPECT_EQ(r.value("resumedFrom", int64_t{0}), c.resumedFrom);
    EXPECT_EQ(r.contains("resumedFrom"), c.resumedFrom > 0);
    // As the card said before the restart (one left unfinished now says why
    // it failed).
    if (c.status.empty()) EXPECT_EQ(r.value("reason", ""), live[c.id].value("reason", ""));
    EXPECT_EQ(r.value("resumedFrom", int64_t{0}), live[c.id].value("resumedFrom", int64_t{0}));
  }
  auto den = again.app->slings().ListBoothSlings("den");
  ASSERT_TRUE(den) << den.error().text();
  ASSERT_EQ(den->size(), 1u);
  EXPECT_EQ((*den)[0].ID, "retried");
  EXPECT_EQ((*den)[0].ResumedFrom, 500);
  EXPECT_EQ((*den)[0].Reason, "");
}

// A received sling is filed under the booth its sender names only when
// both the sender and this node are members; what this node sends to a
// booth is filed under it as sent.
TEST_F(SlingsTest, BoothOfASlingIsKeptOnlyForItsMembers) {
  AppNode& a = StartApp("alice");
  store::Store& st = StoreOf(a);
  auto ctx = Context::Background();
  auto booth = [&](const std::string& id, std::vector<std::string> members) {
    ASSERT_TRUE(st.UpsertBooth(ctx, store::Booth{id, id, members[0], Time::Now(), ""}));
    for (const auto& m : members) ASSERT_TRUE(st.AddBoothMember(ctx, id, m, Time::Now()));
  };
  booth("den", {"alice", "bob"});
  booth("elsewhere", {"bob", "carol"});  // alice is not in it

  struct Case {
    std::string id, peer, direction, booth, want;
  } cases[] = {
      {"from-member", "bob", "in", "den", "den"},
      {"from-stranger", "mallory", "in", "den", ""},
      {"to-a-booth-we-are-not-in", "bob", "in", "elsewhere", ""},
      {"unknown-booth", "bob", "in", "nowhere", ""},
      {"private", "bob", "in", "", ""},
      {"sent-to-den", "bob", "out", "den", "den"},
  };
  Hub* hub = a.app->env().Hub();
  for (const auto& c : cases) {
    SlingEventData d{.ID = c.id, .Direction = c.direction, .Filename = c.id + ".txt", .Size = 3,
                     .Path = a.dir + "/catch/" + c.peer + "/" + c.id + ".txt", .BoothID = c.booth};
    hub->putEvent(HubEvent{HubEventKind::SlingStarted, c.peer, "", d, Time()});
  }
  for (const auto& c : cases) {
    auto ev = WaitSling(a, c.id, "started");
    ASSERT_TRUE(ev) << c.id;
    EXPECT_EQ(ev->value("boothId", ""), c.want) << c.id;
    auto row = st.GetSling(ctx, c.id);
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->BoothID, c.want) << c.id;
  }
  auto den = a.app->slings().ListBoothSlings("den");
  ASSERT_TRUE(den);
  std::vector<std::string> ids;
  for (const auto& r : *den) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"from-member", "sent-to-den"}));
  EXPECT_TRUE(a.app->slings().ListBoothSlings("elsewhere")->empty());
  // A peer's own list still has every sling, the booth's among them.
  EXPECT_EQ(a.app->slings().ListSlings("bob")->size(), 5u);
}

// A file sent to a booth reaches each member filed under that booth; a file
// between two of its members does not.
TEST_F(SlingsTest, BoothSlingCarriesItsBoothToTheMembers) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);
  auto ctx = Context::Background();
  for (AppNode* n : {&a, &b}) {
    ASSERT_TRUE(StoreOf(*n).UpsertBooth(ctx, store::Booth{"den", "Den", "alice", Time::Now(), ""}));
    for (const char* m : {"alice", "bob"}) ASSERT_TRUE(StoreOf(*n).AddBoothMember(ctx, "den", m, Time::Now()));
  }
  auto boothID = a.app->slings().SendBoothSling("den", WriteFile("group.txt", "for all"));
  ASSERT_TRUE(boothID) << boothID.error().text();
  auto privateID = a.app->slings().SendSling("bob", WriteFile("just-bob.txt", "for bob"));
  ASSERT_TRUE(privateID);
  ASSERT_TRUE(WaitSling(b, *boothID, "complete"));
  ASSERT_TRUE(WaitSling(b, *privateID, "complete"));
  ASSERT_TRUE(WaitSling(a, *privateID, "complete"));
  for (AppNode* n : {&a, &b}) {
    auto list = n->app->slings().ListBoothSlings("den");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u) << n->name;
    EXPECT_EQ((*list)[0].ID, *boothID);
    EXPECT_EQ(json((*list)[0])["boothId"], "den");
  }
}

// Either side's page cancels a transfer in flight through the operation;
// both sides end it and the receiver keeps no partial file.
TEST_F(SlingsTest, CancelFromEitherSide) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);
  // The cancel must find the sling in flight: a file that a sling over
  // loopback takes seconds to carry even on an idle machine (sparse, so
  // making it costs nothing, and the cancel comes long before most of it
  // is written on the other side).
  auto bigFile = [&](const std::string& name) {
    std::string path = WriteFile(name, "");
    fs::resize_file(path, std::uintmax_t{4} << 30);
    return path;
  };
  CatchBridge pageA(*a.app, true), pageB(*b.app, true);

  struct Case {
    const char* name;
    CatchBridge& page;
    const char* peer;
  } cases[] = {{"receiver", pageB, "alice"}, {"sender", pageA, "bob"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = a.app->slings().SendSling("bob", bigFile(std::string(c.name) + ".bin"));
    ASSERT_TRUE(id);
    auto started = WaitSling(b, *id, "started");
    ASSERT_TRUE(started);
    std::string partial = (*started)["path"];
    auto res = c.page.Call("CancelSling", json::array({*id, c.peer}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(WaitSling(a, *id, "failed"));
    EXPECT_TRUE(WaitSling(b, *id, "failed"));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(b.app->slings().ListSlings("alice")->back().Status, "failed");
    // Over: a second cancel says so.
    res = c.page.Call("CancelSling", json::array({*id, c.peer}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
  EXPECT_EQ(a.app->slings().CancelSling("", "bob").error().text(), "sling id and peer required");
}

// "show in folder" opens the folder of a received file, found from its
// row; nothing else is ever handed to the opener.
TEST_F(SlingsTest, ShowInFolderOpensTheCatchFolderOfAReceivedFile) {
  AppNode& a = StartApp("alice");
  store::Store& st = StoreOf(a);
  std::string out = RecordingOpener(a);
  fs::create_directories(a.dir + "/catch/bob");
  std::ofstream(a.dir + "/catch/bob/pic.png") << "png";
  auto put = [&](std::string id, std::string dir, std::string path) {
    store::SlingRecord r{.ID = id, .Peer = "bob", .Direction = dir, .Filename = "pic.png", .Path = path,
                         .Status = "complete", .StartedAt = Time::Now()};
    ASSERT_TRUE(st.AppendSling(Context::Background(), r));
  };
  put("got", "in", a.dir + "/catch/bob/pic.png");
  put("sent", "out", WriteFile("mine.png", "png"));
  put("outside", "in", WriteFile("elsewhere.png", "png"));

  CatchBridge page(*a.app, true);
  auto res = page.Call("ShowSlingInFolder", json::array({"got"}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadFile(out), "1\n" + fs::absolute(a.dir + "/catch/bob").string() + "\n");
  fs::remove(out);

  struct Case {
    const char* id;
    std::string err;
  } cases[] = {
      {"sent", R"(sling "sent" was not received)"},
      {"outside", R"(no catch folder for sling "outside")"},
      {"nope", R"(unknown sling "nope")"},
  };
  for (const auto& c : cases) {
    auto r = a.app->slings().ShowSlingInFolder(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST_F(SlingsTest, SendErrors) {
  AppNode& idle = MakeApp("idle");
  EXPECT_EQ(idle.app->slings().SendSling("bob", "/x").error().text(), "hub not ready");
  EXPECT_EQ(idle.app->slings().SendBoothSling("b1", "/x").error().text(), "app not ready");
  EXPECT_EQ(idle.app->slings().PickAndSendSling("bob").error().text(), "hub not ready");
  EXPECT_EQ(idle.app->slings().ListSlings("bob").error().text(), "store not ready");
  EXPECT_EQ(idle.app->slings().OpenSlingExternally("s").error().text(), "store not ready");

  AppNode& a = StartApp("alice");
  EXPECT_EQ(a.app->slings().SendSling("", "/x").error().text(), "peer and path required");
  EXPECT_EQ(a.app->slings().SendSling("bob", "").error().text(), "peer and path required");
  EXPECT_EQ(a.app->slings().SendSling("zed", WriteFile("f", "1")).error().text(), R"(no active connection to "zed")");
  EXPECT_EQ(a.app->slings().PickAndSendSling("").error().text(), "peer required");

  // A booth whose only member is this node reaches nobody.
  store::Store& st = StoreOf(a);
  ASSERT_TRUE(st.UpsertBooth(Context::Background(), store::Booth{"b1", "Solo", "alice", Time::Now(), ""}));
  ASSERT_TRUE(st.AddBoothMember(Context::Background(), "b1", "alice", Time::Now()));
  EXPECT_EQ(a.app->slings().SendBoothSling("b1", WriteFile("g", "1")).error().text(), "no booth members reachable");
}

TEST_F(SlingsTest, BoothSlingReachesConnectedMembersUnderOneID) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  AppNode& c = StartApp("carol");
  ConnectApps(a, b);
  ConnectApps(a, c);
  store::Store& st = StoreOf(a);
  Context bg;
  ASSERT_TRUE(st.UpsertBooth(bg, store::Booth{"b1", "Crew", "alice", Time::Now(), ""}));
  for (std::string m : {"alice", "bob", "dave", "carol"}) ASSERT_TRUE(st.AddBoothMember(bg, "b1", m, Time::Now()));

  auto id = a.app->slings().SendBoothSling("b1", WriteFile("movie.mp4", "frames"));
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(WaitSling(b, *id, "complete"));
  ASSERT_TRUE(WaitSling(c, *id, "complete"));
  EXPECT_EQ(ReadFile(b.app->slings().ListSlings("alice").value().at(0).Path), "frames");

  // The sender's page hears of each member's transfer on its own.
  for (std::string m : {"bob", "carol"}) {
    for (std::string status : {"started", "complete"}) {
      EXPECT_TRUE(a.events.WaitFor("sling", [&](const json& v) {
        return v["id"] == *id && v["peer"] == m && v["status"] == status;
      })) << m << " " << status;
    }
  }
  auto row = st.GetSling(bg, *id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Direction, "out");
  EXPECT_EQ(row->Status, "complete");
}

// Each transfer of a booth sling (one id, one per member) reaches the page
// as its own, with its held-back progress, and the one stored row follows
// the last event; an incoming sling under a known id still stays its first
// sender's.
TEST_F(SlingsTest, BoothSlingTransfersEachReachThePage) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  SlingEventData d{.ID = "bs", .Direction = "out", .Filename = "movie.mp4", .Size = 1000, .Path = root_ + "/movie.mp4"};
  using enum HubEventKind;
  auto put = [&](HubEventKind kind, const std::string& peer, int64_t bytes, std::string reason = "") {
    SlingEventData e = d;
    e.Bytes = bytes;
    e.Reason = std::move(reason);
    if (kind == SlingStarted) e.Mime = "video/mp4";
    hub->putEvent(HubEvent{kind, peer, "", e, Time()});
  };
  put(SlingStarted, "bob", 0);
  put(SlingStarted, "carol", 0);
  put(SlingProgress, "bob", 500);
  put(SlingProgress, "carol", 500);
  put(SlingProgress, "carol", 900);  // at once after the last: held back
  put(SlingCompleted, "bob", 1000);
  put(SlingFailed, "carol", 900, "rejected: no room");
  ASSERT_TRUE(a.events.WaitFor("sling", [](const json& v) { return v["peer"] == "carol" && v["status"] == "failed"; }));

  std::vector<std::string> seen;
  for (const auto& v : a.events.All("sling")) seen.push_back(v["peer"].get<std::string>() + " " + v["status"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"bob started", "carol started", "bob complete", "carol failed"}));
  auto progress = a.events.All("sling-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json::parse(R"({"id":"bs","peer":"carol","bytes":900,"size":1000})"));

  store::Store& st = StoreOf(a);
  auto row = st.GetSling(Context::Background(), "bs");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Peer, "bob");  // the first member's
  EXPECT_EQ(row->Status, "failed");
  EXPECT_FALSE(row->CompletedAt.IsZero());

  // Incoming under that id, or under another sender's id: not taken over.
  SlingEventData in = d;
  in.ID = "from-dave";
  in.Direction = "in";
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "dave", "", in, Time()});
  hub->putEvent(HubEvent{HubEventKind::SlingCompleted, "dave", "", in, Time()});
  SlingEventData hijack = d;
  hijack.Direction = "in";
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "mallory", "", hijack, Time()});
  hub->putEvent(HubEvent{HubEventKind::SlingCompleted, "mallory", "", hijack, Time()});
  hijack.ID = "from-dave";
  hub->putEvent(HubEvent{HubEventKind::SlingFailed, "mallory", "", hijack, Time()});
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "dave", "", SlingEventData{.ID = "marker", .Direction = "in"}, Time()});
  ASSERT_TRUE(WaitSling(a, "marker", "started"));
  for (const auto& v : a.events.All("sling")) EXPECT_NE(v["peer"], "mallory") << v.dump();
  EXPECT_EQ(st.GetSling(Context::Background(), "bs")->Status, "failed");
  EXPECT_EQ(st.GetSling(Context::Background(), "from-dave")->Status, "complete");
}

// A file slung to a booth is listed in each member's conversation as that
// member's transfer stands, after a reload and after a restart (one left
// unfinished then says why it failed), and nowhere else.
TEST_F(SlingsTest, EachBoothMemberListsItsOwnTransfer) {
  using enum HubEventKind;
  {
    AppNode& a = StartApp("alice");
    Hub* hub = a.app->env().Hub();
    auto put = [&](HubEventKind kind, const std::string& peer, std::string reason = "") {
      SlingEventData e{.ID = "bs", .Direction = "out", .Filename = "movie.mp4", .Size = 1000,
                       .Path = root_ + "/movie.mp4", .Reason = std::move(reason),
                       .BoothID = kind == SlingStarted ? "den" : ""};
      hub->putEvent(HubEvent{kind, peer, "", e, Time::Now()});
    };
    put(SlingStarted, "bob");
    put(SlingStarted, "carol");
    put(SlingStarted, "erin");
    put(SlingCompleted, "bob");
    put(SlingFailed, "carol", "rejected: no room");
    ASSERT_TRUE(a.events.WaitFor("sling", [](const json& v) { return v["peer"] == "carol" && v["status"] == "failed"; }));
    a.app->shutdown();
  }
  nodes.clear();

  AppNode& again = MakeApp("alice");
  Start(again);
  WaitState(again, "ready");
  struct Case {
    std::string peer;
    std::string status;  // empty: nothing listed
    std::string reason;
  } cases[] = {
      {"bob", "complete", ""},
      {"carol", "failed", "rejected: no room"},
      {"erin", "failed", "Tandemoor stopped before it ended"},
      {"dave", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    auto list = again.app->slings().ListSlings(c.peer);
    ASSERT_TRUE(list) << list.error().text();
    if (c.status.empty()) {
      EXPECT_TRUE(list->empty());
      continue;
    }
    ASSERT_EQ(list->size(), 1u);
    const SlingRecord& r = (*list)[0];
    EXPECT_EQ(r.ID, "bs");
    EXPECT_EQ(r.Peer, c.peer);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.BoothID, "den");
    EXPECT_FALSE(r.StartedAt.empty());
    EXPECT_FALSE(r.CompletedAt.empty());
  }
}

// A sling whose record cannot be read may be anyone's: another peer's
// events under its id are refused, not taken as the first of a new one.
TEST_F(SlingsTest, UnreadableSlingRecordRefusesEvents) {
  AppNode& a = StartApp("alice");
  Hub* hub = a.app->env().Hub();
  SlingEventData d{.ID = "s1", .Direction = "in", .Filename = "clip.mp4", .Size = 1000};
  hub->putEvent(HubEvent{HubEventKind::SlingStarted, "bob", "", d, Time()});
  ASSERT_TRUE(WaitSling(a, "s1", "started"));

  RenameStoreColumn(a.dir, "slings", "filename", "filename_gone");
  hub->putEvent(HubEvent{HubEventKind::SlingCompleted, "mallory", "", d, Time()});
  hub->putEvent(HubEvent{HubEventKind::SlingFailed, "mallory", "", d, Time()});
  // Progress is not checked against the store: it marks the events above as handled.
  SlingEventData marker{.ID = "marker", .Direction = "in", .Size = 1, .Bytes = 1};
  hub->putEvent(HubEvent{HubEventKind::SlingProgress, "dave", "", marker, Time()});
  ASSERT_TRUE(a.events.WaitFor("sling-progress", [](const json& v) { return v["id"] == "marker"; }));
  for (const auto& v : a.events.All("sling")) EXPECT_NE(v["peer"], "mallory") << v.dump();

  RenameStoreColumn(a.dir, "slings", "filename_gone", "filename");
  auto row = StoreOf(a).GetSling(Context::Background(), "s1");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->Status, "started");
}

// The sender names the media type: the catch handler passes on only one
// plain type/subtype, and nothing it serves runs script on the page's origin.
TEST_F(SlingsTest, CatchHandlerLetsNoAnnouncedTypeRunScript) {
  AppNode& a = StartApp("alice");
  store::Store& st = StoreOf(a);
  std::string file = a.dir + "/catch/bob/f.bin";
  fs::create_directories(a.dir + "/catch/bob");
  std::ofstream(file) << "<script>App.SendSling('mallory', '/etc/passwd')</script>";
  const std::string sandboxed = "sandbox; script-src 'none'";
  struct Case {
    std::string mime;
    std::string type;
    std::string policy;
  };
  const Case cases[] = {
      {" text/html", "text/html", sandboxed},
      {"text/html\t", "text/html", sandboxed},
      {"TEXT/HTML ; charset=utf-8", "text/html", sandboxed},
      {"image/png,text/html", "application/octet-stream", sandboxed},
      {"image/png, text/html", "application/octet-stream", sandboxed},
      {"text /html", "application/octet-stream", sandboxed},
      {"text/html\r\nX-Injected: 1", "application/octet-stream", sandboxed},
      {"image/svg+xml", "image/svg+xml", sandboxed},
      {"image/png", "image/png", sandboxed},
      // Chromium's PDF viewer does not load sandboxed.
      {" Application/PDF", "application/pdf", "script-src 'none'"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    store::SlingRecord r;
    r.ID = "m" + std::to_string(i);
    r.Peer = "bob";
    r.Direction = "in";
    r.Filename = "f.bin";
    r.Mime = cases[i].mime;
    r.Path = file;
    r.Status = "complete";
    ASSERT_TRUE(st.AppendSling(Context::Background(), r));
  }
  CatchBridge web(*a.app);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto res = web.Get("/catch/m" + std::to_string(i));
    ASSERT_TRUE(res) << Quote(c.mime);
    EXPECT_EQ(res->status, 200) << Quote(c.mime);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << Quote(c.mime);
    EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u) << Quote(c.mime);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.policy) << Quote(c.mime);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << Quote(c.mime);
    EXPECT_FALSE(res->has_header("X-Injected")) << Quote(c.mime);
  }
  // The answers that are not a file run nothing either.
  for (const char* path : {"/catch/nosuch", "/catch/"}) {
    auto res = web.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), sandboxed) << path;
  }
}

TEST_F(SlingsTest, PickAndSendSlingFollowsTheDialog) {
  AppNode& a = StartApp("alice");
  AppNode& b = StartApp("bob");
  ConnectApps(a, b);

  // No dialog in this shell.
  EXPECT_EQ(a.app->slings().PickAndSendSling("bob").error().text(), "no native file dialog");

  std::string answer;
  FileDialogOptions seen;
  ShellHooks hooks;
  hooks.openFileDialog = [&](const FileDialogOptions& o) -> Result<std::string> {
    seen = o;
    if (answer == "!") return Fail("dialog broke");
    return answer;
  };
  Slings withDialog(a.app->env(), hooks);
  answer = "";
  auto r = withDialog.PickAndSendSling("bob");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(seen.title, "Pick a file to sling");
  EXPECT_EQ(seen.defaultDirectory, "");
  EXPECT_EQ(seen.defaultFilename, "");

  answer = "!";
  EXPECT_EQ(withDialog.PickAndSendSling("bob").error().text(), "dialog broke");

  answer = WriteFile("picked.txt", "picked");
  r = withDialog.PickAndSendSling("bob");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(WaitSling(b, *r, "complete"));
  // Only the picked file was sent.
  EXPECT_EQ(b.app->slings().ListSlings("alice").value().size(), 1u);
}

TEST_F(SlingsTest, OpenSlingExternallyPassesOnePathWithoutAShell) {
  AppNode& a = StartApp("alice");
  store::Store& st = StoreOf(a);
  std::string out = RecordingOpener(a);

  auto put = [&](std::string id, std::string path) {
    store::SlingRecord r;
    r.ID = std::move(id);
    r.Peer = "bob";
    r.Direction = "in";
    r.Filename = "f";
    r.Path = std::move(path);
    r.Status = "started";
    r.StartedAt = Time::Now();
    ASSERT_TRUE(st.AppendSling(Context::Background(), r));
  };
  auto opened = [&]() -> std::string {
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string s = ReadFile(out);
    fs::remove(out);
    return s;
  };

  std::string tricky = root_ + "/a b; $(touch " + root_ + "/pwned) 'q\".txt";
  put("s1", tricky);
  ASSERT_TRUE(a.app->slings().OpenSlingExternally("s1"));
  EXPECT_EQ(opened(), "1\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));

  // A relative path goes out absolute, so it never reads as an option.
  put("s2", "-v");
  ASSERT_TRUE(a.app->slings().OpenSlingExternally("s2"));
  EXPECT_EQ(opened(), "1\n" + fs::current_path().string() + "/-v\n");

  put("s3", "");
  EXPECT_EQ(a.app->slings().OpenSlingExternally("s3").error().text(), R"(no local path for sling "s3")");
  EXPECT_EQ(a.app->slings().OpenSlingExternally("nope").error().text(), R"(unknown sling "nope")");

  a.app->slings().SetOpener(root_ + "/no-such-program");
  auto st2 = a.app->slings().OpenSlingExternally("s1");
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find("No such file"), std::string::npos) << st2.error().text();
}

// A run killed in the middle of slings leaves their rows "started" and a
// partial file in the catch folder, or a file whose sling was never
// recorded; the next start fails the rows and removes those files (the
// unrecorded ones once ready), and touches nothing else.
TEST_F(SlingsTest, StartFailsSlingsAKilledRunLeftUnfinished) {
  AppNode& n = MakeApp("alice");
  std::string catchDir = n.dir + "/catch/bob";
  fs::create_directories(catchDir);
  fs::create_directories(n.dir + "/catch/carol");
  std::string partial = catchDir + "/half.bin";
  std::string received = catchDir + "/whole.bin";
  std::string unrecorded = catchDir + "/whole (1).bin";
  std::string unrecordedToo = n.dir + "/catch/carol/x.bin";
  std::ofstream(partial) << "first chunk";
  std::ofstream(received) << "all of it";
  std::ofstream(unrecorded) << "made, then killed before its record";
  std::ofstream(unrecordedToo) << "the same from another peer";
  // Those two are a past run's; a file of this run may still be getting
  // its record.
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(unrecorded, hourAgo);
  fs::last_write_time(unrecordedToo, hourAgo);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // file times are coarser than the clock
  std::string thisRun = catchDir + "/arriving.bin";
  std::ofstream(thisRun) << "being received";
  std::string sent = WriteFile("mine.bin", "the user's own file");
  std::string outside = WriteFile("outside.bin", "named by a row, not in the catch folder");
  std::string linkedTo = WriteFile("linked.bin", "reached through a link");
  fs::create_symlink(linkedTo, catchDir + "/link.bin");
  {
    auto st = store::Store::Open(n.dir);
    ASSERT_TRUE(st) << st.error().text();
    struct Row {
      const char* id;
      const char* dir;
      std::string path;
      const char* status;
    };
    const Row rows[] = {
        {"in-cut", "in", partial, "started"},
        {"in-done", "in", received, "complete"},
        {"out-cut", "out", sent, "started"},
        {"in-odd", "in", outside, "started"},
    };
    for (const auto& r : rows) {
      store::SlingRecord rec;
      rec.ID = r.id;
      rec.Peer = "bob";
      rec.Direction = r.dir;
      rec.Filename = fs::path(r.path).filename().string();
      rec.Path = r.path;
      rec.Status = r.status;
      ASSERT_TRUE((*st)->AppendSling(Context::Background(), rec));
    }
    ASSERT_TRUE((*st)->Close());
  }

  Start(n);
  WaitState(n, "ready");

  EXPECT_FALSE(fs::exists(partial));
  const std::pair<const char*, const char*> want[] = {
      {"in-cut", "failed"}, {"in-done", "complete"}, {"out-cut", "failed"}, {"in-odd", "failed"}};
  for (const auto& [id, status] : want) {
    auto row = StoreOf(n).GetSling(Context::Background(), id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->Status, status) << id;
    if (std::string(status) == "failed") {
      EXPECT_FALSE(row->CompletedAt.IsZero()) << id;
    }
  }
  WaitGoneThenStop(n, {unrecorded, unrecordedToo});
  EXPECT_EQ(ReadFile(received), "all of it");
  EXPECT_EQ(ReadFile(thisRun), "being received");
  EXPECT_EQ(ReadFile(sent), "the user's own file");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(catchDir + "/link.bin"));
  EXPECT_EQ(ReadFile(linkedTo), "reached through a link");
}

}  // namespace
// Browser-mode uploads wait in the staging folder for their sling. At the
// next start, those no outgoing sling names are removed; a sent one, one
// made during this run and anything that is not an upload folder stay.
TEST_F(SlingsTest, StartRemovesUploadsNoSlingNamed) {
  const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::string staging = DataDir("alice") + "/staging";
  auto upload = [&](const std::string& id, const std::string& name) {
    fs::create_directories(staging + "/" + id);
    std::string path = staging + "/" + id + "/" + name;
    std::ofstream(path) << name;
    return path;
  };
  std::string unsent = upload("u-unsent", "draft.txt");
  std::string sent = upload("u-sent", "photo.png");
  std::string received = upload("u-in", "named-by-an-inbound-row.txt");
  std::string odd = upload("u-odd%", "x.txt");  // "%" must not act as a wildcard
  fs::create_directories(root_ + "/elsewhere");
  std::string outside = WriteFile("elsewhere/keep.txt", "not an upload");
  fs::create_directory_symlink(root_ + "/elsewhere", staging + "/u-link");
  std::ofstream(staging + "/stray.txt") << "not a folder";
  for (const char* id : {"u-unsent", "u-sent", "u-in", "u-odd%"}) fs::last_write_time(staging + "/" + id, hourAgo);
  {
    auto st = store::Store::Open(DataDir("alice"));
    ASSERT_TRUE(st) << st.error().text();
    const std::pair<const char*, std::string> rows[] = {{"out", sent}, {"in", received}};
    int i = 0;
    for (const auto& [dir, path] : rows) {
      store::SlingRecord rec;
      rec.ID = "s" + std::to_string(i++);
      rec.Peer = "bob";
      rec.Direction = dir;
      rec.Filename = fs::path(path).filename().string();
      rec.Path = path;
      rec.Status = "complete";
      ASSERT_TRUE((*st)->AppendSling(Context::Background(), rec));
    }
    ASSERT_TRUE((*st)->Close());
  }

  AppNode& n = MakeApp("alice");
  // An upload of this run, made after the program began; file times are
  // coarser than the clock, hence the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string fresh = upload("u-fresh", "new.bin");
  Start(n);
  WaitState(n, "ready");

  WaitGoneThenStop(n, {staging + "/u-unsent", staging + "/u-in", staging + "/u-odd%"});
  EXPECT_EQ(ReadFile(sent), "photo.png");
  EXPECT_EQ(ReadFile(fresh), "new.bin");
  EXPECT_TRUE(fs::is_symlink(staging + "/u-link"));
  EXPECT_EQ(ReadFile(outside), "not an upload");
  EXPECT_EQ(ReadFile(staging + "/stray.txt"), "not a folder");
}

}  // namespace
