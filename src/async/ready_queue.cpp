/*
 * Passes coroutine handles from the threads that complete events to the one thread that resumes
 * them. A wake pushes its handle under the queue's lock; the driver swaps out everything queued in
 * one go. A thread-local pointer, set while a DriverScope lives, tells a suspending coroutine
 * which queue its waker gets.
 */
#include "async/ready_queue.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "threads/watch.h"

namespace zarnic {
namespace detail {
namespace {
// Points at the shared handle that block_on keeps on its stack.
thread_local const std::shared_ptr<ReadyQueue>* current_queue = nullptr;
}  // namespace

void ReadyQueue::push(std::coroutine_handle<> handle) {
  bool notify;
  {
    MutexLock lock(mutex_);
    ready_.push_back(handle);
    // Read under the lock that the driver holds from finding ready_ empty until it waits, so no
    // push slips between the two unnoticed.
    notify = driver_asleep_;
    pending_.store(true, std::memory_order_release);
  }
  if (notify) ready_cv_.notify_one();
}

void ReadyQueue::take_all(std::vector<std::coroutine_handle<>>& batch) { take(batch, nullptr); }

void ReadyQueue::take_all_until(std::vector<std::coroutine_handle<>>& batch,
                                std::chrono::steady_clock::time_point until) {
  take(batch, &until);
}

void ReadyQueue::take(std::vector<std::coroutine_handle<>>& batch,
                      const std::chrono::steady_clock::time_point* until) {
  if (!pending_.load(std::memory_order_acquire)) {
    // The outcome is ignored: ready_ is checked again under the lock.
    watch_for([this] { return pending_.load(std::memory_order_acquire); }, kWatch);
  }
  MutexLock lock(mutex_);
  if (ready_.empty()) {
    driver_asleep_ = true;
    if (until) {
      // A spurious wake loops again; a handle pushed just as the time runs out is still taken by
      // the swap below.
      while (ready_.empty() && ready_cv_.wait_until(lock.native(), *until) == std::cv_status::no_timeout) {
      }
    } else {
      while (ready_.empty()) ready_cv_.wait(lock.native());
    }
    driver_asleep_ = false;
  }
  // Handles left in `batch` would be queued again here, hence it must come in empty.
  batch.swap(ready_);
  pending_.store(false, std::memory_order_relaxed);
}

// Saving the previous pointer lets a block_on nested inside another restore the outer queue.
DriverScope::DriverScope(const std::shared_ptr<ReadyQueue>& queue) noexcept
    : previous_(current_queue) {
  current_queue = &queue;
}

DriverScope::~DriverScope() { current_queue = previous_; }

}  // namespace detail

Waker Waker::current(std::coroutine_handle<> handle) {
  if (detail::current_queue == nullptr) {
    throw std::logic_error("a coroutine suspended outside block_on");
  }
  // Copies the shared_ptr, so the queue outlives block_on's own handle to it.
  return Waker(handle, *detail::current_queue);
}

void Waker::wake() && {
  // Keep the target alive until the push and its notify are done.
  std::shared_ptr<detail::WakeTarget> target = std::move(target_);
  target->wake(std::exchange(handle_, {}));
}

}  // namespace zarnic
