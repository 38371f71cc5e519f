/*
 * Checks the model manager end to end: how write errors and free space are judged, file digests,
 * the model list built from the folder's files, and download jobs run against a scripted local
 * server. Downloads wraps a manager with a temporary folder, a JobRunner, an Events recorder and a
 * change counter. Its start hands the manager, the ids, the sink and the change callback to
 * ModelManager::start, and run waits for the job's final event. Events treats any non-progress
 * event as final and wakes waiters on every event, so tests block on a job's end or on a byte
 * count instead of sleeping. The server cases compare the Range header of every request and the
 * files left afterwards. The last tests cover start-up clean-up, the one-slot channel and
 * cancelling mid-body or mid-retry.
 */
#include "corvel/model_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "corvel/platform/free_space.h"
#include "one_slot_channel.h"
#include "support/model_server.h"
#include "support/temp_dir.h"

namespace corvel::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ModelServer;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::write_file;
using Kind = Reply::Kind;
using Outcome = ModelManager::StartOutcome::Kind;

// EVP_Digest writes the digest length into `length`. Each byte becomes two lower-case hex digits,
// high nibble first, the same form file_sha256 returns.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Bytes that differ from one position to the next, so a misplaced block changes the digest.
std::string model_bytes(size_t size, unsigned seed = 1) {
  // The state starts from a fixed value plus `seed`, so seeds 1, 2 and 3 give different models of
  // the same size. Each byte is the low eight bits of the state after three shift-and-XOR steps.
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The listed digest and size come from the bytes, so the server's copy matches only while it
// serves exactly these bytes.
ManifestEntry entry_for(const std::string& id, const std::string& bytes) {
  ManifestEntry e;
  e.id = id;
  e.name = "Model " + id;
  e.features = {"image.denoise"};
  e.file = id + "-model.onnx";
  e.sha256 = sha256_hex(bytes);
  e.size = bytes.size();
  // The listed URL lies under the default base. The server tests show requests going to the
  // configured base with the same "/digest/file" tail, and a URL elsewhere is refused.
  e.url = std::string(default_models_base()) + "/" + e.sha256 + "/" + e.file;
  e.scale = 1;
  e.license = "MIT";
  e.tile = 512;
  return e;
}

// Only models_base varies between tests; api_base points at a loopback address.
Config config_for(const std::string& models_base) {
  Config config;
  config.models_base = models_base;
  config.api_base = "http://127.0.0.1:9";
  return config;
}

// Three 1 ms waits between four attempts keep the retry cases fast.
constexpr RetryDelays kQuickRetries = {1ms, 1ms, 1ms};

// Everything a job's sink received, with a wait for its final event.
class Events {
 public:
  // Records every event under the lock. Any event that is not Progress becomes the final one, and
  // each event wakes the waiters.
  JobEventSink sink() {
    return make_job_event_sink([this](JobEvent event) {
      std::lock_guard lock(mutex_);
      if (!std::holds_alternative<JobEvent::Progress>(event.value)) final_ = event;
      events_.push_back(std::move(event));
      changed_.notify_all();
    });
  }
  // Returns an empty optional if no final event arrives before the time-out.
  std::optional<JobEvent> wait_final(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return final_.has_value(); });
    return final_;
  }
  // Waits until a progress event reports at least `bytes` received.
  bool wait_bytes(uint64_t bytes, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // Looks only at the latest event, counting a missing byte count as zero.
    return changed_.wait_for(lock, timeout, [&] {
      return !events_.empty() && events_.back().snapshot().bytes_received.value_or(0) >= bytes;
    });
  }
  std::vector<uint64_t> bytes_received() {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> out;
    // Kept in arrival order, so tests can check that progress never went back.
    for (const JobEvent& e : events_) out.push_back(e.snapshot().bytes_received.value_or(0));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<JobEvent> events_;
  std::optional<JobEvent> final_;
};

JobState final_state(const JobEvent& e) { return e.snapshot().state; }
// Empty for Completed or Cancelled events; only Failed carries a code.
std::optional<ErrorCode> final_code(const JobEvent& e) {
  if (auto* failed = std::get_if<JobEvent::Failed>(&e.value)) return failed->error.code;
  return std::nullopt;
}

// The cancel bound is far below the 2 s read time-out and the retry delays, so only a job that looks at
// its flag while waiting meets it.
constexpr auto kCancelBound = 1s;

// A model folder, a manager over a manifest of stand-in models and the counter of model-list changes.
struct Downloads {
  // `folder` is built from `dir`, so `dir` must be declared first.
  TempDir dir;
  fs::path folder = dir / "models";
  JobRunner runner;
  Events events;
  std::atomic<int> changes{0};
  std::shared_ptr<ModelManager> manager;

  Downloads(Manifest manifest, const std::string& models_base, RetryDelays delays = kQuickRetries,
            FreeSpaceProbe free_space = {}) {
    // The folder exists before the manager is built; tests that need it missing remove it
    // afterwards.
    fs::create_directories(folder);
    manager =
        std::make_shared<ModelManager>(std::move(manifest), folder, config_for(models_base),
                                       http::HttpClient::default_client(), delays, std::move(free_space));
  }
  // The wait runs in the destructor body, before any member is destroyed, so a job still running
  // cannot call into events or changes after they are gone.
  ~Downloads() { runner.wait_idle(20s); }

  Result<ModelManager::StartOutcome> start(std::vector<std::string> ids) {
    // Each model-list change the job reports increments `changes`.
    return ModelManager::start(manager, std::move(ids), runner, events.sink(), [this] { ++changes; });
  }
  // Starts a job and waits for its end: the final event.
  JobEvent run(std::vector<std::string> ids) {
    auto started = start(std::move(ids));
    EXPECT_TRUE(started.has_value());
    EXPECT_EQ(started->kind, Outcome::Started);
    auto final = events.wait_final();
    EXPECT_TRUE(final.has_value()) << "the download job did not end";
    // A default event lets the test go on and record failures after a time-out.
    return final.value_or(JobEvent{});
  }
  // Cancels the job and expects it to end cancelled well before any time-out or retry delay runs out.
  void cancel_promptly(const std::string& job_id) {
    // Timed from the cancel request to the arrival of the final event.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner.cancel(job_id));
    auto final = events.wait_final();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final_state(*final), JobState::Cancelled);
    EXPECT_LT(took, kCancelBound);
  }
  fs::path file(const ManifestEntry& e) const { return folder / e.file; }
  // partial_name gives the in-progress file's name, placed in the same folder as the model.
  fs::path part(const ManifestEntry& e) const { return folder / partial_name(e.file); }
};

// ---------------------------------------------------------------------------------------------------
// Rules with a table

TEST(ModelWriteError, FullDiskAndQuotaAreDiskFullEverythingElseWriteDenied) {
  struct Case {
    std::error_code error;
    ErrorCode code;
  };
  // Both full-disk codes and the portable errc form map to DiskFull. Permission, read-only, an
  // empty error code and a stream error all map to WriteDenied.
  const Case cases[] = {
      {{ENOSPC, std::system_category()}, ErrorCode::DiskFull},
      {{EDQUOT, std::system_category()}, ErrorCode::DiskFull},
      {std::make_error_code(std::errc::no_space_on_device), ErrorCode::DiskFull},
      {{EACCES, std::system_category()}, ErrorCode::WriteDenied},
      {{EROFS, std::system_category()}, ErrorCode::WriteDenied},
      // 112 is the Windows code for a full disk; on Linux it means a host is down.
      {{112, std::system_category()}, ErrorCode::WriteDenied},
      {{}, ErrorCode::WriteDenied},
      {std::make_error_code(std::io_errc::stream), ErrorCode::WriteDenied},
  };
  for (const Case& c : cases) {
    const AppError e = write_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.message();
    // No code carries a detail, and the message is the code's standard one.
    EXPECT_EQ(e.detail, std::nullopt);
    EXPECT_EQ(e.message, AppError::make(c.code).message);
  }
}

TEST(ModelFreeSpace, NeededBytesAndTheTenPercentMargin) {
  // The bytes needed are the model size minus the partial length, never below zero.
  EXPECT_EQ(bytes_still_needed(5000, std::nullopt), 5000u);
  EXPECT_EQ(bytes_still_needed(5000, 1000), 4000u);
  EXPECT_EQ(bytes_still_needed(5000, 5000), 0u);
  EXPECT_EQ(bytes_still_needed(5000, 5001), 0u);  // thrown away and fetched again, yet counted as nothing

  // The margin is a tenth of the need, rounded up. A need of 1,000,001 requires 100,001 more, so
  // 1,100,001 free is one byte short and 1,100,002 is enough; a need of 1,000,000 requires exactly
  // 1,100,000.
  EXPECT_FALSE(has_room_for(1'000'001, 1'100'001));
  EXPECT_TRUE(has_room_for(1'000'001, 1'100'002));
  EXPECT_TRUE(has_room_for(1'000'000, 1'100'000));
  EXPECT_TRUE(has_room_for(0, 0));
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_FALSE(has_room_for(max - 5, max - 1));  // the margin saturates instead of wrapping round
  // The need of max − 5 plus its margin passes max and saturates there, so only max free bytes is
  // enough.
  EXPECT_TRUE(has_room_for(max - 5, max));
}

TEST(ModelFreeSpace, PlatformReadsTheVolumeOfTheNearestExistingFolder) {
  TempDir dir;
  auto here = platform::free_space(dir.path());
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // A path that does not exist yet still reports free space, read from its nearest existing
  // parent.
  auto later = platform::free_space(dir / "not" / "yet");
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(*later, 0u);
}

TEST(ModelDigest, FileSha256MatchesTheStandardVectorAndStopsWhenCancelled) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  auto digest = file_sha256(dir / "abc", nullptr);
  ASSERT_TRUE(digest.has_value());
  // The standard SHA-256 of "abc".
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A much larger file than the three-byte one, checked against the in-memory digest.
  const std::string big = model_bytes(300'000);
  write_file(dir / "big", big);
  EXPECT_EQ(file_sha256(dir / "big", nullptr).value(), sha256_hex(big));

  // A flag that is already set makes the digest end with a cancelled error instead of a result.
  std::atomic<bool> cancel{true};
  auto stopped = file_sha256(dir / "big", &cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is_cancelled());

  auto missing = file_sha256(dir / "none", nullptr);
  ASSERT_FALSE(missing.has_value());
  // A missing file gives an error carrying an AppError coded WriteDenied.
  EXPECT_EQ(missing.error().error->code, ErrorCode::WriteDenied);
}

// ---------------------------------------------------------------------------------------------------
// Model list

TEST(ModelList, StatusAndBytesFromTheFolder) {
  const std::string a = model_bytes(3000, 1), b = model_bytes(2000, 2), c = model_bytes(1000, 3);
  // "d" is listed with c's digest and size, but its file gets one extra byte.
  Manifest manifest{{entry_for("a", a), entry_for("b", b), entry_for("c", c), entry_for("d", c)}};
  Downloads d(manifest, "http://127.0.0.1:9");
  write_file(d.file(manifest.models[0]), a);
  write_file(d.part(manifest.models[0]), "stale");  // a finished model ignores its part
  write_file(d.part(manifest.models[1]), std::string(700, 'p'));
  write_file(d.part(manifest.models[2]), std::string(1500, 'p'));  // longer than the model: capped
  write_file(d.file(manifest.models[3]), c + "x");                 // wrong length: not downloaded

  // Rows follow manifest order.
  const std::vector<ModelInfo> rows = d.manager->list();
  ASSERT_EQ(rows.size(), 4u);
  // A complete file is Downloaded with all 3000 bytes counted; its stale part file is ignored.
  EXPECT_EQ(rows[0], (ModelInfo{"a", "Model a", {"image.denoise"}, 3000, ModelStatus::Downloaded, 3000}));
  EXPECT_EQ(rows[1].status, ModelStatus::NotDownloaded);
  // The count comes from the 700-byte part file.
  EXPECT_EQ(rows[1].bytes_downloaded, 700u);
  // The 1500-byte part file is capped at the model size of 1000.
  EXPECT_EQ(rows[2].bytes_downloaded, 1000u);
  EXPECT_EQ(rows[3].status, ModelStatus::NotDownloaded);
  // A wrong-length file counts as not downloaded, and with no part file the count is zero.
  EXPECT_EQ(rows[3].bytes_downloaded, 0u);

  // The JSON uses camelCase keys and "notDownloaded" as the status text.
  EXPECT_EQ(dump_json(rows[1].to_json()),
            R"({"id":"b","name":"Model b","features":["image.denoise"],"sizeBytes":2000,)"
            R"("status":"notDownloaded","bytesDownloaded":700})");
}

// ---------------------------------------------------------------------------------------------------
// Starting a download job

TEST(ModelDownloadStart, DuplicateAndUnknownIdsGiveOneJobOverTheListedSize) {
  // The built-in manifest; no space at all, so the job ends before any transfer.
  Downloads d(Manifest::bundled(), "http://127.0.0.1:9", kQuickRetries,
              [](const fs::path&) { return std::expected<uint64_t, std::error_code>(0); });
  // The duplicate "denoise" counts once and the unknown "nope" is dropped, so the totals are the
  // bundled denoise size alone.
  auto started = d.start({"denoise", "denoise", "nope"});
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->kind, Outcome::Started);
  // The job's units are bytes: total_units equals bytes_total.
  EXPECT_EQ(started->first->total_units, 1'712'318u);
  EXPECT_EQ(started->first->bytes_total, 1'712'318u);
  EXPECT_EQ(started->first->bytes_received, 0u);
  EXPECT_EQ(started->first->type, JobType::Download);
  EXPECT_EQ(started->first->module, std::nullopt);

  auto final = d.events.wait_final();
  ASSERT_TRUE(final.has_value());
  // Zero free space ends the job with DiskFull before any transfer.
  EXPECT_EQ(final_code(*final), ErrorCode::DiskFull);
  EXPECT_EQ(d.changes.load(), 2);  // the job's start and its end
  for (const ModelInfo& row : d.manager->list()) EXPECT_NE(row.status, ModelStatus::Downloading);
}

TEST(ModelDownloadStart, NothingToDownloadAndRefusedCallNothing) {
  const std::string a = model_bytes(1000);
  Manifest manifest{{entry_for("a", a)}};
  Downloads d(manifest, "http://127.0.0.1:9");
  write_file(d.file(manifest.models[0]), a);

  // The only listed model is present and the unknown id is skipped, so no job is started.
  auto nothing = d.start({"a", "nope"});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->kind, Outcome::NothingToDownload);
  EXPECT_FALSE(d.runner.active().has_value());

  fs::remove(d.file(manifest.models[0]));
  std::promise<void> release;
  // Keeps the runner busy with a job that waits on the promise.
  auto held = d.runner.start(
      JobSpec{}, make_job_event_sink([](JobEvent) {}),
      [gate = release.get_future().share()](JobContext&) -> JobResult<> {
        gate.wait();
        return {};
      },
      [] {});
  ASSERT_TRUE(held.has_value());
  // The runner is busy, so the download is refused; the promise is released right after so the
  // held job can end.
  auto refused = d.start({"a"});
  release.set_value();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, Outcome::Refused);
  d.runner.wait_idle(5s);
  // A refused start calls neither the change callback nor the sink and leaves every status
  // untouched.
  EXPECT_EQ(d.changes.load(), 0);
  EXPECT_TRUE(d.events.bytes_received().empty()) << "the refused job's sink was called";
  for (const ModelInfo& row : d.manager->list()) EXPECT_EQ(row.status, ModelStatus::NotDownloaded);
}

TEST(ModelDownloadStart, TooLittleFreeSpaceFailsBeforeAnyRequest) {
  const std::string bytes = model_bytes(600'000);
  Manifest manifest{{entry_for("a", bytes)}};
  ModelServer server(bytes);
  // 100,000 bytes are already there: 500,000 are needed, 550,000 with the margin.
  for (uint64_t available : {549'999u, 550'000u}) {
    fs::path probed;
    // Records the path that was probed and reports `available` as its free space.
    Downloads d(manifest, server.origin(), kQuickRetries, [&](const fs::path& p) {
      probed = p;
      return std::expected<uint64_t, std::error_code>(available);
    });
    write_file(d.part(manifest.models[0]), bytes.substr(0, 100'000));
    const size_t before = server.requests().size();
    const JobEvent final = d.run({"a"});
    // The probe asks about the models folder itself.
    EXPECT_EQ(probed, d.folder);
    if (available < 550'000) {
      EXPECT_EQ(final_code(final), ErrorCode::DiskFull);
      // When space is short, no request is sent.
      EXPECT_EQ(server.requests().size(), before);
    } else {
      // Exactly 550,000 free bytes is enough.
      EXPECT_EQ(final_state(final), JobState::Completed);
    }
  }
}

TEST(ModelDownloadStart, UnreadableFreeSpaceAndUnwritableFolderGoThroughWriteError) {
  const std::string bytes = model_bytes(1000);
  Manifest manifest{{entry_for("a", bytes)}};
  {
    // The probe's error goes through write_error, so ENOSPC becomes DiskFull.
    Downloads d(manifest, "http://127.0.0.1:9", kQuickRetries, [](const fs::path&) {
      return std::expected<uint64_t, std::error_code>(
          std::unexpected(std::error_code(ENOSPC, std::system_category())));
    });
    EXPECT_EQ(final_code(d.run({"a"})), ErrorCode::DiskFull);
  }
  {
    Downloads d(manifest, "http://127.0.0.1:9");
    // A file where the model folder should be: it cannot be created.
    fs::remove(d.folder);
    write_file(d.folder, "not a folder");
    // The folder cannot be created, which gives WriteDenied.
    EXPECT_EQ(final_code(d.run({"a"})), ErrorCode::WriteDenied);
  }
}

TEST(ModelDownloadStart, UrlOutsideTheDefaultBaseIsNotFetched) {
  const std::string bytes = model_bytes(1000);
  ModelServer server(bytes);
  ManifestEntry e = entry_for("a", bytes);
  // A URL on the test server rather than under the default base is rejected with Internal and
  // never fetched, even though models_base points at that same server.
  e.url = server.origin() + "/" + e.sha256 + "/" + e.file;
  Downloads d(Manifest{{e}}, server.origin());
  const JobEvent final = d.run({"a"});
  ASSERT_EQ(final_code(final), ErrorCode::Internal);
  EXPECT_EQ(std::get<JobEvent::Failed>(final.value).error.detail, "invalid model URL");
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------------------------------
// The download server's answers

struct ServerCase {
  const char* name;
  std::optional<std::string> partial;  // the partial file before the job (none: no partial file)
  std::vector<Reply> replies;          // one per request; later requests are answered like the last
  std::vector<std::string> ranges;     // the "Range" header of every request the job sends ("" none)
  std::optional<ErrorCode> error;      // none: the job completes
  std::optional<size_t> partial_left;  // length of the partial file after a failed job
  bool serve_damaged = false;          // the server's bytes differ from the listed digest
};

TEST(ModelDownloadServer, EveryAnswerOfTheServer) {
  const std::string model = model_bytes(600'000);
  const std::string garbage(1000, 'g');
  // With a partial file, each attempt sends a Range request and, when that is refused, a plain
  // one. Four attempts therefore send eight requests, and the 1000-byte partial file survives the
  // failure.
  const ServerCase cases[] = {
      {"206 resumes and is appended", model.substr(0, 1000), {{Kind::Honour}}, {"bytes=1000-"}, {}, {}},
      {"206 with a wrong Content-Range is a network error, retried",
       model.substr(0, 1000),
       {{Kind::WrongRange}, {Kind::Honour}},
       {"bytes=1000-", "bytes=1000-"},
       {},
       {}},
      {"200 to a range request rewrites from byte 0",
       garbage,
       {{Kind::IgnoreRange}},
       {"bytes=1000-"},
       {},
       {}},
      {"416 is followed by a request without Range",
       garbage,
       {{Kind::NotSatisfiable}, {Kind::Honour}},
       {"bytes=1000-", ""},
       {},
       {}},
      {"a body longer than the model is corrupt, not retried",
       {},
       {{Kind::Oversized}},
       {""},
       ErrorCode::ModelCorrupt,
       {}},
      {"a digest mismatch is corrupt, not retried",
       {},
       {{Kind::Honour}},
       {""},
       ErrorCode::ModelCorrupt,
       {},
       true},
      {"a body cut at 500,000 bytes resumes there",
       {},
       {{Kind::CutAt, 500'000}, {Kind::Honour}},
       {"", "bytes=500000-"},
       {},
       {}},
      {"network errors are tried four times",
       {},
       {{Kind::Unavailable}},
       {"", "", "", ""},
       ErrorCode::Network,
       {}},
      {"a refused resume that keeps failing",
       model.substr(0, 1000),
       {{Kind::Unavailable}},
       {"bytes=1000-", "", "bytes=1000-", "", "bytes=1000-", "", "bytes=1000-", ""},
       ErrorCode::Network,
       1000},
      {"a partial file longer than the model starts again", model + "tail", {{Kind::Honour}}, {""}, {}, {}},
      {"a complete partial file is only verified", model, {}, {}, {}, {}},
      {"a complete partial file with the wrong bytes is deleted",
       model_bytes(600'000, 9),
       {},
       {},
       ErrorCode::ModelCorrupt,
       {}},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string served = model;
    // Flips one bit in the served copy, so its digest differs from the listed one, which was
    // computed from `model`.
    if (c.serve_damaged) served[123'456] ^= 1;
    ModelServer server(served);
    // Replies follow the script in order and later requests repeat the last one; an empty script
    // falls back to a default Reply.
    server.script(c.replies, c.replies.empty() ? Reply{} : c.replies.back());
    const ManifestEntry entry = entry_for("m", model);
    Downloads d(Manifest{{entry}}, server.origin() + "/mirror");
    if (c.partial) write_file(d.part(entry), *c.partial);

    const JobEvent final = d.run({"m"});

    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
      ranges.push_back(r.range);
      EXPECT_EQ(r.path, "/mirror/" + entry.sha256 + "/" + entry.file);
    }
    EXPECT_EQ(ranges, c.ranges);
    if (!c.error) {
      EXPECT_EQ(final_state(final), JobState::Completed);
      ASSERT_TRUE(fs::exists(d.file(entry)));
      EXPECT_TRUE(read_file(d.file(entry)) == model);
      // On success, no part file is left behind.
      EXPECT_FALSE(fs::exists(d.part(entry)));
      const std::vector<uint64_t> bytes = d.events.bytes_received();
      // Progress never drops, even in the cases that restart from byte 0, and it ends at the full
      // size.
      EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end())) << "progress went back";
      EXPECT_EQ(bytes.back(), model.size());
    } else {
      EXPECT_EQ(final_code(final), c.error);
      EXPECT_FALSE(fs::exists(d.file(entry)));
      if (c.partial_left) {
        // A failed job keeps its partial file only where the case says so; otherwise no part file
        // remains.
        EXPECT_EQ(fs::file_size(d.part(entry)), *c.partial_left);
      } else {
        EXPECT_FALSE(fs::exists(d.part(entry)));
      }
    }
    // A completed job reports three changes (start, the model, end) and a failed one reports two
    // (start, end).
    EXPECT_EQ(d.changes.load(), c.error ? 2 : 3);
  }
}

TEST(ModelDownloadServer, SeveralModelsInManifestOrderWithRunningProgress) {
  // Together the two models are 160,000 bytes.
  const std::string a = model_bytes(70'000, 1), b = model_bytes(90'000, 2);
  // The server holds "b" only: "a" is complete in its partial file and is only verified, "b" resumes.
  ModelServer server_b(b);
  Manifest manifest{{entry_for("a", a), entry_for("b", b)}};
  Downloads d(manifest, server_b.origin());
  write_file(d.part(manifest.models[0]), a);
  write_file(d.part(manifest.models[1]), b.substr(0, 10'000));

  // "b" is requested first, yet the models are handled in manifest order, so "a" comes first.
  const JobEvent final = d.run({"b", "a"});
  ASSERT_EQ(final_state(final), JobState::Completed);
  EXPECT_EQ(final.snapshot().bytes_received, 160'000u);
  // "a" needs no request; only "b" is fetched, from its 10,000-byte partial.
  ASSERT_EQ(server_b.requests().size(), 1u);
  EXPECT_EQ(server_b.requests()[0].range, "bytes=10000-");
  // Model "b" reports on top of the 70,000 bytes of "a", from its partial length on.
  const std::vector<uint64_t> bytes = d.events.bytes_received();
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  // 80,000 is the 70,000 bytes of "a" plus the 10,000 partial bytes of "b", the first figure
  // reported for "b".
  EXPECT_NE(std::find(bytes.begin(), bytes.end(), 80'000u), bytes.end());
  EXPECT_EQ(d.changes.load(), 4);  // start, each model, end
  for (const ModelInfo& row : d.manager->list()) EXPECT_EQ(row.status, ModelStatus::Downloaded);
}

// ---------------------------------------------------------------------------------------------------
// Start-up clean-up

TEST(ModelCleanup, OnlyStrayFilesGo) {
  TempDir dir;
  const fs::path folder = dir / "models";
  fs::create_directories(folder / "sub");
  write_file(folder / "manifest.json", "{}");
  write_file(folder / "notes.txt", "stray");
  write_file(folder / "sub" / "inside.txt", "kept with its folder");
  write_file(folder / "denoise-ffdnet-fp16-512.onnx.part", "partial");
  write_file(folder / "deblur-nafnet-gopro-fp16-512.onnx", "model");
  // This name differs from a listed one only by case, so it counts as stray.
  write_file(folder / "Denoise-ffdnet-fp16-512.onnx", "case differs");
  write_file(dir / "outside.txt", "not ours");
  // A link inside the folder that points outside it.
  fs::create_symlink(dir / "outside.txt", folder / "link");

  ModelManager manager(Manifest::bundled(), folder, config_for("http://127.0.0.1:9"),
                       http::HttpClient::default_client(), kRetryDelays);
  // Kept: manifest.json, the subfolder with its content, and the listed model and part names.
  // Removed: the stray file, the case variant and the link.
  ASSERT_TRUE(manager.cleanup_unlisted().has_value());

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"manifest.json", "sub", "denoise-ffdnet-fp16-512.onnx.part",
                                         "deblur-nafnet-gopro-fp16-512.onnx"}));
  EXPECT_TRUE(fs::exists(folder / "sub" / "inside.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));  // the link went, not what it pointed to
}

TEST(ModelCleanup, CreatesTheFolderAndReportsWhatBlocksIt) {
  TempDir dir;
  ModelManager fresh(Manifest::bundled(), dir / "a" / "models", config_for("http://127.0.0.1:9"),
                     http::HttpClient::default_client(), kRetryDelays);
  // A missing folder is created together with its missing parents.
  ASSERT_TRUE(fresh.cleanup_unlisted().has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "models"));

  write_file(dir / "file", "x");
  // A regular file stands where a parent folder should be.
  ModelManager blocked(Manifest::bundled(), dir / "file" / "models", config_for("http://127.0.0.1:9"),
                       http::HttpClient::default_client(), kRetryDelays);
  auto result = blocked.cleanup_unlisted();
  ASSERT_FALSE(result.has_value());
  // Creation is blocked, which maps to WriteDenied.
  EXPECT_EQ(result.error().code, ErrorCode::WriteDenied);
}

// ---------------------------------------------------------------------------------------------------
// Threads: the one-slot channel and cancellation

TEST(ModelChannelConcurrency, OneMessageInFlightAndEitherSideMayLeave) {
  auto [sender, receiver] = detail::OneSlotChannel<int>::make();
  std::atomic<int> sent{0};
  // The sender lives in the thread's lambda; once the receiver is gone, send fails and ends the
  // loop.
  std::thread producer([&sent, sender = std::move(sender)]() mutable {
    for (int i = 1; i <= 3; ++i) {
      if (!sender.send(i)) return;
      sent = i;
    }
  });
  // The slot holds one message, so the producer cannot get past its second send until a receive.
  std::this_thread::sleep_for(20ms);
  // The first send fills the slot and the second blocks until a receive, so `sent` is at most 1.
  EXPECT_LE(sent.load(), 1);
  std::vector<int> got;
  while (true) {
    // Closed arrives only after the producer's lambda, and the sender with it, is destroyed; the 1
    // s wait covers the gaps between sends.
    auto m = receiver.receive_for(1s);
    if (!m) {
      EXPECT_EQ(m.error(), detail::ChannelWait::Closed);
      break;
    }
    got.push_back(*m);
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  auto [lone_sender, gone] = detail::OneSlotChannel<int>::make();
  { auto dropped = std::move(gone); }
  // The receiver was dropped in the scope above, so send reports false.
  EXPECT_FALSE(lone_sender.send(1));

  auto [quiet, waiting] = detail::OneSlotChannel<int>::make();
  // The sender is still alive, so an empty wait ends TimedOut rather than Closed.
  auto nothing = waiting.receive_for(1ms);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), detail::ChannelWait::TimedOut);
}

TEST(ModelDownloadConcurrency, CancelDuringTheBodyKeepsThePartialFile) {
  const std::string model = model_bytes(600'000);
  ModelServer server(model);
  // The server sends 100,000 bytes, then stalls without closing.
  server.script({{Kind::StallAt, 100'000}});
  const ManifestEntry entry = entry_for("m", model);
  Downloads d(Manifest{{entry}}, server.origin());
  auto started = d.start({"m"});
  ASSERT_TRUE(started.has_value() && started->first);
  // Waits until the job reports those bytes.
  ASSERT_TRUE(d.events.wait_bytes(100'000));

  const ModelInfo row = d.manager->list()[0];
  // Mid-transfer, the list shows Downloading with the bytes received so far.
  EXPECT_EQ(row.status, ModelStatus::Downloading);
  EXPECT_EQ(row.bytes_downloaded, 100'000u);
  const int changes_before = d.changes.load();

  d.cancel_promptly(started->first->job_id);
  // The cancelled job keeps exactly the received bytes in its part file.
  EXPECT_EQ(fs::file_size(d.part(entry)), 100'000u);
  EXPECT_EQ(d.changes.load(), changes_before + 1);  // the closing step announced the end
  // The status is back to NotDownloaded once the job has ended.
  EXPECT_EQ(d.manager->list()[0].status, ModelStatus::NotDownloaded);
  // No retry request was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ModelDownloadConcurrency, CancelDuringARetryWaitKeepsThePartialFile) {
  const std::string model = model_bytes(20'000);
  ModelServer server(model);
  // Every request, scripted or fallback, is answered as unavailable.
  server.script({{Kind::Unavailable}}, {Kind::Unavailable});
  const ManifestEntry entry = entry_for("m", model);
  // With ten-second retry delays, a prompt cancel shows that the wait watches the cancel flag.
  Downloads d(Manifest{{entry}}, server.origin(), RetryDelays{10s, 10s, 10s});
  write_file(d.part(entry), model.substr(0, 1000));
  auto started = d.start({"m"});
  ASSERT_TRUE(started.has_value() && started->first);
  // The refused resume and its plain retry make the first attempt; then the job waits.
  ASSERT_TRUE(server.wait_for_requests(2));
  // A short pause showing that no third request arrives during the delay.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), 2u);

  d.cancel_promptly(started->first->job_id);
  // The part file keeps its 1000 bytes untouched.
  EXPECT_EQ(read_file(d.part(entry)), model.substr(0, 1000));
  // Only the start and the end were announced.
  EXPECT_EQ(d.changes.load(), 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace corvel::models
