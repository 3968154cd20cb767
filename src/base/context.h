// Context: a deadline and a cancel signal handed to everything that may block.
// Contexts form a tree: cancelling a parent cancels every context derived
// from it, and a child's deadline is never later than its parent's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tandemoor {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that is cancelled by Cancel() (or with its parent).
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  Context();  // same as Background()

  // Cancels this context and every context derived from it. Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why Done() is true: ErrCanceled() or ErrDeadline(); success while not done.
  Status Err() const;

  std::optional<Clock::time_point> Deadline() const;
  // Milliseconds left for poll(2): -1 without a deadline, 0 once done.
  int PollTimeoutMs() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` (once) when the context is cancelled or its deadline passes
  // while the returned handle is alive; runs it at once if already done.
  // Used to wake blocking system calls (for example by shutting a socket).
  class Watch;
  [[nodiscard]] std::unique_ptr<Watch> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Watch {
 public:
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  friend class Context;
  Watch() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandemoor
