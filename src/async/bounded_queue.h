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
// room or for its call's answer) the send is also offered in two steps:
// begin_send() and withdraw() on a SendWaiter that the caller keeps.
//
// Threads: send / begin_send / withdraw from coroutines on any thread;
// try_receive and receive_until from threads that are not driving coroutines
// of this queue (at most one at a time, the caller's job); remove_if from
// any thread. The queue must outlive every send that uses it.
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
#include "async/thread_annotations.h"
#include "async/watch.h"

namespace zarnic {

enum class SendStatus : std::uint8_t {
  Queued,   // the item is in the queue
  Waiting,  // the sender waits for room (begin_send only)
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

    // Queued once the send has finished (begin_send did not answer Waiting,
    // or the sender was woken).
    [[nodiscard]] SendStatus status() const noexcept { return status_; }
    // The item, as the sender keeps it (moved from once queued).
    [[nodiscard]] T& item() noexcept { return *item_; }

   private:
    friend class BoundedQueue;
    // All below guarded by the queue's mutex_ while the waiter is linked.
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
      return queue_.begin_send(waiter_, handle) == SendStatus::Waiting;
    }
    void await_resume() const noexcept {}

   private:
    BoundedQueue& queue_;
    T item_;
    SendWaiter waiter_;  // refers to item_
  };

  // How long an empty queue's receiver watches for an item before it sleeps.
  // A host serving a stream of calls (one at a time, or a thread executing
  // while others do) then takes the next request without being woken: a
  // served round trip from Python took 21 us with no watch, 8 us with it.
  static constexpr std::chrono::microseconds kReceiveWatch{20};

  explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  [[nodiscard]] SendAwaiter send(T item) { return SendAwaiter(*this, std::move(item)); }

  // Queues the waiter's item if there is room (Queued); otherwise links the
  // waiter, which `handle` is suspending for, at the back of the senders
  // waiting for room (Waiting). It is woken once, when its item is queued.
  SendStatus begin_send(SendWaiter& waiter, std::coroutine_handle<> handle) {
    MutexLock lock(mutex_);
    if (count_ < capacity_) {
      push_locked(std::move(*waiter.item_));
      waiter.status_ = SendStatus::Queued;
      const bool notify = receivers_asleep_ > 0;
      lock.unlock();
      if (notify) items_cv_.notify_one();
      return SendStatus::Queued;
    }
    waiter.waker_ = Waker::current(handle);
    link_back_locked(waiter);
    return SendStatus::Waiting;
  }

  // Takes a waiting send back before its item is queued: true when it was
  // still waiting (it will not be woken; the item stays with it), false when
  // it has already been queued (its wake is on its way).
  bool withdraw(SendWaiter& waiter) {
    MutexLock lock(mutex_);
    if (!waiter.linked_) return false;
    unlink_locked(waiter);
    waiter.waker_ = Waker();
    return true;
  }

  // The oldest item, without waiting.
  [[nodiscard]] std::optional<T> try_receive() {
    Waker admitted;
    std::optional<T> item;
    {
      MutexLock lock(mutex_);
      if (count_ == 0) return std::nullopt;
      item = pop_locked(admitted);
    }
    if (admitted) std::move(admitted).wake();
    return item;
  }

  // The oldest item, blocking the calling thread until one arrives or the
  // deadline passes (then empty).
  [[nodiscard]] std::optional<T> receive_until(Deadline deadline) {
    Waker admitted;
    std::optional<T> item;
    if (count_hint_.load(std::memory_order_acquire) == 0) {
      auto span = kReceiveWatch;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
        span = std::clamp(left, std::chrono::microseconds(0), kReceiveWatch);
      }
      watch_for([this] { return count_hint_.load(std::memory_order_acquire) != 0; }, span);
    }
    {
      MutexLock lock(mutex_);
      if (count_ == 0) {
        ++receivers_asleep_;
        while (count_ == 0) {
          if (!deadline) {
            items_cv_.wait(lock.native());
          } else if (items_cv_.wait_until(lock.native(), *deadline) == std::cv_status::timeout) {
            break;
          }
        }
        --receivers_asleep_;
      }
      if (count_ == 0) return std::nullopt;
      item = pop_locked(admitted);
    }
    if (admitted) std::move(admitted).wake();
    return item;
  }

  // Removes every queued item that `doomed(item)` picks and hands the freed
  // slots to the oldest waiting senders. The others keep their order.
  template <class Doomed>
  void remove_if(Doomed doomed) {
    std::vector<Waker> admitted;
    std::vector<T> removed;  // destroyed after the lock is let go
    bool notify = false;
    {
      MutexLock lock(mutex_);
      const std::size_t size = ring_.size();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < count_; ++i) {
        std::optional<T>& slot = ring_[(head_ + i) % size];
        if (doomed(std::as_const(*slot))) {
          removed.push_back(std::move(*slot));
          slot.reset();
          continue;
        }
        if (kept != i) {
          ring_[(head_ + kept) % size] = std::move(slot);
          slot.reset();
        }
        ++kept;
      }
      if (kept == count_) return;
      count_ = kept;
      count_hint_.store(count_, std::memory_order_release);
      while (count_ < capacity_ && first_waiter_ != nullptr) {
        SendWaiter& waiter = *first_waiter_;
        unlink_locked(waiter);
        push_locked(std::move(*waiter.item_));
        waiter.status_ = SendStatus::Queued;
        admitted.push_back(std::move(waiter.waker_));
      }
      notify = !admitted.empty() && receivers_asleep_ > 0;
    }
    if (notify) items_cv_.notify_one();
    for (Waker& waker : admitted) std::move(waker).wake();
  }

  // For the child of a fork(), where the threads that used the queue are
  // gone: fresh locks, nothing queued, nobody waiting. What was there is left
  // behind untouched, since waking or destroying it would reach into the
  // drivers of threads that do not exist (see fork_registry.h).
  // (No lock: the child has no other thread.)
  void after_fork_in_child() noexcept ZARNIC_NO_THREAD_SAFETY_ANALYSIS {
    mutex_.reset_after_fork();
    std::construct_at(&items_cv_);
    std::construct_at(&ring_);
    head_ = 0;
    count_ = 0;
    count_hint_.store(0, std::memory_order_relaxed);
    first_waiter_ = last_waiter_ = nullptr;
    waiting_ = 0;
    receivers_asleep_ = 0;
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t size() const {
    MutexLock lock(mutex_);
    return count_;
  }
  [[nodiscard]] std::size_t waiting_senders() const {
    MutexLock lock(mutex_);
    return waiting_;
  }

 private:
  // The ring grows by doubling up to the capacity, so a queue that never
  // fills never holds room for all of it.
  void push_locked(T&& item) ZARNIC_REQUIRES(mutex_) {
    if (count_ == ring_.size()) grow_locked();
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(item));
    ++count_;
    count_hint_.store(count_, std::memory_order_release);
  }

  void grow_locked() ZARNIC_REQUIRES(mutex_) {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<std::size_t>(8, 2 * ring_.size())));
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_.swap(bigger);
    head_ = 0;
  }

  // Takes the oldest item and hands the freed slot to the oldest waiting
  // sender, whose waker comes back in `admitted` to be woken after unlocking.
  T pop_locked(Waker& admitted) ZARNIC_REQUIRES(mutex_) {
    std::optional<T>& slot = ring_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    count_hint_.store(count_, std::memory_order_release);
    if (SendWaiter* waiter = first_waiter_) {
      unlink_locked(*waiter);
      push_locked(std::move(*waiter->item_));
      waiter->status_ = SendStatus::Queued;
      admitted = std::move(waiter->waker_);
    }
    return item;
  }

  void link_back_locked(SendWaiter& waiter) ZARNIC_REQUIRES(mutex_) {
    waiter.prev_ = last_waiter_;
    waiter.next_ = nullptr;
    (last_waiter_ ? last_waiter_->next_ : first_waiter_) = &waiter;
    last_waiter_ = &waiter;
    waiter.linked_ = true;
    ++waiting_;
  }

  void unlink_locked(SendWaiter& waiter) ZARNIC_REQUIRES(mutex_) {
    (waiter.prev_ ? waiter.prev_->next_ : first_waiter_) = waiter.next_;
    (waiter.next_ ? waiter.next_->prev_ : last_waiter_) = waiter.prev_;
    waiter.next_ = waiter.prev_ = nullptr;
    waiter.linked_ = false;
    --waiting_;
  }

  const std::size_t capacity_;
  mutable Mutex mutex_;                 // brief: never held across a wait other than items_cv_
  std::condition_variable items_cv_;    // a receiver sleeps here while the queue is empty
  // Invariant: a sender waits only while count_ == capacity_.
  std::vector<std::optional<T>> ring_ ZARNIC_GUARDED_BY(mutex_);  // count_ items from head_, wrapping
  std::size_t head_ ZARNIC_GUARDED_BY(mutex_) = 0;
  std::size_t count_ ZARNIC_GUARDED_BY(mutex_) = 0;
  // count_ as last stored under mutex_, for watching without the lock.
  std::atomic<std::size_t> count_hint_{0};
  SendWaiter* first_waiter_ ZARNIC_GUARDED_BY(mutex_) = nullptr;  // oldest waiting sender
  SendWaiter* last_waiter_ ZARNIC_GUARDED_BY(mutex_) = nullptr;
  std::size_t waiting_ ZARNIC_GUARDED_BY(mutex_) = 0;
  std::size_t receivers_asleep_ ZARNIC_GUARDED_BY(mutex_) = 0;  // a send notifies only when non-zero
};

}  // namespace zarnic
