// Paces a transfer's progress updates for the page: at most one per
// interval per transfer, so a fast sling cannot flood the event stream,
// while the newest update held back is never lost — it is handed out when
// the transfer ends, before its final record.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/pace.h"

namespace tandemoor {

class ProgressGate {
 public:
  using Clock = Pace::Clock;

  explicit ProgressGate(std::chrono::milliseconds interval) : interval_(interval) {}

  // An update of transfer `key`: answers it when it may go out now (the
  // first one, one at least `interval` after the last that went out, or
  // the last of a transfer: `final`); otherwise keeps it as the newest
  // held back and answers nothing.
  std::optional<nlohmann::json> Offer(const std::string& key, nlohmann::json update, bool final,
                                      Clock::time_point now = Clock::now()) {
    std::lock_guard lk(mu_);
    Gate& g = gates_.try_emplace(key, interval_).first->second;
    if (g.pace.Due(final, now)) {
      g.held.reset();
      return update;
    }
    g.held = std::move(update);
    return std::nullopt;
  }

  // Transfer `key` ended: forgets it and answers the update still held
  // back, if any.
  std::optional<nlohmann::json> Finish(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = gates_.find(key);
    if (it == gates_.end()) return std::nullopt;
    std::optional<nlohmann::json> held = std::move(it->second.held);
    gates_.erase(it);
    return held;
  }

  size_t Open() const {
    std::lock_guard lk(mu_);
    return gates_.size();
  }

 private:
  struct Gate {
    explicit Gate(std::chrono::milliseconds interval) : pace(interval) {}
    Pace pace;
    std::optional<nlohmann::json> held;
  };

  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Gate> gates_;
};

}  // namespace tandemoor
