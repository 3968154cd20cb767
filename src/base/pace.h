// The pacing rule of progress reports: the first goes, then one at least an
// interval after the last that went, and a final one always. The hub paces
// what a sling reports with it, and the application what reaches the page.
#pragma once

#include <chrono>

namespace tandemoor {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pace(std::chrono::milliseconds interval) : interval_(interval) {}

  // Whether a report may go now; if so, it counts as the last that went.
  bool Due(bool final, Clock::time_point now = Clock::now()) {
    if (any_ && !final && now - last_ < interval_) return false;
    any_ = true;
    last_ = now;
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  bool any_ = false;  // a report has gone
  Clock::time_point last_{};
};

}  // namespace tandemoor
