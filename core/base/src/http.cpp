#include "corvel/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>

#include "corvel/logging.h"
#include "corvel/strict_json.h"
#include "corvel/url.h"

namespace corvel::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultTimeout{2000};
// Idle connections the general instance keeps: one per origin, this many origins at most.
constexpr size_t kIdlePoolSize = 100;
// Body bytes held between the network and the reader before the transfer is paused.
constexpr size_t kBufferCap = 64 * 1024;
// How often a waiting transfer looks at its stop request.
constexpr int kStopPollMs = 25;
constexpr int kIdlePollMs = 1000;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Network sockets are opened close-on-exec, in the same call, so that no child process (ffmpeg)
// started meanwhile on another thread inherits a connection.
curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Requests identify themselves as libcurl does by default ("libcurl/<version>"); some servers refuse a
// request that names no agent. Nothing of the program is told.
const char* library_user_agent() {
  static const std::string agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent.c_str();
}

uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The origin (scheme, host, effective port) of a URL as libcurl itself reads it, so the origin check
// cannot be passed by a text that the two parsers read differently.
struct CurlOrigin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string key() const { return scheme + "://" + host + ":" + std::to_string(port); }
};

std::optional<CurlOrigin> curl_origin(std::string_view text) {
  ensure_curl_initialised();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  CurlOrigin origin{*scheme, *host, 0};
  std::transform(origin.scheme.begin(), origin.scheme.end(), origin.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const long n = std::strtol(port->c_str(), nullptr, 10);
  if (n <= 0 || n > 65535) return std::nullopt;
  origin.port = static_cast<uint16_t>(n);
  return origin;
}

AppError network_error() { return AppError::make(ErrorCode::Network); }

// A multi handle with its one easy handle. Connections live in the multi handle's cache, so a slot
// returned to the idle pool keeps its connection open for the next request to that origin.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void destroy(Slot& slot) {
  if (slot.easy) curl_easy_cleanup(slot.easy);
  if (slot.multi) curl_multi_cleanup(slot.multi);
  slot = {};
}

}  // namespace

struct Agent {
  milliseconds timeout;  // connect, and every read and write
  bool keep_idle = true;

  std::mutex mutex;
  std::map<std::string, Slot> idle;  // by origin key

  Agent(milliseconds t, bool keep)
      : timeout(std::clamp(t, milliseconds(1), milliseconds(86'400'000))), keep_idle(keep) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    for (auto& [key, slot] : idle) destroy(slot);
  }

  // A slot for `key`: the idle one kept for that origin, or a fresh one.
  std::optional<Slot> take(const std::string& key) {
    if (!key.empty()) {
      std::lock_guard lock(mutex);
      if (auto it = idle.find(key); it != idle.end()) {
        Slot slot = it->second;
        idle.erase(it);
        return slot;
      }
    }
    Slot slot{curl_multi_init(), curl_easy_init()};
    if (!slot.multi || !slot.easy) {
      destroy(slot);
      return std::nullopt;
    }
    // One connection per origin at most.
    curl_multi_setopt(slot.multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  void give_back(const std::string& key, Slot slot) {
    if (keep_idle && !key.empty()) {
      // Drop the finished request's options and callbacks; the connection stays with the multi handle.
      curl_easy_reset(slot.easy);
      std::lock_guard lock(mutex);
      if (idle.size() < kIdlePoolSize && idle.emplace(key, slot).second) return;
    }
    destroy(slot);
  }
};

struct Transfer {
  std::shared_ptr<Agent> agent;
  std::string pool_key;
  Slot slot;
  bool attached = false;  // easy handle added to the multi handle
  curl_slist* header_list = nullptr;

  bool headers_done = false;
  uint16_t status = 0;
  Headers headers;

  std::string buffer;  // received body bytes not yet read
  size_t buffer_pos = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  // Read and write time-outs: once connected, every wait for the network ends when no byte has
  // moved either way for `timeout`, counted from the later of the wait's start and the last byte.
  milliseconds timeout{};
  bool connected = false;
  Clock::time_point last_activity;
  curl_off_t seen_up = 0;
  curl_off_t seen_down = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (attached) curl_multi_remove_handle(slot.multi, slot.easy);
    if (header_list) curl_slist_free_all(header_list);
    if (!slot.multi) return;
    // Only a transfer that ran to its end leaves a connection fit for reuse.
    if (finished && result == CURLE_OK) {
      agent->give_back(pool_key, slot);
    } else {
      destroy(slot);
    }
  }

  size_t buffered() const { return buffer.size() - buffer_pos; }

  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected = true;
    t->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(self);
    if (down != t->seen_down || up != t->seen_up) {
      t->seen_down = down;
      t->seen_up = up;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // Trailers after the body are not the response's headers.
    if (t->headers_done) return n;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim 1xx one, say): only the final one is kept.
      t->headers.clear();
      const size_t sp = line.find(' ');
      t->status = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          t->status = static_cast<uint16_t>(t->status * 10 + (line[i] - '0'));
        }
      }
      return n;
    }
    const std::string_view content = trim(line);
    if (content.empty()) {
      if (t->status >= 200) t->headers_done = true;
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // A folded continuation of the previous header's value.
      t->headers.back().second += ' ';
      t->headers.back().second += content;
      return n;
    }
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(std::string(trim(content.substr(0, colon))),
                            std::string(trim(content.substr(colon + 1))));
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->buffered() >= kBufferCap) {
      // The reader is behind: libcurl keeps this piece and hands it over again after the resume.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->buffer_pos == t->buffer.size()) {
      t->buffer.clear();
      t->buffer_pos = 0;
    }
    t->buffer.append(data, n);
    return n;
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  // Drives the transfer until `ready()` holds or it has ended. False when stopped first.
  template <typename Ready>
  bool pump(Ready ready, const std::stop_token& stop) {
    const Clock::time_point started = Clock::now();
    while (!ready() && !finished) {
      if (stop.stop_requested()) return false;
      int running = 0;
      if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
        finished = true;
        result = CURLE_FAILED_INIT;
        break;
      }
      collect_finished();
      if (ready() || finished) break;
      milliseconds wait(stop.stop_possible() ? kStopPollMs : kIdlePollMs);
      if (connected) {
        // Until connected, libcurl's own connect time-out applies.
        const auto idle =
            std::chrono::duration_cast<milliseconds>(Clock::now() - std::max(started, last_activity));
        if (idle >= timeout) {
          finished = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        wait = std::min(wait, timeout - idle);
      }
      curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
    }
    return true;
  }

  Result<size_t> read(std::span<char> into, const std::stop_token& stop) {
    if (into.empty()) return 0;
    if (buffered() == 0 && paused) {
      paused = false;
      curl_easy_pause(slot.easy, CURLPAUSE_CONT);
    }
    if (!pump([this] { return buffered() > 0; }, stop)) return fail(network_error());
    if (buffered() == 0) {
      if (finished && result == CURLE_OK) return 0;
      return fail(network_error());
    }
    const size_t n = std::min(into.size(), buffered());
    std::copy_n(buffer.data() + buffer_pos, n, into.data());
    buffer_pos += n;
    return n;
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

uint16_t Response::status() const { return transfer_->status; }
const Headers& Response::headers() const { return transfer_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : transfer_->headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Result<size_t> Response::read(std::span<char> into, std::stop_token stop) {
  return transfer_->read(into, stop);
}

Result<Response::Body> Response::read_body(size_t limit, std::stop_token stop) {
  Body body;
  std::array<char, 16 * 1024> chunk{};
  while (true) {
    // One byte past the limit is asked for only to learn whether the body goes on; it is not kept.
    const size_t want = body.bytes.size() < limit ? std::min(chunk.size(), limit - body.bytes.size()) : 1;
    auto n = read(std::span(chunk.data(), want), stop);
    if (!n) return fail(n.error());
    if (*n == 0) {
      body.complete = true;
      return body;
    }
    if (body.bytes.size() >= limit) return body;
    body.bytes.append(chunk.data(), *n);
  }
}

HttpClient::HttpClient(std::optional<std::string> api_base, std::shared_ptr<Agent> agent,
                       std::shared_ptr<std::mutex> api_lock)
    : api_base_(std::move(api_base)), agent_(std::move(agent)), api_lock_(std::move(api_lock)) {}

HttpClient HttpClient::default_client() {
  return HttpClient(std::nullopt, std::make_shared<Agent>(kDefaultTimeout, true), nullptr);
}

HttpClient HttpClient::for_api(std::string_view base) const {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return HttpClient(std::string(base), std::make_shared<Agent>(kDefaultTimeout, false),
                    std::make_shared<std::mutex>());
}

HttpClient HttpClient::with_timeouts(uint64_t seconds) const {
  return with_timeouts(milliseconds(std::min<uint64_t>(seconds, 86'400) * 1000));
}

HttpClient HttpClient::with_timeouts(std::chrono::milliseconds timeout) const {
  return HttpClient(api_base_, std::make_shared<Agent>(timeout, !api_base_.has_value()), api_lock_);
}

bool same_api_origin(std::string_view url, std::string_view api_base) {
  const auto request = url::parse(url);
  const auto base = url::parse(api_base);
  if (!request || !base) return false;
  auto port = [](const url::Url& u) { return u.port.value_or(default_port(u.scheme)); };
  if (request->scheme != base->scheme || port(*request) != port(*base) || request->host != base->host) {
    return false;
  }
  // libcurl must read the request's origin the same way, or it could connect somewhere else.
  const auto seen = curl_origin(url);
  return seen && seen->scheme == request->scheme && seen->host == request->host &&
         seen->port == port(*request);
}

bool body_carries_local_paths(std::string_view compact_json) {
  static constexpr std::array<std::string_view, 6> kMarkers = {"/Users/", "\\Users\\", ":/",
                                                               ".png",    ".jpg",      ".mp4"};
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return compact_json.find(m) != std::string_view::npos; });
}

Result<Response> HttpClient::request(std::string_view method, std::string_view url, const Headers& headers,
                                     const std::optional<nlohmann::ordered_json>& body,
                                     std::stop_token stop) const {
  if (api_base_ && !same_api_origin(url, *api_base_)) {
    logging::warn("api url outside configured origin", {logging::text("code", "E_NETWORK")});
    return fail(network_error());
  }
  std::string body_text;
  if (body) {
    body_text = dump_json(*body);
    if (body_carries_local_paths(body_text)) {
      logging::warn("blocked outbound api body with local path metadata",
                    {logging::text("code", "E_INTERNAL")});
      return fail(AppError::internal("blocked API request"));
    }
  }

  std::unique_lock<std::mutex> api_guard;
  if (api_lock_) api_guard = std::unique_lock(*api_lock_);

  ensure_curl_initialised();
  auto transfer = std::make_unique<Transfer>();
  transfer->agent = agent_;
  if (agent_->keep_idle) {
    if (auto origin = curl_origin(url)) transfer->pool_key = origin->key();
  }
  auto slot = agent_->take(transfer->pool_key);
  if (!slot) return fail(AppError::internal("http client unavailable"));
  transfer->slot = *slot;
  CURL* easy = transfer->slot.easy;

  const std::string url_text(url);
  const std::string method_text(method);
  transfer->timeout = agent_->timeout;
  curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_close_on_exec);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, library_user_agent());
  // Proxy variables of the environment are not honoured: requests go where their URL says.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent_->timeout.count()));
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
  if (!agent_->keep_idle) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

  bool has_content_type = false;
  auto add_header = [&](std::string_view name, std::string_view value) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  };
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    add_header(name, value);
  }
  if (body) {
    if (!has_content_type) add_header("Content-Type", "application/json");
    // Never wait for a "100 Continue" that the server may not send.
    transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body_text.c_str());
    if (method_text != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method_text == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method_text == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);

  if (curl_multi_add_handle(transfer->slot.multi, easy) != CURLM_OK) {
    return fail(AppError::internal("http client unavailable"));
  }
  transfer->attached = true;

  if (!transfer->pump([&] { return transfer->headers_done; }, stop)) return fail(network_error());
  if (!transfer->headers_done) {
    if (transfer->finished && transfer->result == CURLE_OK) {
      // A response without a header block ended cleanly: take its status as libcurl saw it.
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      transfer->status = static_cast<uint16_t>(code);
      transfer->headers_done = true;
    } else {
      logging::warn("api transport failed", {logging::text("code", "E_NETWORK"),
                                             logging::text("kind", curl_easy_strerror(transfer->result))});
      return fail(network_error());
    }
  }
  return Response(std::move(transfer));
}

Result<JsonReply> HttpClient::json(std::string_view method, std::string_view url, const Headers& headers,
                                   const std::optional<nlohmann::ordered_json>& body) const {
  auto response = request(method, url, headers, body);
  if (!response) return fail(response.error());
  JsonReply reply;
  reply.status = response->status();
  // A body that cannot be read to its end within the limit cannot be parsed either.
  auto text = response->read_body(kJsonBodyLimit);
  if (!text || !text->complete) return fail(AppError::internal("invalid API response"));
  auto value = corvel::json::parse_strict(text->bytes);
  if (!value) return fail(AppError::internal("invalid API response"));
  reply.value = std::move(*value);
  return reply;
}

}  // namespace corvel::http
