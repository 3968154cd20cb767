// The web bridge over real loopback HTTP: access control, the page tree,
// calls, the event stream, the catch handler with file serving, uploads.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "shell/bridge.h"
#include "shell/serve_file.h"
#include "shell_fixture.h"

using namespace tandemoor;
using namespace shelltest;
using nlohmann::json;

namespace {

// SetUp hands these arrays to the page tree as string_views, so they stand at namespace scope,
// where their storage outlives every server a test makes. The page-file tests compare answers with
// the same arrays.
const char kIndex[] = "<!doctype html><title>Tandemoor</title>";
const char kScript[] = "export const x = 1;\n";
const char kStyle[] = "body { color: red }\n";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops = std::make_shared<Operations>();
    ops->Bind("Echo", std::function([](std::string s) -> Result<std::string> { return s; }));
    ops->Bind("Add", std::function([](int a, int b) -> Result<int> { return a + b; }));
    ops->Bind("Fails", std::function([]() -> Status { return Fail("hub not ready"); }));
    ops->Add("Count", [this](const json&) -> Result<json> { return ++calls; });

    BridgeOptions o;
    o.assets = FileTree(std::map<std::string, std::string_view>{
        {"index.html", kIndex}, {"app.js", kScript}, {"css/style.css", kStyle}});
    o.operations = ops;
    o.catchHandler = [this](const CatchRequest& r) {
      std::lock_guard lk(mu);
      caught.push_back(r);
      return onCatch ? onCatch(r) : CatchResponse::Text(404, "404 page not found");
    };
    o.stagingDir = tmp / "staging";
    o.pingInterval = std::chrono::milliseconds(100);
    server = std::make_unique<BridgeServer>(std::move(o));
    ASSERT_TRUE(server->Start());
    port = server->Port();
    host = server->Address();
    session = PageSession::Trade(server->LaunchURL());
    ASSERT_TRUE(session);
    cookie = session.cookie;
  }

  // The handler and the Count operation point into this fixture, and mu, onCatch and caught are
  // declared after server, so they are destroyed before it. Stopping here, while the fixture is
  // still whole, keeps a late request from reaching dead members. Some tests stop the server
  // themselves, so Stop must bear a second call.
  void TearDown() override { server->Stop(); }

  // A client that carries what the page sends.
  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>(host, port);
    c->set_url_encode(false);
    c->set_default_headers(session.Headers());
    return c;
  }

  // Replaces the answer for requests that come later. The lock is needed because the server is
  // already running and a handler thread may be reading onCatch.
  void SetCatch(std::function<CatchResponse(const CatchRequest&)> fn) {
    std::lock_guard lk(mu);
    onCatch = std::move(fn);
  }
  // Answers a copy, so a test can look through the requests without holding the lock while the
  // server adds more.
  std::vector<CatchRequest> Caught() {
    std::lock_guard lk(mu);
    return caught;
  }

  TempDir tmp;
  std::shared_ptr<Operations> ops;
  std::atomic<int> calls{0};
  std::unique_ptr<BridgeServer> server;
  int port = 0;
  std::string host;
  PageSession session;
  std::string cookie;  // the session's
  std::mutex mu;
  std::function<CatchResponse(const CatchRequest&)> onCatch;
  std::vector<CatchRequest> caught;
};

// --- access ------------------------------------------------------------------

// The browser's trade: the cookie, and a page that keeps the credentials in
// the origin's storage and goes on to "/" without the token in its address.
TEST_F(BridgeTest, ALaunchTokenBuysTheSessionOnce) {
  httplib::Client c(host, port);
  std::string launch = server->LaunchURL();
  ASSERT_TRUE(launch.starts_with(server->Origin() + "/?token="));
  const std::string token = launch.substr(launch.find("token=") + 6);
  const std::string target = launch.substr(server->Origin().size());
  auto res = c.Get(target);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/html")) << res->get_header_value("Content-Type");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  std::string set = res->get_header_value("Set-Cookie");
  EXPECT_TRUE(set.starts_with(server->CookieName() + "=")) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  EXPECT_NE(set.find("Path=/"), std::string::npos) << set;
  EXPECT_EQ(set.find(token), std::string::npos) << "the token is the cookie";
  EXPECT_EQ(CookiePair(set), cookie);

  // The page carries what a script's trade gets as JSON, stores it under
  // its key, and replaces itself with "/".
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res->body, m, std::regex(R"(<script type="application/json" id="credentials">([^<]*)</script>)")))
      << res->body;
  EXPECT_EQ(json::parse(m[1].str()), (json{{"session", session.secret}, {"catch", session.catchCap}}));
  EXPECT_NE(res->body.find(R"(localStorage.setItem("tandemoor-session")"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("location.replace('/')"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find(token), std::string::npos);
  EXPECT_EQ(res->body.find(session.cookie.substr(session.cookie.find('=') + 1)), std::string::npos)
      << "the cookie is HttpOnly: its value is not for the page";

  // Spent: the address may be seen in a process list or the history.
  for (const auto& headers : {httplib::Headers{}, httplib::Headers{{"Accept", "application/json"}}}) {
    auto again = c.Get(target, headers);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403);
    EXPECT_FALSE(again->has_header("Set-Cookie"));
    EXPECT_EQ(again->body.find(session.secret), std::string::npos);
  }
  EXPECT_FALSE(PageSession::Trade(launch));
  EXPECT_EQ(PageSession::Trade(launch).status, 403);

  // The cookie alone opens the page tree.
  auto page = c.Get("/", session.CookieOnly());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kIndex);
}

TEST_F(BridgeTest, RequestsWithoutTheRightCookieHostOrOriginAreForbidden) {
  const std::string self = server->Origin();
  const std::string token = server->LaunchURL().substr(server->LaunchURL().find("token=") + 6);
  const std::string portText = std::to_string(port);
  const httplib::Headers::value_type secret{"X-Tandemoor-Session", session.secret};
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    int want;
  };
  std::vector<Case> cases = {
      {"no cookie", "GET", "/", {}, 403},
      {"wrong token", "GET", "/?token=0123", {}, 403},
      {"stale cookie value", "GET", "/", {{"Cookie", server->CookieName() + "=abc"}}, 403},
      {"another port's cookie name",
       "GET", "/", {{"Cookie", "tandemoor_1=" + cookie.substr(cookie.find('=') + 1)}}, 403},
      {"cookie among others", "GET", "/", {{"Cookie", "a=b; " + cookie + "; c=d"}}, 200},
      {"foreign host", "GET", "/", {{"Cookie", cookie}, {"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"own address, other port", "GET", "/", {{"Cookie", cookie}, {"Host", host + ":1"}}, 403},
      {"127.0.0.1 and the right port", "GET", "/", {{"Cookie", cookie}, {"Host", "127.0.0.1:" + portText}}, 403},
      {"localhost and the right port", "GET", "/", {{"Cookie", cookie}, {"Host", "localhost:" + portText}}, 403},
      {"the token as the cookie", "GET", "/", {{"Cookie", server->CookieName() + "=" + token}}, 403},
      {"the token as the cookie, on a call", "POST", "/_/call/Count",
       {{"Cookie", server->CookieName() + "=" + token}, secret, {"Origin", self}}, 403},
      {"foreign origin on a GET", "GET", "/", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"cross-origin call", "POST", "/_/call/Count", {{"Cookie", cookie}, secret, {"Origin", "http://evil.example"}}, 403},
      {"other local port's page", "POST", "/_/call/Count",
       {{"Cookie", cookie}, secret, {"Origin", "http://" + host + ":1"}}, 403},
      {"127.0.0.1's page, same port", "POST", "/_/call/Count",
       {{"Cookie", cookie}, secret, {"Origin", "http://127.0.0.1:" + portText}}, 403},
      {"opaque origin", "POST", "/_/call/Count", {{"Cookie", cookie}, secret, {"Origin", "null"}}, 403},
      {"foreign referer, no origin", "POST", "/_/call/Count",
       {{"Cookie", cookie}, secret, {"Referer", "http://evil.example/x"}}, 403},
      {"own origin", "POST", "/_/call/Count", {{"Cookie", cookie}, secret, {"Origin", self}}, 200},
      {"own referer, no origin", "POST", "/_/call/Count", {{"Cookie", cookie}, secret, {"Referer", self + "/"}}, 200},
      {"referer prefix trick", "POST", "/_/call/Count",
       {{"Cookie", cookie}, secret, {"Referer", self + ".evil.example/"}}, 403},
      {"call without cookie", "POST", "/_/call/Count", {secret, {"Origin", self}}, 403},
      {"call with a wrong secret", "POST", "/_/call/Count",
       {{"Cookie", cookie}, {"X-Tandemoor-Session", session.catchCap}, {"Origin", self}}, 403},
      {"call with the secret twice", "POST", "/_/call/Count", {{"Cookie", cookie}, secret, secret, {"Origin", self}}, 403},
      {"upload without cookie", "POST", "/_/upload?name=x", {secret, {"Origin", self}}, 403},
      {"events without cookie", "GET", "/_/events", {secret}, 403},
      {"catch without cookie", "GET", session.Catch("/catch/abc"), {}, 403},
      {"catch with a wrong capability", "GET", "/catch/abc?cap=" + session.secret, session.Headers(), 403},
      {"catch with the capability", "GET", session.Catch("/catch/abc"), session.Headers(), 404},
  };
  int allowedCalls = 0, caughtAllowed = 0;
  for (const auto& c : cases) {
    httplib::Client cl(host, port);
    httplib::Result res = c.method == "GET" ? cl.Get(c.path.c_str(), c.headers)
                                            : cl.Post(c.path.c_str(), c.headers, "[]", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(res->body, "forbidden\n") << c.name;
    }
    if (c.path == "/_/call/Count" && c.want == 200) ++allowedCalls;
    if (c.path.starts_with("/catch/") && c.want != 403) ++caughtAllowed;
  }
  // Refused calls never ran, refused uploads left nothing, refused catch
  // requests never reached the application.
  EXPECT_EQ(calls.load(), allowedCalls);
  EXPECT_FALSE(fs::exists(tmp / "staging"));
  EXPECT_EQ(Caught().size(), static_cast<size_t>(caughtAllowed));
}

// Another local user can listen on another port of the bridge's address,
// and the browser sends her the cookie when it visits her page there. With
// it she gets the page tree (which is no secret) and nothing else.
TEST_F(BridgeTest, TheCookieAloneOpensNoCallStreamUploadOrCatch) {
  WriteFile(tmp / "private.txt", "the user's own");
  SetCatch([&](const CatchRequest&) { return CatchResponse::File(tmp / "private.txt"); });
  const httplib::Headers attacker{{"Cookie", cookie}, {"Origin", server->Origin()}};
  struct Case {
    const char* name;
    std::string method, path;
  };
  for (const auto& c : std::vector<Case>{
           {"a call", "POST", "/_/call/Count"},
           {"an upload", "POST", "/_/upload?name=x"},
           {"an event stream", "GET", "/_/events"},
           {"an event stream ticket", "POST", "/_/events/ticket"},
           {"a catch address", "GET", "/catch/private"},
           {"a catch address, posted", "POST", "/catch/private"},
       }) {
    httplib::Client cl(host, port);
    auto res = c.method == "GET" ? cl.Get(c.path, attacker) : cl.Post(c.path, attacker, "[]", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
    EXPECT_EQ(res->body, "forbidden\n") << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(fs::exists(tmp / "staging"));
  EXPECT_TRUE(Caught().empty());

  // The page, with its secret and capability, gets all of it.
  EXPECT_EQ(Client()->Post("/_/call/Count", "[]", "application/json")->status, 200);
  auto file = Client()->Get(session.Catch("/catch/private"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "the user's own");
  EXPECT_EQ(file->get_header_value("Referrer-Policy"), "no-referrer") << "a caught document would pass the capability on";
  // The catch handler never sees the capability.
  ASSERT_EQ(Caught().size(), 1u);
  EXPECT_EQ(Caught()[0].target, "/catch/private");
}

// An EventSource sends no header of the page's: it opens its stream with a
// ticket bought with the secret, good for one stream.
TEST_F(BridgeTest, AnEventStreamTicketOpensOneStream) {
  auto bought = Client()->Post("/_/events/ticket", "", "text/plain");
  ASSERT_TRUE(bought);
  ASSERT_EQ(bought->status, 200);
  EXPECT_EQ(bought->get_header_value("Cache-Control"), "no-store");
  std::string ticket = json::parse(bought->body).at("ticket");
  EXPECT_EQ(ticket.size(), 64u);

  std::string got;
  httplib::Client ev(host, port);
  auto first = ev.Get("/_/events?ticket=" + ticket, session.CookieOnly(), [&](const char* d, size_t n) {
    got.append(d, n);
    return got.find("\n\n") == std::string::npos;
  });
  EXPECT_TRUE(got.starts_with(": connected\n")) << got;

  for (const auto& [name, path, headers] : std::vector<std::tuple<std::string, std::string, httplib::Headers>>{
           {"the same ticket again", "/_/events?ticket=" + ticket, session.CookieOnly()},
           {"a ticket never given", "/_/events?ticket=" + std::string(64, 'a'), session.CookieOnly()},
       }) {
    httplib::Client cl(host, port);
    auto res = cl.Get(path, headers);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 403) << name;
  }
  // A ticket opens nothing without the cookie.
  std::string other = json::parse(Client()->Post("/_/events/ticket", "", "text/plain")->body).at("ticket");
  httplib::Client bare(host, port);
  auto res = bare.Get("/_/events?ticket=" + other);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// A cookie of 127.0.0.1 reaches every service on 127.0.0.1, whatever its
// port: the bridge lives on an address of its own and its cookie is a
// secret of its own, not the token of the launch address.
TEST_F(BridgeTest, ListensOnAnAddressOfItsOwnWithSecretsThatAreNotTheToken) {
  ASSERT_TRUE(host.starts_with("127.")) << host;
  EXPECT_NE(host, "127.0.0.1");
  EXPECT_FALSE(host.starts_with("127.0.")) << host;    // the usual loopback names
  EXPECT_FALSE(host.starts_with("127.100.")) << host;  // the local tailnet
  EXPECT_EQ(server->Origin(), "http://" + host + ":" + std::to_string(port));

  std::string launch = server->LaunchURL();
  EXPECT_TRUE(launch.starts_with(server->Origin() + "/?token="));
  std::string token = launch.substr(launch.find("token=") + 6);
  std::string value = cookie.substr(cookie.find('=') + 1);
  EXPECT_EQ(value.size(), 64u);
  EXPECT_EQ(session.secret.size(), 64u);
  EXPECT_EQ(session.catchCap.size(), 64u);
  EXPECT_EQ(std::set<std::string>({token, value, session.secret, session.catchCap}).size(), 4u);

  // Each launch address is new and good once (the window asks for another
  // when its page's process has to start again); every trade of the run
  // gives the same session.
  std::string next = server->LaunchURL();
  EXPECT_NE(next, launch);
  PageSession again = PageSession::Trade(next);
  EXPECT_EQ(again.cookie, cookie);
  EXPECT_EQ(again.secret, session.secret);
  EXPECT_EQ(again.catchCap, session.catchCap);
  EXPECT_TRUE(PageSession::Trade(launch));
}

// Each run has its own address and session.
TEST(BridgeRuns, TwoServersShareNoCredential) {
  BridgeServer a(BridgeOptions{}), b(BridgeOptions{});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  EXPECT_NE(a.Origin(), b.Origin());
  PageSession sa = PageSession::Trade(a.LaunchURL()), sb = PageSession::Trade(b.LaunchURL());
  ASSERT_TRUE(sa);
  ASSERT_TRUE(sb);
  EXPECT_NE(sa.cookie.substr(sa.cookie.find('=')), sb.cookie.substr(sb.cookie.find('=')));
  EXPECT_NE(sa.secret, sb.secret);
  EXPECT_NE(sa.catchCap, sb.catchCap);
  // a's cookie, renamed for b, does not open b; nor does a's secret.
  httplib::Client c(b.Address(), b.Port());
  auto res = c.Get("/", {{"Cookie", b.CookieName() + sa.cookie.substr(sa.cookie.find('='))}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = c.Post("/_/events/ticket", {{"Cookie", sb.cookie}, {"X-Tandemoor-Session", sa.secret}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// --- the page tree -----------------------------------------------------------

TEST_F(BridgeTest, PageFilesAreServedWithTheirTypes) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{
           {"/", kIndex, "text/html; charset=utf-8"},
           {"/index.html", kIndex, "text/html; charset=utf-8"},
           {"/app.js", kScript, "text/javascript; charset=utf-8"},
           {"/css/style.css", kStyle, "text/css; charset=utf-8"},
       }) {
    auto res = Client()->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
  }
  // Not in the tree, or trying to climb out of it: the catch handler decides.
  for (const char* path : {"/missing.js", "/css/../app.js", "/css", "/catch/x"}) {
    auto res = Client()->Get(session.Catch(path));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
  EXPECT_EQ(Caught().size(), 4u);
}

// The range names the first four bytes, "expo" of the script. The expected answer is nevertheless
// a 200 with the whole text: page files take no part in range serving, unlike files given by the
// catch handler.
TEST_F(BridgeTest, RangeOnAPageFileDoesNotCutTheAnswer) {
  auto res = Client()->Get("/app.js", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kScript);
}

// --- calls -------------------------------------------------------------------

TEST_F(BridgeTest, CallsAnswerResultsAndErrors) {
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    json want;
  };
  // The rows fix which status stands for which failure: 400 for arguments that are no JSON, no
  // array, too few or of a wrong type, 404 for an unknown operation, 500 for an operation that ran
  // and failed. Argument positions in messages count from 1. The Count row wants 1 because the
  // fixture, and with it the counter, is new for this test.
  std::vector<Case> cases = {
      {"string result", "/_/call/Echo", R"(["héllo"])", 200, "héllo"},
      {"number result", "/_/call/Add", "[2, 40]", 200, 42},
      {"status result", "/_/call/Count", "[]", 200, 1},
      {"operation error", "/_/call/Fails", "[]", 500, {{"error", "hub not ready"}}},
      {"too few arguments", "/_/call/Add", "[1]", 400, {{"error", "Add: expected 2 arguments, got 1"}}},
      {"wrong type", "/_/call/Add", R"([1, "2"])", 400,
       {{"error", "Add: argument 2: expected a number, got string"}}},
      {"not an array", "/_/call/Echo", R"({"a": 1})", 400, {{"error", "arguments must be a JSON array"}}},
      {"not JSON", "/_/call/Echo", "[1,", 400, {{"error", "arguments are not valid JSON"}}},
      {"empty body", "/_/call/Echo", "", 400, {{"error", "arguments are not valid JSON"}}},
      {"unknown operation", "/_/call/Nope", "[]", 404, {{"error", "unknown operation \"Nope\""}}},
  };
  for (const auto& c : cases) {
    auto res = Client()->Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.name;
    // Compares parsed values, so spacing and escaping in the answer may change freely, but the
    // error object may hold no field besides "error".
    EXPECT_EQ(json::parse(res->body), c.want) << c.name << ": " << res->body;
  }
}

// The page makes a call for every message it sends: its kept-alive
// connection carries them all instead of being closed every few requests
// (each new connection costs a connect and an accept in the middle of a send).
TEST_F(BridgeTest, OneKeptAliveConnectionCarriesManyCalls) {
  // One client is kept for the whole loop; calling Client() inside it would open a connection per
  // call and prove nothing about keeping one.
  auto c = Client();
  c->set_keep_alive(true);
  for (int i = 1; i <= 50; i++) {
    auto res = c->Post("/_/call/Count", "[]", "application/json");
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 200) << i;
    // An absent header reads as an empty string and passes. What fails is a server that announces
    // the end of the connection after some number of requests.
    ASSERT_NE(res->get_header_value("Connection"), "close") << "closed after call " << i;
  }
}

TEST_F(BridgeTest, ResultWithInvalidTextStillAnswers) {
  // Bound while the server is already running, which the shared ops pointer makes possible. The
  // byte 0xff can never occur in UTF-8, and the JSON library's default is to throw on such text.
  // The expected answer has it replaced: 6F 6B FF goes in, 6F 6B EF BF BD (U+FFFD) comes out.
  ops->Bind("Bytes", []() -> Result<std::string> { return std::string("ok\xff"); });
  auto res = Client()->Post("/_/call/Bytes", "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), "ok\xEF\xBF\xBD");
}

TEST_F(BridgeTest, OversizedCallBodyIsRefused) {
  BridgeOptions o;
  o.operations = ops;
  o.maxBody = 1024;
  BridgeServer small(std::move(o));
  ASSERT_TRUE(small.Start());
  httplib::Client c(small.Address(), small.Port());
  std::string body = "[\"" + std::string(4096, 'a') + "\"]";
  auto res = c.Post("/_/call/Echo", PageSession::Trade(small.LaunchURL()).Headers(),
                    body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body)["error"], "request body too large");
}

// By default a call may carry what fits in one peer frame, and a body of a
// few MiB (which used to be parsed whole, at many times its size) is
// refused before it is read to the end.
TEST_F(BridgeTest, DefaultCallBodyLimitFitsAFrameAndRefusesMore) {
  struct Case {
    size_t textBytes;
    int want;
  };
  // The body is four bytes longer than its text. The second row therefore sends 1048572 bytes,
  // just under 1 MiB, and the third 1048581, just over it, so the two hold the limit from both
  // sides within a few bytes.
  for (const auto& c : std::vector<Case>{{256 << 10, 200}, {(1 << 20) - 8, 200}, {(1 << 20) + 1, 413}, {30 << 20, 413}}) {
    std::string text(c.textBytes, 'a');
    auto res = Client()->Post("/_/call/Echo", "[\"" + text + "\"]", "application/json");
    if (c.want == 413 && !res) continue;  // refused and hung up on mid-body: also a refusal
    ASSERT_TRUE(res) << c.textBytes;
    EXPECT_EQ(res->status, c.want) << c.textBytes;
    if (c.want == 200) {
      EXPECT_EQ(json::parse(res->body), text);
    } else {
      EXPECT_EQ(json::parse(res->body)["error"], "request body too large");
    }
  }
}

TEST_F(BridgeTest, CallsRunConcurrently) {
  // Two calls that each wait for the other: both must be running at once.
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. The operation reaches this, m and cv by reference, so they must stay alive until
  // both calls have been answered.
  int arrived = 0;
  ops->Bind("Meet", std::function([&]() -> Result<bool> {
    std::unique_lock lk(m);
    ++arrived;
    cv.notify_all();
    // The wait answers whether the other call arrived. If calls ran one after the other, the first
    // would give up with false and just the second would find arrived at 2, so ok would not get
    // past 1.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived == 2; });
  }));
  std::vector<std::jthread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      auto res = Client()->Post("/_/call/Meet", "[]", "application/json");
      if (res && res->status == 200 && res->body == "true") ++ok;
    });
  }
  // Destroying a jthread joins it, so both clients are done before ok is read.
  ts.clear();
  EXPECT_EQ(ok.load(), 2);
}

// --- events ------------------------------------------------------------------

// Reads an event stream on a thread of its own.
class StreamReader {
 public:
  // The thread starts at once and takes host, port and headers by value, because the constructor's
  // arguments may be gone before it uses them. Results are passed through the members under mu_,
  // and cv_ is signalled on new text and at the end.
  StreamReader(std::string host, int port, httplib::Headers headers) {
    thread_ = std::jthread([this, host, port, headers] {
      httplib::Client c(host, port);
      c.set_read_timeout(10, 0);
      auto res = c.Get("/_/events", headers,
                       [&](const httplib::Response& r) {
                         // The library calls this once the headers are in and before it delivers
                         // body bytes. After a WaitFor has seen text, Status, ContentType and
                         // Encoding are therefore already set.
                         std::lock_guard lk(mu_);
                         status_ = r.status;
                         contentType_ = r.get_header_value("Content-Type");
                         encoding_ = r.get_header_value("Content-Encoding");
                         return true;
                       },
                       [&](const char* data, size_t n) {
                         std::lock_guard lk(mu_);
                         text_.append(data, n);
                         cv_.notify_all();
                         // Returning false makes the library abandon the request. This is how the
                         // destructor gets the thread out of a stream that would otherwise go on
                         // without end.
                         return !stop_;
                       });
      std::lock_guard lk(mu_);
      ended_ = true;
      // Covers a request that got an answer without the header callback having stored its status;
      // a status already stored is left alone.
      if (res && status_ == 0) status_ = res->status;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    {
      // Sets the flag and releases the lock before the members are destroyed. The thread needs mu_
      // to see the flag, so holding it during the join would block both sides.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
  }

  // Waits until the text read so far satisfies `pred` (or 10 s pass).
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lk(mu_);
    // The predicate runs with mu_ held and must not call the accessors of this class. A stream
    // that ends also stops the wait, so the predicate is asked once more: an ended stream that
    // never carried the text gives false at once instead of after ten seconds.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(text_) || ended_; }) &&
           pred(text_);
  }
  bool WaitEnded() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  int Status() {
    std::lock_guard lk(mu_);
    return status_;
  }
  std::string ContentType() {
    std::lock_guard lk(mu_);
    return contentType_;
  }
  std::string Encoding() {
    std::lock_guard lk(mu_);
    return encoding_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_, contentType_, encoding_;
  int status_ = 0;
  bool ended_ = false, stop_ = false;
  // Declared last so that it is destroyed first: its destructor joins while the mutex, the
  // condition variable and the texts used by the thread still exist.
  std::jthread thread_;
};

struct Event {
  std::string id, name, data;
};

// Splits the stream at blank lines and reads the "id", "event" and "data" lines of each block.
// "id: 7\nevent: n\ndata: 3\n\n" gives {"7", "n", "3"}. A last block without its blank line is
// left out, since it may still be arriving. A second data line would overwrite the first, so this
// fits events whose data is one line.
std::vector<Event> ParseEvents(const std::string& text) {
  std::vector<Event> out;
  size_t pos = 0;
  while (true) {
    size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    Event e;
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("id: ")) e.id = line.substr(4);
      if (line.starts_with("event: ")) e.name = line.substr(7);
      if (line.starts_with("data: ")) e.data = line.substr(6);
    }
    // Comment blocks such as ": connected" and ": ping" have no event name and are dropped here,
    // so tests can count events without counting pings.
    if (!e.name.empty()) out.push_back(e);
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa". The texts searched for in these tests cannot overlap themselves.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(BridgeTest, EventStreamDeliversEmittedEventsInOrder) {
  StreamReader r(host, port, {{"Cookie", cookie}, {"X-Tandemoor-Session", session.secret}, {"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(r.WaitFor([](const std::string& t) { return t.find(": connected") != std::string::npos; }));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.ContentType(), "text/event-stream");
  EXPECT_EQ(r.Encoding(), "");  // a compressed stream would hold events back

  // From several threads at once, each thread's events keep their order.
  std::vector<std::jthread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) server->Emit("tick", json{{"t", t}, {"i", i}});
    });
  }
  ts.clear();
  server->Emit("app-state", json{{"state", "ready"}, {"message", "line\nbreak"}});
  ASSERT_TRUE(r.WaitFor([](const std::string& t) { return t.find("event: app-state") != std::string::npos; }));

  auto events = ParseEvents(r.Text());
  ASSERT_EQ(events.size(), 61u);
  int next[3] = {0, 0, 0};
  for (size_t k = 0; k < 60; ++k) {
    EXPECT_EQ(events[k].name, "tick");
    json d = json::parse(events[k].data);
    EXPECT_EQ(d["i"].get<int>(), next[d["t"].get<int>()]++);
    EXPECT_EQ(std::stoul(events[k].id), k + 1);  // ids count up in emission order
  }
  EXPECT_EQ(events[60].name, "app-state");
  EXPECT_EQ(json::parse(events[60].data), (json{{"state", "ready"}, {"message", "line\nbreak"}}));
}

TEST_F(BridgeTest, IdleStreamGetsPingsAndEveryStreamGetsEachEvent) {
  StreamReader a(host, port, session.Headers());
  StreamReader b(host, port, session.Headers());
  auto connected = [](const std::string& t) { return t.find(": connected") != std::string::npos; };
  ASSERT_TRUE(a.WaitFor(connected));
  ASSERT_TRUE(b.WaitFor(connected));
  ASSERT_TRUE(a.WaitFor([](const std::string& t) { return Count(t, ": ping\n\n") >= 2; }));
  server->Emit("info", json{{"text", "hi"}});
  for (auto* r : {&a, &b}) {
    ASSERT_TRUE(r->WaitFor([](const std::string& t) { return t.find("event: info") != std::string::npos; }));
    auto events = ParseEvents(r->Text());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, R"({"text":"hi"})");
  }
}

TEST_F(BridgeTest, ReconnectingStreamGetsWhatItMissed) {
  for (int i = 1; i <= 3; ++i) server->Emit("n", i);
  StreamReader r(host, port, {{"Cookie", cookie}, {"X-Tandemoor-Session", session.secret}, {"Last-Event-ID", "1"}});
  ASSERT_TRUE(r.WaitFor([](const std::string& t) { return Count(t, "event: n") >= 2; }));
  server->Emit("n", 4);
  ASSERT_TRUE(r.WaitFor([](const std::string& t) { return Count(t, "event: n") >= 3; }));
  auto events = ParseEvents(r.Text());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "2");
  EXPECT_EQ(events[1].data, "3");
  EXPECT_EQ(events[2].data, "4");
}

// An event stream read by hand over a socket with a small receive buffer,
// so that a test decides when, and whether, the page reads.
class StalledStream {
 public:
  StalledStream(const std::string& host, int port, const PageSession& session) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET /_/events HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nCookie: " + session.cookie + "\r\nX-Tandemoor-Session: " + session.secret + "\r\n\r\n";
    if (connected_) connected_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~StalledStream() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Reads until the de-chunked body contains `want`, the stream ends or
  // ten seconds pass without a byte; answers the body read so far.
  std::string ReadUntil(const std::string& want) {
    // Searches the body and not the raw bytes, so a text that spans two chunks is still found. End
    // of stream, error and time-out all leave the loop alike; the caller sees the difference by
    // what the body lacks.
    while (body_.find(want) == std::string::npos) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw_.append(buf, static_cast<size_t>(n));
      Dechunk();
    }
    return body_;
  }

 private:
  // Drops the response headers once, then moves whole chunks from raw_ to body_. For
  // "5\r\nhello\r\n" the line ends at 1 and the size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be
  // there; five are copied from offset 3 and all ten erased.
  void Dechunk() {
    if (!inBody_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw_.erase(0, end + 4);
      inBody_ = true;
    }
    while (true) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      // A chunk that has not fully arrived stays in raw_ untouched, and its size line is read
      // again after the next recv.
      if (raw_.size() < eol + 2 + size + 2) return;
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
  }

  int fd_ = -1;
  bool connected_ = false, inBody_ = false;
  std::string raw_, body_;
};

// A page that stops reading while events flood in: the bridge's backlog for
// it stays within its byte bound (by its own accounting), the replay buffer
// too, and once the page reads again it is told that it missed events
// ("resync", a gap in the ids) and then gets the newest ones.
TEST_F(BridgeTest, FloodOverAStalledStreamIsBoundedAndEndsInResync) {
  BridgeOptions o;
  o.maxStreamBacklogBytes = 256 << 10;
  o.replayBytes = 64 << 10;
  // The page reads only once the flood is over, which a slow (sanitized)
  // build may take longer to make than a live page is waited for.
  o.writeTimeout = std::chrono::minutes(5);
  BridgeServer srv(std::move(o));
  ASSERT_TRUE(srv.Start());
  StalledStream page(srv.Address(), srv.Port(), PageSession::Trade(srv.LaunchURL()));
  ASSERT_TRUE(page.connected());
  for (int i = 0; i < 1000 && srv.Backlog().streams == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(srv.Backlog().streams, 1u);

  const int kEvents = 300;
  const std::string text(100 << 10, 'x');  // 30 MB in all
  EventBacklog peak;
  for (int i = 1; i <= kEvents; ++i) {
    srv.Emit("message", json{{"n", i}, {"text", text}});
    EventBacklog b = srv.Backlog();
    peak.largestStreamBytes = std::max(peak.largestStreamBytes, b.largestStreamBytes);
    peak.replayBytes = std::max(peak.replayBytes, b.replayBytes);
    peak.replayEvents = std::max(peak.replayEvents, b.replayEvents);
  }
  EXPECT_GT(peak.largestStreamBytes, 0u);
  EXPECT_LE(peak.largestStreamBytes, size_t{256} << 10);
  EXPECT_LE(peak.replayBytes, size_t{64} << 10);
  std::string body = page.ReadUntil("\"n\":" + std::to_string(kEvents) + ",");
  auto events = ParseEvents(body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().id, std::to_string(kEvents)) << "the newest event arrives after the gap";
  // The ids count up by one, except across a "resync", which has no id.
  size_t resyncs = 0;
  uint64_t last = 0;
  bool gap = false;
  for (const auto& e : events) {
    if (e.name == "resync") {
      ++resyncs;
      EXPECT_TRUE(e.id.empty());
      continue;
    }
    uint64_t id = std::stoull(e.id);
    if (last != 0 && id != last + 1) {
      EXPECT_GT(resyncs, 0u) << "events " << last + 1 << " to " << id - 1 << " went missing without a resync";
      gap = true;
    }
    EXPECT_EQ(json::parse(e.data)["n"], id);
    last = id;
  }
  EXPECT_TRUE(gap);
  EXPECT_GE(resyncs, 1u);
}

// A page that comes back names the last event it saw; the bridge replays
// what it still keeps after that, or says "resync" when it no longer
// keeps all of it.
TEST_F(BridgeTest, ReconnectReplaysWhatIsKeptOrAsksForResync) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    std::vector<std::string> want;  // event names and data "i" in order
  };
  std::vector<Case> cases = {
      {"within the kept events", {{"Last-Event-ID", "8"}}, "/_/events", {"n9", "n10"}},
      {"up to date", {{"Last-Event-ID", "10"}}, "/_/events", {}},
      {"older than the kept events", {{"Last-Event-ID", "3"}}, "/_/events", {"resync"}},
      {"before the first event", {{"Last-Event-ID", "0"}}, "/_/events", {"resync"}},
      {"from another run", {{"Last-Event-ID", "999"}}, "/_/events", {"resync"}},
      {"not a number", {{"Last-Event-ID", "x1"}}, "/_/events", {"resync"}},
      {"a new stream naming the last one it saw", {}, "/_/events?last=9", {"n10"}},
      {"a new stream that lost events", {}, "/_/events?last=2", {"resync"}},
      {"a first stream", {}, "/_/events", {}},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    BridgeOptions o;
    o.replayBytes = 4096;
    BridgeServer srv(std::move(o));
    ASSERT_TRUE(srv.Start());
    const std::string pad(900, 'p');  // four of these events fit the replay bound
    for (int i = 1; i <= 10; ++i) srv.Emit("n", json{{"i", i}, {"pad", pad}});
    EXPECT_LE(srv.Backlog().replayBytes, 4096u);
    EXPECT_EQ(srv.Backlog().replayEvents, 4u);
    for (auto& h : PageSession::Trade(srv.LaunchURL()).Headers()) cs.headers.insert(h);
    std::string text;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::jthread reader([&] {
      httplib::Client cl(srv.Address(), srv.Port());
      cl.set_read_timeout(10, 0);
      cl.Get(cs.path, cs.headers, [&](const char* d, size_t n) {
        std::lock_guard lk(m);
        text.append(d, n);
        cv.notify_all();
        size_t at = text.find("event: marker");
        return at == std::string::npos || text.find("\n\n", at) == std::string::npos;
      });
      std::lock_guard lk(m);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return text.find(": connected") != std::string::npos || done; }));
    }
    // Replays go out with the first write, before this.
    srv.Emit("marker", json{{"i", 11}});
    {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }));
    }
    std::vector<std::string> got;
    for (const auto& e : ParseEvents(text)) {
      if (e.name == "marker") {
        EXPECT_EQ(e.id, "11");
        break;
      }
      got.push_back(e.name == "resync" ? e.name : e.name + std::to_string(json::parse(e.data)["i"].get<int>()));
    }
    EXPECT_EQ(got, cs.want);
  }
}

TEST_F(BridgeTest, StopEndsOpenStreams) {
  std::vector<std::unique_ptr<StreamReader>> readers;
  // More open streams than the library's default worker count.
  for (int i = 0; i < 10; ++i)
    readers.push_back(std::make_unique<StreamReader>(host, port, session.Headers()));
  for (auto& r : readers)
    ASSERT_TRUE(r->WaitFor([](const std::string& t) { return t.find(": connected") != std::string::npos; }));
  // The server still answers calls while all of them are open.
  auto res = Client()->Post("/_/call/Add", "[1, 1]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "2");
  server->Stop();
  for (auto& r : readers) EXPECT_TRUE(r->WaitEnded());
}

// --- slow clients ------------------------------------------------------------

// A client on a raw socket that sends what it is told, when it is told.
class RawClient {
 public:
  RawClient(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Segments the kernel sent again on this connection, its SYN included.
  unsigned Retransmits() const {
    // Asks the kernel for its count on this socket. If it cannot be read, the result is the
    // largest unsigned value, so a failed query counts as a retransmission and does not pass
    // unnoticed.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return ~0u;
    return info.tcpi_total_retrans;
  }
  void Send(const std::string& s) {
    // The result of send is ignored on purpose: a server that hangs up between two calls is
    // noticed by Closed. MSG_NOSIGNAL keeps such a write from ending the test process by SIGPIPE.
    if (!closed_) ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Reads what has come without waiting; true once the server has hung up.
  bool Closed() {
    // Drains the socket into got_ until nothing more is waiting, so Got shows just what earlier
    // calls of this have read. A recv of 0 or a real error means that the server hung up; EAGAIN
    // and EINTR leave the question open until the next call.
    char buf[4096];
    while (!closed_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
      } else {
        break;
      }
    }
    return closed_;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false, closed_ = false;
  std::string got_;
};

// Seventy clients that send a header byte now and then, more than the
// bridge has workers: the page's calls are still answered, while every one
// of those clients is still connected.
TEST(BridgeSlowClients, TricklingHeadersDoNotStallThePage) {
  auto ops = std::make_shared<Operations>();
  ops->Bind("Add", std::function([](int a, int b) -> Result<int> { return a + b; }));
  BridgeOptions o;
  o.operations = ops;
  o.headerTime = std::chrono::seconds(60);  // longer than this test may take
  BridgeServer srv(std::move(o));
  ASSERT_TRUE(srv.Start());
  PageSession session = PageSession::Trade(srv.LaunchURL());
  const std::string hostHeader = srv.Address() + ":" + std::to_string(srv.Port());

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<RawClient>(srv.Address(), srv.Port()));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->Send("GET / HTTP/1.1\r\nHost: " + hostHeader + "\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client page(srv.Address(), srv.Port());
  page.set_read_timeout(30, 0);  // the test's own limit: a stalled bridge fails here
  for (int i = 0; i < 3; ++i) {
    auto res = page.Post("/_/call/Add", session.Headers(), "[2, " + std::to_string(i) + "]", "application/json");
    ASSERT_TRUE(res) << "call " << i << " was not answered";
    EXPECT_EQ(res->body, std::to_string(2 + i));
  }
  done = true;
  trickle.join();
  for (auto& c : slow) EXPECT_FALSE(c->Closed()) << "a slow client was cut before the call was answered";
}

// A burst of new connections, far more than the HTTP library's own listen
// backlog of 5, is taken at once: on loopback nothing is lost, so a segment
// sent twice means a SYN was dropped for a full accept queue, and that
// client waited a second for the retry.
TEST(BridgeSlowClients, ABurstOfConnectionsNeedsNoSecondSYN) {
  BridgeServer srv{BridgeOptions{}};
  ASSERT_TRUE(srv.Start());
  std::vector<std::unique_ptr<RawClient>> burst;
  // The clients stay in the vector, so all 64 connections are open at once. Each connect returns
  // when the kernel has finished the handshake, whether or not the server has accepted yet.
  for (int i = 0; i < 64; ++i) {
    burst.push_back(std::make_unique<RawClient>(srv.Address(), srv.Port()));
    ASSERT_TRUE(burst.back()->ok()) << "connection " << i;
  }
  int retried = 0;
  // Counts connections and not segments: one that had to send its SYN three times still adds 1.
  for (const auto& c : burst) retried += c->Retransmits() > 0 ? 1 : 0;
  EXPECT_EQ(retried, 0) << "connections whose SYN had to be sent again";
}

// Each way of holding a connection without finishing a request ends with
// the bridge hanging up, well within the test's limit; what was answered
// before still arrived.
TEST(BridgeSlowClients, SlowOrRefusedConnectionsAreHungUpOn) {
  BridgeOptions o;
  o.headerTime = std::chrono::milliseconds(1000);
  BridgeServer srv(std::move(o));
  ASSERT_TRUE(srv.Start());
  PageSession session = PageSession::Trade(srv.LaunchURL());
  const std::string hostHeader = "Host: " + srv.Address() + ":" + std::to_string(srv.Port()) + "\r\n";
  struct Case {
    const char* name;
    std::string first;  // sent at once; then a byte every 200 ms
    const char* answered;  // the status line that must have arrived, or ""
  };
  std::vector<Case> cases = {
      {"headers trickled from the start", "GET / HTTP/1.1\r\n" + hostHeader + "X-Slow: ", ""},
      {"a request line trickled", "GET /", ""},
      {"refused, then the next request trickled",
       "GET / HTTP/1.1\r\n" + hostHeader + "\r\nGET / HTTP/1.1\r\n" + hostHeader + "X-Slow: ", "HTTP/1.1 403"},
      {"refused with a body it never reads",
       "POST /_/call/X HTTP/1.1\r\n" + hostHeader + "Content-Length: 10\r\n\r\n01234", "HTTP/1.1 403"},
      {"let in, then the next request trickled",
       "GET " + session.Catch("/") + " HTTP/1.1\r\n" + hostHeader + "Cookie: " + session.cookie +
           "\r\n\r\nGET / HTTP/1.1\r\n" + hostHeader + "X-Slow: ",
       "HTTP/1.1 404"},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawClient>(srv.Address(), srv.Port()));
    ASSERT_TRUE(clients.back()->ok()) << c.name;
    clients.back()->Send(c.first);
  }
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    bool all = true;
    for (auto& cl : clients) {
      if (!cl->Closed()) {
        all = false;
        cl->Send("a");
      }
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i]->Closed()) << "still connected";
    if (*cases[i].answered != '\0') {
      EXPECT_TRUE(clients[i]->Got().starts_with(cases[i].answered)) << clients[i]->Got();
    }
  }
}

// The watch finds each accepted socket in the kernel's table of TCP
// sockets, which other processes change all the time; a read of it taken
// while they do repeats or skips lines. With sockets opened and closed
// beside it as fast as the machine goes, every one of many connections that
// never finish their request line is still hung up on.
TEST(BridgeSlowClients, SocketsChurningBesideDoNotHideAConnectionFromTheWatch) {
  BridgeOptions o;
  o.headerTime = std::chrono::milliseconds(500);
  BridgeServer srv(std::move(o));
  ASSERT_TRUE(srv.Start());

  // The churn: connections to a listener of its own on 127.0.0.1, made and
  // closed on a few threads until the test ends (reset, not closed in
  // order, so that the table does not fill with closed connections).
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(lfd, SOMAXCONN), 0);
  socklen_t lalen = sizeof la;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &lalen);
  std::atomic<bool> done{false};
  std::vector<std::jthread> churn;
  churn.emplace_back([&] {
    while (!done) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      while (!done) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la);
        ::close(c);
      }
    });
  }

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.Address(), srv.Port()));
    ASSERT_TRUE(clients.back()->ok()) << i;
    clients.back()->Send("GET /");
  }
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t open = clients.size();
  while (open > 0 && std::chrono::steady_clock::now() < limit) {
    open = 0;
    for (auto& c : clients) {
      if (!c->Closed()) {
        ++open;
        c->Send("a");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  {  // wakes the accepting thread
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la);
    ::close(c);
  }
  churn.clear();
  ::close(lfd);
  EXPECT_EQ(open, 0u) << "connections the watch never hung up on";
}

// The header time is no limit on a request being answered: an event stream
// stays open for many times that, and still gets its events.
TEST(BridgeSlowClients, EventStreamOutlivesTheHeaderTime) {
  BridgeOptions o;
  o.headerTime = std::chrono::milliseconds(300);
  o.pingInterval = std::chrono::milliseconds(100);
  BridgeServer srv(std::move(o));
  ASSERT_TRUE(srv.Start());
  StreamReader r(srv.Address(), srv.Port(), PageSession::Trade(srv.LaunchURL()).Headers());
  ASSERT_TRUE(r.WaitFor([](const std::string& t) { return Count(t, ": ping\n\n") >= 15; }));  // 1.5 s or more
  srv.Emit("info", json{{"text", "still here"}});
  ASSERT_TRUE(r.WaitFor([](const std::string& t) { return t.find("still here") != std::string::npos; }));
}

// --- the catch handler -------------------------------------------------------

TEST_F(BridgeTest, CatchHandlerGetsTheDecodedPathAndAnswersText) {
  SetCatch([](const CatchRequest& r) {
    if (r.path == "/catch/") return CatchResponse::Text(404, "404 page not found");
    return CatchResponse::Text(503, "store not ready");
  });
  auto res = Client()->Get(session.Catch("/catch/a%20b%2Fc%5Cd?x=1"), {{"X-Probe", "yes"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "store not ready\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto post = Client()->Post(session.Catch("/catch/"), "payload", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, "404 page not found\n");

  auto got = Caught();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/catch/a b/c\\d");
  EXPECT_EQ(got[0].target, "/catch/a%20b%2Fc%5Cd?x=1");
  EXPECT_EQ(got[0].Header("x-probe"), "yes");
  EXPECT_TRUE(got[0].remoteAddr.starts_with("127.")) << got[0].remoteAddr;
  EXPECT_FALSE(got[0].ctx.Done());
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, "payload");

  server->Stop();
  EXPECT_TRUE(got[0].ctx.Done());  // the request context ends with the server
}

// Adds a file of 1000 bytes with a fixed time and a handler that maps a few paths to files. The
// tests below take their numbers from this size and this time.
class ServeFileTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    data = RandomBytes(1000, 7);
    path = tmp / "clip.bin";
    WriteFile(path, data);
    // A known modification time, so Last-Modified is predictable.
    timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    // Must come after the file is written, because writing sets the time anew. The value
    // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the date in the header tests.
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
    // Three of the paths lead to something that cannot be served: a name that does not exist, a
    // pipe that one test creates, and the temporary folder itself.
    SetCatch([this](const CatchRequest& r) {
      if (r.path == "/catch/clip") return CatchResponse::File(path, "video/mp4", "inline; filename=\"clip.mp4\"");
      if (r.path == "/catch/gone") return CatchResponse::File(tmp / "nothing-here");
      if (r.path == "/catch/pipe") return CatchResponse::File(tmp / "pipe");
      if (r.path == "/catch/folder") return CatchResponse::File(tmp / "");
      return CatchResponse::Text(404, "404 page not found");
    });
  }
  std::string data, path;
};

TEST_F(ServeFileTest, WholeFileWithLengthDatesAndDisposition) {
  auto res = Client()->Get(session.Catch("/catch/clip"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, data);
  EXPECT_EQ(res->get_header_value("Content-Length"), "1000");
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "inline; filename=\"clip.mp4\"");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->get_header_value("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  auto head = Client()->Head(session.Catch("/catch/clip"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(ServeFileTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    size_t from, len;  // expected slice of the file
    const char* contentRange;
  };
  for (const auto& c : std::vector<Case>{
           {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
           {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
           {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
           {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
           {"bytes=995-2000", 206, 995, 5, "bytes 995-999/1000"},
           {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
           {"bytes=1000-", 416, 0, 0, "bytes */1000"},
           {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
           {"bytes=0-1,5-6", 200, 0, 1000, ""},
       }) {
    auto res = Client()->Get(session.Catch("/catch/clip"), {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(res->body, "invalid range: failed to overlap\n") << c.range;
      continue;
    }
    EXPECT_EQ(res->body, data.substr(c.from, c.len)) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.len)) << c.range;
  }
}

TEST_F(ServeFileTest, ConditionalRequests) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"same time", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
           {"later", {{"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT"}}, 304},
           {"rfc 850 form", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
           {"earlier", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
           {"unparsable", {{"If-Modified-Since", "yesterday"}}, 200},
           {"range on the same version", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 206},
           {"range on an older version", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200},
       }) {
    auto res = Client()->Get(session.Catch("/catch/clip"), c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(res->body.empty()) << c.name;
    }
  }
}

// Anything but a regular file is not there for the page; a pipe in
// particular answers at once instead of waiting for a writer.
TEST_F(ServeFileTest, MissingOrNonRegularFileIs404) {
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  auto client = Client();
  client->set_read_timeout(10, 0);  // a stuck answer fails instead of hanging the suite
  for (const char* p : {"/catch/gone", "/catch/pipe", "/catch/folder"}) {
    auto res = client->Get(session.Catch(p), {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(res->status, 404) << p;
    EXPECT_EQ(res->body, "404 page not found\n") << p;
  }
}

TEST_F(ServeFileTest, TypeFromNameOrFirstBytesWhenNoneIsGiven) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0');
  struct Case {
    const char* file;
    std::string content, given, want;
  };
  std::vector<Case> cases = {
      {"photo.png", "not really a png", "", "image/png"},
      {"noext", png, "", "image/png"},
      {"notes", "just words\n", "", "text/plain; charset=utf-8"},
      {"blob", std::string("\x00\x01\x02\x03", 4), "", "application/octet-stream"},
      {"page.html", "<p>hi</p>", "", "text/html; charset=utf-8"},
      {"spoof.bin", "x", "text/plain\r\nX-Evil: 1", "application/octet-stream"},
      {"given.bin", "x", "audio/ogg", "audio/ogg"},
  };
  for (const auto& c : cases) {
    WriteFile(tmp / c.file, c.content);
    SetCatch([&](const CatchRequest&) { return CatchResponse::File(tmp / c.file, c.given); });
    auto res = Client()->Get(session.Catch("/catch/any"));
    ASSERT_TRUE(res) << c.file;
    EXPECT_EQ(res->status, 200) << c.file;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.want) << c.file;
    EXPECT_FALSE(res->has_header("X-Evil")) << c.file;
    EXPECT_EQ(res->body, c.content) << c.file;
  }
}

// Whatever type a file is served as (given, guessed, or a peer's list of
// types), no script in it runs on the page's origin; all but a PDF, which
// Chromium will not show sandboxed, get an opaque origin too.
TEST_F(ServeFileTest, ReceivedDocumentsCannotRunAsThePage) {
  WriteFile(tmp / "evil.html", "<script>fetch('/_/call/BurnEverything')</script>");
  const std::string sandboxed = "sandbox; script-src 'none'";
  struct Case {
    std::string file, given, type, policy;
    int status = 200;
  };
  const std::vector<Case> cases = {
      {"evil.html", "text/html", "text/html", sandboxed},
      {"evil.html", " text/html", "text/html", sandboxed},
      {"evil.html", "image/png,text/html", "application/octet-stream", sandboxed},
      {"evil.html", "", "text/html; charset=utf-8", sandboxed},
      {"clip.bin", "video/mp4", "video/mp4", sandboxed},
      {"evil.html", "application/pdf", "application/pdf", "script-src 'none'"},
      {"missing.html", "text/html", "text/plain; charset=utf-8", sandboxed, 404},
  };
  for (const auto& c : cases) {
    SetCatch([&](const CatchRequest&) { return CatchResponse::File(tmp / c.file, c.given); });
    auto res = Client()->Get(session.Catch("/catch/any"));
    ASSERT_TRUE(res) << c.given;
    EXPECT_EQ(res->status, c.status) << c.given;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.given;
    EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u) << c.given;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), c.policy) << c.given;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.given;
  }
}

TEST_F(ServeFileTest, LargeFileStreamsCompletely) {
  std::string big = RandomBytes(5 << 20, 3);
  WriteFile(tmp / "big.bin", big);
  SetCatch([&](const CatchRequest&) { return CatchResponse::File(tmp / "big.bin"); });
  auto res = Client()->Get(session.Catch("/catch/big"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == big);
  auto tail = Client()->Get(session.Catch("/catch/big"), {{"Range", "bytes=5000000-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_TRUE(tail->body == big.substr(5000000));
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  // Fixes the text for one known time; the loop below reads the same time back from three
  // spellings, one with a two-digit year and one without a zone. Text that is cut short or goes on
  // after the zone must give no result.
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, 784111777) << text;
  }
  for (const char* text : {"", "Sun, 06 Nov 1994", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(ParseHTTPDate(text)) << text;
  }
}

// --- uploads -----------------------------------------------------------------

TEST_F(BridgeTest, UploadLandsAsAnIdenticalFileInAFreshStagingFolder) {
  std::string body = RandomBytes(3 << 20, 11);
  auto res = Client()->Post("/_/upload?name=holiday%20photo.jpg", body, "image/jpeg");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string path = json::parse(res->body)["path"];
  EXPECT_EQ(fs::path(path).filename(), "holiday photo.jpg");
  // The file lies two levels below the staging folder, in a folder made for this upload alone.
  // That is what lets the same name come twice without one file replacing the other.
  EXPECT_EQ(fs::path(path).parent_path().parent_path(), fs::path(tmp / "staging"));
  EXPECT_TRUE(ReadFile(path) == body);
  // The mask keeps the permission bits alone, which must be exactly read and write for the owner,
  // whatever the umask of the test run.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same name again gets a folder of its own.
  auto again = Client()->Post("/_/upload?name=holiday%20photo.jpg", "second", "image/jpeg");
  ASSERT_TRUE(again);
  std::string second = json::parse(again->body)["path"];
  EXPECT_NE(second, path);
  EXPECT_EQ(ReadFile(path).size(), body.size());
  EXPECT_EQ(ReadFile(second), "second");
}

TEST_F(BridgeTest, HostileUploadNamesStayInsideTheStagingFolder) {
  struct Case {
    const char* query;
    const char* want;
  };
  // The name is decoded first and then cut to what follows the last slash or backslash, so
  // "..%5C..%5Cwin.ini" becomes "win.ini". Control bytes are removed: "a%00b%0Ac.txt" gives
  // "abc.txt". When nothing usable is left, as with ".." or blanks, the name is "upload".
  for (const auto& c : std::vector<Case>{
           {"../../x", "x"},
           {"..%2F..%2Fetc%2Fpasswd", "passwd"},
           {"..%5C..%5Cwin.ini", "win.ini"},
           {"..", "upload"},
           {"%2F", "upload"},
           {"%20%20", "upload"},
           {"a%00b%0Ac.txt", "abc.txt"},
           {"%C3%A9t%C3%A9.txt", "été.txt"},
       }) {
    std::string target = std::string("/_/upload?name=") + c.query;
    auto res = Client()->Post(target.c_str(), "data", "application/octet-stream");
    ASSERT_TRUE(res) << c.query;
    ASSERT_EQ(res->status, 200) << c.query << ": " << res->body;
    fs::path p = json::parse(res->body)["path"].get<std::string>();
    EXPECT_EQ(p.filename(), c.want) << c.query;
    EXPECT_EQ(p.parent_path().parent_path(), fs::path(tmp / "staging")) << c.query;
    // The check before this compares the path as text; this one resolves links and ".." in the
    // file system first, so a path that merely looks right does not pass.
    EXPECT_EQ(fs::weakly_canonical(p).parent_path().parent_path(),
              fs::weakly_canonical(tmp / "staging"))
        << c.query;
    EXPECT_EQ(ReadFile(p), "data") << c.query;
  }
  // From a folder inside staging, "../../x" would lead to this very place, so the file would show
  // up here if the first row's name had been used as given.
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST_F(BridgeTest, UploadErrors) {
  auto noName = Client()->Post("/_/upload", "data", "application/octet-stream");
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->status, 400);
  EXPECT_EQ(json::parse(noName->body)["error"], "file name required");

  // A staging folder that cannot be made: the answer names the file and
  // never the data folder's insides.
  {
    BridgeOptions o;
    o.stagingDir = tmp / "blocked/staging";
    WriteFile(tmp / "blocked", "a file where a folder should be");
    BridgeServer blocked(std::move(o));
    ASSERT_TRUE(blocked.Start());
    httplib::Client bc(blocked.Address(), blocked.Port());
    auto r = bc.Post("/_/upload?name=holiday.png", PageSession::Trade(blocked.LaunchURL()).Headers(),
                     "data", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    std::string err = json::parse(r->body)["error"];
    EXPECT_EQ(err, R"(upload "holiday.png": cannot make the staging folder)");
  }

  BridgeServer bare(BridgeOptions{});
  ASSERT_TRUE(bare.Start());
  httplib::Client c(bare.Address(), bare.Port());
  auto res = c.Post("/_/upload?name=x", PageSession::Trade(bare.LaunchURL()).Headers(),
                    "data", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["error"], "uploads are not available");
}

TEST(SafeUploadName, ReducesToABaseName) {
  struct Case {
    std::string in, want;
  };
  // Long names are cut to 255 bytes with the ending kept: 251 letters and ".txt". In the last row
  // the two bytes of "é" would make 256; cutting at 255 would leave half a character, so it is
  // dropped whole and 254 letters remain. "." becomes "upload", but "..." is an ordinary name and
  // stays.
  for (const auto& c : std::vector<Case>{
           {"report.pdf", "report.pdf"},
           {"C:\\Users\\me\\report.pdf", "report.pdf"},
           {"/etc/passwd", "passwd"},
           {"dir/", "upload"},
           {"  spaced  ", "spaced"},
           {".", "upload"},
           {"...", "..."},
           {"", "upload"},
           {std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
           {std::string(254, 'a') + "\xC3\xA9", std::string(254, 'a')},
       }) {
    EXPECT_EQ(SafeUploadName(c.in), c.want) << c.in;
  }
}

}  // namespace
