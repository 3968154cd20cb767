#include "app/slings.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "app/booths.h"
#include "app/records.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/mime.h"
#include "shell/shell.h"

extern char** environ;

namespace tandemoor {

namespace fs = std::filesystem;
using nlohmann::json;

void to_json(json& j, const SlingRecord& r) {
  j = json::object();
  j["id"] = r.ID;
  j["peer"] = r.Peer;
  j["direction"] = r.Direction;
  j["filename"] = r.Filename;
  j["size"] = r.Size;
  j["mime"] = r.Mime;
  j["path"] = r.Path;
  j["status"] = r.Status;
  j["startedAt"] = r.StartedAt;
  if (!r.CompletedAt.empty()) j["completedAt"] = r.CompletedAt;
  if (!r.CatchURL.empty()) j["catchUrl"] = r.CatchURL;
  if (!r.BoothID.empty()) j["boothId"] = r.BoothID;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (r.ResumedFrom > 0) j["resumedFrom"] = r.ResumedFrom;
  // Said either way on a failed outgoing card: a page that merges records
  // must not keep an earlier "true".
  if (r.Status == "failed" && r.Direction == "out") j["resumable"] = r.Resumable;
  if (r.Status == "failed" && r.Direction == "in") j["partialBytes"] = r.PartialBytes;
}

std::string CatchURLFor(const std::string& id, const std::string& direction, const std::string& status) {
  // The page shows and plays a sent file as it does a received one.
  if (status == "complete" && (direction == "in" || direction == "out")) return "/catch/" + id;
  return {};
}

SlingRecord slingToRecord(const std::string& peer, const SlingEventData& d, const std::string& status,
                          std::optional<Time> start, std::optional<Time> end) {
  SlingRecord r;
  r.ID = d.ID;
  r.Peer = peer;
  r.Direction = d.Direction;
  r.Filename = d.Filename;
  r.Size = d.Size;
  r.Mime = d.Mime;
  r.Path = d.Path;
  r.Status = status;
  if (start) r.StartedAt = UTCText(*start);
  if (end) r.CompletedAt = UTCText(*end);
  r.CatchURL = CatchURLFor(r.ID, r.Direction, r.Status);
  r.BoothID = d.BoothID;
  // As much of the reason as the record keeps: the card says the same
  // before and after a reload.
  if (status == "failed") r.Reason = CutUTF8(d.Reason, store::kSlingReasonMaxBytes);
  r.ResumedFrom = d.ResumedFrom;
  return r;
}

SlingRecord slingRowToRecord(const store::SlingRecord& row, Hub* hub) {
  SlingRecord r;
  r.ID = row.ID;
  r.Peer = row.Peer;
  r.Direction = row.Direction;
  r.Filename = row.Filename;
  r.Size = row.Size;
  r.Mime = row.Mime;
  r.Path = row.Path;
  r.Status = row.Status;
  r.StartedAt = UTCText(row.StartedAt);
  r.CompletedAt = UTCTextOrEmpty(row.CompletedAt);
  r.CatchURL = CatchURLFor(r.ID, r.Direction, r.Status);
  r.BoothID = row.BoothID;
  if (r.Status == "failed") r.Reason = row.Reason;
  r.ResumedFrom = row.ResumedFrom;
  if (hub != nullptr && r.Status == "failed" && r.Direction == "out") r.Resumable = hub->CanRetrySling(row.Peer, r.ID);
  if (hub != nullptr && r.Status == "failed" && r.Direction == "in") r.PartialBytes = hub->KeptPartialBytes(row.Peer, r.ID);
  return r;
}

std::vector<SlingRecord> slingRowsToRecords(const std::vector<store::SlingRecord>& rows, Hub* hub) {
  std::vector<SlingRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(slingRowToRecord(row, hub));
  return out;
}

Slings::Slings(AppEnv& env, const ShellHooks& hooks) : env_(env), hooks_(hooks) {}

Result<std::string> Slings::SendSling(const std::string& peer, const std::string& path) {
  auto* hub = TRY(env_.NeedHub());
  if (peer.empty() || path.empty()) return Fail("peer and path required");
  auto [id, st] = hub->SendSling(peer, path);
  if (!st) return std::unexpected(st.error());
  return id;
}

Result<std::string> Slings::SendBoothSling(const std::string& boothID, const std::string& path) {
  TRY(env_.NeedApp());
  auto* hub = env_.Hub();
  auto members = TRY(env_.Store()->BoothMembers(env_.ctx, boothID));
  std::string id = TRY(newBoothID());
  int started = 0;
  std::optional<Error> firstErr;
  for (const auto& m : members) {
    if (m.PeerName == env_.hostname || !hub->Get(m.PeerName)) continue;
    Status st = hub->SendSlingWithID(m.PeerName, path, id, boothID);
    if (st) {
      ++started;
    } else if (!firstErr) {
      firstErr = st.error();
    }
  }
  if (started > 0) return id;
  if (firstErr) return std::unexpected(*firstErr);
  return Fail("no booth members reachable");
}

Result<std::string> Slings::PickAndSendSling(const std::string& peer) {
  auto* hub = TRY(env_.NeedHub());
  if (peer.empty()) return Fail("peer required");
  if (!hooks_.openFileDialog) return Fail("no native file dialog");
  FileDialogOptions o;
  o.title = "Pick a file to sling";
  std::string path = TRY(hooks_.openFileDialog(o));
  if (path.empty()) return std::string();
  auto [id, st] = hub->SendSling(peer, path);
  if (!st) return std::unexpected(st.error());
  return id;
}

Result<std::vector<SlingRecord>> Slings::ListSlings(const std::string& peer) {
  auto* s = TRY(env_.NeedStore());
  return slingRowsToRecords(TRY(s->SlingsByPeer(env_.ctx, peer)), env_.Hub());
}

namespace {

// Starts `program` with `arg` as its only argument, no shell in between,
// and without waiting for it; a thread of its own reaps it.
Status spawnDetached(const std::string& program, const std::string& arg) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The handler and whatever it starts get none of our sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string p = program, a = arg;
  char* argv[] = {p.data(), a.data(), nullptr};
  // Our environment, less the tailnet key: a handler has no business with it.
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TANDEMOOR_AUTHKEY=")) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, p.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Strf("open: %s: %s", program.c_str(), std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// True when `path` names something inside `root` (after resolving "..",
// symbolic links and relative paths).
bool insideDir(const std::string& root, const std::string& path) {
  // The system reads a path only up to a NUL: the rest would be checked
  // here but not be what is opened or removed.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto rel = p.lexically_relative(r);
  if (rel.empty() || rel == ".") return false;
  auto first = *rel.begin();
  return first != ".." && !rel.is_absolute();
}

// A file's place below a folder of the data folder, "<sub folder>/<file>",
// from a stored path of the form ".../<folder>/<sub folder>/<file>" (a
// received file: "catch/<peer folder>/<file>"; an upload:
// "staging/<upload>/<file>"); nothing for any other path. Stored paths are
// known by this, never by the text of the data folder above them, which may
// have been written differently (relative, with a trailing slash) or moved.
std::optional<fs::path> placeBelow(const std::string& stored, std::string_view folder) {
  if (stored.find('\0') != std::string::npos) return std::nullopt;
  fs::path p = fs::path(stored).lexically_normal();
  fs::path file = p.filename();
  fs::path sub = p.parent_path().filename();
  if (p.parent_path().parent_path().filename() != folder) return std::nullopt;
  for (const fs::path& part : {file, sub}) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return sub / file;
}

}  // namespace

std::string Slings::receivedPath(const store::SlingRecord& row) const {
  if (row.Direction != "in") return row.Path;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(row.Path, ec))) return row.Path;
  auto below = placeBelow(row.Path, "catch");
  if (!below) return row.Path;
  std::string here = (fs::path(catchRoot()) / *below).string();
  return fs::exists(fs::symlink_status(here, ec)) ? here : row.Path;
}

Result<std::vector<SlingRecord>> Slings::ListBoothSlings(const std::string& boothID) {
  auto* s = TRY(env_.NeedStore());
  return slingRowsToRecords(TRY(s->SlingsByBooth(env_.ctx, boothID)), env_.Hub());
}

Status Slings::CancelSling(const std::string& id, const std::string& peer) {
  auto* hub = TRY(env_.NeedHub());
  if (id.empty() || peer.empty()) return Fail("sling id and peer required");
  return hub->CancelSling(peer, id);
}

Status Slings::ShowSlingInFolder(const std::string& id) {
  auto* s = TRY(env_.NeedStore());
  auto row = s->GetSling(env_.ctx, id);
  if (!row) return Fail(Strf("unknown sling %s", Quote(id).c_str()));
  if (row->Direction != "in") return Fail(Strf("sling %s was not received", Quote(id).c_str()));
  // Only a folder inside the catch folder is ever opened, whatever the row says.
  std::string path = receivedPath(*row);
  if (!insideDir(catchRoot(), path)) return Fail(Strf("no catch folder for sling %s", Quote(id).c_str()));
  std::error_code ec;
  fs::path folder = fs::absolute(path, ec).parent_path();
  if (ec) return Fail(Strf("no catch folder for sling %s", Quote(id).c_str()));
  return spawnDetached(opener_, folder.string());
}

Status Slings::RetrySling(const std::string& id) {
  auto* hub = TRY(env_.NeedHub());
  auto* s = TRY(env_.NeedStore());
  auto row = s->GetSling(env_.ctx, id);
  if (!row || row->Direction != "out") return Fail(Strf("unknown sling %s", Quote(id).c_str()));
  return hub->RetrySling(row->Peer, id);
}

Status Slings::DropSlingPartial(const std::string& id) {
  auto* hub = TRY(env_.NeedHub());
  auto* s = TRY(env_.NeedStore());
  auto row = s->GetSling(env_.ctx, id);
  if (!row || row->Direction != "in") return Fail(Strf("unknown sling %s", Quote(id).c_str()));
  TRY(hub->DropPartial(row->Peer, id));
  env_.Emit("sling", slingRowToRecord(*row, hub));
  return {};
}

Status Slings::OpenSlingExternally(const std::string& id) {
  auto* s = TRY(env_.NeedStore());
  auto row = s->GetSling(env_.ctx, id);
  if (!row) return Fail(Strf("unknown sling %s", Quote(id).c_str()));
  if (row->Path.empty()) return Fail(Strf("no local path for sling %s", Quote(id).c_str()));
  // An absolute path can never be taken for an option or a URL.
  std::error_code ec;
  std::string local = receivedPath(*row);
  std::string path = fs::absolute(local, ec).string();
  if (ec) path = local;
  return spawnDetached(opener_, path);
}

std::string Slings::catchRoot() const { return env_.dataDir + "/catch"; }

namespace {

// Why a sling this program left unfinished (stopped or killed) failed.
constexpr const char* kStoppedMidway = "Tandemoor stopped before it ended";

}  // namespace

void Slings::failUnfinished() {
  auto* s = env_.Store();
  if (s == nullptr) return;
  auto rows = s->UnfinishedSlings(env_.ctx);
  if (!rows) {
    Logf("init: unfinished slings: %s", rows.error().c_str());
    return;
  }
  for (const auto& row : *rows) {
    // Only a file in the catch folder is ours to remove; an outgoing
    // sling's path is the user's own file.
    if (std::string path = receivedPath(row); row.Direction == "in" && insideDir(catchRoot(), path)) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    // The card says why; where a resumed run went on from stays.
    (void)s->SetSlingOutcome(env_.ctx, row.ID, kStoppedMidway, row.ResumedFrom);
    (void)s->UpdateSlingStatus(env_.ctx, row.ID, "failed", "", Time::Now());
  }
  // A booth sling's other transfers, whatever its row says now.
  (void)s->EndUnfinishedTransfers(env_.ctx, "failed", kStoppedMidway, Time::Now());
  if (!rows->empty()) Logf("init: %zu unfinished slings marked failed", rows->size());
}

namespace {

// True for something last written before `runStart`: a past run's.
bool fromEarlierRun(const fs::path& p, fs::file_time_type runStart) {
  std::error_code e;
  auto when = fs::last_write_time(p, e);
  return !e && when < runStart;
}

}  // namespace

void Slings::dropLeftovers(fs::file_time_type runStart) {
  if (auto* hub = env_.Hub()) hub->StartPartialSweeps();
  if (env_.Store() == nullptr) return;
  dropUnrecordedCatches(runStart);
  dropUnsentUploads(runStart);
}

void Slings::dropUnrecordedCatches(fs::file_time_type runStart) {
  auto* s = env_.Store();
  const std::string root = catchRoot();
  // Every received file's stored path, known by its place below the catch
  // folder: a file a record names is kept however the data folder was
  // written when it came.
  auto named = s->SlingPathsUnder(env_.ctx, "in", "");
  if (!named) {
    Logf("init: catch folder: %s", named.error().c_str());
    return;
  }
  std::set<fs::path> recorded;
  for (const auto& p : *named) {
    if (auto below = placeBelow(p, "catch")) recorded.insert(std::move(*below));
  }
  // Iterated with error codes: an unreadable folder is passed over, not
  // thrown out of start-up. No folder yet: nothing was ever received.
  int dropped = 0;
  std::error_code ec;
  for (fs::directory_iterator peer(root, ec), end; !ec && peer != end; peer.increment(ec)) {
    std::error_code e;
    if (peer->is_symlink(e) || !peer->is_directory(e)) continue;
    for (fs::directory_iterator file(peer->path(), e); !e && file != end; file.increment(e)) {
      std::error_code fe;
      if (file->is_symlink(fe) || !file->is_regular_file(fe)) continue;
      if (recorded.contains(peer->path().filename() / file->path().filename())) continue;
      if (!fromEarlierRun(file->path(), runStart) || !fs::remove(file->path(), fe)) continue;
      // The name came from a peer: quoted, it cannot break the line.
      Logf("init: removed %s from the catch folder: no sling record names it", Quote(file->path().string()).c_str());
      ++dropped;
    }
  }
  if (dropped > 0) Logf("init: %d unrecorded files removed from the catch folder", dropped);
}

void Slings::dropUnsentUploads(fs::file_time_type runStart) {
  auto* s = env_.Store();
  const std::string staging = StagingDir(env_.dataDir);
  auto named = s->SlingPathsUnder(env_.ctx, "out", "");
  if (!named) {
    Logf("init: uploads: %s", named.error().c_str());
    return;
  }
  // The upload folder of each sent upload: staging/<upload>/<name>.
  std::set<std::string> kept;
  for (const auto& p : *named) {
    if (auto below = placeBelow(p, fs::path(staging).filename().string())) kept.insert(below->begin()->string());
  }
  int dropped = 0;
  std::error_code ec;  // no folder yet: no uploads
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_symlink(e) || !it->is_directory(e)) continue;
    if (kept.contains(it->path().filename().string()) || !fromEarlierRun(it->path(), runStart)) continue;
    fs::remove_all(it->path(), e);
    if (e) {
      Logf("init: remove upload %s: %s", Quote(it->path().string()).c_str(), e.message().c_str());
      continue;
    }
    ++dropped;
  }
  if (dropped > 0) Logf("init: %d unsent uploads removed", dropped);
}

CatchResponse Slings::catchHandler(const CatchRequest& req) const {
  std::string_view id = req.path;
  if (id.starts_with("/catch/")) id.remove_prefix(7);
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
    return CatchResponse::Text(404, "404 page not found");
  auto* s = env_.Store();
  if (s == nullptr) return CatchResponse::Text(503, "store not ready");
  auto row = s->GetSling(req.ctx, id);
  if (!row) return CatchResponse::Text(404, "404 page not found");
  if (row->Status != "complete") return CatchResponse::Text(404, "sling not complete");
  std::string path;
  if (row->Direction == "out") {
    // The file this node sent, from the user's own choice: only our own
    // hub writes the path of an outgoing row (a peer's events never take
    // one over). It may have been replaced since; anything but a regular
    // file (a folder, a pipe that would hold the request open, a device)
    // is not served.
    path = row->Path;
    std::error_code ec;
    if (path.empty() || path.find('\0') != std::string::npos || !fs::is_regular_file(fs::status(path, ec)))
      return CatchResponse::Text(404, "404 page not found");
  } else if (row->Direction == "in") {
    // Only files received into the catch folder are served, whatever the row says.
    path = receivedPath(*row);
    if (!insideDir(catchRoot(), path)) return CatchResponse::Text(404, "404 page not found");
  } else {
    return CatchResponse::Text(404, "404 page not found");
  }
  // The sender announced the type: it is sent on only as one plain
  // type/subtype (anything else as application/octet-stream).
  std::string type = NormalizeMediaType(row->Mime);
  return CatchResponse::File(path, type, Strf("inline; filename=%s", Quote(row->Filename).c_str()));
}

namespace {

// One transfer: a booth sling goes out to several peers under one id.
std::string progressKey(const std::string& peer, const SlingEventData& d) {
  return d.Direction + "\n" + peer + "\n" + d.ID;
}

}  // namespace

bool Slings::MayRecord(const std::string& peer, const std::string& id, const std::string& direction) {
  auto* s = env_.Store();
  if (s == nullptr) return true;
  // Another peer announcing the same id neither takes the record over nor
  // finishes it. Only this node's own hub makes outgoing events, and a file
  // it sends to a booth goes to every member under one id: each of those
  // transfers reaches the page as its own, and their shared row follows the
  // last of their events. A record that cannot be read may be anyone's:
  // the event is refused.
  auto known = s->GetSling(env_.ctx, id);
  if (!known && !known.error().Is(ErrKind::NoRows)) {
    Logf("sling %s: read sling: %s; refusing it to %s", id.c_str(), known.error().c_str(), peer.c_str());
    return false;
  }
  bool ownOut = known && known->Direction == "out" && direction == "out";
  return !(known && !ownOut && (known->Peer != peer || known->Direction != direction));
}

bool Slings::mayRecord(const HubEvent& ev, const SlingEventData& d) { return MayRecord(ev.Peer, d.ID, d.Direction); }

std::string Slings::bookedBooth(const HubEvent& ev, const SlingEventData& d) {
  auto* s = env_.Store();
  if (d.BoothID.empty() || s == nullptr) return {};
  if (d.Direction == "out") return d.BoothID;
  auto members = s->BoothMembers(env_.ctx, d.BoothID);
  if (!members) return {};
  bool sender = false, self = false;
  for (const auto& m : *members) {
    sender = sender || m.PeerName == ev.Peer;
    self = self || m.PeerName == env_.Hostname();
  }
  return sender && self ? d.BoothID : std::string();
}

void Slings::OnSlingStarted(const HubEvent& ev, const SlingEventData& d) {
  if (!mayRecord(ev, d)) return;
  SlingEventData filed = d;
  filed.BoothID = bookedBooth(ev, d);
  if (auto* s = env_.Store()) {
    store::SlingRecord row;
    row.ID = d.ID;
    row.Peer = ev.Peer;
    row.Direction = d.Direction;
    row.Filename = d.Filename;
    row.Size = d.Size;
    row.Mime = d.Mime;
    row.Path = d.Path;
    row.Status = "started";
    row.StartedAt = ev.At;
    (void)s->AppendSling(env_.ctx, row);
    if (!filed.BoothID.empty()) (void)s->SetSlingBooth(env_.ctx, d.ID, filed.BoothID);
    // A sling taken on again starts with a clean slate: the reason of the
    // run that failed before is no longer why it stands where it does.
    (void)s->SetSlingOutcome(env_.ctx, d.ID, "", d.ResumedFrom);
    // Each peer a file goes to sees its own transfer of it.
    if (d.Direction == "out") (void)s->RecordSlingTransfer(env_.ctx, d.ID, ev.Peer, "started", ev.At, "", d.ResumedFrom);
  }
  env_.Emit("sling", slingToRecord(ev.Peer, filed, "started", ev.At, std::nullopt));
}

void Slings::OnSlingProgress(const HubEvent& ev, const SlingEventData& d) {
  json update{{"id", d.ID}, {"peer", ev.Peer}, {"bytes", d.Bytes}, {"size", d.Size}};
  if (auto out = progress_.Offer(progressKey(ev.Peer, d), std::move(update), d.Bytes >= d.Size))
    env_.Emit("sling-progress", *out);
}

void Slings::OnSlingEnded(const HubEvent& ev, const SlingEventData& d) {
  if (!mayRecord(ev, d)) return;
  if (auto held = progress_.Finish(progressKey(ev.Peer, d))) env_.Emit("sling-progress", *held);
  bool ok = ev.Kind == HubEventKind::SlingCompleted;
  std::string status = ok ? "complete" : "failed";
  if (auto* s = env_.Store()) {
    // The outcome first: a listing that sees the final status then sees
    // why as well.
    (void)s->SetSlingOutcome(env_.ctx, d.ID, ok ? "" : d.Reason, d.ResumedFrom);
    (void)s->UpdateSlingStatus(env_.ctx, d.ID, status, ok ? d.Sha256 : "", ev.At);
    // A received file is as large as what arrived, whatever was announced.
    if (ok && d.Direction == "in") (void)s->SetSlingSize(env_.ctx, d.ID, d.Size);
    if (d.Direction == "out")
      (void)s->RecordSlingTransfer(env_.ctx, d.ID, ev.Peer, status, ev.At, ok ? "" : d.Reason, d.ResumedFrom);
  }
  SlingRecord rec = slingToRecord(ev.Peer, d, status, std::nullopt, ev.At);
  if (auto* hub = env_.Hub(); hub != nullptr && !ok) {
    if (d.Direction == "out") rec.Resumable = hub->CanRetrySling(ev.Peer, d.ID);
    if (d.Direction == "in") rec.PartialBytes = hub->KeptPartialBytes(ev.Peer, d.ID);
  }
  env_.Emit("sling", rec);
}

}  // namespace tandemoor
