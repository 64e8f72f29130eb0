// first_of: waits for whichever of several events comes first, and takes
// the others back.
//
//   auto [sender_a, a] = OneShot<int>::channel();
//   auto [sender_b, b] = OneShot<int>::channel();
//   std::size_t first = co_await first_of(a, b);  // 0 or 1
//   // the other is withdrawn: it wakes nothing any more
//
// Each event is an arm, an object the caller keeps for the whole await:
//
//   bool ready();          complete already (an arm may complete here: a
//                          send that finds room in its queue)
//   bool arm(Waker w);     asks for `w` to be woken on completion; false,
//                          with nothing armed, when it has completed
//   bool disarm();         takes that back; false when the completion got
//                          there first (its wake is then on its way)
//
// OneShot<T>::Receiver and BoundedQueue<T>::SendArm are arms.
//
// The result is the index of the arm whose completion resumed the awaiting
// coroutine (with several ready at once, the first of them in argument
// order). Every other arm is withdrawn before the await returns; one of them
// may have completed meanwhile all the same, which only that arm can tell
// (a channel's ready(), a send's status()).
//
// The coroutine resumes exactly once, on its own driver (ready_queue.h),
// however many arms complete and on whichever threads. When no arm is ready
// at once, the awaiter makes one small gate that it shares with the wakers
// it arms; the gate's one state word records the first completion. The
// first arm to reach the gate wakes the coroutine, and any later one finds
// the word taken and does nothing else. A late wake therefore touches only
// the gate, which its waker keeps alive, never the coroutine's frame: a
// frame destroyed where it waits (an abandoned execution) only withdraws its
// arms, and whatever was on its way goes nowhere.
//
// Threads: the awaiting coroutine's (inside block_on); arms complete on any
// thread.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "async/ready_queue.h"

namespace zarnic {

template <class A>
concept FirstOfArm = requires(A& arm, Waker waker) {
  { arm.ready() } -> std::convertible_to<bool>;
  { arm.arm(std::move(waker)) } -> std::convertible_to<bool>;
  { arm.disarm() } -> std::convertible_to<bool>;
};

namespace detail {

// Shared by an awaiter and the wakers of its armed arms.
template <std::size_t N>
class FirstOfGate {
 public:
  static constexpr std::uint32_t kUndecided = ~std::uint32_t{0};

  explicit FirstOfGate(Waker waker) noexcept : waker_(std::move(waker)) {
    for (std::uint32_t i = 0; i < N; ++i) entries_[i].init(this, i);
  }

  // The target for arm `index`'s waker, sharing the gate's ownership.
  [[nodiscard]] static std::shared_ptr<WakeTarget> entry(const std::shared_ptr<FirstOfGate>& gate,
                                                         std::uint32_t index) {
    return std::shared_ptr<WakeTarget>(gate, &gate->entries_[index]);
  }

  // True when arm `index` is the first to complete.
  [[nodiscard]] bool claim(std::uint32_t index) noexcept {
    std::uint32_t expected = kUndecided;
    return winner_.compare_exchange_strong(expected, index, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
  }

  // The arm that claimed the gate; only once one has.
  [[nodiscard]] std::uint32_t winner() const noexcept {
    return winner_.load(std::memory_order_acquire);
  }

 private:
  class Entry final : public WakeTarget {
   public:
    void init(FirstOfGate* gate, std::uint32_t index) noexcept {
      gate_ = gate;
      index_ = index;
    }
    // An arm completed on some thread: the first one through resumes the
    // coroutine, the rest stop here.
    void wake(std::coroutine_handle<>) override {
      if (gate_->claim(index_)) std::move(gate_->waker_).wake();
    }

   private:
    FirstOfGate* gate_ = nullptr;
    std::uint32_t index_ = 0;
  };

  // The one state word: kUndecided, then the index of the first arm to
  // complete, for good. The claim's acquire-release orders everything the
  // winner did before it ahead of the coroutine's resumption.
  std::atomic<std::uint32_t> winner_{kUndecided};
  // The awaiting coroutine's own waker: written before any arm is armed,
  // then taken only by the winner.
  Waker waker_;
  std::array<Entry, N> entries_;
};

template <FirstOfArm... Arms>
class FirstOfAwaiter {
  static constexpr std::size_t kArms = sizeof...(Arms);
  static_assert(kArms >= 1 && kArms <= 32, "first_of takes 1 to 32 arms");
  using Gate = FirstOfGate<kArms>;

 public:
  explicit FirstOfAwaiter(Arms&... arms) noexcept : arms_(arms...) {}
  FirstOfAwaiter(const FirstOfAwaiter&) = delete;
  FirstOfAwaiter& operator=(const FirstOfAwaiter&) = delete;

  // Destroyed while it waits (the frame destroyed where it is suspended):
  // takes back every arm it left armed, so that none of them is kept
  // waiting on this coroutine.
  ~FirstOfAwaiter() { withdraw_except(kNoArm); }

  bool await_ready() {
    return each_until([this](auto& arm, std::size_t index) {
      if (!arm.ready()) return false;
      first_ = static_cast<std::uint32_t>(index);
      return true;
    });
  }

  // Arms every arm in order until one turns out complete. False (resume at
  // once) when that one is the first completion; true when the coroutine
  // waits, or when another arm has completed first and its wake is queued.
  bool await_suspend(std::coroutine_handle<> handle) {
    gate_ = std::make_shared<Gate>(Waker::current(handle));
    bool wait = true;
    each_until([&](auto& arm, std::size_t index) {
      const auto i = static_cast<std::uint32_t>(index);
      if (arm.arm(Waker(handle, Gate::entry(gate_, i)))) {
        armed_ |= std::uint32_t{1} << i;
        return false;
      }
      // Complete already: the coroutine goes on now unless another arm got
      // through the gate first (then that arm's wake resumes it).
      wait = !gate_->claim(i);
      return true;
    });
    return wait;
  }

  // The index of the arm that completed first; every other arm is withdrawn.
  std::size_t await_resume() {
    if (gate_) first_ = gate_->winner();
    withdraw_except(first_);
    return first_;
  }

 private:
  static constexpr std::uint32_t kNoArm = kArms;

  // Calls visit(arm, index) for the arms in order until one returns true;
  // true when one did.
  template <class Visit>
  bool each_until(Visit visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (visit(std::get<I>(arms_), I) || ...);
    }(std::index_sequence_for<Arms...>{});
  }

  void withdraw_except(std::size_t keep) {
    if (armed_ == 0) return;
    each_until([&](auto& arm, std::size_t index) {
      if (index != keep && (armed_ & (std::uint32_t{1} << index)) != 0) {
        static_cast<void>(arm.disarm());  // false: completed too; its wake stops at the gate
      }
      return false;
    });
    armed_ = 0;
  }

  std::tuple<Arms&...> arms_;
  std::shared_ptr<Gate> gate_;  // made only when the coroutine has to wait
  std::uint32_t armed_ = 0;     // bit i: arm i was armed and not yet withdrawn
  std::uint32_t first_ = kNoArm;
};

}  // namespace detail

// Awaits the first of `arms` to complete; see the top of this header.
template <FirstOfArm... Arms>
[[nodiscard]] detail::FirstOfAwaiter<Arms...> first_of(Arms&... arms) noexcept {
  return detail::FirstOfAwaiter<Arms...>(arms...);
}

}  // namespace zarnic
