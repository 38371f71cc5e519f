// The download job: free-space test, resumable transfers with retries, SHA-256 verification and the
// final move into place. The network side runs on two helper threads per attempt ("model-request",
// "model-body") tied to the job's worker by one-slot channels, so the worker can look at the cancel flag
// every 25 ms even while the server does not answer.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "corvel/file_io.h"
#include "corvel/model_manager.h"
#include "corvel/platform/threads.h"
#include "one_slot_channel.h"

namespace corvel::models {
namespace {

using namespace std::chrono_literals;

// Network reads, disk writes and digest reads all move this much at a time.
constexpr size_t kBlockSize = 64 * 1024;
// Longest time the worker waits without looking at the cancel flag.
constexpr auto kPollInterval = 25ms;

bool cancelled(const JobContext& ctx) { return ctx.cancel->load(std::memory_order_acquire); }

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

Result<UniqueFd> open_file(const std::filesystem::path& path, int flags) {
  UniqueFd fd(file_io::ops().open(path.c_str(), flags, 0666));
  if (!fd) return fail(write_error(last_os_error()));
  return fd;
}

Result<> write_all(int fd, std::span<const char> bytes) {
  if (auto ec = file_io::write_all(fd, std::string_view(bytes.data(), bytes.size())))
    return fail(write_error(ec));
  return {};
}

std::optional<uint64_t> file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return length;
}

// The next message from a helper thread. The cancel flag is looked at before every wait of 25 ms (a
// message arriving at that moment is dropped); a helper that went away without a word is a network
// failure.
template <typename T>
JobResult<T> next_message(typename detail::OneSlotChannel<T>::Receiver& from, const JobContext& ctx) {
  while (true) {
    if (cancelled(ctx)) return job_cancelled();
    auto message = from.receive_for(kPollInterval);
    if (message) return std::move(*message);
    if (message.error() == detail::ChannelWait::Closed) return job_failed(AppError::make(ErrorCode::Network));
  }
}

// Gives up on whatever the helper threads of one attempt are still doing, when the attempt ends.
class StopOnExit {
 public:
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { source_.request_stop(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// What the body reader hands to the worker: a block of bytes (empty at the end of the body) or the
// error that ended the reading.
using BodyMessage = std::variant<std::string, AppError>;

// Reads the body into fresh blocks and sends them until the end, an error, or the worker leaving. After
// waiting for the first bytes of a block it adds whatever else has already arrived, up to 64 KiB, so
// the worker wakes once per block rather than once per network piece, and nothing that arrived waits
// in this thread while the server is silent.
void read_body(http::Response response, detail::OneSlotChannel<BodyMessage>::Sender out,
               std::stop_token stop) {
  std::stop_source no_wait;
  no_wait.request_stop();
  while (true) {
    std::string block;
    block.resize_and_overwrite(kBlockSize, [](char*, size_t n) { return n; });
    auto n = response.read(std::span(block.data(), block.size()), stop);
    if (!n) {
      out.send(n.error());
      return;
    }
    if (*n == 0) {
      // The connection goes back to the pool before the worker hears of the end, ready for the next
      // model's request.
      { http::Response finished = std::move(response); }
      out.send(std::string());
      return;
    }
    size_t filled = *n;
    while (filled < block.size()) {
      // Nothing waiting, or the end or a failure: the next waiting read tells which.
      auto more = response.read(std::span(block.data() + filled, block.size() - filled), no_wait.get_token());
      if (!more || *more == 0) break;
      filled += *more;
    }
    block.resize(filled);
    if (!out.send(std::move(block))) return;
  }
}

}  // namespace

JobResult<std::string> file_sha256(const std::filesystem::path& file, const std::atomic<bool>* cancel) {
  auto handle = open_file(file, O_RDONLY);
  if (!handle) return job_failed(handle.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return job_failed(AppError::internal("sha256 unavailable"));
  }
  std::string block(kBlockSize, '\0');
  while (true) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return job_cancelled();
    const ssize_t n = file_io::ops().read(handle->get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return job_failed(write_error(last_os_error()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), block.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

JobResult<> ModelManager::download(JobContext& ctx, const std::vector<ManifestEntry>& entries,
                                   const ChangeCallback& on_change) {
  std::vector<std::string> ids;
  for (const ManifestEntry& entry : entries) ids.push_back(entry.id);
  set_downloading(std::move(ids));
  (*on_change)();

  std::error_code ec;
  std::filesystem::create_directories(model_folder_, ec);
  if (ec) return job_failed(write_error(ec));

  uint64_t needed = 0;
  for (const ManifestEntry& entry : entries) {
    const uint64_t part =
        bytes_still_needed(entry.size, file_length(model_folder_ / partial_name(entry.file)));
    needed = part > std::numeric_limits<uint64_t>::max() - needed ? std::numeric_limits<uint64_t>::max()
                                                                  : needed + part;
  }
  auto available = free_space_(model_folder_);
  if (!available) return job_failed(write_error(available.error()));
  if (!has_room_for(needed, *available)) return job_failed(AppError::make(ErrorCode::DiskFull));

  uint64_t done = 0;
  for (const ManifestEntry& entry : entries) {
    for (size_t attempt = 0;; ++attempt) {
      JobResult<> outcome = transfer(ctx, entry, done);
      if (outcome) break;
      const JobFailure& failure = outcome.error();
      const bool retry = !failure.is_cancelled() && failure.error->code == ErrorCode::Network &&
                         attempt < retry_delays_.size();
      if (!retry) return outcome;
      const auto until = std::chrono::steady_clock::now() + retry_delays_[attempt];
      for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (cancelled(ctx)) return job_cancelled();
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollInterval, until - now));
      }
    }
    (*on_change)();
    done += entry.size;
  }
  return {};
}

JobResult<> ModelManager::transfer(JobContext& ctx, const ManifestEntry& entry, uint64_t done) {
  if (cancelled(ctx)) return job_cancelled();
  const std::filesystem::path part = model_folder_ / partial_name(entry.file);
  uint64_t n = file_length(part).value_or(0);

  if (n > entry.size) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    if (ec) return job_failed(write_error(ec));
    n = 0;
  }

  if (n != entry.size) {
    const std::string prefix = std::string(default_models_base()) + "/";
    if (!entry.url.starts_with(prefix)) return job_failed(AppError::internal("invalid model URL"));
    const std::string url = config_.models_base + "/" + entry.url.substr(prefix.size());

    StopOnExit helpers;
    http::Headers headers;
    if (n > 0) headers.emplace_back("Range", "bytes=" + std::to_string(n) + "-");
    auto response = request(url, headers, ctx, helpers.token());
    if (!response) return std::unexpected(response.error());
    if (n > 0 && response->status() != 206) {
      // The server will not resume: the partial file is written again from its first byte.
      n = 0;
      if (response->status() != 200) {
        response = request(url, {}, ctx, helpers.token());
        if (!response) return std::unexpected(response.error());
      }
    }
    if (response->status() == 206) {
      if (response->header("Content-Range") != expected_content_range(n, entry.size)) {
        return job_failed(AppError::make(ErrorCode::Network));
      }
    } else if (response->status() != 200) {
      return job_failed(AppError::make(ErrorCode::Network));
    }

    auto file = open_file(part, O_WRONLY | O_CREAT | (n > 0 ? O_APPEND : O_TRUNC));
    if (!file) return job_failed(file.error());

    auto [sender, blocks] = detail::OneSlotChannel<BodyMessage>::make();
    const bool reading = platform::start_named_thread(
        "model-body",
        [response = std::move(*response), sender = std::move(sender), stop = helpers.token()]() mutable {
          read_body(std::move(response), std::move(sender), stop);
        });
    if (!reading) return job_failed(AppError::internal("could not start model reader"));

    if (auto reported = ctx.boundary(done + n); !reported) return reported;
    while (true) {
      auto message = next_message<BodyMessage>(blocks, ctx);
      if (!message) return std::unexpected(message.error());
      if (auto* error = std::get_if<AppError>(&*message)) return job_failed(std::move(*error));
      const std::string& block = std::get<std::string>(*message);
      if (block.empty()) {
        if (::fdatasync(file->get()) != 0) return job_failed(write_error(last_os_error()));
        if (n != entry.size) return job_failed(AppError::make(ErrorCode::Network));
        break;
      }
      if (block.size() > entry.size - n) {
        // More than the model holds: these bytes are not the model, and neither is the rest.
        file->close();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        return job_failed(AppError::make(ErrorCode::ModelCorrupt));
      }
      if (auto written = write_all(file->get(), block); !written) return job_failed(written.error());
      n += block.size();
      if (auto reported = ctx.boundary(done + n); !reported) return reported;
    }
  } else if (entry.size == 0) {
    auto file = open_file(part, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return job_failed(file.error());
  }

  // The digest covers every byte of the partial file, also those an earlier job wrote.
  if (auto reported = ctx.boundary(done + n); !reported) return reported;
  auto digest = file_sha256(part, ctx.cancel.get());
  if (!digest) return std::unexpected(digest.error());
  if (*digest != entry.sha256) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    if (ec) return job_failed(write_error(ec));
    return job_failed(AppError::make(ErrorCode::ModelCorrupt));
  }
  if (cancelled(ctx)) return job_cancelled();
  std::error_code ec;
  std::filesystem::rename(part, model_folder_ / entry.file, ec);
  if (ec) return job_failed(write_error(ec));
  return {};
}

JobResult<http::Response> ModelManager::request(const std::string& url, const http::Headers& headers,
                                                const JobContext& ctx, std::stop_token stop) {
  if (cancelled(ctx)) return job_cancelled();
  auto [sender, reply] = detail::OneSlotChannel<Result<http::Response>>::make();
  const bool sending = platform::start_named_thread(
      "model-request", [client = client_, url, headers, stop, sender = std::move(sender)]() mutable {
        sender.send(client.request("GET", url, headers, std::nullopt, stop));
      });
  if (!sending) return job_failed(AppError::internal("could not start model request"));
  auto result = next_message<Result<http::Response>>(reply, ctx);
  if (!result) return std::unexpected(result.error());
  if (!*result) return job_failed(std::move(result->error()));
  return std::move(**result);
}

}  // namespace corvel::models
