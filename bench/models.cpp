// Model downloads: a 1 GiB model fetched by the download job from a loopback server into the model
// folder, against `curl -o` fetching the same file from the same server (target: the job's transfer
// at least 0.9 of curl's speed); and the speed of the SHA-256 pass that verifies every download.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvel/model_manager.h"

namespace {

using namespace corvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One GiB is 1,073,741,824 bytes, exactly 1,024 repeats of the 1 MiB pattern, so the served file
// ends on a pattern boundary.
constexpr uint64_t kModelSize = uint64_t{1} << 30;
constexpr size_t kPatternSize = size_t{1} << 20;

// The served model: one 1 MiB pattern repeated, so 1 GiB costs no memory.
const std::string& pattern() {
  // Built once on first call and shared by the server's content provider and the SHA-256
  // benchmark's file writer, so both see the same bytes on every run.
  static const std::string bytes = [] {
    std::string b(kPatternSize, '\0');
    uint32_t x = 12345;
    for (char& c : b) {
      // A linear congruential step; only the top byte of each state is kept, so the bytes change
      // with every position.
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return bytes;
}

class Server {
 public:
  Server() {
    // Every path gets the same 1 GiB body, so curl's "/reference", its timed fetch and the job's
    // download all receive identical bytes.
    server_.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kModelSize, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
            // Each call sends at most up to the end of the pattern; httplib asks again with the
            // next offset. Example: offset 1.5 MiB gives at = 512 KiB and at most 512 KiB written.
            const size_t at = offset % kPatternSize;
            return sink.write(pattern().data() + at, std::min(length, kPatternSize - at));
          });
    });
    // The OS picks a free loopback port, which origin() reports.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait loop below keeps the constructor from returning before the server accepts requests,
    // so the first curl cannot be refused.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes listen_after_bind return; joining first would block forever.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

struct Folder {
  // The process id keeps concurrent benchmark processes out of each other's folders; the
  // destructor removes everything written inside.
  fs::path path = fs::temp_directory_path() / ("corvel-bench-models-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

void BM_Download1GiBAgainstCurl(benchmark::State& state) {
  Server server;
  Folder folder;
  // The digest of the served file, taken from a first fetch by curl.
  const fs::path reference = folder.path / "reference.bin";
  const std::string fetch = "curl -s -o '" + reference.string() + "' '" + server.origin() + "/reference'";
  if (std::system(fetch.c_str()) != 0) {
    state.SkipWithError("curl failed");
    return;
  }
  // The expected digest is taken from curl's copy, so the job's verification pass checks the same
  // bytes the job itself receives.
  const std::string digest = models::file_sha256(reference, nullptr).value_or("");
  // Frees the 1 GiB before any timing starts.
  fs::remove(reference);
  models::ManifestEntry entry;
  entry.id = "big";
  entry.name = "Big";
  entry.file = "big.onnx";
  entry.sha256 = digest;
  entry.size = kModelSize;
  entry.url = std::string(models::default_models_base()) + "/" + digest + "/" + entry.file;
  entry.license = "MIT";
  Config config;
  config.models_base = server.origin();
  const std::string url = server.origin() + "/" + digest + "/" + entry.file;

  for (auto _ : state) {
    const fs::path curl_out = folder.path / "curl.bin";
    const auto curl_start = Clock::now();
    const std::string command = "curl -s -o '" + curl_out.string() + "' '" + url + "'";
    // The curl time includes starting the process, not only the transfer.
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    const double curl_seconds = std::chrono::duration<double>(Clock::now() - curl_start).count();
    fs::remove(curl_out);

    const fs::path models_dir = folder.path / "models";
    // An empty models folder each pass, so the manager finds no file and must download it.
    fs::remove_all(models_dir);
    auto manager =
        std::make_shared<models::ModelManager>(models::Manifest{{entry}}, models_dir, config,
                                               http::HttpClient::default_client(), models::kRetryDelays);
    JobRunner runner;
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Clock::time_point> body_done;
    std::optional<JobState> final_state;
    // Called from the runner's threads; the mutex guards body_done and final_state, which the
    // waiting thread reads.
    auto sink = make_job_event_sink([&](JobEvent event) {
      std::lock_guard lock(mutex);
      // The last body block is on disk when the progress first reaches the whole size; what follows is
      // the sync and the digest pass.
      if (!body_done && event.snapshot().bytes_received == kModelSize) body_done = Clock::now();
      // Any event other than progress is taken as the job's end, and its state is kept.
      if (!std::holds_alternative<JobEvent::Progress>(event.value)) final_state = event.snapshot().state;
      ended.notify_all();
    });
    const auto start = Clock::now();
    auto started = models::ModelManager::start(manager, {"big"}, runner, sink, [] {});
    if (!started || started->kind != models::ModelManager::StartOutcome::Kind::Started) {
      state.SkipWithError("download did not start");
      break;
    }
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return final_state.has_value(); });
    const double job_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (*final_state != JobState::Completed || !body_done) state.SkipWithError("download failed");
    // From start to the body's last byte only, so the sync and the digest pass are left out.
    const double transfer_seconds = std::chrono::duration<double>(*body_done - start).count();
    lock.unlock();
    // The sink captures locals by reference, so the runner's threads must be done before they go
    // out of scope.
    runner.wait_idle(std::chrono::seconds(10));

    // With UseManualTime this transfer time, not the loop's wall time, is the reported iteration
    // time.
    state.SetIterationTime(transfer_seconds);
    const double mb = static_cast<double>(kModelSize) / 1e6;
    state.counters["curl_MBps"] = mb / curl_seconds;
    state.counters["transfer_MBps"] = mb / transfer_seconds;
    // Above 1 means faster than curl; the target is 0.9. Example: curl 1.0 s and transfer 1.1 s
    // give 0.909.
    state.counters["transfer_vs_curl"] = curl_seconds / transfer_seconds;
    state.counters["job_with_sync_and_digest_s"] = job_seconds;
  }
}
// One iteration only: each one moves 2 GiB in total.
BENCHMARK(BM_Download1GiBAgainstCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Sha256OfModelFile(benchmark::State& state) {
  Folder folder;
  const fs::path file = folder.path / "model.bin";
  // The argument is in MiB: 256 << 20 = 268,435,456 bytes.
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  {
    std::ofstream out(file, std::ios::binary);
    // The size is a whole number of MiB, so it is written as exactly size / 1 MiB full patterns.
    for (size_t written = 0; written < size; written += kPatternSize)
      out.write(pattern().data(), kPatternSize);
  }
  for (auto _ : state) {
    auto digest = models::file_sha256(file, nullptr);
    if (!digest) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  // Total bytes hashed over all iterations, so the report shows a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Sha256OfModelFile)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
