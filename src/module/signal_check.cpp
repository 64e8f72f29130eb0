/*
 * Caches per thread whether it is the main one, and polls Python's signal handlers with the
 * interpreter lock held.
 */
#include "module/signal_check.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace zarnic {
namespace {

enum class MainThread : signed char { Unknown, Yes, No };

thread_local MainThread this_thread_is_main = MainThread::Unknown;

// The thread that forks becomes the child's only thread, and its main one.
void forget_after_fork() noexcept { this_thread_is_main = MainThread::Unknown; }

}  // namespace

bool SignalCheck::on_main_thread() noexcept {
  if (this_thread_is_main == MainThread::Unknown) {
    static std::once_flag once;
    // Registrations add up, so one serves all threads. Without the reset, thread 105 of process
    // 100 would still read No after forking.
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &forget_after_fork); });
    this_thread_is_main = gettid() == getpid() ? MainThread::Yes : MainThread::No;
  }
  return this_thread_is_main == MainThread::Yes;
}

bool SignalCheck::requested() {
  // Each poll overwrites the last result, so raised() holds only if waiting stops at the first
  // true.
  raised_ = released_.holding([] { return PyErr_CheckSignals() < 0; });
  return raised_;
}

}  // namespace zarnic
