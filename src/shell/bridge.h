// The web bridge: a small HTTP server on 127.0.0.1 that serves the page,
// runs the page's calls, streams UI events to it and hands every other
// request to the application's catch handler. Both shells (the window and
// browser mode) show the page through it.
//
//   GET  /?token=T          trades the run's token for a session cookie
//   GET  /, /<file>         the page tree
//   POST /_/call/<Name>     JSON array of arguments -> JSON result, or an
//                           error status with {"error": "<text>"}
//   GET  /_/events          server-sent events, one per UI event
//   POST /_/upload?name=N   raw file bytes -> {"path": "<staged path>"}
//   anything else           the catch handler
//
// Every request must carry the session cookie and name the server itself in
// its Host header; a request that names an Origin (or, for a POST without
// one, a Referer) must come from the server's own origin. Otherwise: 403.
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
  size_t maxBody = 32u << 20;                    // largest call or catch request body
  size_t maxEventStreams = 32;                   // open /_/events streams at once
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

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  Status Start();
  // Ends every event stream, stops accepting, waits for running requests.
  // Idempotent.
  void Stop();

  int Port() const;
  std::string Origin() const;     // "http://127.0.0.1:<port>"
  std::string LaunchURL() const;  // Origin() + "/?token=<token>"
  std::string CookieName() const;

  // Delivers a UI event to every open event stream, in emission order.
  // Before Start, or with no page listening, the event goes nowhere (a
  // stream that reconnects with Last-Event-ID gets the recent ones again).
  void Emit(std::string_view name, const nlohmann::json& value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemoor
