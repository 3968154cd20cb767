// The page's calls: the body of POST /_/call/<Name> is the argument array,
// converted strictly to each bound function's parameter types. A body of any
// shape gets an answer (an error status with {"error": text} when it does
// not fit), never a crash; a call that gets through saw exactly the values
// that were sent.
//
// Two registries: one of echo functions over the parameter types bindings
// use, where every accepted value can be checked against the JSON sent, and
// the application's own, before start-up (its operations then fail with
// "not ready" once their arguments have been converted).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/operations.h"
#include "check.h"

using namespace tandemoor;
using nlohmann::json;

namespace {

// The whole number a JSON value stands for when it is one within [lo, hi].
template <class T>
std::optional<T> wholeIn(const json& j) {
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (std::is_unsigned_v<T> && v < 0) return std::nullopt;
    if (!std::is_unsigned_v<T> && v < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_float()) {
    long double d = j.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (d < static_cast<long double>(std::numeric_limits<T>::min()) ||
        d > static_cast<long double>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

std::shared_ptr<Operations> echoes() {
  auto ops = std::make_shared<Operations>();
  ops->Bind("String", [](const std::string& s) { return s; });
  ops->Bind("Bool", [](bool b) { return b; });
  ops->Bind("Int", [](int v) { return v; });
  ops->Bind("Int64", [](int64_t v) { return v; });
  ops->Bind("Uint8", [](uint8_t v) { return static_cast<int>(v); });
  ops->Bind("Uint64", [](uint64_t v) { return v; });
  ops->Bind("Double", [](double v) { return v; });
  ops->Bind("Optional", [](std::optional<std::string> s) { return s ? json(*s) : json(nullptr); });
  ops->Bind("Strings", [](const std::vector<std::string>& v) { return v; });
  ops->Bind("Nested", [](const std::vector<std::vector<int64_t>>& v) { return v; });
  ops->Bind("JSON", [](const json& j) { return j; });
  ops->Bind("None", [] { return 1; });
  ops->Bind("Mixed", [](const std::string& a, int64_t b, bool c, double d) {
    return json::array({a, b, c, d});
  });
  ops->Bind("Fails", [](const std::string&) -> Result<int> { return Fail("no"); });
  return ops;
}

// What an echo operation must answer for `args`.
std::optional<json> expected(const std::string& name, const json& args) {
  auto one = [&]() -> const json* { return args.size() == 1 ? &args[0] : nullptr; };
  if (name == "None") return args.empty() ? std::optional<json>(1) : std::nullopt;
  if (name == "Mixed") {
    if (args.size() != 4 || !args[0].is_string() || !args[2].is_boolean() || !args[3].is_number())
      return std::nullopt;
    auto b = wholeIn<int64_t>(args[1]);
    if (!b) return std::nullopt;
    return json::array({args[0], *b, args[2], args[3].get<double>()});
  }
  // A trailing optional argument may be left out; it reads as null.
  if (name == "Optional" && args.empty()) return json(nullptr);
  const json* a = one();
  if (a == nullptr) return std::nullopt;
  if (name == "String") return a->is_string() ? std::optional<json>(*a) : std::nullopt;
  if (name == "Bool") return a->is_boolean() ? std::optional<json>(*a) : std::nullopt;
  if (name == "Int") {
    auto v = wholeIn<int>(*a);
    return v ? std::optional<json>(*v) : std::nullopt;
  }
  if (name == "Int64") {
    auto v = wholeIn<int64_t>(*a);
    return v ? std::optional<json>(*v) : std::nullopt;
  }
  if (name == "Uint8") {
    auto v = wholeIn<uint8_t>(*a);
    return v ? std::optional<json>(static_cast<int>(*v)) : std::nullopt;
  }
  if (name == "Uint64") {
    auto v = wholeIn<uint64_t>(*a);
    return v ? std::optional<json>(*v) : std::nullopt;
  }
  if (name == "Double") return a->is_number() ? std::optional<json>(a->get<double>()) : std::nullopt;
  if (name == "Optional") {
    if (a->is_null() || a->is_string()) return *a;
    return std::nullopt;
  }
  if (name == "Strings") {
    if (!a->is_array()) return std::nullopt;
    for (const auto& e : *a)
      if (!e.is_string()) return std::nullopt;
    return *a;
  }
  if (name == "Nested") {
    if (!a->is_array()) return std::nullopt;
    json out = json::array();
    for (const auto& row : *a) {
      if (!row.is_array()) return std::nullopt;
      json r = json::array();
      for (const auto& e : row) {
        auto v = wholeIn<int64_t>(e);
        if (!v) return std::nullopt;
        r.push_back(*v);
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  if (name == "JSON") return *a;
  return std::nullopt;  // Fails
}

void checkShape(const CallOutcome& out) {
  if (out.status == 200) return;
  CHECK(out.status == 400 || out.status == 404 || out.status == 500);
  CHECK(out.body.is_object() && out.body.contains("error") && out.body["error"].is_string());
}

struct Registries {
  std::shared_ptr<Operations> echo = echoes();
  std::vector<std::string> echoNames = echo->Names();
  std::unique_ptr<App> app;
  Operations appOps;
  std::vector<std::string> appNames;
  Registries() {
    AppOptions o;
    o.dataDir = "/nonexistent/fuzz-bridge-args";
    app = std::make_unique<App>(o);
    app->RegisterOperations(appOps);
    for (const auto& n : appOps.Names()) {
      // Nothing that could end the run or start a program.
      if (n == "BurnEverything" || n == "OpenSlingExternally" || n == "PickAndSendSling") continue;
      appNames.push_back(n);
    }
  }
};

Registries& regs() {
  static Registries* r = new Registries;  // kept for the whole run
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Registries& r = regs();
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  unsigned pick = data[0];

  if (pick & 0x80) {
    const std::string& name = r.appNames[(pick & 0x7f) % r.appNames.size()];
    CallOutcome out = r.appOps.Invoke(name, body);
    checkShape(out);
    return 0;
  }

  const std::string& name = r.echoNames[pick % r.echoNames.size()];
  CallOutcome out = r.echo->Invoke(name, body);
  checkShape(out);
  json args;
  try {
    args = json::parse(body);
  } catch (const std::exception&) {
    CHECK(out.status == 400);
    return 0;
  }
  if (!args.is_array()) {
    CHECK(out.status == 400);
    return 0;
  }
  std::optional<json> want = expected(name, args);
  if (name == "Fails") {
    CHECK(out.status == (args.size() == 1 && args[0].is_string() ? 500 : 400));
    return 0;
  }
  if (!want) {
    if (out.status != 400) std::fprintf(stderr, "%s%s answered %d: %s\n", name.c_str(), args.dump().c_str(), out.status, out.body.dump().c_str());
    CHECK(out.status == 400);
    return 0;
  }
  if (out.status != 200 || out.body != *want)
    std::fprintf(stderr, "%s%s answered %d: %s, want %s\n", name.c_str(), args.dump().c_str(), out.status,
                 out.body.dump().c_str(), want->dump().c_str());
  CHECK(out.status == 200);
  CHECK(out.body == *want);
  return 0;
}
