/*
 * Carries outgoing messages from any thread to a consumer that drains them. `post` appends under
 * the mutex, wakes waiters and then calls the wake callback, `drain` takes everything at once, and
 * `close` makes later posts fail. `AppHandle` posts events and replies onto the shared queue and
 * guards its state pointer with its own mutex.
 */
#include "corvel/app/transport.h"

namespace corvel::app {

void MessageQueue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

bool MessageQueue::post(Outgoing message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(message));
    // The callback is copied under the lock and called after the lock is released, so it may take
    // the queue's lock itself without deadlocking.
    wake = wake_;
  }
  changed_.notify_all();
  if (wake) wake();
  return true;
}

std::vector<Outgoing> MessageQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<Outgoing> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool MessageQueue::wait_for(const std::function<bool(const Outgoing&)>& done,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // True as soon as any still-queued message passes `done`; false once the timeout passes without
  // one.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& m : queue_) {
      if (done(m)) return true;
    }
    return false;
  });
}

void MessageQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

AppHandle::AppHandle(std::shared_ptr<MessageQueue> queue, std::shared_ptr<SystemServices> system)
    : queue_(std::move(queue)), system_(std::move(system)) {}

bool AppHandle::emit(std::string_view event, Json payload) const {
  return queue_->post(EventMessage{std::string(event), std::move(payload)});
}

Result<> AppHandle::emit_checked(std::string_view event, Json payload) const {
  if (!emit(event, std::move(payload))) return fail(AppError::internal("event failed"));
  return {};
}

void AppHandle::reply(CommandReply reply) const { queue_->post(std::move(reply)); }

std::shared_ptr<ShellState> AppHandle::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void AppHandle::set_state(std::shared_ptr<ShellState> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

}  // namespace corvel::app
