// Loopback servers for tests that talk HTTP: a cpp-httplib server on 127.0.0.1 that the test starts
// and stops, and a listener that never answers, to tell whether a client tried to connect at all.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

namespace corvel::test {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here before start().
  httplib::Server& routes() { return server_; }
  // Binds a free port on 127.0.0.1 and serves on a thread of its own until destroyed.
  void start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Makes `service` (not started yet) answer the update check as the service would for a release 1.2.0 that
// every version below 1.0.0, the running one included, must install.
void serve_required_update(LoopbackServer& service);

// A socket on 127.0.0.1 that listens but never accepts.
class SilentListener {
 public:
  // `backlog` 0 lets the kernel queue at most one connection; fill() then makes later connects hang.
  explicit SilentListener(int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string origin() const;
  // True when a connection waits in the queue: somebody connected.
  bool connection_attempted() const;
  // Opens connections until the queue is full, so the next connect gets no answer.
  void fill();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace corvel::test
