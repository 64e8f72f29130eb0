#include "threads/fork_registry.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "threads/thread_annotations.h"

namespace zarnic {
namespace detail {

// The enrolled objects, in one intrusive list.
class ForkRegistry {
 public:
  static void enroll(AfterFork& object) {
    install_handlers();
    MutexLock lock(mutex_);
    object.prev_ = nullptr;
    object.next_ = first_;
    if (first_) first_->prev_ = &object;
    first_ = &object;
  }

  static void withdraw(AfterFork& object) noexcept {
    MutexLock lock(mutex_);
    (object.prev_ ? object.prev_->next_ : first_) = object.next_;
    if (object.next_) object.next_->prev_ = object.prev_;
  }

 private:
  static void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
      // The parent holds the lock across fork(), so the child's list is
      // never caught half changed.
      if (int rc = pthread_atfork(&prepare, &parent, &child); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "registering fork handlers");
      }
    });
  }

  static void prepare() noexcept ZARNIC_ACQUIRE(mutex_) { mutex_.lock(); }
  static void parent() noexcept ZARNIC_RELEASE(mutex_) { mutex_.unlock(); }
  // Called with the lock that prepare() took, in a child whose only thread
  // is the one that took it; the analysis cannot see across the fork.
  static void child() noexcept ZARNIC_NO_THREAD_SAFETY_ANALYSIS {
    for (AfterFork* object = first_; object != nullptr; object = object->next_) {
      object->reset_(object->owner_);
    }
    mutex_.unlock();  // locked by this very thread in prepare()
  }

  static inline Mutex mutex_;
  static inline AfterFork* first_ ZARNIC_GUARDED_BY(mutex_) = nullptr;
};

void AfterFork::enroll() { ForkRegistry::enroll(*this); }

void AfterFork::withdraw() noexcept { ForkRegistry::withdraw(*this); }

}  // namespace detail
}  // namespace zarnic
