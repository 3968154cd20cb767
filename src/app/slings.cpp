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
}

std::string CatchURLFor(const std::string& id, const std::string& direction, const std::string& status) {
  if (status == "complete" && direction == "in") return "/catch/" + id;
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
  return r;
}

SlingRecord slingRowToRecord(const store::SlingRecord& row) {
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
  return r;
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
    Status st = hub->SendSlingWithID(m.PeerName, path, id);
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
  auto rows = TRY(s->SlingsByPeer(env_.ctx, peer));
  std::vector<SlingRecord> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(slingRowToRecord(row));
  return out;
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
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, p.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Strf("open: %s: %s", program.c_str(), std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Media types from the sender go into a header only when they are plain.
bool headerSafe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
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

}  // namespace

Status Slings::OpenSlingExternally(const std::string& id) {
  auto* s = TRY(env_.NeedStore());
  auto row = s->GetSling(env_.ctx, id);
  if (!row) return Fail(Strf("unknown sling %s", Quote(id).c_str()));
  if (row->Path.empty()) return Fail(Strf("no local path for sling %s", Quote(id).c_str()));
  // An absolute path can never be taken for an option or a URL.
  std::error_code ec;
  std::string path = fs::absolute(row->Path, ec).string();
  if (ec) path = row->Path;
  return spawnDetached(opener_, path);
}

std::string Slings::catchRoot() const { return env_.dataDir + "/catch"; }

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
    if (row.Direction == "in" && insideDir(catchRoot(), row.Path)) {
      std::error_code ec;
      fs::remove(row.Path, ec);
    }
    (void)s->UpdateSlingStatus(env_.ctx, row.ID, "failed", "", Time::Now());
  }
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
  if (env_.Store() == nullptr) return;
  dropUnrecordedCatches(runStart);
  dropUnsentUploads(runStart);
}

void Slings::dropUnrecordedCatches(fs::file_time_type runStart) {
  auto* s = env_.Store();
  const std::string root = catchRoot();
  auto named = s->SlingPathsUnder(env_.ctx, "in", root + "/");
  if (!named) {
    Logf("init: catch folder: %s", named.error().c_str());
    return;
  }
  std::set<std::string> recorded;
  for (const auto& p : *named) recorded.insert(fs::path(p).lexically_normal().string());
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
      if (recorded.contains(file->path().lexically_normal().string())) continue;
      if (!fromEarlierRun(file->path(), runStart) || !fs::remove(file->path(), fe)) continue;
      Logf("init: removed %s from the catch folder: no sling record names it", file->path().c_str());
      ++dropped;
    }
  }
  if (dropped > 0) Logf("init: %d unrecorded files removed from the catch folder", dropped);
}

void Slings::dropUnsentUploads(fs::file_time_type runStart) {
  auto* s = env_.Store();
  const std::string staging = StagingDir(env_.dataDir);
  auto named = s->SlingPathsUnder(env_.ctx, "out", staging + "/");
  if (!named) {
    Logf("init: uploads: %s", named.error().c_str());
    return;
  }
  // The folder of each named path: staging/<upload>/<name>.
  std::set<std::string> kept;
  for (const auto& p : *named) kept.insert(fs::path(p).parent_path().filename().string());
  int dropped = 0;
  std::error_code ec;  // no folder yet: no uploads
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_symlink(e) || !it->is_directory(e)) continue;
    if (kept.contains(it->path().filename().string()) || !fromEarlierRun(it->path(), runStart)) continue;
    fs::remove_all(it->path(), e);
    if (e) {
      Logf("init: remove upload %s: %s", it->path().c_str(), e.message().c_str());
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
  if (row->Direction != "in") return CatchResponse::Text(404, "not an inbound sling");
  // Only files received into the catch folder are served, whatever the row says.
  if (!insideDir(catchRoot(), row->Path)) return CatchResponse::Text(404, "404 page not found");
  std::string type = headerSafe(row->Mime) ? row->Mime : "";
  return CatchResponse::File(row->Path, type, Strf("inline; filename=%s", Quote(row->Filename).c_str()));
}

namespace {

// One transfer: a booth sling goes out to several peers under one id.
std::string progressKey(const std::string& peer, const SlingEventData& d) {
  return d.Direction + "\n" + peer + "\n" + d.ID;
}

}  // namespace

bool Slings::HandleEvent(const HubEvent& ev) {
  bool mine = ev.Kind == hubev::kSlingStarted || ev.Kind == hubev::kSlingProgress ||
              ev.Kind == hubev::kSlingCompleted || ev.Kind == hubev::kSlingFailed;
  if (!mine) return false;
  const auto* d = std::get_if<SlingEventData>(&ev.Data);
  if (d == nullptr) return true;
  auto* s = env_.Store();
  // A sling record belongs to the peer and direction it was made for:
  // another peer announcing the same id neither takes the record over nor
  // finishes it.
  if (s != nullptr && ev.Kind != hubev::kSlingProgress) {
    auto known = s->GetSling(env_.ctx, d->ID);
    if (known && (known->Peer != ev.Peer || known->Direction != d->Direction)) return true;
  }
  if (ev.Kind == hubev::kSlingStarted) {
    if (s != nullptr) {
      store::SlingRecord row;
      row.ID = d->ID;
      row.Peer = ev.Peer;
      row.Direction = d->Direction;
      row.Filename = d->Filename;
      row.Size = d->Size;
      row.Mime = d->Mime;
      row.Path = d->Path;
      row.Status = "started";
      row.StartedAt = ev.At;
      (void)s->AppendSling(env_.ctx, row);
    }
    env_.Emit("sling", slingToRecord(ev.Peer, *d, "started", ev.At, std::nullopt));
  } else if (ev.Kind == hubev::kSlingProgress) {
    json update{{"id", d->ID}, {"peer", ev.Peer}, {"bytes", d->Bytes}, {"size", d->Size}};
    if (auto out = progress_.Offer(progressKey(ev.Peer, *d), std::move(update), d->Bytes >= d->Size))
      env_.Emit("sling-progress", *out);
  } else {
    if (auto held = progress_.Finish(progressKey(ev.Peer, *d))) env_.Emit("sling-progress", *held);
    bool ok = ev.Kind == hubev::kSlingCompleted;
    std::string status = ok ? "complete" : "failed";
    if (s != nullptr) (void)s->UpdateSlingStatus(env_.ctx, d->ID, status, ok ? d->Sha256 : "", ev.At);
    env_.Emit("sling", slingToRecord(ev.Peer, *d, status, std::nullopt, ev.At));
  }
  return true;
}

}  // namespace tandemoor
