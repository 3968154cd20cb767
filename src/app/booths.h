// Booths: named group rooms whose members are fixed when the founder
// creates them. Each node keeps its own copy of the booths it founded or was
// invited to. A booth carries a shared notepad (highest version wins) and
// showtime, a media file watched together with one member leading. The
// pages play and follow; this side fans the frames out, turns incoming ones
// into UI events, and remembers each booth's running session (in memory
// only): a page that reloads asks for it, a state is taken only from the
// session's leader, and a session ends here when its leader's connection
// does.
//
// Notepad saves made at once from the same version by two members leave
// each with its own text; the page hears of the other's as
// "notepad-conflict" and its user decides.
//
// Frames about a booth this node knows are taken only from its members as
// stored here; frames about booths it does not know are taken as they come,
// but for notepads: a notepad is kept only for a booth this node is in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/env.h"
#include "app/records.h"
#include "app/twin.h"
#include "base/error.h"
#include "peer/hub.h"
#include "store/store.h"

namespace tandemoor {

// The most members a booth has: far more than a circle of friends, and few
// enough that no invitation makes each post a flood of copies.
inline constexpr size_t kMaxBoothMembers = 64;

// How far past the stored notepad a member's version may be. Each save
// takes one step and a member away for a while gets only the newest of the
// saves it missed; a peer's version far ahead is no save but an attempt to
// use up the versions (at the top of the range no save would go past it).
inline constexpr int64_t kNotepadMaxStep = int64_t{1} << 20;

// The id of a booth, of a booth sling, of a showtime session and of a
// message: a random identifier.
Result<std::string> newBoothID();

// An id of `author`'s own: a random identifier whose last eight bytes are
// the first eight of SHA-256 over "tandemoor id", `author` and its first
// eight (with the version and variant bits set as in any random
// identifier). Anyone can tell whose it is; nobody can make an id that is
// bound to two names, or bind a given id to another name. Message uuids and
// booth ids are made so: a member who reuses another's post or booth under
// its own name is found out.
Result<std::string> newAuthoredID(const std::string& author);
// Whether `id` is bound to `author` (as newAuthoredID makes it).
bool BoundTo(std::string_view id, std::string_view author);

// Where a peer stands in a booth as this node has it stored.
enum class BoothStanding {
  Unknown,   // the booth is not stored here
  Member,    // stored, and the peer is one of its members
  Outsider,  // stored and the peer is not a member, or the store could not tell
};
BoothStanding boothStanding(const AppEnv& env, const std::string& boothID, const std::string& peer);

// The booth's members other than this node that have a live connection
// now, in the order of joining; the store's error when the members cannot
// be read.
Result<std::vector<std::string>> reachableMembers(const AppEnv& env, Hub& hub, const std::string& boothID);

class Booths {
 public:
  Booths(AppEnv& env, Twin& twin);

  // ---- booths ----
  Result<std::string> CreateBooth(const std::string& name, const std::vector<std::string>& members);
  Result<std::vector<BoothRecord>> ListBooths();
  // As Messaging::ListMessages, for a booth.
  Result<std::vector<MessageRecord>> ListBoothMessages(const std::string& boothID, int64_t limit,
                                                       std::optional<int64_t> before = std::nullopt);
  Status SendBoothMessage(const std::string& boothID, const std::string& text);

  // ---- notepad ----
  Result<NotepadRecord> GetNotepad(const std::string& boothID);
  Result<NotepadRecord> UpdateNotepad(const std::string& boothID, const std::string& text);

  // ---- showtime ----
  // The session id; when no member could be told, the error "no booth
  // members reachable; you'll watch alone" (the session runs here all the
  // same). StartShowtimeWithID gives the id together with that error.
  Result<std::string> StartShowtime(const std::string& boothID, const std::string& slingID);
  std::pair<std::string, Status> StartShowtimeWithID(const std::string& boothID, const std::string& slingID);
  Status SendShowtimeState(const std::string& sessionID, const std::string& boothID, bool playing, double position);
  Status EndShowtime(const std::string& sessionID, const std::string& boothID);
  // The booth's running session as this node knows it: the keys of
  // "showtime-started", then "playing", "position" and, once a state is
  // known, "stateAt" (when that state was taken). Null when none runs.
  Result<nlohmann::ordered_json> CurrentShowtime(const std::string& boothID);
  // Ends, for everyone, the sessions this node leads (it is going away).
  void EndLedShowtimes();

  // ---- handlers of hub events (the pump's) ----
  void OnInvite(const HubEvent& ev, const proto::BoothInvite& inv);
  void OnNotepad(const HubEvent& ev, const proto::NotepadUpdate& n);
  void OnShowtimeStart(const HubEvent& ev, const proto::ShowtimeStart& s);
  void OnShowtimeState(const HubEvent& ev, const proto::ShowtimeState& s);
  void OnShowtimeEnd(const HubEvent& ev, const proto::ShowtimeEnd& s);
  // A peer's connection ended: the sessions it leads end here.
  void OnPeerGone(const HubEvent& ev);

 private:
  struct Showtime {
    proto::ShowtimeStart start;
    bool playing = false;
    double position = 0;
    Time stateAt;  // zero until a state is known
  };
  // How a state or an end of a session stands against what is known.
  enum class SessionMatch { Unknown, Current, Other };
  SessionMatch matchSession(const std::string& boothID, const std::string& sessionID,
                            std::string* leader = nullptr) const;
  void putShowtime(const proto::ShowtimeStart& start);
  void putShowtimeState(const std::string& boothID, const std::string& sessionID, bool playing, double position,
                        Time at);
  // Forgets the booth's session when it is this one; says whether it was.
  bool dropShowtime(const std::string& boothID, const std::string& sessionID);
  void emitEnded(const std::string& boothID, const std::string& sessionID);
  // Why a new invitation's id is not the inviter's to give (it is bound to
  // another node, or not to an inviter that binds its ids); nothing when
  // it may be the inviter's.
  std::optional<std::string> notTheInvitersBooth(const HubEvent& ev, const proto::BoothInvite& inv);
  // Queues `frame` for every member of the booth but this node that the
  // tailnet knows, stored together with what `with` carries (a booth post's
  // message, a notepad save).
  template <proto::WireBody T>
  Status tellMembers(const std::string& boothID, const T& frame, store::Outgoing with = {});

  AppEnv& env_;
  Twin& twin_;
  mutable std::mutex showMu_;
  std::map<std::string, Showtime> showtimes_;  // by booth id
};

}  // namespace tandemoor
