#include "base/serial_worker.h"

#include <utility>

namespace tandemoor {

SerialWorker::SerialWorker(size_t maxBytes) : maxBytes_(maxBytes) {}

SerialWorker::~SerialWorker() { Stop(); }

bool SerialWorker::Post(size_t bytes, std::function<void()> job) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return stopping_ || held_ == 0 || held_ + bytes <= maxBytes_; });
  if (stopping_) return false;
  // Most hubs never receive a file: the thread comes with a job, and goes
  // after a while without one (it has let go of mu_ when running_ is false,
  // so the join below waits only for it to return).
  if (!running_) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { run(); });
    running_ = true;
  }
  jobs_.push_back(Job{bytes, std::move(job)});
  held_ += bytes;
  changed_.notify_all();
  return true;
}

void SerialWorker::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  changed_.notify_all();
  if (t.joinable()) t.join();
}

void SerialWorker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    bool woken = changed_.wait_for(lk, kIdle, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {  // stopping, and everything taken has run; or idle
      if (!woken) running_ = false;
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job.fn();
    job.fn = nullptr;  // what the job held goes before the room is given back
    lk.lock();
    held_ -= job.bytes;
    changed_.notify_all();
  }
}

}  // namespace tandemoor
