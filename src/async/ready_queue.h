// Waker and the ready queue behind it: how a suspended coroutine gets back
// onto the one thread that drives it.
//
//   // in an awaiter's await_suspend(std::coroutine_handle<> handle):
//   Waker waker = Waker::current(handle);  // names the thread inside block_on
//   ...
//   // later, on any thread, exactly once:
//   std::move(waker).wake();               // `handle` resumes on that thread
//
// Every coroutine that block_on (task.h) drives is resumed by block_on's own
// loop and nowhere else. A thread that completes an event (a host thread
// answering a call, a receive that frees queue room) therefore never resumes
// the waiter inline: it pushes the handle onto the driver's ReadyQueue and
// notifies. That matters because the completing thread may hold the Python
// interpreter lock, and because the waiter's execution must stay on the
// thread that called it.
//
// A Waker owns its ReadyQueue by shared ownership, so a wake that races with
// block_on returning still touches live memory. A waker may also lead to a
// first_of gate (first_of.h), which lets only the first of several wakes
// through to the driver; both are a WakeTarget.
//
// Threads: Waker::current only on a thread inside block_on; wake() on any
// thread. ReadyQueue::push on any thread, take_all only on the driving thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "threads/thread_annotations.h"

namespace zarnic {
namespace detail {

// What a Waker hands its handle to.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake(std::coroutine_handle<> handle) = 0;
};

class ReadyQueue final : public WakeTarget {
 public:
  void push(std::coroutine_handle<> handle);
  void wake(std::coroutine_handle<> handle) override { push(handle); }

  // Waits until at least one handle is ready and moves all of them into
  // `batch`, which must be empty. Swapping the vectors keeps both buffers
  // allocated, so a steady driver allocates nothing.
  //
  // Before it sleeps, the driver watches the queue for kWatch (below).
  void take_all(std::vector<std::coroutine_handle<>>& batch);
  // The same, but gives up at `until`, leaving `batch` empty then.
  void take_all_until(std::vector<std::coroutine_handle<>>& batch,
                      std::chrono::steady_clock::time_point until);

 private:
  void take(std::vector<std::coroutine_handle<>>& batch,
            const std::chrono::steady_clock::time_point* until);

  Mutex mutex_;
  std::condition_variable ready_cv_;
  std::vector<std::coroutine_handle<>> ready_ ZARNIC_GUARDED_BY(mutex_);
  bool driver_asleep_ ZARNIC_GUARDED_BY(mutex_) = false;  // a push notifies only then
  // Whether ready_ holds handles; written under mutex_, read without it by
  // the watch (a hint: the lock decides).
  std::atomic<bool> pending_{false};
  // How long the driver watches for a handle before it sleeps. A host that
  // answers a stream of calls then finds it awake, so its push needs no
  // wake-up call, and the driver saves falling asleep and being woken: each
  // of those costs several microseconds on a virtual machine, more than a
  // host takes per call (bench/RESULTS.md, "Measurements behind
  // constants": "the driver's watch"). Longer watches helped less: the
  // driver shares the processors with the host, and a longer watch takes
  // one from it. (The host's receive watches twice
  // as long, bounded_queue.h: it waits for a whole turn of the executing
  // side, a resumed field queueing its next request.)
  static constexpr std::chrono::microseconds kWatch{10};
};

// Makes `queue` the calling thread's ready queue until the scope ends (the
// previous one, if any, comes back then).
class DriverScope {
 public:
  explicit DriverScope(const std::shared_ptr<ReadyQueue>& queue) noexcept;
  ~DriverScope();
  DriverScope(const DriverScope&) = delete;
  DriverScope& operator=(const DriverScope&) = delete;

 private:
  const std::shared_ptr<ReadyQueue>* previous_;
};

}  // namespace detail

class Waker {
 public:
  Waker() = default;

  // The waker for `handle` on the calling thread's driver. Throws
  // std::logic_error on a thread that is not inside block_on.
  [[nodiscard]] static Waker current(std::coroutine_handle<> handle);

  // A waker that hands `handle` to `target` (which it keeps alive) rather
  // than to the driver: how first_of's arms reach its gate.
  Waker(std::coroutine_handle<> handle, std::shared_ptr<detail::WakeTarget> target) noexcept
      : handle_(handle), target_(std::move(target)) {}

  explicit operator bool() const noexcept { return target_ != nullptr; }

  // Queues the handle for resumption on its driver (or hands it to the
  // target). The waker is spent.
  void wake() &&;

 private:
  std::coroutine_handle<> handle_;
  std::shared_ptr<detail::WakeTarget> target_;
};

}  // namespace zarnic
