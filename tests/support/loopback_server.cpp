/*
 * Runs the HTTP test servers on the loopback address. LoopbackServer wraps a cpp-httplib server:
 * routes are registered first, start() binds a free port and serves on its own thread, and the
 * destructor stops the server before joining that thread. SilentListener owns a listening socket
 * it never accepts from, so a queued connection shows a client connected, and fill() holds the
 * accept queue full with connects kept open until destruction.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace corvel::test {
namespace {

std::string loopback_origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

LoopbackServer::LoopbackServer() {
  // Short keep-alive waits, so stopping the server never waits long for an idle connection.
  server_.set_keep_alive_timeout(1);
}

LoopbackServer::~LoopbackServer() {
  // Stopping first ends listen_after_bind on the worker thread, so the join below can return.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits up to five seconds for the listen loop to be running; on timeout it returns without
  // throwing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string LoopbackServer::origin() const { return loopback_origin(port_); }

SilentListener::SilentListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into addr.
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent listener could not listen");
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  for (int fd : fillers_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::origin() const { return loopback_origin(port_); }

bool SilentListener::connection_attempted() const {
  // A zero timeout makes this a snapshot: POLLIN on a listening socket means a connection waits to
  // be accepted.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void SilentListener::fill() {
  // A non-blocking connect that is still in progress after a short wait found the queue full.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    sockaddr_in addr = loopback_address(port_);
    // A connect that completes at once was queued, so the loop tries another.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    // No answer within 100 ms means the queue is full; every filler stays open so it remains full.
    if (::poll(&p, 1, 100) == 0) return;
  }
  throw std::runtime_error("silent listener queue never filled");
}

void serve_required_update(LoopbackServer& service) {
  service.routes().Get("/v1/latest", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"version":"1.2.0","force_version":"1.0.0","url_macos":"https://corvel.studio/download"})",
        "application/json");
  });
}

}  // namespace corvel::test
