// The program's one HTTP client, in two instances: the general one used for model downloads, and the
// one bound to the service API's origin. A request returns as soon as the status and headers are in;
// the body is then read in pieces by whoever holds the response. Only transport failures are errors:
// a response of any status, 3xx included, is handed back as it came.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/errors.h"

namespace corvel::http {

// Header (name, value) pairs in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The most of a service API reply that is ever held.
inline constexpr size_t kJsonBodyLimit = 1024 * 1024;

// Connection settings shared by a client and its clones (and its pool of idle connections).
struct Agent;
// One transfer in flight; owned by its response.
struct Transfer;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  // Dropping a response before its body is read to the end closes the connection.
  ~Response();

  uint16_t status() const;
  // Every header of the final response, in the order received.
  const Headers& headers() const;
  // The first header with this name (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;

  // Reads up to `into.size()` bytes of the body, waiting for them within the read time-out; 0 means
  // the body has ended. A transport failure, a time-out or a stop request gives E_NETWORK.
  Result<size_t> read(std::span<char> into, std::stop_token stop = {});

  struct Body {
    std::string bytes;
    bool complete = false;  // false: the body went on past the limit and `bytes` is cut off there
  };
  // Reads the rest of the body, holding at most `limit` bytes of it.
  Result<Body> read_body(size_t limit, std::stop_token stop = {});

 private:
  friend class HttpClient;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

struct JsonReply {
  uint16_t status = 0;
  nlohmann::ordered_json value;
};

class HttpClient {
 public:
  // The general instance: 2 s time-outs, no redirects, idle connections kept for reuse.
  static HttpClient default_client();

  // The API instance on the same footing: a fresh agent that keeps no idle connections, bound to the
  // origin of `base` (every trailing "/" removed) and with a lock of its own.
  HttpClient for_api(std::string_view base) const;
  // A copy whose connect, read and write time-outs are all `seconds`, with a fresh agent. The API
  // base and the API lock carry over, so the copy's requests still queue behind the original's.
  HttpClient with_timeouts(uint64_t seconds) const;
  HttpClient with_timeouts(std::chrono::milliseconds timeout) const;

  // Sends one request and returns once the status and headers are in. `stop` abandons the request
  // (E_NETWORK, not logged). `url` outside the API origin, or a body that carries local file names,
  // fails before anything is sent.
  Result<Response> request(std::string_view method, std::string_view url, const Headers& headers = {},
                           const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                           std::stop_token stop = {}) const;

  // `request`, then the body (at most kJsonBodyLimit bytes) read by the strict JSON reader
  // (corvel/strict_json.h: one value, no repeated key, bounded nesting). The status is not judged here.
  Result<JsonReply> json(std::string_view method, std::string_view url, const Headers& headers = {},
                         const std::optional<nlohmann::ordered_json>& body = std::nullopt) const;

  const std::optional<std::string>& api_base() const { return api_base_; }

 private:
  HttpClient(std::optional<std::string> api_base, std::shared_ptr<Agent> agent,
             std::shared_ptr<std::mutex> api_lock);

  std::optional<std::string> api_base_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<std::mutex> api_lock_;
};

// True when `url` lies on the API origin `api_base`: same scheme, host and effective port.
bool same_api_origin(std::string_view url, std::string_view api_base);

// True when the compact form of an outbound body looks as if it names the user's files or any
// absolute URL; such a body is never sent.
bool body_carries_local_paths(std::string_view compact_json);

}  // namespace corvel::http
