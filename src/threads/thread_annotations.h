// Lock rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, on in every clang build of the project) over a mutex
// that is annotated as a capability. Other compilers see plain code.
//
//   Mutex mutex_;
//   std::vector<Job> jobs_ ZARNIC_GUARDED_BY(mutex_);
//   void push_locked(Job job) ZARNIC_REQUIRES(mutex_);
//   ...
//   MutexLock lock(mutex_);            // held to the end of the scope
//   while (jobs_.empty()) ready_cv_.wait(lock.native());
//
// A condition variable's wait lets the lock go and takes it back before it
// returns, so the analysis rightly sees it held throughout; wait in a loop
// around the condition (a predicate lambda would be checked on its own,
// without the lock).
//
// Any thread.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZARNIC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARNIC_THREAD_ANNOTATION(x)
#endif

#define ZARNIC_CAPABILITY(name) ZARNIC_THREAD_ANNOTATION(capability(name))
#define ZARNIC_SCOPED_CAPABILITY ZARNIC_THREAD_ANNOTATION(scoped_lockable)
#define ZARNIC_GUARDED_BY(m) ZARNIC_THREAD_ANNOTATION(guarded_by(m))
#define ZARNIC_PT_GUARDED_BY(m) ZARNIC_THREAD_ANNOTATION(pt_guarded_by(m))
#define ZARNIC_REQUIRES(...) ZARNIC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZARNIC_EXCLUDES(...) ZARNIC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZARNIC_ACQUIRE(...) ZARNIC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZARNIC_TRY_ACQUIRE(...) ZARNIC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZARNIC_RELEASE(...) ZARNIC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few places whose locking the analysis cannot follow; each use
// says why.
#define ZARNIC_NO_THREAD_SAFETY_ANALYSIS ZARNIC_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zarnic {

// std::mutex as a capability.
class ZARNIC_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZARNIC_ACQUIRE() { mutex_.lock(); }
  void unlock() ZARNIC_RELEASE() { mutex_.unlock(); }
  bool try_lock() ZARNIC_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope (std::unique_lock underneath, for condition
// variables).
class ZARNIC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZARNIC_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() ZARNIC_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the scope ends (to notify or wake outside the lock).
  void unlock() ZARNIC_RELEASE() { lock_.unlock(); }

  // What a std::condition_variable waits with.
  std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zarnic
