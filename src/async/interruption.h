// Interruption: lets a blocking wait give up when its caller asks, checked
// at a fixed interval while the wait goes on.
//
//   class Signals : public Interruption {
//     bool requested() override { return signal_handler_raised(); }
//   };
//   Signals signals;
//   bool finished = block_on(std::move(task), &signals);  // false: given up
//
// The Python boundary uses it on the interpreter's main thread, where a
// signal's handler must run while execute or receive_tool_call waits: it
// takes the interpreter lock, runs the handlers that are due and answers
// whether one of them raised. A wait that the signal itself woke would need
// a descriptor shared with Python's own signal wake-up (which asyncio and
// others already own); a bounded interval needs nothing shared, and costs a
// waiting main thread one short wake per interval, nothing while it is busy
// and nothing at all on other threads.
//
// Threads: requested() is called on the waiting thread only.
#pragma once

#include <chrono>

namespace zarnic {

class Interruption {
 public:
  // How often a wait asks. Python's own blocking calls notice a signal at
  // once; tens of milliseconds is what a person at Ctrl-C cannot tell from
  // that, and a main thread that waits for minutes wakes 50 times a second.
  static constexpr std::chrono::milliseconds kCheckInterval{20};

  // True when the wait must end now. Called at most once per interval.
  virtual bool requested() = 0;

 protected:
  ~Interruption() = default;
};

}  // namespace zarnic
