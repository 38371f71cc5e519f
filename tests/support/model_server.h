// A model download server on 127.0.0.1 for download tests: it serves one model file at every path and
// answers each request as the test scripted it (resume, refuse, cut the body short, stall ...), and it
// records what every request asked for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace corvel::test {

// How the server answers one request.
struct Reply {
  enum class Kind {
    Honour,          // 206 with the asked range and a correct "Content-Range"; 200 without "Range"
    WrongRange,      // 206 whose "Content-Range" names another start
    IgnoreRange,     // 200 with the whole file, whatever was asked
    NotSatisfiable,  // 416 to a request with "Range", else as Honour
    Oversized,       // 200 with the whole file and some bytes more
    CutAt,           // 200 announcing the whole file, but the connection ends after `at` bytes
    StallAt,         // 200 announcing the whole file, silent after `at` bytes until released
    Unavailable,     // 503
  };
  Kind kind = Kind::Honour;
  size_t at = 0;
};

// One request as the server saw it.
struct SeenRequest {
  std::string path;
  std::string range;  // the "Range" header, empty when none
};

class ModelServer {
 public:
  explicit ModelServer(std::string model);
  // Lets stalled answers end first, so the server can stop.
  ~ModelServer();

  // Request i gets replies[i]; requests past the list get `after`.
  void script(std::vector<Reply> replies, Reply after = {});
  std::vector<SeenRequest> requests() const;
  // Waits until `count` requests came in; false after `timeout_ms`.
  bool wait_for_requests(size_t count, int timeout_ms = 10'000) const;
  // Ends every stalled answer (its connection closes).
  void release();
  std::string origin() const { return server_.origin(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res);

  std::string model_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Reply> replies_;
  Reply after_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
  LoopbackServer server_;
};

}  // namespace corvel::test
