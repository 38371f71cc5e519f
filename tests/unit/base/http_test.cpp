#include "corvel/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "corvel/logging.h"
#include "support/log_lines.h"
#include "support/loopback_server.h"

namespace corvel::http {
namespace {

using namespace std::chrono_literals;
using test::LogLines;
using test::LoopbackServer;
using test::SilentListener;

// Lets a handler hold its answer until the test lets it go (or the test ends).
class Gate {
 public:
  void wait(std::chrono::milliseconds at_most = 5000ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, at_most, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// "/slow" answers only once the gate is opened (or after the gate's own time limit).
void serve_when_released(LoopbackServer& server, Gate& answer) {
  server.routes().Get("/slow", [&answer](const httplib::Request&, httplib::Response& res) {
    answer.wait();
    res.set_content("late", "text/plain");
  });
  server.start();
}

template <typename F>
double seconds_taken(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct OriginCase {
  std::string url;
  std::string base;
  bool same;
};

TEST(HttpApiOrigin, ComparesSchemeHostAndEffectivePort) {
  const std::vector<OriginCase> cases = {
      {"https://api.corvel.studio/v1/latest", "https://api.corvel.studio", true},
      {"https://api.corvel.studio:443/v1/latest", "https://api.corvel.studio", true},
      {"https://API.corvel.studio/x?q#f", "https://api.corvel.studio", true},
      {"https://api.corvel.studio/other", "https://api.corvel.studio/prefix", true},
      {"http://api.corvel.studio/v1/latest", "https://api.corvel.studio", false},
      {"https://api.corvel.studio:8443/v1/latest", "https://api.corvel.studio", false},
      {"https://evil.example/v1/latest", "https://api.corvel.studio", false},
      {"https://api.corvel.studio.evil.example/", "https://api.corvel.studio", false},
      {"http://localhost:8080/", "http://127.0.0.1:8080", false},
      {"https://api.corvel.studio/v1/latest", "not a url", false},
      {"not a url", "https://api.corvel.studio", false},
      // Read by the URL standard, the backslash ends the host; a reader that disagrees could connect
      // to the host after the "@". Such a text is never sent.
      {"http://127.0.0.1:8080\\@evil.example/", "http://127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_api_origin(c.url, c.base), c.same) << c.url << " against " << c.base;
  }
}

TEST(HttpApiOrigin, OutsideRequestFailsWithoutAnyConnection) {
  LoopbackServer api;
  std::atomic<int> hits{0};
  api.routes().Get("/v1/latest", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  api.start();
  SilentListener elsewhere;
  LogLines log;
  const HttpClient client = HttpClient::default_client().for_api(api.origin() + "/");
  EXPECT_EQ(client.api_base(), api.origin());

  auto outside = client.request("GET", elsewhere.origin() + "/v1/latest");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, ErrorCode::Network);
  EXPECT_EQ(outside.error().detail, std::nullopt);
  EXPECT_FALSE(elsewhere.connection_attempted());
  // Same server, other host name: still another origin.
  auto by_name = client.request("GET", "http://localhost:" + std::to_string(api.port()) + "/v1/latest");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(hits.load(), 0);
  EXPECT_EQ(log.containing("api url outside configured origin code=\"E_NETWORK\"").size(), 2u);

  auto inside = client.request("GET", api.origin() + "/v1/latest");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->status(), 200);
  EXPECT_EQ(hits.load(), 1);

  // A base that does not parse refuses everything.
  const HttpClient broken = HttpClient::default_client().for_api("::not a base::");
  EXPECT_EQ(broken.request("GET", api.origin() + "/v1/latest").error().code, ErrorCode::Network);
  EXPECT_EQ(hits.load(), 1);
}

TEST(HttpClientBody, LocalPathsAreNeverSent) {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;  // (content types, body)
  server.routes().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::string types;
    for (auto [it, end] = req.headers.equal_range("Content-Type"); it != end; ++it)
      types += "[" + it->second + "]";
    std::lock_guard lock(mutex);
    received.emplace_back(types, req.body);
    res.set_content("{}", "application/json");
  });
  server.start();
  const std::string url = server.origin() + "/echo";
  const HttpClient general = HttpClient::default_client();
  const HttpClient api = general.for_api(server.origin());
  LogLines log;

  const std::vector<nlohmann::ordered_json> blocked = {
      {{"file", "/Users/ana/Pictures/cat"}},
      {{"link", "https://example.com/x"}},
      {{"name", "holiday.jpg"}},
      {"C:\\Users\\ana"},
  };
  for (const HttpClient* client : {&general, &api}) {
    for (const auto& body : blocked) {
      auto r = client->request("POST", url, {}, body);
      ASSERT_FALSE(r) << body.dump();
      EXPECT_EQ(r.error().code, ErrorCode::Internal);
      EXPECT_EQ(r.error().detail, "blocked API request");
    }
  }
  EXPECT_EQ(log.containing("blocked outbound api body with local path metadata code=\"E_INTERNAL\"").size(),
            8u);

  ASSERT_TRUE(api.request("POST", url, {}, nlohmann::ordered_json{{"width", 4096}, {"scale", 2}}));
  ASSERT_TRUE(general.request("POST", url, {{"content-type", "text/plain"}}, nlohmann::ordered_json{1, 2}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0],
            std::make_pair(std::string("[application/json]"), std::string(R"({"width":4096,"scale":2})")));
  EXPECT_EQ(received[1], std::make_pair(std::string("[text/plain]"), std::string("[1,2]")));
}

TEST(HttpClientResponse, StatusesAreReturnedAndRedirectsNotFollowed) {
  LoopbackServer server;
  std::atomic<int> target_hits{0};
  server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/target");
  });
  server.routes().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  server.routes().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"down"})", "application/json");
  });
  server.start();
  for (const HttpClient& client :
       {HttpClient::default_client(), HttpClient::default_client().for_api(server.origin())}) {
    auto moved = client.request("GET", server.origin() + "/moved");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->status(), 302);
    EXPECT_EQ(moved->header("location"), "/target");

    auto broken = client.json("GET", server.origin() + "/broken");
    ASSERT_TRUE(broken) << broken.error();
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(broken->value, nlohmann::ordered_json({{"error", "down"}}));
  }
  EXPECT_EQ(target_hits.load(), 0);
}

struct JsonCase {
  std::string name;
  std::string body;
  bool parses;
};

TEST(HttpClientJson, OneJsonValueOfAtMostOneMebibyte) {
  // A string value whose text is exactly `size` bytes long, quotes included.
  auto string_of = [](size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  const std::vector<JsonCase> cases = {
      {"exactly-limit", string_of(kJsonBodyLimit), true},
      {"one-byte-over", string_of(kJsonBodyLimit + 1), false},
      {"limit-then-space", string_of(kJsonBodyLimit) + " ", false},
      {"trailing-white-space", "{\"a\":1} \n", true},
      {"trailing-garbage", "{\"a\":1} x", false},
      {"two-values", "{} {}", false},
      {"empty", "", false},
  };
  LoopbackServer server;
  server.routes().Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& c : cases) {
      if (c.name == req.matches[1]) res.set_content(c.body, "application/json");
    }
  });
  server.start();
  const HttpClient client = HttpClient::default_client().for_api(server.origin());
  for (const auto& c : cases) {
    auto reply = client.json("GET", server.origin() + "/" + c.name);
    if (c.parses) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(reply->status, 200);
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().code, ErrorCode::Internal) << c.name;
      EXPECT_EQ(reply.error().detail, "invalid API response") << c.name;
    }
  }
}

TEST(HttpClientResponse, LargeBodyStreamsIntactWithRange) {
  std::string model(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  LoopbackServer server;
  server.routes().Get("/model.onnx", [&](const httplib::Request&, httplib::Response& res) {
    // The server answers a "Range" request with 206 and "Content-Range" by itself.
    res.set_content(model, "application/octet-stream");
  });
  server.start();
  const HttpClient client = HttpClient::default_client();

  auto response = client.request("GET", server.origin() + "/model.onnx", {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 206);
  EXPECT_EQ(response->header("Content-Range"), "bytes 1000-3145744/3145745");
  // A slow reader: the transfer pauses while the held bytes are unread, and nothing is lost.
  std::string got;
  std::vector<char> block(65536);
  for (int i = 0;; ++i) {
    auto n = response->read(block);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.append(block.data(), *n);
    if (i % 8 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(got == model.substr(1000)) << "body of " << got.size() << " bytes differs";

  // read_body keeps at most its limit and says whether the body went on.
  auto cut = client.request("GET", server.origin() + "/model.onnx")->read_body(100'000);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->complete);
  EXPECT_EQ(cut->bytes, model.substr(0, 100'000));
}

TEST(HttpClientConnections, GeneralReusesApiOpensFresh) {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<int> ports;
  server.routes().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto fetch = [&](const HttpClient& client) {
    auto r = client.request("GET", server.origin() + "/p");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->read_body(16));
  };
  const HttpClient general = HttpClient::default_client();
  fetch(general);
  fetch(HttpClient(general));  // clones share the pool
  const HttpClient api = HttpClient::default_client().for_api(server.origin());
  fetch(api);
  fetch(api);
  std::lock_guard lock(mutex);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[2], ports[3]);
}

// The client's open sockets connected to `port` on this machine.
std::vector<int> sockets_connected_to(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      out.push_back(fd);
    }
  }
  return out;
}

TEST(HttpClientConnections, PooledSocketsAreNotInheritedByChildProcesses) {
  LoopbackServer server;
  server.routes().Get(
      "/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  const HttpClient general = HttpClient::default_client();
  auto r = general.request("GET", server.origin() + "/p");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->read_body(16));
  // The connection now waits in the pool for the next request.
  const std::vector<int> pooled = sockets_connected_to(server.port());
  ASSERT_FALSE(pooled.empty());
  for (int fd : pooled) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
}

TEST(HttpClientRequest, SendsOnlyTheLibraryDefaultUserAgent) {
  LoopbackServer server;
  std::mutex mutex;
  std::string agent;
  server.routes().Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    agent = req.get_header_value("User-Agent");
    res.set_content("ok", "text/plain");
  });
  server.start();
  auto r = HttpClient::default_client().request("GET", server.origin() + "/p");
  ASSERT_TRUE(r) << r.error();
  std::lock_guard lock(mutex);
  EXPECT_EQ(agent, std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version);
}

TEST(HttpClientFailures, TransportFailureIsNetworkAndLogged) {
  int closed_port = 0;
  {
    LoopbackServer gone;
    gone.start();
    closed_port = gone.port();
  }
  LogLines log;
  const HttpClient client = HttpClient::default_client();
  auto refused = client.request("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::make(ErrorCode::Network));
  auto unusable = client.request("GET", "ftp://127.0.0.1/file");
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().code, ErrorCode::Network);
  const auto lines = log.containing("api transport failed code=\"E_NETWORK\" kind=");
  EXPECT_EQ(lines.size(), 2u);
}

TEST(HttpClientTimeouts, SilentServerBeforeHeaders) {
  LoopbackServer server;
  Gate answer;
  serve_when_released(server, answer);
  const HttpClient client = HttpClient::default_client().for_api(server.origin()).with_timeouts(1);
  Result<Response> r = fail(AppError::internal("unset"));
  const double took = seconds_taken([&] { r = client.request("GET", server.origin() + "/slow"); });
  answer.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Network);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.5);
}

TEST(HttpClientTimeouts, StalledBodyAfterHeaders) {
  LoopbackServer server;
  Gate rest;
  server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      rest.wait();
      sink.done();
      return true;
    });
  });
  server.start();
  const HttpClient client = HttpClient::default_client().with_timeouts(300ms);
  // The request returns with the body still to come.
  auto response = client.request("GET", server.origin() + "/stall");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  std::array<char, 64> buf{};
  auto first = response->read(buf);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(std::string_view(buf.data(), *first), "first");
  Result<size_t> next = 0;
  const double took = seconds_taken([&] { next = response->read(buf); });
  rest.open();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, ErrorCode::Network);
  EXPECT_LT(took, 3.5);
}

TEST(HttpClientTimeouts, ConnectWithoutAnswer) {
  SilentListener full(0);
  full.fill();
  const HttpClient client = HttpClient::default_client().with_timeouts(300ms);
  Result<Response> r = fail(AppError::internal("unset"));
  const double took = seconds_taken([&] { r = client.request("GET", full.origin() + "/"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Network);
  EXPECT_GE(took, 0.28);
  EXPECT_LT(took, 3.5);
}

TEST(HttpClientStop, StopAbandonsWaitingRequest) {
  LoopbackServer server;
  Gate answer;
  serve_when_released(server, answer);
  const HttpClient client = HttpClient::default_client();
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return client.request("GET", server.origin() + "/slow", {}, {}, stop.get_token());
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  auto r = pending.get();
  answer.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Network);
}

// Requests through clones of the API client never overlap; the general client's may.
TEST(HttpClientConcurrency, ApiLockSerialisesRequests) {
  LoopbackServer server;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  server.routes().Get("/v1/latest", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(150ms);
    --in_flight;
    res.set_content(R"({"version":"1.0.0"})", "application/json");
  });
  server.start();
  auto run_pair = [&](const HttpClient& a, const HttpClient& b) {
    most = 0;
    auto first =
        std::async(std::launch::async, [&] { return a.json("GET", server.origin() + "/v1/latest"); });
    auto second =
        std::async(std::launch::async, [&] { return b.json("GET", server.origin() + "/v1/latest"); });
    for (auto* f : {&first, &second}) {
      auto reply = f->get();
      EXPECT_TRUE(reply && reply->status == 200);
    }
    return most.load();
  };
  const HttpClient api = HttpClient::default_client().for_api(server.origin());
  EXPECT_EQ(run_pair(api, api.with_timeouts(10)), 1);
  const HttpClient general = HttpClient::default_client();
  EXPECT_EQ(run_pair(general, HttpClient(general)), 2);
}

}  // namespace
}  // namespace corvel::http
