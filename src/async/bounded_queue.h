// BoundedQueue<T>: a first-in first-out queue with room for a fixed number
// of items, many coroutine senders and one thread receiver.
//
//   BoundedQueue<Job> queue(1024);
//   // in a coroutine: suspends while the queue is full
//   co_await queue.send(std::move(job));
//   // on a receiving thread, blocking up to a deadline (none: no limit)
//   std::optional<Job> job = queue.receive_until(steady_clock::now() + 100ms);
//
// A full queue suspends the sending coroutine, never its thread. Suspended
// senders wait in one list in arrival order, whichever block_on they belong
// to: a receive that frees a slot moves the oldest waiting item straight into
// it and wakes that sender on its own driver (ready_queue.h). A slot is
// therefore never free while senders wait, and a new sender cannot overtake
// a waiting one.
//
// The receiving thread watches the queue for kReceiveWatch, then blocks on a
// condition variable that a send notifies; nothing polls beyond that watch.
// The queue is never closed: its one user, the call bridge, keeps the
// receiving side for its whole life.
//
// For waits that combine room with another event (the call bridge waits for
// room or for its call's answer) a send is also an arm of first_of
// (first_of.h): SendArm, kept by the caller.
//
// Everything other threads touch is in one State that a child process gets
// fresh after fork() (fork_registry.h): nothing queued, nobody waiting.
//
// Threads: send and SendArm from coroutines on any thread; try_receive and
// receive_until from threads that are not driving coroutines of this queue
// (at most one at a time, the caller's job); remove_if from any thread. The
// queue must outlive every send that uses it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/ready_queue.h"
#include "threads/fork_registry.h"
#include "threads/thread_annotations.h"
#include "threads/watch.h"

namespace zarnic {

enum class SendStatus : std::uint8_t {
  Queued,   // the item is in the queue
  Waiting,  // the sender waits for room
};

template <class T>
class BoundedQueue {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // One send that may have to wait for room. It lives in the sender's
  // coroutine frame and must stay put while the send waits, and so must the
  // item, which stays in the sender's keeping (the frame holds it once): a
  // send that gets queued moves from it, any other leaves it as it was.
  class SendWaiter {
   public:
    explicit SendWaiter(T& item) : item_(&item) {}
    SendWaiter(const SendWaiter&) = delete;
    SendWaiter& operator=(const SendWaiter&) = delete;

    // Queued once the send has finished.
    [[nodiscard]] SendStatus status() const noexcept { return status_; }

   private:
    friend class BoundedQueue;
    // All below guarded by the queue's state mutex while the waiter is
    // linked.
    T* item_;
    Waker waker_;
    SendWaiter* next_ = nullptr;
    SendWaiter* prev_ = nullptr;
    bool linked_ = false;
    SendStatus status_ = SendStatus::Waiting;
  };

  class SendAwaiter {
   public:
    SendAwaiter(BoundedQueue& queue, T item) : queue_(queue), item_(std::move(item)), waiter_(item_) {}
    SendAwaiter(const SendAwaiter&) = delete;
    SendAwaiter& operator=(const SendAwaiter&) = delete;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
      return queue_.begin_send(waiter_, Waker::current(handle)) == SendStatus::Waiting;
    }
    void await_resume() const noexcept {}

   private:
    BoundedQueue& queue_;
    T item_;
    SendWaiter waiter_;  // refers to item_
  };

  // A send of `item`, which the caller keeps, as an arm of first_of: ready()
  // queues the item if there is room, arm() waits for room (false when the
  // item got queued meanwhile), disarm() withdraws the waiting send (false
  // when it got queued first). Stays put while armed.
  class SendArm {
   public:
    SendArm(BoundedQueue& queue, T& item) : queue_(queue), waiter_(item) {}
    SendArm(const SendArm&) = delete;
    SendArm& operator=(const SendArm&) = delete;

    [[nodiscard]] bool ready() {
      return waiter_.status() == SendStatus::Queued || queue_.try_send(waiter_);
    }
    [[nodiscard]] bool arm(Waker waker) {
      return queue_.begin_send(waiter_, std::move(waker)) == SendStatus::Waiting;
    }
    [[nodiscard]] bool disarm() { return queue_.withdraw(waiter_); }
    // Queued once the item is in the queue.
    [[nodiscard]] SendStatus status() const noexcept { return waiter_.status(); }

   private:
    BoundedQueue& queue_;
    SendWaiter waiter_;
  };

  // How long an empty queue's receiver watches for an item before it sleeps.
  // A host serving a stream of calls (one at a time, or a thread executing
  // while others do) then takes the next request without being woken
  // (bench/RESULTS.md, "Measurements behind constants": "the receiver's
  // watch").
  static constexpr std::chrono::microseconds kReceiveWatch{20};

  explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  [[nodiscard]] SendAwaiter send(T item) { return SendAwaiter(*this, std::move(item)); }

  // Queues the waiter's item if there is room (Queued); otherwise links the
  // waiter at the back of the senders waiting for room (Waiting). `waker`
  // is woken once, when the item is queued.
  SendStatus begin_send(SendWaiter& waiter, Waker waker) {
    State& state = *state_;
    MutexLock lock(state.mutex);
    if (state.count < capacity_) {
      push_locked(state, std::move(*waiter.item_));
      waiter.status_ = SendStatus::Queued;
      const bool notify = state.receivers_asleep > 0;
      lock.unlock();
      if (notify) state.items_cv.notify_one();
      return SendStatus::Queued;
    }
    waiter.waker_ = std::move(waker);
    link_back_locked(state, waiter);
    return SendStatus::Waiting;
  }

  // Queues the waiter's item if there is room (true); otherwise leaves it
  // as it was, not waiting.
  [[nodiscard]] bool try_send(SendWaiter& waiter) {
    State& state = *state_;
    MutexLock lock(state.mutex);
    if (state.count == capacity_) return false;
    push_locked(state, std::move(*waiter.item_));
    waiter.status_ = SendStatus::Queued;
    const bool notify = state.receivers_asleep > 0;
    lock.unlock();
    if (notify) state.items_cv.notify_one();
    return true;
  }

  // Takes a waiting send back before its item is queued: true when it was
  // still waiting (it will not be woken; the item stays with it), false when
  // it was not waiting (queued already, its wake perhaps on its way).
  bool withdraw(SendWaiter& waiter) {
    State& state = *state_;
    MutexLock lock(state.mutex);
    if (!waiter.linked_) return false;
    unlink_locked(state, waiter);
    waiter.waker_ = Waker();
    return true;
  }

  // The oldest item, without waiting.
  [[nodiscard]] std::optional<T> try_receive() {
    State& state = *state_;
    Waker admitted;
    std::optional<T> item;
    {
      MutexLock lock(state.mutex);
      if (state.count == 0) return std::nullopt;
      item = pop_locked(state, admitted);
    }
    if (admitted) std::move(admitted).wake();
    return item;
  }

  // The oldest item, blocking the calling thread until one arrives or the
  // deadline passes (then empty).
  [[nodiscard]] std::optional<T> receive_until(Deadline deadline) {
    State& state = *state_;
    Waker admitted;
    std::optional<T> item;
    if (state.count_hint.load(std::memory_order_acquire) == 0) {
      auto span = kReceiveWatch;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
        span = std::clamp(left, std::chrono::microseconds(0), kReceiveWatch);
      }
      watch_for([&state] { return state.count_hint.load(std::memory_order_acquire) != 0; }, span);
    }
    {
      MutexLock lock(state.mutex);
      if (state.count == 0) {
        ++state.receivers_asleep;
        while (state.count == 0) {
          if (!deadline) {
            state.items_cv.wait(lock.native());
          } else if (state.items_cv.wait_until(lock.native(), *deadline) == std::cv_status::timeout) {
            break;
          }
        }
        --state.receivers_asleep;
      }
      if (state.count == 0) return std::nullopt;
      item = pop_locked(state, admitted);
    }
    if (admitted) std::move(admitted).wake();
    return item;
  }

  // Removes every queued item that `doomed(item)` picks and hands the freed
  // slots to the oldest waiting senders. The others keep their order.
  template <class Doomed>
  void remove_if(Doomed doomed) {
    State& state = *state_;
    std::vector<Waker> admitted;
    std::vector<T> removed;  // destroyed after the lock is let go
    bool notify = false;
    {
      MutexLock lock(state.mutex);
      const std::size_t size = state.ring.size();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < state.count; ++i) {
        std::optional<T>& slot = state.ring[(state.head + i) % size];
        if (doomed(std::as_const(*slot))) {
          removed.push_back(std::move(*slot));
          slot.reset();
          continue;
        }
        if (kept != i) {
          state.ring[(state.head + kept) % size] = std::move(slot);
          slot.reset();
        }
        ++kept;
      }
      if (kept == state.count) return;
      state.count = kept;
      state.count_hint.store(state.count, std::memory_order_release);
      while (state.count < capacity_ && state.first_waiter != nullptr) {
        SendWaiter& waiter = *state.first_waiter;
        unlink_locked(state, waiter);
        push_locked(state, std::move(*waiter.item_));
        waiter.status_ = SendStatus::Queued;
        admitted.push_back(std::move(waiter.waker_));
      }
      notify = !admitted.empty() && state.receivers_asleep > 0;
    }
    if (notify) state.items_cv.notify_one();
    for (Waker& waker : admitted) std::move(waker).wake();
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t size() const {
    MutexLock lock(state_->mutex);
    return state_->count;
  }
  [[nodiscard]] std::size_t waiting_senders() const {
    MutexLock lock(state_->mutex);
    return state_->waiting;
  }

 private:
  struct State {
    Mutex mutex;                       // brief: never held across a wait other than items_cv
    std::condition_variable items_cv;  // a receiver sleeps here while the queue is empty
    // Invariant: a sender waits only while count == capacity_.
    std::vector<std::optional<T>> ring ZARNIC_GUARDED_BY(mutex);  // count items from head, wrapping
    std::size_t head ZARNIC_GUARDED_BY(mutex) = 0;
    std::size_t count ZARNIC_GUARDED_BY(mutex) = 0;
    // count as last stored under mutex, for watching without the lock.
    std::atomic<std::size_t> count_hint{0};
    SendWaiter* first_waiter ZARNIC_GUARDED_BY(mutex) = nullptr;  // oldest waiting sender
    SendWaiter* last_waiter ZARNIC_GUARDED_BY(mutex) = nullptr;
    std::size_t waiting ZARNIC_GUARDED_BY(mutex) = 0;
    std::size_t receivers_asleep ZARNIC_GUARDED_BY(mutex) = 0;  // a send notifies only when non-zero
  };

  // The ring grows by doubling up to the capacity, so a queue that never
  // fills never holds room for all of it.
  void push_locked(State& state, T&& item) ZARNIC_REQUIRES(state.mutex) {
    if (state.count == state.ring.size()) grow_locked(state);
    state.ring[(state.head + state.count) % state.ring.size()].emplace(std::move(item));
    ++state.count;
    state.count_hint.store(state.count, std::memory_order_release);
  }

  void grow_locked(State& state) ZARNIC_REQUIRES(state.mutex) {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<std::size_t>(8, 2 * state.ring.size())));
    for (std::size_t i = 0; i < state.count; ++i) {
      bigger[i] = std::move(state.ring[(state.head + i) % state.ring.size()]);
    }
    state.ring.swap(bigger);
    state.head = 0;
  }

  // Takes the oldest item and hands the freed slot to the oldest waiting
  // sender, whose waker comes back in `admitted` to be woken after unlocking.
  T pop_locked(State& state, Waker& admitted) ZARNIC_REQUIRES(state.mutex) {
    std::optional<T>& slot = state.ring[state.head];
    T item = std::move(*slot);
    slot.reset();
    state.head = (state.head + 1) % state.ring.size();
    --state.count;
    state.count_hint.store(state.count, std::memory_order_release);
    if (SendWaiter* waiter = state.first_waiter) {
      unlink_locked(state, *waiter);
      push_locked(state, std::move(*waiter->item_));
      waiter->status_ = SendStatus::Queued;
      admitted = std::move(waiter->waker_);
    }
    return item;
  }

  static void link_back_locked(State& state, SendWaiter& waiter) ZARNIC_REQUIRES(state.mutex) {
    waiter.prev_ = state.last_waiter;
    waiter.next_ = nullptr;
    (state.last_waiter ? state.last_waiter->next_ : state.first_waiter) = &waiter;
    state.last_waiter = &waiter;
    waiter.linked_ = true;
    ++state.waiting;
  }

  static void unlink_locked(State& state, SendWaiter& waiter) ZARNIC_REQUIRES(state.mutex) {
    (waiter.prev_ ? waiter.prev_->next_ : state.first_waiter) = waiter.next_;
    (waiter.next_ ? waiter.next_->prev_ : state.last_waiter) = waiter.prev_;
    waiter.next_ = waiter.prev_ = nullptr;
    waiter.linked_ = false;
    --state.waiting;
  }

  const std::size_t capacity_;
  ForkFresh<State> state_;
};

}  // namespace zarnic
