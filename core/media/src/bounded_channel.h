// A channel of at most `capacity` messages between two threads. The sender blocks while it is full,
// the receiver while it is empty; either side may leave at any time, and the other side sees it:
// a sender that finds the receiver gone drops its message, a receiver that finds the sender gone
// still gets every message sent before, then the end. Messages are moved, never copied.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel::detail {

template <typename T>
class BoundedChannel {
  struct State {
    explicit State(size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    size_t capacity;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() { close(); }

    // Waits for room and queues `value`. False when the receiver has gone; the value is dropped.
    bool send(T value) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock,
                           [&] { return state_->queue.size() < state_->capacity || state_->receiver_gone; });
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(value));
      lock.unlock();
      state_->changed.notify_all();
      return true;
    }

    // The receiver sees the end once it has taken what is queued.
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next message; none once the sender has gone and nothing is left.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->queue.empty() || state_->sender_gone; });
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      state_->changed.notify_all();
      return value;
    }

    // The sender's next send fails; whatever is queued is dropped (outside the lock).
    void close() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
      }
      state_->changed.notify_all();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace corvel::detail
