// The web bridge: a small HTTP server on loopback that serves the page,
// runs the page's calls, streams UI events to it and hands every other
// request to the application's catch handler. Both shells (the window and
// browser mode) show the page through it.
//
//   GET  /?token=T          trades a launch token (good for one trade) for
//                           the session: a cookie, and in the body the
//                           page's secret and the catch capability
//   GET  /, /<file>         the page tree
//   POST /_/call/<Name>     JSON array of arguments -> JSON result, or an
//                           error status with {"error": "<text>"}
//   POST /_/events/ticket   -> {"ticket": "<t>"}, which opens one stream
//   GET  /_/events          server-sent events, one per UI event, each with
//                           a sequence number (its "id:"); a stream that
//                           lost events gets a "resync" event instead
//   POST /_/upload?name=N   raw file bytes -> {"path": "<staged path>"}
//   anything else           the catch handler, given ?cap=<capability>
//
// The server listens on an address of its own in 127.0.0.0/8, so that the
// browser sends its cookie to no other local service. Every request must
// carry the session cookie and name the server itself in its Host header; a
// request that names an Origin (or, for a POST without one, a Referer) must
// come from the server's own origin. The cookie still reaches every port of
// the address, where any local user may listen, so it only opens the page
// tree: everything under /_/ also needs the page's secret in the
// X-Tandemoor-Session header (an event stream may give a ticket in its
// place, ?ticket=<t>), and the catch handler's routes the capability.
// Otherwise: 403.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "shell/file_tree.h"
#include "shell/operations.h"

namespace tandemoor {

// A request that neither the page tree nor the bridge's own routes answer.
struct CatchRequest {
  std::string method;
  std::string path;    // percent-decoded ("/catch/a b" for "/catch/a%20b")
  std::string target;  // as sent, still escaped, with any query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // for methods that carry one
  std::string remoteAddr;
  Context ctx;         // cancelled when the server stops

  // First value of a header (case-insensitive name), or empty text.
  std::string Header(std::string_view name) const;
};

// The application's answer: a status with a short plain-text body, or a
// local file served with ordinary static-file semantics (length, ranges,
// Last-Modified and If-Modified-Since, a type from the name or the first
// bytes when none is given, 404 when the file is gone).
struct CatchResponse {
  int status = 200;
  std::string text;                // sent followed by a line break
  std::string file;                // when set: serve this file
  std::string contentType;         // for a file; empty: guess
  std::string contentDisposition;  // for a file; empty: none

  static CatchResponse Text(int status, std::string text);
  static CatchResponse File(std::string path, std::string contentType = {},
                            std::string contentDisposition = {});
};

using CatchHandler = std::function<CatchResponse(const CatchRequest&)>;

struct BridgeOptions {
  FileTree assets;                               // served at "/"
  std::shared_ptr<const Operations> operations;  // the calls the page may make
  CatchHandler catchHandler;                     // unset: 404 for everything else
  std::string stagingDir;                        // uploads go here; empty: uploads refused
  std::chrono::milliseconds pingInterval{5000};  // ": ping" on idle event streams
  // Largest call or catch request body. A call's arguments travel on in one
  // peer frame (256 KiB) at most, so a larger body is never a real call;
  // files go through /_/upload, which streams to disk and has no limit.
  size_t maxBody = 1u << 20;
  size_t maxEventStreams = 32;                   // open /_/events streams at once
  // The time a connection has to send a request's headers (after it opened,
  // or after the previous answer plus 2 s of keep-alive); past it, or 1 s
  // after a refused request, it is shut down. Requests being answered,
  // event streams among them, are not cut.
  std::chrono::milliseconds headerTime{5000};
  // A page that takes no byte of an answer or of its event stream for this
  // long is gone: the write fails and the connection ends.
  std::chrono::milliseconds writeTimeout{5000};
  // Events waiting for one slow stream, by count and by bytes. Past either
  // bound the stream's backlog is dropped and it is told to resync.
  size_t maxStreamBacklog = 4096;
  size_t maxStreamBacklogBytes = 4u << 20;
  // The newest events kept for streams that reconnect with Last-Event-ID.
  size_t replayEvents = 256;
  size_t replayBytes = 1u << 20;
};

// What the bridge holds for its event streams (its own accounting).
struct EventBacklog {
  size_t replayEvents = 0;
  size_t replayBytes = 0;
  size_t streams = 0;
  size_t queuedEvents = 0;       // over all streams
  size_t queuedBytes = 0;        // over all streams
  size_t largestStreamBytes = 0;
};

// The file name an upload is stored under: the last element of `name`
// (either slash separates), trimmed, without control characters, at most
// 255 bytes; "upload" when nothing usable is left.
std::string SafeUploadName(std::string_view name);

class BridgeServer {
 public:
  explicit BridgeServer(BridgeOptions opts);
  ~BridgeServer();  // stops
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds a free port of a random loopback address (127.0.0.1 when that
  // fails) and serves on a thread of its own.
  Status Start();
  // Ends every event stream, stops accepting, waits for running requests.
  // Idempotent.
  void Stop();

  int Port() const;
  std::string Address() const;    // the loopback address it listens on
  std::string Origin() const;     // "http://<address>:<port>"
  // Origin() + "/?token=<token>", with a new token each call: the address
  // opens the page once.
  std::string LaunchURL() const;
  std::string CookieName() const;

  // Delivers a UI event to every open event stream, in emission order.
  // Before Start, or with no page listening, the event goes nowhere (a
  // stream that reconnects with Last-Event-ID gets the recent ones again,
  // or "resync" when they are no longer kept).
  void Emit(std::string_view name, const nlohmann::ordered_json& value);

  EventBacklog Backlog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemoor
