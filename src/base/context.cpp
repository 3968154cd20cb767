/*
 * Contexts are handles on a tree of shared states, each with its own mutex and condition variable.
 * A child holds its parent strongly and the parent holds its children weakly, so an unused child
 * goes away by itself. Cancellation is pushed down the tree, while a deadline is copied into the
 * child at creation and compared with the clock whenever someone asks. Copies of a Context share
 * one state, so cancelling one cancels them all.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tandemoor {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  bool doneLocked() const {
    return canceled || (deadline && Clock::now() >= *deadline);
  }

  void cancel() {
    // The children are taken out under the lock and cancelled after it is released, so this
    // function never holds two states' mutexes at once.
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto c = w.lock()) c->cancel();
  }
};

namespace {

std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  if (parent) {
    std::unique_lock lk(parent->mu);
    // The earlier deadline wins: with 2 s left on the parent and 5 s asked for, the child gets 2
    // s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
    s->deadline = deadline;
    // Checked under the lock that cancel() takes to set the flag and collect the children, so a
    // new child is either born cancelled or on the list; none slips between.
    if (parent->canceled) {
      s->canceled = true;
    } else {
      // Drop links to children that are gone so long-lived parents stay small.
      auto& ch = parent->children;
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(s);
    }
  } else {
    s->deadline = deadline;
  }
  return s;
}

}  // namespace

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::Background() { return Context(); }

Context Context::WithCancel(const Context& parent) { return Context(derive(parent.s_, std::nullopt)); }

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(derive(parent.s_, deadline));
}

void Context::Cancel() const { s_->cancel(); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->doneLocked();
}

Status Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (s_->canceled) return Fail(ErrCanceled());
  if (s_->deadline && Clock::now() >= *s_->deadline) return Fail(ErrDeadline());
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

int Context::PollTimeoutMs() const {
  std::lock_guard lk(s_->mu);
  if (s_->canceled) return 0;
  if (!s_->deadline) return -1;
  // Rounded up: 0.4 ms left gives 1, not 0, which would make a polling caller spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*s_->deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap of 2^30 ms, about 12 days, keeps the value within an int, so a poll can end before a
  // very distant deadline.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->canceled; });
  return s_->doneLocked();
}

struct Context::Watch::Impl {
  std::shared_ptr<State> state;
  std::function<void()> fn;
  // Declared last so that it is destroyed, and thereby joined, first, while state and fn still
  // exist.
  std::jthread waiter;
};

Context::Watch::~Watch() {
  if (!impl_) return;
  // The join follows when impl_ is destroyed, so a running fn is waited for; fn must not destroy
  // its own Watch.
  impl_->waiter.request_stop();
}

std::unique_ptr<Context::Watch> Context::OnDone(std::function<void()> fn) const {
  std::unique_ptr<Watch> w(new Watch());
  w->impl_ = std::make_unique<Watch::Impl>();
  w->impl_->state = s_;
  w->impl_->fn = std::move(fn);
  bool done;
  {
    std::lock_guard lk(s_->mu);
    done = s_->doneLocked();
  }
  // Outside the lock: the function may ask the context itself, or take
  // locks that are held elsewhere while the context is asked.
  if (done) {
    w->impl_->fn();
    return w;
  }
  Watch::Impl* impl = w->impl_.get();
  impl->waiter = std::jthread([impl](std::stop_token st) {
    auto& s = *impl->state;
    // The wake-up takes the mutex so it cannot slip in between the check
    // below and the wait.
    std::stop_callback wake(st, [&s] {
      std::lock_guard g(s.mu);
      s.cv.notify_all();
    });
    // Locked only once `wake` exists: if a stop was already requested, the callback runs inside
    // its constructor and takes this same mutex.
    std::unique_lock lk(s.mu);
    while (!st.stop_requested()) {
      if (s.doneLocked()) {
        lk.unlock();
        impl->fn();
        return;
      }
      if (s.deadline) s.cv.wait_until(lk, *s.deadline);
      else s.cv.wait(lk);
    }
  });
  return w;
}

}  // namespace tandemoor
