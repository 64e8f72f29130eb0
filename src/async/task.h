// Task<T>: a lazy, move-only coroutine that yields one T; block_on runs one
// on the calling thread; when_all runs several of them interleaved.
//
//   Task<int> answer() { co_return 42; }
//   Task<int> twice() { co_return 2 * co_await answer(); }
//   int n = block_on(twice());                                  // 84
//   std::vector<int> all = block_on(when_all(std::move(tasks)));  // input order
//
// A Task does nothing until it is awaited (or handed to block_on). Its frame
// belongs to the Task object and dies with it. When a task finishes it hands
// control straight to whoever awaited it (symmetric transfer), so chains of
// awaits do not grow the stack.
//
// block_on drives everything on the calling thread: the root task, the tasks
// it awaits, and every coroutine that another thread wakes meanwhile (see
// ready_queue.h). No coroutine of a block_on ever runs on another thread, so
// the tasks of one block_on need no locks among themselves. An exception that
// escapes a task (an internal fault, never an ordinary error) comes out of
// co_await, and out of block_on at the root.
//
// Threads: a Task is used by one thread at a time; block_on may run on any
// number of threads at once, each with its own tasks.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/interruption.h"
#include "async/ready_queue.h"

namespace zarnic {

template <class T = void>
class Task;

namespace detail {

// Joins the children of one when_all. All children run on the driving
// thread, so a plain counter is enough.
class WhenAllLatch {
 public:
  // One count per child plus one held while the children are being started,
  // so that a child that finishes at once cannot resume the parent early.
  explicit WhenAllLatch(std::size_t children) noexcept : remaining_(children + 1) {}

  void set_parent(std::coroutine_handle<> parent) noexcept { parent_ = parent; }

  // A child has finished: the last one continues the parent.
  [[nodiscard]] std::coroutine_handle<> arrive() noexcept {
    return --remaining_ == 0 ? parent_ : std::noop_coroutine();
  }

  // All children are started; true when they have all finished already.
  [[nodiscard]] bool started_all() noexcept { return --remaining_ == 0; }

 private:
  std::size_t remaining_;
  std::coroutine_handle<> parent_;
};

class PromiseBase {
 public:
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      PromiseBase& promise = self.promise();
      if (promise.latch_ != nullptr) return promise.latch_->arrive();
      if (promise.continuation_) return promise.continuation_;
      return std::noop_coroutine();  // the root of a block_on
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  void set_continuation(std::coroutine_handle<> continuation) noexcept {
    continuation_ = continuation;
  }
  void set_latch(WhenAllLatch* latch) noexcept { latch_ = latch; }

 protected:
  void rethrow_if_failed() const {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  std::coroutine_handle<> continuation_;
  WhenAllLatch* latch_ = nullptr;
  std::exception_ptr exception_;
};

template <class T>
class TaskPromise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  void return_value(T value) { value_.emplace(std::move(value)); }
  T take_result() {
    rethrow_if_failed();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskPromise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take_result() const { rethrow_if_failed(); }
};

template <class T>
class WhenAllAwaiter;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Starts the task and resumes the awaiting coroutine with its result.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().set_continuation(awaiting);
        return handle;
      }
      T await_resume() { return handle.promise().take_result(); }
    };
    return Awaiter{handle_};
  }

 private:
  template <class U>
  friend U block_on(Task<U> task);
  friend bool block_on(Task<void> task, Interruption* interruption);
  friend class detail::WhenAllAwaiter<T>;

  Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Starts every child in order, each running until its first suspension
// before the next starts, and resumes the parent when the last one is done.
template <class T>
class WhenAllAwaiter {
 public:
  explicit WhenAllAwaiter(std::vector<Task<T>>& tasks) noexcept
      : tasks_(tasks), latch_(tasks.size()) {}

  bool await_ready() const noexcept { return tasks_.empty(); }
  bool await_suspend(std::coroutine_handle<> parent) noexcept {
    latch_.set_parent(parent);
    for (Task<T>& task : tasks_) {
      task.handle_.promise().set_latch(&latch_);
      task.handle_.resume();
    }
    return !latch_.started_all();
  }
  void await_resume() const noexcept {}

  static T take_result(Task<T>& task) { return task.handle_.promise().take_result(); }

 private:
  std::vector<Task<T>>& tasks_;
  WhenAllLatch latch_;
};

}  // namespace detail

namespace detail {

// The loop of block_on: resumes `root`, then every coroutine woken for this
// driver, until `root` is done (true). With `interruption`, asks it every
// Interruption::kCheckInterval whether to give up (false, `root` not done).
inline bool drive(std::coroutine_handle<> root, ReadyQueue& queue, Interruption* interruption) {
  using Clock = std::chrono::steady_clock;
  root.resume();
  std::vector<std::coroutine_handle<>> batch;
  Clock::time_point next_check;
  if (interruption != nullptr) next_check = Clock::now() + Interruption::kCheckInterval;
  while (!root.done()) {
    if (interruption == nullptr) {
      queue.take_all(batch);
    } else {
      queue.take_all_until(batch, next_check);
    }
    for (std::coroutine_handle<> ready : batch) ready.resume();
    batch.clear();
    if (interruption != nullptr && !root.done() && Clock::now() >= next_check) {
      if (interruption->requested()) return false;
      next_check = Clock::now() + Interruption::kCheckInterval;
    }
  }
  return true;
}

}  // namespace detail

// Runs `task` to completion on the calling thread and returns its result (or
// rethrows its exception). Coroutines woken by other threads meanwhile are
// resumed here, in the order of their wakes.
template <class T>
T block_on(Task<T> task) {
  auto queue = std::make_shared<detail::ReadyQueue>();
  detail::DriverScope scope(queue);
  detail::drive(task.handle_, *queue, nullptr);
  return task.handle_.promise().take_result();
}

// Like block_on, but asks `interruption` (when not null) every
// Interruption::kCheckInterval whether to give up. Giving up destroys the
// task where it waits, with everything it awaits (each awaiter's destructor
// takes back what it left with other threads), and returns false; wakes that
// other threads send afterwards go to a queue that nothing drives any more.
// True when the task finished.
inline bool block_on(Task<void> task, Interruption* interruption) {
  auto queue = std::make_shared<detail::ReadyQueue>();
  detail::DriverScope scope(queue);
  if (!detail::drive(task.handle_, *queue, interruption)) {
    task = Task<void>();  // destroys the frames inside the driver's scope
    return false;
  }
  task.handle_.promise().take_result();
  return true;
}

// Runs all tasks concurrently on the awaiting coroutine's thread and yields
// their results in input order, whatever order they finish in. Tasks start in
// input order. Every task runs to its end even when one of them throws; then
// the first exception in input order is rethrown.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::vector<T>> when_all(std::vector<Task<T>> tasks) {
  co_await detail::WhenAllAwaiter<T>(tasks);
  std::vector<T> results;
  results.reserve(tasks.size());
  for (Task<T>& task : tasks) results.push_back(detail::WhenAllAwaiter<T>::take_result(task));
  co_return results;
}

}  // namespace zarnic
