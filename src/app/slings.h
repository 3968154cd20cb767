// Slings as the page sees them: sending to a peer or a booth, the list of a
// peer's slings, opening a file with the desktop's default application, the
// "/catch/<id>" answers through which the page loads slung files (those
// received and the ones this node sent), and the handlers of sling events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/env.h"
#include "app/progress_gate.h"
#include "app/shell_hooks.h"
#include "base/error.h"
#include "base/time.h"
#include "peer/hub.h"
#include "shell/bridge.h"
#include "store/store.h"

namespace tandemoor {

// The page's record of one sling.
struct SlingRecord {
  std::string ID;
  std::string Peer;
  std::string Direction;  // "out" or "in"
  std::string Filename;
  int64_t Size = 0;
  std::string Mime;
  std::string Path;
  std::string Status;       // "started", "complete" or "failed"
  std::string StartedAt;    // always in the JSON, may be empty
  std::string CompletedAt;  // left out when empty
  std::string CatchURL;     // "/catch/<id>" for a complete sling, else left out
  std::string BoothID;      // the booth it was slung to; left out for a file between two nodes
  std::string Reason;       // why it failed, as the hub said; left out when empty
  int64_t ResumedFrom = 0;  // bytes already there when a cut sling went on; left out when 0
  bool Resumable = false;   // a failed outgoing sling that RetrySling can take on; left out when false
  // A failed incoming sling: the bytes kept aside for the sender to go on
  // with (DropSlingPartial lets them go); said on such cards only.
  int64_t PartialBytes = 0;

  bool operator==(const SlingRecord&) const = default;
};
void to_json(nlohmann::json& j, const SlingRecord& r);

// "/catch/<id>" for a complete sling of either direction, else empty.
std::string CatchURLFor(const std::string& id, const std::string& direction, const std::string& status);

// A sling event's data as the page's record; a time that is not given
// leaves its text empty.
SlingRecord slingToRecord(const std::string& peer, const SlingEventData& d, const std::string& status,
                          std::optional<Time> start, std::optional<Time> end);
// A stored row as the page's record; `hub` (when up) says whether a failed
// outgoing sling can be taken on again.
SlingRecord slingRowToRecord(const store::SlingRecord& row, Hub* hub);
std::vector<SlingRecord> slingRowsToRecords(const std::vector<store::SlingRecord>& rows, Hub* hub);

class Slings {
 public:
  // hooks: the shell's file dialog (read once a call passes the hub check).
  Slings(AppEnv& env, const ShellHooks& hooks);

  Result<std::string> SendSling(const std::string& peer, const std::string& path);
  Result<std::string> SendBoothSling(const std::string& boothID, const std::string& path);
  Result<std::string> PickAndSendSling(const std::string& peer);
  Result<std::vector<SlingRecord>> ListSlings(const std::string& peer);
  Status OpenSlingExternally(const std::string& id);
  // The files slung to a booth, both ways, oldest first.
  Result<std::vector<SlingRecord>> ListBoothSlings(const std::string& boothID);
  // Stops a transfer in flight with `peer`, sent or received; the peer is
  // told and stops too.
  Status CancelSling(const std::string& id, const std::string& peer);
  // Opens the folder that holds a received file with the same opener as
  // OpenSlingExternally. The folder is found from the sling's row, never
  // from a path the page names.
  Status ShowSlingInFolder(const std::string& id);
  // Takes on an outgoing sling that was cut, from where the peer holds it.
  Status RetrySling(const std::string& id);
  // Lets go of what is kept of a received sling that was cut (its card then
  // says so, in a "sling" event): it starts from nothing if the sender
  // offers it again.
  Status DropSlingPartial(const std::string& id);

  CatchResponse catchHandler(const CatchRequest& req) const;

  // ---- handlers of hub events (the pump's) ----
  // "sling-started": the sling's row and its record on the page.
  void OnSlingStarted(const HubEvent& ev, const SlingEventData& d);
  // "sling-progress": passed to the page through the progress gate.
  void OnSlingProgress(const HubEvent& ev, const SlingEventData& d);
  // "sling-completed" and "sling-failed": the row's end and the record.
  void OnSlingEnded(const HubEvent& ev, const SlingEventData& d);

  // The program that opens a file with its default application; it gets
  // the file's absolute path as its only argument. Set before use.
  void SetOpener(std::string program) { opener_ = std::move(program); }

  // At start-up, before the hub exists: a sling still "started" belonged to
  // a run that ended without finishing it (the process was killed) and can
  // never end now. Each is marked failed, and the partial file of one that
  // was being received is removed from the catch folder.
  void failUnfinished();

  // Once ready, off the way to it (the walk grows with what was ever
  // received), what earlier runs left behind and nothing names:
  //  - a file in the catch folder that no incoming sling names: the run
  //    was killed after the file was made and before its sling was recorded;
  //  - a browser-mode upload that no outgoing sling names: never sent (the
  //    page was closed, or the sling refused); removed with its folder.
  // Anything written since `runStart` belongs to this run and is kept.
  // Partials kept for slings that may go on are the hub's to bound: its
  // sweeps of them start here.
  void dropLeftovers(std::filesystem::file_time_type runStart);

  // Whether a sling of `peer` in `direction` ("in" or "out") may write the
  // record of `id`. A sling record belongs to the peer and direction it was
  // made for; a record that cannot be read may be anyone's. The hub asks it
  // before it takes an announced sling on (Hub::SlingIDTaken).
  bool MayRecord(const std::string& peer, const std::string& id, const std::string& direction);

 private:
  // MayRecord for the sling an event is about.
  bool mayRecord(const HubEvent& ev, const SlingEventData& d);
  // The booth a started sling is filed under: ours as we sent it; for a
  // received one only a booth that both its sender and this node belong
  // to (anything else a peer names is ignored). Empty for none.
  std::string bookedBooth(const HubEvent& ev, const SlingEventData& d);
  std::string catchRoot() const;
  // Where a received file is now: its stored path, or, when nothing is
  // there any more (the data folder was moved), the same place below
  // today's catch folder if something is there. Other rows: the stored path.
  std::string receivedPath(const store::SlingRecord& row) const;
  void dropUnrecordedCatches(std::filesystem::file_time_type runStart);
  void dropUnsentUploads(std::filesystem::file_time_type runStart);

  AppEnv& env_;
  const ShellHooks& hooks_;
  std::string opener_ = "xdg-open";
  // A sling's progress reaches the page a few times a second, not once per
  // chunk; the newest held back goes out before the final record.
  ProgressGate progress_{std::chrono::milliseconds(60)};
};

}  // namespace tandemoor
