// ForkFresh<State>: the state an object shares between threads, which a
// child process gets fresh after fork().
//
//   class Jobs {
//     struct State {                // everything other threads may touch
//       Mutex mutex;
//       std::condition_variable ready_cv;
//       std::deque<Job> queued ZARNIC_GUARDED_BY(mutex);
//     };
//     ForkFresh<State> state_;      // state_->mutex, state_->queued, ...
//   };
//
// fork() copies the memory of the whole process but only the thread that
// calls it. Whatever other threads were doing at that moment is meaningless
// in the child: a lock that one of them held stays locked for ever, a
// condition variable counts sleepers that do not exist, worker threads
// cannot be joined, and calls wait for executions whose threads are gone.
// So each object keeps all such state in one struct behind a ForkFresh, and
// a pthread_atfork child handler gives every ForkFresh a new,
// default-constructed State, on the one thread of the child, before fork()
// returns there. The old State is left behind untouched (leaked): waking or
// destroying what it holds would reach into threads that do not exist, and
// what a child loses that way is bounded by what was in flight at the fork.
// A member added to a State later is fresh in the child with no further
// code. The parent is untouched.
//
// What belongs outside the State is what carries on in the child (an
// attached flag, a counter) or belongs to the owning thread alone.
//
// Enrolling and withdrawing take one process-wide lock, once per object's
// life: nothing on the paths that execute or serve calls. State access is
// one pointer away, and the pointer changes only in a child.
//
// Threads: construct and destroy on any thread; the child handler runs in
// the child. The State itself is as thread-safe as its own members make it.
#pragma once

#include <memory>
#include <utility>

namespace zarnic {

namespace detail {

// One enrolled object in the process-wide list that the child handler walks.
class AfterFork {
 public:
  template <class Owner>
  explicit AfterFork(Owner* owner)
      : owner_(owner), reset_([](void* o) noexcept { static_cast<Owner*>(o)->after_fork_in_child(); }) {
    enroll();
  }
  ~AfterFork() { withdraw(); }
  AfterFork(const AfterFork&) = delete;
  AfterFork& operator=(const AfterFork&) = delete;

 private:
  friend class ForkRegistry;
  void enroll();
  void withdraw() noexcept;

  void* owner_;
  void (*reset_)(void*) noexcept;
  AfterFork* prev_ = nullptr;  // guarded by the registry's lock
  AfterFork* next_ = nullptr;  // guarded by the registry's lock
};

}  // namespace detail

template <class State>
class ForkFresh {
 public:
  ForkFresh() : state_(std::make_unique<State>()) {}
  ForkFresh(const ForkFresh&) = delete;
  ForkFresh& operator=(const ForkFresh&) = delete;

  State* operator->() const noexcept { return state_.get(); }
  State& operator*() const noexcept { return *state_; }

  // For the child handler. A child with no memory for the new State ends
  // (std::terminate): it could not go on without one.
  void after_fork_in_child() noexcept {
    static_cast<void>(state_.release());  // left behind, see above
    state_ = std::make_unique<State>();
  }

 private:
  std::unique_ptr<State> state_;
  // Enrolled once state_ is there, and withdrawn before state_ goes.
  detail::AfterFork after_fork_{this};
};

}  // namespace zarnic
