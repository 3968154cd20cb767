// AppEnv: what every part of the application shares. Start-up fills it in
// once; the exported operations, the event pump and the feature components
// read it from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "peer/hub.h"
#include "peer/tls.h"
#include "store/store.h"
#include "tailnet/node.h"

namespace tandemoor {

class Outbox;

// Emits one UI event with one JSON value to the page. The value keeps its
// keys in the order it was built with: a few records have a fixed order.
using EmitFn = std::function<void(std::string_view name, const nlohmann::ordered_json& value)>;

struct AppEnv {
  // Set before the background initialisation starts, never changed after.
  Context ctx;           // the shell's start-up context
  // This node's name. Start-up sets the asked name; the background
  // initialisation replaces it (SetHostname) with the name the tailnet gave
  // the node, before the hub is published. Readers that need the hub see
  // the final name; the store-only operations read it with Hostname().
  std::string hostname;
  std::string dataDir;
  EmitFn emit;           // safe to call from any thread

  // Published once by the background initialisation (release store), read
  // without a lock (acquire load): a reader sees nothing or the whole object.
  // The objects themselves live as long as the App.
  std::atomic<store::Store*> store{nullptr};
  std::atomic<tandemoor::Node*> node{nullptr};
  std::atomic<tandemoor::Hub*> hub{nullptr};
  std::atomic<const TLSConfig*> tls{nullptr};
  // The queue every conversation and booth frame to a peer goes through
  // (app/outbox.h); set by its owner before the hub is published.
  std::atomic<tandemoor::Outbox*> outbox{nullptr};

  std::string Hostname() const {
    std::lock_guard lk(nameMu_);
    return hostname;
  }
  void SetHostname(std::string name) {
    std::lock_guard lk(nameMu_);
    hostname = std::move(name);
  }

  store::Store* Store() const { return store.load(std::memory_order_acquire); }
  tandemoor::Hub* Hub() const { return hub.load(std::memory_order_acquire); }
  tandemoor::Node* Node() const { return node.load(std::memory_order_acquire); }
  tandemoor::Outbox* Outbox() const { return outbox.load(std::memory_order_acquire); }

  // The readiness guards of the exported operations.
  Result<store::Store*> NeedStore() const {
    if (auto* s = Store()) return s;
    return Fail("store not ready");
  }
  Result<tandemoor::Hub*> NeedHub() const {
    if (auto* h = Hub()) return h;
    return Fail("hub not ready");
  }
  // "app not ready" unless the hub, the store and the outbox exist.
  Status NeedApp() const {
    if (!Hub() || !Store() || !Outbox()) return Fail("app not ready");
    return {};
  }

  // A value with its own ordered form (a record) is sent in that form;
  // any other goes as plain json, its keys sorted.
  template <class V>
  void Emit(std::string_view name, const V& value) const {
    if (!emit) return;
    if constexpr (std::is_constructible_v<nlohmann::ordered_json, const V&>) {
      emit(name, nlohmann::ordered_json(value));
    } else {
      emit(name, nlohmann::ordered_json(nlohmann::json(value)));
    }
  }

 private:
  mutable std::mutex nameMu_;
};

}  // namespace tandemoor
