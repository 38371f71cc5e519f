/*
 * Serves one model string over HTTP with scripted misbehaviour. The constructor routes every GET
 * path to answer() and starts serving at once, so script() should run before the requests it
 * shapes. answer() picks its reply by how many requests came before, records path and Range under
 * mutex_ and wakes wait_for_requests(); stalled bodies wait on the same condition variable until
 * release() sets released_. The destructor calls release() before members are destroyed, and
 * server_, declared last, stops first while model_ and mutex_ still exist.
 */
#include "support/model_server.h"

#include <chrono>
#include <memory>

namespace corvel::test {

ModelServer::ModelServer(std::string model) : model_(std::move(model)) {
  server_.routes().Get(R"(/.*)",
                       [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  server_.start();
}

ModelServer::~ModelServer() { release(); }

void ModelServer::script(std::vector<Reply> replies, Reply after) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  after_ = after;
}

std::vector<SeenRequest> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool ModelServer::wait_for_requests(size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return seen_.size() >= count; });
}

void ModelServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void ModelServer::answer(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  const std::string range = req.get_header_value("Range");
  {
    std::lock_guard lock(mutex_);
    // The index is the count before this request is recorded: with two replies scripted, the first
    // request gets replies_[0] and the third gets after_.
    reply = seen_.size() < replies_.size() ? replies_[seen_.size()] : after_;
    seen_.push_back({req.path, range});
  }
  changed_.notify_all();
  // The library would cut the body to the asked range itself; this server decides every answer.
  const_cast<httplib::Request&>(req).ranges.clear();

  const size_t size = model_.size();
  size_t from = 0;
  // Only the start offset is read; stoull stops at the dash, so "bytes=100-" on a 1000-byte model
  // gives from 100 and "bytes 100-999/1000".
  if (range.starts_with("bytes=")) from = std::stoull(range.substr(6));
  const std::string whole_range =
      "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
  using Kind = Reply::Kind;
  switch (reply.kind) {
    case Kind::NotSatisfiable:
      if (!range.empty()) {
        res.status = 416;
        return;
      }
      [[fallthrough]];
    case Kind::Honour:
      if (range.empty()) {
        res.status = 200;
        res.set_content(model_, "application/octet-stream");
      } else {
        res.status = 206;
        res.set_header("Content-Range", whole_range);
        res.set_content(model_.substr(from), "application/octet-stream");
      }
      return;
    case Kind::WrongRange:
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from + 1) + "-" + std::to_string(size - 1) +
                                          "/" + std::to_string(size));
      // min keeps substr in bounds: from 999 of 1000 bytes starts at 1000 and sends an empty body.
      res.set_content(model_.substr(std::min(from + 1, size)), "application/octet-stream");
      return;
    case Kind::IgnoreRange:
      res.status = 200;
      res.set_content(model_, "application/octet-stream");
      return;
    case Kind::Oversized:
      res.status = 200;
      res.set_content(model_ + std::string(4096, 'x'), "application/octet-stream");
      return;
    case Kind::CutAt:
    case Kind::StallAt: {
      // With size 1000 and at 400, the first call writes bytes 0-399; the next call, at offset
      // 400, returns false and the connection ends 600 bytes short.
      const size_t at = std::min(reply.at, size);
      const bool stall = reply.kind == Kind::StallAt;
      res.status = 200;
      res.set_content_provider(size, "application/octet-stream",
                               [this, at, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < at) return sink.write(model_.data() + offset, at - offset);
                                 if (stall) {
                                   std::unique_lock lock(mutex_);
                                   // A stall lasts until release() or 30 seconds, then closes the
                                   // connection the same way as a cut.
                                   changed_.wait_for(lock, std::chrono::seconds(30),
                                                     [this] { return released_; });
                                 }
                                 return false;  // the connection closes before the announced end
                               });
      return;
    }
    case Kind::Unavailable:
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
  }
}

}  // namespace corvel::test
