// EngineRuntime: the async runtime of one engine, a pool of worker threads
// named "zarnic-lite-graphql" plus the entry that drives an operation on the
// calling thread.
//
//   auto runtime = std::make_shared<EngineRuntime>();  // threads start here
//   std::string document = runtime->run(some_task());
//   // the last holder letting go stops and joins the workers
//
// The engine's own work does not run on the workers: run() drives its task on
// the calling thread (block_on), and a bridge receive blocks the thread that
// asks for it. Waits with a time-out use the deadline of a condition
// variable, so the runtime needs no timer thread. The workers serve post(),
// for chores of the runtime itself.
//
// Construction throws std::system_error when a worker cannot start (the
// Python boundary reports that as an internal fault).
//
// Threads: any; held by std::shared_ptr by the engine and by operations in
// progress, never destroyed while one of them runs.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "async/task.h"
#include "async/worker_pool.h"

namespace zarnic {

class EngineRuntime {
 public:
  static constexpr std::string_view kThreadName = "zarnic-lite-graphql";

  // `worker_count` 0: one worker per processor.
  explicit EngineRuntime(unsigned worker_count = 0) : workers_(worker_count, kThreadName) {}

  // Runs `task` to completion on the calling thread.
  template <class T>
  T run(Task<T> task) {
    return block_on(std::move(task));
  }

  void post(std::function<void()> job) { workers_.post(std::move(job)); }

  [[nodiscard]] const WorkerPool& workers() const noexcept { return workers_; }

 private:
  WorkerPool workers_;
};

}  // namespace zarnic
