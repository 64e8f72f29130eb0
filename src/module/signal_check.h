// SignalCheck: lets the interpreter's signal handlers run while execute or
// receive_tool_call waits on the main thread, and ends the wait when one of
// them raises, as Python's own blocking calls do (time.sleep,
// queue.Queue.get, threading.Lock.acquire).
//
//   GilRelease unlocked;
//   SignalCheck signals(unlocked);
//   bridge.receive_request(timeout_ms, signals.for_this_thread());
//   ...                               // lock taken back
//   if (signals.raised()) return nullptr;   // the handler's exception is set
//
// Python runs signal handlers on the main thread only, so only there does a
// wait ask (every Interruption::kCheckInterval): it takes the interpreter
// lock back, runs the handlers that are due (PyErr_CheckSignals) and lets
// the lock go again. A handler that returns leaves the wait undisturbed; one
// that raises (KeyboardInterrupt, SystemExit, anything) ends it, and the
// method returns with that exception. Waits on other threads never ask.
//
// The main thread is told by the kernel: the process's first thread has the
// process's id as its thread id, and the child of a fork() consists of the
// forking thread, which Python makes the child's main thread. Each thread
// asks once and keeps the answer (renewed in a child after fork()).
//
// Threads: a SignalCheck lives on the stack of the waiting thread.
#pragma once

#include "async/interruption.h"
#include "module/gil_release.h"

namespace zarnic {

class SignalCheck final : public Interruption {
 public:
  explicit SignalCheck(GilRelease& released) noexcept : released_(released) {}

  // This check on the main thread, nothing elsewhere.
  [[nodiscard]] Interruption* for_this_thread() noexcept { return on_main_thread() ? this : nullptr; }

  bool requested() override;

  // Whether a handler raised, ending the wait.
  [[nodiscard]] bool raised() const noexcept { return raised_; }

 private:
  static bool on_main_thread() noexcept;

  GilRelease& released_;
  bool raised_ = false;
};

}  // namespace zarnic
