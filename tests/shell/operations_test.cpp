// The operation registry: typed bindings convert and check JSON arguments
// strictly and turn every return shape into a JSON result.
#include <gtest/gtest.h>

#include <optional>

#include "shell/operations.h"

using namespace tandemoor;
using nlohmann::json;

namespace {

// Exercises the operation registry by binding the methods of a fake application and calling them
// by name with JSON arguments. InvokeJSON finds the operation, checks and converts the arguments,
// runs it, and returns a status with a JSON body. The methods cover the different parameter and
// return shapes, and several leave a trace in one shared string that shows whether and with what
// they ran. Peer stands for a record type that crosses the JSON border in both directions.
struct Peer {
  std::string name;
  bool connected = false;
};
// nlohmann::json finds this pair by argument-dependent lookup, so both must stay in the same
// namespace as Peer.
void to_json(json& j, const Peer& p) { j = json{{"name", p.name}, {"connected", p.connected}}; }
// at() throws on a missing key and get_to on a wrong type; the registry has to turn either into a
// refused argument.
void from_json(const json& j, Peer& p) {
  j.at("name").get_to(p.name);
  j.at("connected").get_to(p.connected);
}

// Stands in for the application object whose methods become operations.
class FakeApp {
 public:
  Result<std::string> GetPref(const std::string& key) {
    if (key.empty()) return Fail("key required");
    return "v:" + key;
  }
  Status SetPref(std::string key, std::string value) {
    last = key + "=" + value;
    return {};
  }
  // A const method, bound through a const pointer in SetUp, so that this form of Bind is covered
  // as well.
  Result<std::vector<Peer>> ListPeers() const { return std::vector<Peer>{{"ada", true}, {"bo", false}}; }
  Result<bool> Seek(int64_t pos, double rate, bool playing) {
    // std::to_string writes a double with six decimals, so a rate of 1.5 is recorded as
    // "1.500000".
    last = std::to_string(pos) + "/" + std::to_string(rate) + "/" + (playing ? "on" : "off");
    return playing;
  }
  Result<std::string> CreateBooth(std::string name, std::vector<std::string> members) {
    return name + ":" + std::to_string(members.size());
  }
  // A missing argument and an explicit null both arrive as an empty optional.
  Status Maybe(std::optional<int> n) {
    last = n ? std::to_string(*n) : "none";
    return {};
  }
  // A later optional argument after required ones.
  Result<std::string> Page(std::string who, int64_t limit, std::optional<int64_t> before) {
    return who + ":" + std::to_string(limit) + ":" + (before ? std::to_string(*before) : "-");
  }
  // Returns a bare int instead of a Result, and its narrow parameter gives the range checks their
  // limits, 0 to 255.
  int Plain(uint8_t b) { return b; }
  void Nothing() { last = "nothing"; }
  Result<json> Raw(json j) { return j; }
  Result<Peer> Touch(Peer p) {
    p.connected = !p.connected;
    return p;
  }

  // Written by some of the methods only; the tests clear it before each call.
  std::string last;
};

class OperationsTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh app and registry, so an operation added by one test is not
  // seen by the next.
  void SetUp() override {
    ops.Bind("GetPref", &app, &FakeApp::GetPref);
    ops.Bind("SetPref", &app, &FakeApp::SetPref);
    ops.Bind("ListPeers", static_cast<const FakeApp*>(&app), &FakeApp::ListPeers);
    ops.Bind("Seek", &app, &FakeApp::Seek);
    ops.Bind("CreateBooth", &app, &FakeApp::CreateBooth);
    ops.Bind("Maybe", &app, &FakeApp::Maybe);
    ops.Bind("Page", &app, &FakeApp::Page);
    ops.Bind("Plain", &app, &FakeApp::Plain);
    ops.Bind("Nothing", &app, &FakeApp::Nothing);
    ops.Bind("Raw", &app, &FakeApp::Raw);
    ops.Bind("Touch", &app, &FakeApp::Touch);
    ops.Bind("Lambda", [](int a) -> Result<int> { return a * 2; });
  }
  // Declared before ops, so it is destroyed after the registry whose bindings were given its
  // address.
  FakeApp app;
  Operations ops;
};

TEST_F(OperationsTest, ConvertsArgumentsAndResults) {
  struct Case {
    const char* op;
    json args, want;
    std::string last;
  };
  // An empty argument list is spelled json::array(), since a json made from {} is null. An
  // operation that returns only a Status, or nothing, yields a null body. The -9007199254740991
  // case, which is -(2^53 - 1), must reach the int64_t parameter without losing a digit.
  for (const auto& c : std::vector<Case>{
           {"GetPref", {"theme"}, "v:theme", ""},
           {"SetPref", {"theme", "dark"}, nullptr, "theme=dark"},
           {"ListPeers", json::array(),
            json::array({{{"name", "ada"}, {"connected", true}}, {{"name", "bo"}, {"connected", false}}}), ""},
           {"Seek", {12, 1.5, true}, true, "12/1.500000/on"},
           {"Seek", {3.0, 1, false}, false, "3/1.000000/off"},  // a script's 3.0 is 3
           {"Seek", {-9007199254740991LL, 0, true}, true, "-9007199254740991/0.000000/on"},
           {"CreateBooth", {"den", {"ada", "bo"}}, "den:2", ""},
           {"CreateBooth", {"den", json::array()}, "den:0", ""},
           {"Maybe", {nullptr}, nullptr, "none"},
           {"Maybe", {7}, nullptr, "7"},
           {"Maybe", json::array(), nullptr, "none"},
           {"Page", {"ada", 200}, "ada:200:-", ""},
           {"Page", {"ada", 200, nullptr}, "ada:200:-", ""},
           {"Page", {"ada", 50, 731}, "ada:50:731", ""},
           {"Plain", {255}, 255, ""},
           {"Nothing", json::array(), nullptr, "nothing"},
           {"Raw", {{{"any", {1, "two"}}}}, {{"any", {1, "two"}}}, ""},
           {"Touch", {{{"name", "ada"}, {"connected", false}}}, {{"name", "ada"}, {"connected", true}}, ""},
           {"Lambda", {21}, 42, ""},
       }) {
    app.last.clear();
    CallOutcome out = ops.InvokeJSON(c.op, c.args);
    EXPECT_EQ(out.status, 200) << c.op << " " << c.args << ": " << out.body;
    EXPECT_EQ(out.body, c.want) << c.op << " " << c.args;
    // Compared in every case: for methods that leave no trace the expected value is empty.
    EXPECT_EQ(app.last, c.last) << c.op << " " << c.args;
  }
}

TEST_F(OperationsTest, RefusesBadArgumentsWithClearErrors) {
  struct Case {
    const char* op;
    json args;
    const char* error;
  };
  // Arguments are counted from 1 but array items from 0, so the 7 in {"den", {"ada", 7}} is
  // "argument 2: item 1". Optional parameters at the end widen the accepted count to a range, 2 to
  // 3 for Page. A number with a fraction and one that is too large get different messages.
  for (const auto& c : std::vector<Case>{
           {"GetPref", json::array(), "GetPref: expected 1 argument, got 0"},
           {"SetPref", {"a"}, "SetPref: expected 2 arguments, got 1"},
           {"SetPref", {"a", "b", "c"}, "SetPref: expected 2 arguments, got 3"},
           {"GetPref", {42}, "GetPref: argument 1: expected a string, got number"},
           {"GetPref", {nullptr}, "GetPref: argument 1: expected a string, got null"},
           {"Seek", {"12", 1, true}, "Seek: argument 1: expected a number, got string"},
           {"Seek", {true, 1, true}, "Seek: argument 1: expected a number, got boolean"},
           {"Seek", {1.5, 1, true}, "Seek: argument 1: expected a whole number, got 1.5"},
           {"Seek", {1, 1, 1}, "Seek: argument 3: expected a boolean, got number"},
           {"Seek", {1, "fast", true}, "Seek: argument 2: expected a number, got string"},
           {"Plain", {256}, "Plain: argument 1: number out of range"},
           {"Plain", {-1}, "Plain: argument 1: number out of range"},
           {"Seek", {1e300, 1, true}, "Seek: argument 1: number out of range"},
           {"CreateBooth", {"den", "ada,bo"}, "CreateBooth: argument 2: expected an array, got string"},
           {"CreateBooth", {"den", {"ada", 7}}, "CreateBooth: argument 2: item 1: expected a string, got number"},
           {"Maybe", {"x"}, "Maybe: argument 1: expected a number, got string"},
           {"Maybe", {1, 2}, "Maybe: expected 0 to 1 arguments, got 2"},
           {"Page", {"ada"}, "Page: expected 2 to 3 arguments, got 1"},
           {"Page", {"ada", 1, 2, 3}, "Page: expected 2 to 3 arguments, got 4"},
           {"Page", {"ada", 1, "x"}, "Page: argument 3: expected a number, got string"},
       }) {
    app.last.clear();
    CallOutcome out = ops.InvokeJSON(c.op, c.args);
    EXPECT_EQ(out.status, 400) << c.op << " " << c.args;
    EXPECT_EQ(out.body, json({{"error", c.error}})) << c.op << " " << c.args;
    // All arguments must be converted before the call: Seek with {1, 1, 1} fails only at the
    // third, yet nothing may have been recorded.
    EXPECT_EQ(app.last, "") << "must not run: " << c.op << " " << c.args;
  }
  // A record that does not fit its type names the argument too.
  CallOutcome rec = ops.InvokeJSON("Touch", {{{"name", 1}}});
  EXPECT_EQ(rec.status, 400);
  EXPECT_TRUE(rec.body["error"].get<std::string>().starts_with("Touch: argument 1: ")) << rec.body;
}

TEST_F(OperationsTest, OperationErrorsAndUnknownNames) {
  // One empty string is a valid argument, so the method runs and fails by itself. That gives 500
  // with its own text, without the operation's name in front, unlike the 400 for refused
  // arguments.
  CallOutcome failed = ops.InvokeJSON("GetPref", {""});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, json({{"error", "key required"}}));

  CallOutcome unknown = ops.InvokeJSON("Nope", json::array());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, json({{"error", "unknown operation \"Nope\""}}));

  // A raw operation sees the arguments as sent; a throw is contained.
  ops.Add("Throws", [](const json& args) -> Result<json> { return args.at(5); });
  CallOutcome thrown = ops.InvokeJSON("Throws", json::array());
  EXPECT_EQ(thrown.status, 500);
  EXPECT_TRUE(thrown.body["error"].get<std::string>().starts_with("Throws: internal error: ")) << thrown.body;

  // Names are matched exactly, including case.
  EXPECT_TRUE(ops.Has("GetPref"));
  EXPECT_FALSE(ops.Has("getpref"));
}

}  // namespace
