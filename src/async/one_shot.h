// OneShot<T>: a channel that carries at most one value from a sender to one
// awaiting receiver.
//
//   auto [sender, receiver] = OneShot<std::string>::channel();
//   // coroutine side:
//   std::optional<std::string> text = co_await receiver;  // empty: closed
//   // any other thread:
//   bool delivered = sender.send("42");  // false when the receiver is gone
//
// The sender sends at most once; a second send, or a send after the receiver
// was dropped, returns false. A sender dropped without sending closes the
// channel: the receiver completes with an empty optional instead of hanging.
// The receiver resumes on its own driving thread (ready_queue.h), never inside
// send().
//
// One shared state object is the channel's only allocation. Its state moves
// by atomic exchanges, so neither end ever waits for the other.
//
// Threads: the Sender may be used and dropped on any thread; the Receiver
// belongs to the coroutine that awaits it (one await at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

#include "async/ready_queue.h"

namespace zarnic {

enum class OneShotState : std::uint8_t {
  Empty,      // nothing sent; the receiver is not suspended on it
  Waiting,    // the receiver is suspended; `waker` is set
  Sent,       // `value` holds the value
  Closed,     // the sender went away without sending
  Abandoned,  // the receiver went away; a send now fails
};

template <class T>
class OneShot {
  struct State {
    // Moves by exchange/compare-exchange. `value` is written by the sender
    // before it publishes Sent and read by the receiver only after it sees
    // Sent; `waker` is written by the receiver before it publishes Waiting
    // and taken by whoever moves the state out of Waiting.
    std::atomic<OneShotState> state{OneShotState::Empty};
    std::optional<T> value;
    Waker waker;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // False when the channel cannot take it (already sent, or the receiver
    // has gone); the value is dropped then. The sender is spent either way.
    bool send(T value) {
      std::shared_ptr<State> state = std::move(state_);
      if (!state || state->state.load(std::memory_order_acquire) == OneShotState::Abandoned) {
        return false;
      }
      state->value.emplace(std::move(value));
      OneShotState before = state->state.exchange(OneShotState::Sent, std::memory_order_acq_rel);
      if (before == OneShotState::Waiting) std::move(state->waker).wake();
      return before != OneShotState::Abandoned;
    }

    // True until the sender has sent or closed.
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    void close() noexcept {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      if (state->state.exchange(OneShotState::Closed, std::memory_order_acq_rel) ==
          OneShotState::Waiting) {
        std::move(state->waker).wake();
      }
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { abandon(); }

    // True once the value is there or the channel is closed.
    [[nodiscard]] bool ready() const noexcept {
      OneShotState s = state_->state.load(std::memory_order_acquire);
      return s == OneShotState::Sent || s == OneShotState::Closed;
    }

    // The value, or empty when the sender went away without one. Only after
    // ready() (or the await) says so.
    [[nodiscard]] std::optional<T> take() {
      if (state_->state.load(std::memory_order_acquire) != OneShotState::Sent) return std::nullopt;
      return std::move(state_->value);
    }

    // For composing waits, as an arm of first_of (first_of.h): arm() asks
    // for `waker` to be woken when the channel completes (false, with
    // nothing armed, when it already has); disarm() takes that back (false
    // when the completion got there first, in which case its wake is on its
    // way).
    [[nodiscard]] bool arm(Waker waker) {
      state_->waker = std::move(waker);
      OneShotState expected = OneShotState::Empty;
      if (state_->state.compare_exchange_strong(expected, OneShotState::Waiting,
                                                std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        return true;
      }
      state_->waker = Waker();
      return false;
    }
    [[nodiscard]] bool disarm() {
      OneShotState expected = OneShotState::Waiting;
      if (state_->state.compare_exchange_strong(expected, OneShotState::Empty,
                                                std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        state_->waker = Waker();
        return true;
      }
      return false;
    }

    auto operator co_await() & noexcept {
      struct Awaiter {
        Receiver& receiver;
        bool await_ready() const noexcept { return receiver.ready(); }
        bool await_suspend(std::coroutine_handle<> handle) {
          return receiver.arm(Waker::current(handle));
        }
        std::optional<T> await_resume() { return receiver.take(); }
      };
      return Awaiter{*this};
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

    void abandon() noexcept {
      if (state_) state_->state.exchange(OneShotState::Abandoned, std::memory_order_acq_rel);
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  [[nodiscard]] static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(std::move(state))};
  }
};

}  // namespace zarnic
