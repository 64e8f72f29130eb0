// watch_for: keeps an eye on a flag for a moment before a thread goes to
// sleep on a condition variable.
//
//   watch_for([&] { return pending_.load(std::memory_order_acquire); }, 10us);
//   std::unique_lock lock(mutex_);  // then the usual wait, which decides
//
// Falling asleep and being woken each cost several microseconds on a virtual
// machine, more than the other side of a steady exchange takes per step. A
// thread that watches first finds the next event awake, and whoever sends
// it needs no wake-up call either. The watch is only a hint: it reads
// without the lock, and the caller's locked check decides.
//
// Any thread; no shared state of its own.
#pragma once

#include <chrono>

namespace zarnic {

// How many pauses pass between two looks at the clock: few enough that a
// watch of 10 or 20 us overshoots its span by well under a microsecond,
// many enough that reading the clock takes a small part of the watch
// (bench/RESULTS.md, "Measurements behind constants": "a pause and a clock
// read"). Reading the clock after every pause would spend more time on it
// than on watching.
inline constexpr int kPausesPerClockRead = 32;

// Returns true as soon as `ready()` is, false when `span` has passed.
template <class Ready>
bool watch_for(Ready ready, std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();  // lets the other hardware thread of the core run
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace zarnic
