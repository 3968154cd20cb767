// A thread of its own that runs jobs one after another, in the order they
// were posted, with a bound on the bytes the waiting jobs hold.
//
// The hub hands it the disk work of incoming slings (write, digest, the
// end's check), so that a connection's receive loop goes back to the
// socket and decryption while the previous piece is written and hashed:
// the two halves of a transfer then run on two cores. Keeping one thread
// keeps every sling's pieces, and its end, in the order they arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tandemoor {

class SerialWorker {
 public:
  // How long the thread waits for a job before it ends (the next Post
  // starts another).
  static constexpr std::chrono::seconds kIdle{2};

  // Jobs not yet finished hold at most maxBytes between them (as each says
  // when posted); a larger job is still taken when none is left.
  explicit SerialWorker(size_t maxBytes);
  ~SerialWorker();  // Stop()
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues the job, holding `bytes`; waits while the queue holds too much,
  // which pushes back on whoever produces the data. False, and the job
  // dropped, once Stop has begun.
  bool Post(size_t bytes, std::function<void()> job);

  // Takes no more jobs, runs those already waiting, and joins the thread.
  // Idempotent; not to be called from a job.
  void Stop();

 private:
  void run();

  struct Job {
    size_t bytes;
    std::function<void()> fn;
  };
  const size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  size_t held_ = 0;
  bool stopping_ = false;
  bool running_ = false;  // thread_ is running jobs or waiting for one
  std::thread thread_;    // started by Post when none runs
};

}  // namespace tandemoor
