// The text the page receives: booth and notepad records keep their keys in
// the order the page's documents give them (not sorted), in the results of
// calls and in UI events alike, through the real bridge.
#include <string>
#include <vector>

#include "core_fixture.h"

namespace tandemoor::testing {
namespace {

using nlohmann::ordered_json;

// The keys of a JSON object as written in `text`, in order.
std::vector<std::string> KeysOf(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// The data of the first event named `name` in an event stream's text.
ordered_json EventData(const std::string& stream, const std::string& name) {
  std::string head = "event: " + name + "\ndata: ";
  size_t at = stream.find(head);
  if (at == std::string::npos) return nullptr;
  at += head.size();
  return ordered_json::parse(stream.substr(at, stream.find('\n', at) - at));
}

const std::vector<std::string> kBoothKeys = {"id", "name", "founder", "foundedAt", "members"};
const std::vector<std::string> kNotepadKeys = {"boothId", "text", "version", "lastEditor", "lastModified"};
const std::vector<std::string> kBlankNotepadKeys = {"boothId", "text", "version", "lastEditor"};

TEST_F(AppTest, BoothAndNotepadRecordsReachThePageInTheirKeyOrder) {
  AppNode& a = MakeApp("alice");
  CatchBridge web(*a.app, /*withOperations=*/true);
  // The App emits into the bridge: it stops before the bridge goes.
  struct StopFirst {
    AppNode& n;
    ~StopFirst() {
      n.ctx.Cancel();
      n.app.reset();
    }
  } stopFirst{a};
  AppNode* raw = &a;
  a.hooks.emit = [raw, &web](std::string_view name, const ordered_json& v) {
    raw->events.Add(name, v);
    web.Server().Emit(name, v);
  };
  Start(a);
  WaitState(a, "ready");

  auto created = web.Call("CreateBooth", json::array({"club", json::array()}));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  std::string id = json::parse(created->body).get<std::string>();
  auto blank = web.Call("GetNotepad", json::array({id}));
  auto updated = web.Call("UpdateNotepad", json::array({id, "notes"}));
  auto listed = web.Call("ListBooths", json::array());
  for (const auto* r : {&blank, &updated, &listed}) {
    ASSERT_TRUE(*r);
    ASSERT_EQ((*r)->status, 200) << (*r)->body;
  }

  struct Case {
    const char* what;
    ordered_json value;
    std::vector<std::string> keys;
  };
  ordered_json list = ordered_json::parse(listed.value().body);
  ASSERT_EQ(list.size(), 1u) << listed.value().body;
  std::string stream = web.ReadEvents([](const std::string& t) { return t.find("event: notepad\n") != std::string::npos; });
  std::vector<Case> cases = {
      {"ListBooths result", list[0], kBoothKeys},
      {"GetNotepad result, never edited", ordered_json::parse(blank.value().body), kBlankNotepadKeys},
      {"UpdateNotepad result", ordered_json::parse(updated.value().body), kNotepadKeys},
      {"\"booth\" event", EventData(stream, "booth"), kBoothKeys},
      {"\"notepad\" event", EventData(stream, "notepad"), kNotepadKeys},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.value.is_object()) << c.what << ": " << stream;
    EXPECT_EQ(KeysOf(c.value), c.keys) << c.what << ": " << c.value.dump();
  }
}

}  // namespace
}  // namespace tandemoor::testing
