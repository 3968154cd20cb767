// Keeps slow and unauthenticated connections of the web bridge from holding
// its workers. The HTTP library reads a request's headers on a worker with a
// time limit per read only, so a client that sends a byte now and then holds
// a worker for ever, and a few dozen of them stall every call of the page.
//
// The watch is the server's task queue. A new connection waits, holding no
// worker, until the headers of its first request have arrived (it looks
// without reading); one that has not sent them within the header time is
// shut down. Once on a worker, a connection that is between requests must
// send the next request's headers within the keep-alive time plus the header
// time, and one whose last request was refused gets a moment to read the
// refusal and is then shut down. A request in progress (a call, the event
// stream) is never cut.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace httplib {
class TaskQueue;
}

namespace tandemoor {

struct ConnWatchOptions {
  std::string address;  // the server's own IPv4 address and port: how its
  int port = 0;         // accepted connections are told from other sockets
  size_t workers = 64;
  std::chrono::milliseconds headerTime{5000};
  std::chrono::milliseconds keepAlive{2000};
  std::chrono::milliseconds refusedGrace{1000};
};

class ConnWatch {
 public:
  explicit ConnWatch(ConnWatchOptions opts);
  ~ConnWatch();
  ConnWatch(const ConnWatch&) = delete;
  ConnWatch& operator=(const ConnWatch&) = delete;

  // A new task queue for the server (it owns it); one per listen.
  httplib::TaskQueue* NewTaskQueue();

  // A request's headers have been read (before it is handled).
  void RequestStarted(const std::string& remoteAddr, int remotePort);
  // Whether that request carried a valid session (or token).
  void RequestAuthenticated(const std::string& remoteAddr, int remotePort, bool ok);
  // Its response has been written.
  void RequestDone(const std::string& remoteAddr, int remotePort);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tandemoor
