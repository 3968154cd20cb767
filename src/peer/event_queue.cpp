/*
 * Guards one deque and a closed flag with a single mutex; producers sleep on notFull_ and the
 * consumer on notEmpty_, and each side signals the other after changing the deque.
 */
#include "peer/event_queue.h"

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

std::vector<HubEvent> EventQueue::PopBatch(size_t max, std::optional<Context::Clock::time_point> until) {
  std::vector<HubEvent> out;
  std::unique_lock lk(mu_);
  auto ready = [&] { return !q_.empty() || closed_; };
  if (until)
    notEmpty_.wait_until(lk, *until, ready);
  else
    notEmpty_.wait(lk, ready);
  // A max of 0 counts as 1. With 3 events queued and max 2, n is 2; after a timeout on an empty
  // queue it is 0.
  size_t n = std::min(q_.size(), std::max<size_t>(max, 1));
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  // Several slots may have come free, so all waiting producers recheck for room.
  if (n > 0) notFull_.notify_all();
  return out;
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
