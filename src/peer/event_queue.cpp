#include "peer/hub.h"

#include <algorithm>

namespace tandemoor {

void EventQueue::Put(HubEvent ev) {
  std::unique_lock lk(mu_);
  notFull_.wait(lk, [&] { return closed_ || q_.size() < kCapacity; });
  if (closed_) return;
  q_.push_back(std::move(ev));
  notEmpty_.notify_one();
}

bool EventQueue::TryPut(HubEvent ev) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= kCapacity) return false;
  q_.push_back(std::move(ev));
  notEmpty_.notify_one();
  return true;
}

std::optional<HubEvent> EventQueue::Pop() {
  std::unique_lock lk(mu_);
  notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
  return popLocked();
}

std::optional<HubEvent> EventQueue::Pop(const Context& ctx) {
  std::unique_lock lk(mu_);
  // A context has no wake-up of its own here: wait in short slices.
  while (q_.empty() && !closed_ && !ctx.Done()) {
    auto until = Context::Clock::now() + std::chrono::milliseconds(50);
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    notEmpty_.wait_until(lk, until);
  }
  return popLocked();
}

std::vector<HubEvent> EventQueue::PopBatch(size_t max) {
  std::vector<HubEvent> out;
  std::unique_lock lk(mu_);
  notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
  size_t n = std::min(q_.size(), std::max<size_t>(max, 1));
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  if (n > 0) notFull_.notify_all();
  return out;
}

std::optional<HubEvent> EventQueue::popLocked() {
  if (q_.empty()) return std::nullopt;
  HubEvent ev = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return ev;
}

size_t EventQueue::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void EventQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
}

}  // namespace tandemoor
