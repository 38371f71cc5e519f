// A channel that holds at most one message between a helper thread and the thread that waits for it.
// The helper blocks while the slot is full, so at most one message is ever in flight; the waiting side
// polls with a time-out so that it can look at a cancel flag between waits. Either side may leave at any
// time: the state is shared, so a detached helper never touches memory that its waiter has released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvel::detail {

enum class ChannelWait {
  TimedOut,  // nothing arrived within the wait
  Closed,    // the sender has gone without sending anything further
};

template <typename T>
class OneSlotChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> slot;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
    }

    // Waits until the slot is free and puts `value` into it. False when the receiver has gone; the
    // value is then dropped.
    bool send(T value) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->slot.has_value() || state_->receiver_gone; });
      if (state_->receiver_gone) return false;
      state_->slot.emplace(std::move(value));
      lock.unlock();
      state_->changed.notify_all();
      return true;
    }

   private:
    friend class OneSlotChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::optional<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->slot);
      }
      state_->changed.notify_all();
      // `dropped` (a response, say) is released here, outside the lock.
    }

    // The next message, or why none came within `timeout`. A message sent just before the sender
    // left is still delivered.
    std::expected<T, ChannelWait> receive_for(std::chrono::steady_clock::duration timeout) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(lock, timeout,
                               [&] { return state_->slot.has_value() || state_->sender_gone; });
      if (state_->slot) {
        T value = std::move(*state_->slot);
        state_->slot.reset();
        lock.unlock();
        state_->changed.notify_all();
        return value;
      }
      return std::unexpected(state_->sender_gone ? ChannelWait::Closed : ChannelWait::TimedOut);
    }

   private:
    friend class OneSlotChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace corvel::detail
