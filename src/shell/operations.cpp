/*
 * Keeps a table of named operations and turns a call into an HTTP status and a JSON body. Invoke
 * parses the body and hands it to InvokeJSON, which looks up the name, runs the entry and maps its
 * result or error to a status. A shared mutex guards the table: registering takes it exclusively,
 * lookups share it.
 */
#include "shell/operations.h"

#include <exception>
#include <mutex>

namespace tandemoor {

using nlohmann::json;

std::string JSONTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "other";
  }
}

void Operations::Add(const std::string& name, OperationFn fn) {
  // The flag is left unset, so every failure a raw operation returns is answered with 500, even
  // one about its arguments.
  AddEntry(name, [fn = std::move(fn)](const json& args, bool&) { return fn(args); });
}

void Operations::AddEntry(const std::string& name, Entry e) {
  std::unique_lock lk(mu_);
  // Registering a name again replaces the earlier operation.
  ops_[name] = std::move(e);
}

bool Operations::Has(const std::string& name) const {
  std::shared_lock lk(mu_);
  return ops_.contains(name);
}

std::vector<std::string> Operations::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

namespace {

CallOutcome ErrorOutcome(int status, const std::string& text) {
  return {status, json{{"error", text}}};
}

}  // namespace

CallOutcome Operations::Invoke(const std::string& name, std::string_view body) const {
  json args;
  try {
    // An empty body also throws here and gives 400. Parsing precedes the lookup, so malformed JSON
    // gives 400 even for an unknown name.
    args = json::parse(body.begin(), body.end());
  } catch (const std::exception&) {
    return ErrorOutcome(400, "arguments are not valid JSON");
  }
  return InvokeJSON(name, args);
}

CallOutcome Operations::InvokeJSON(const std::string& name, const json& args) const {
  Entry entry;
  {
    std::shared_lock lk(mu_);
    auto it = ops_.find(name);
    if (it == ops_.end()) return ErrorOutcome(404, "unknown operation " + Quote(name));
    // The entry is copied so that it runs without the lock: a slow operation does not hold up
    // registration, and one that registers another does not deadlock.
    entry = it->second;
  }
  if (!args.is_array()) return ErrorOutcome(400, "arguments must be a JSON array");
  bool badArgs = false;
  try {
    auto r = entry(args, badArgs);
    if (!r) return ErrorOutcome(badArgs ? 400 : 500, r.error().text());
    return {200, std::move(*r)};
  } catch (const std::exception& e) {
    // Operations report failures as values; this only guards the server.
    return ErrorOutcome(500, Strf("%s: internal error: %s", name.c_str(), e.what()));
  }
}

}  // namespace tandemoor
