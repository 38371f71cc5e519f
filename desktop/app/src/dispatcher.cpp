#include "corvel/app/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "corvel/app/commands.h"
#include "corvel/logging.h"

namespace corvel::app {

// A fixed set of threads that run background commands' blocking bodies from one queue, several at
// a time. A task is called with true to run, or with false when the pool stops before it started.
class BlockingPool {
 public:
  using Task = std::move_only_function<void(bool run)>;

  explicit BlockingPool(size_t threads) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }

  ~BlockingPool() {
    std::deque<Task> left;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      left.swap(queue_);
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
    for (auto& task : left) task(false);
  }

  void submit(Task task) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        queue_.push_back(std::move(task));
        task = nullptr;
      }
    }
    if (task) {
      task(false);
      return;
    }
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task(true);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

Json error_value(AppError error) { return std::move(error).into_command_error(); }

namespace {

// The id in an internal error's message ("... (code E_INTERNAL-<id>) ..."), or empty.
std::string_view internal_error_id(std::string_view message) {
  constexpr std::string_view kMark = "E_INTERNAL-";
  const auto at = message.find(kMark);
  if (at == std::string_view::npos) return {};
  const auto id = message.substr(at + kMark.size(), 36);
  return is_uuid(id) ? id : std::string_view{};
}

std::string_view text_of(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                     : std::string_view{};
}

// The user reads only "E_INTERNAL-<id>"; the log is where that id leads to what went wrong. Written
// once per failed call, whichever command and thread answered it.
void log_internal_error(std::string_view command, const Json& error) {
  if (!error.is_object() || text_of(error, "code") != "E_INTERNAL") return;
  logging::log(
      logging::Level::Error, logging::kStudio, "command failed",
      {logging::text("command", command), logging::text("id", internal_error_id(text_of(error, "message"))),
       logging::text("detail", text_of(error, "detail"))});
}

}  // namespace

namespace detail {
Outcome state_missing() { return std::unexpected(error_value(AppError::internal("app state not ready"))); }
}  // namespace detail

Dispatcher::Dispatcher(std::shared_ptr<AppHandle> app, size_t blocking_threads)
    : Dispatcher(std::move(app), commands::table(), blocking_threads) {}

Dispatcher::Dispatcher(std::shared_ptr<AppHandle> app, std::vector<Command> table, size_t blocking_threads)
    : app_(std::move(app)),
      table_(std::move(table)),
      pool_(std::make_unique<BlockingPool>(blocking_threads)) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::dispatch(std::string_view name, const Json& args, CallId call) {
  const Command* command = nullptr;
  for (const auto& row : table_) {
    if (row.name == name) {
      command = &row;
      break;
    }
  }
  if (command == nullptr) return false;

  auto answer = [app = app_, call, name = std::string(command->name)](Outcome outcome) {
    const bool ok = outcome.has_value();
    if (!ok) log_internal_error(name, outcome.error());
    app->reply(CommandReply{call, ok, ok ? std::move(*outcome) : std::move(outcome.error())});
  };

  if (command->runs == Runs::MainThread) {
    answer(command->run(args, *app_));
    return true;
  }

  // The blocking body runs on the pool; whatever keeps it from completing (an exception, the pool
  // stopping first) answers the command's task failure text.
  pool_->submit([app = app_, run = command->run, failure = std::string(command->failure),
                 name = std::string(name), args, answer](bool go) {
    auto failed = [&] { return Outcome(std::unexpected(error_value(AppError::internal(failure)))); };
    if (!go) {
      answer(failed());
      return;
    }
    try {
      answer(run(args, *app));
    } catch (const std::exception& e) {
      logging::log(logging::Level::Error, logging::kStudio, "command task failed",
                   {logging::text("command", name), logging::text("error", e.what())});
      answer(failed());
    } catch (...) {
      logging::log(logging::Level::Error, logging::kStudio, "command task failed",
                   {logging::text("command", name)});
      answer(failed());
    }
  });
  return true;
}

}  // namespace corvel::app
