// EngineRuntime: the engine's named workers, a pool of threads called
// "zarnic-lite-graphql" that every engine starts and stops with itself.
//
//   auto runtime = std::make_unique<EngineRuntime>();  // threads start here
//   // destroying it stops and joins the workers
//
// Nothing is posted to the pool: the engine's work runs on the threads that
// ask for it. An execution is driven by block_on (task.h) on the thread that
// called execute, a bridge receive blocks the thread that called
// receive_tool_call, and waits with a time-out use a condition variable's
// deadline, so no timer thread is needed either. The pool stays because the
// engine's surface promises named runtime threads that start with it; post()
// is there for chores of the runtime, should one ever need a thread.
//
// Construction throws std::system_error when a worker cannot start (the
// Python boundary reports that as an internal fault).
//
// Threads: any; owned by the engine's record, never destroyed while an
// operation of the engine runs (each holds the engine).
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "async/worker_pool.h"

namespace zarnic {

class EngineRuntime {
 public:
  static constexpr std::string_view kThreadName = "zarnic-lite-graphql";

  // `worker_count` 0: one worker per processor.
  explicit EngineRuntime(unsigned worker_count = 0) : workers_(worker_count, kThreadName) {}

  void post(std::function<void()> job) { workers_.post(std::move(job)); }

  [[nodiscard]] const WorkerPool& workers() const noexcept { return workers_; }

 private:
  WorkerPool workers_;
};

}  // namespace zarnic
