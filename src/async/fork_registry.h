// AfterFork: puts a live object of the runtime right in a child process
// after fork().
//
//   class CallBridge {
//     void after_fork_in_child() noexcept;  // fresh locks, nothing in flight
//     ...
//     // the last member: enrolled once every other member is built, and
//     // withdrawn before any of them goes
//     AfterFork after_fork_{this};
//   };
//
// fork() copies the memory of the whole process but only the thread that
// calls it. Whatever other threads were doing at that moment is meaningless
// in the child: a lock that one of them held stays locked for ever, a
// condition variable counts sleepers that do not exist, worker threads
// cannot be joined, and calls wait for executions whose threads are gone.
// Each object that holds such state keeps an AfterFork; a pthread_atfork
// child handler calls every enrolled owner's after_fork_in_child(), on the
// one thread of the child, before fork() returns there. The parent is
// untouched.
//
// after_fork_in_child() must not lock anything that another thread of the
// parent might have held, nor wake or destroy what belonged to those threads:
// such state is left behind (leaked), which bounds what a child loses to what
// was in flight at the fork.
//
// Enrolling and withdrawing take one process-wide lock, once per owner's
// life: nothing on the paths that execute or serve calls.
//
// Threads: construct and destroy on any thread; the handler runs in the child.
#pragma once

namespace zarnic {

class AfterFork {
 public:
  // Enrolls `owner`, whose after_fork_in_child() the child handler calls.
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

}  // namespace zarnic
