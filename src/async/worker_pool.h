// WorkerPool: a fixed set of named threads that run posted jobs.
//
//   WorkerPool pool(0, "zarnic-lite-graphql");  // one thread per processor
//   pool.post([] { ... });
//   // the destructor stops the threads and joins them
//
// Each thread carries the given name (cut to the 15 bytes that Linux keeps)
// and sleeps until a job or the shutdown arrives. Jobs still queued at
// shutdown are dropped; a job that is running finishes first. The engine's
// own work never runs here: executions run on the threads that call
// `execute`, receives on the threads that call `receive_tool_call`; the pool
// is for the runtime's own chores.
//
// The constructor throws std::system_error when a thread cannot be started
// or named; threads already started are stopped and joined first.
//
// The workers do not exist in a child process after fork(): the child's
// pool starts with none and a fresh shared state (fork_registry.h), so that
// shutting it down joins nothing. Jobs posted there are never run (the
// runtime posts none).
//
// Threads: post from any thread; shutdown and the destructor from one thread
// at a time, which may be a job of the pool itself.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "threads/fork_registry.h"

namespace zarnic {

namespace detail {
struct WorkerPoolState;
}

class WorkerPool {
 public:
  // Linux keeps 15 bytes of a thread name plus its terminating zero.
  static constexpr std::size_t kMaxThreadNameBytes = 15;

  // One thread per processor the system reports, at least one.
  [[nodiscard]] static unsigned default_thread_count() noexcept;

  // `count` 0 means default_thread_count().
  WorkerPool(unsigned count, std::string_view thread_name);
  explicit WorkerPool(std::string_view thread_name) : WorkerPool(0, thread_name) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on some worker. Ignored after shutdown.
  void post(std::function<void()> job);

  // Stops the workers and joins them; idempotent.
  void shutdown();

  [[nodiscard]] std::size_t thread_count() const noexcept { return workers_->threads.size(); }

  [[nodiscard]] const std::string& thread_name() const noexcept { return name_; }

 private:
  // What a fork() child gets fresh.
  struct Workers {
    Workers();
    // Shared with the threads, so that a worker that ends up dropping the
    // last holder of the pool (and is detached then) never touches freed
    // memory.
    std::shared_ptr<detail::WorkerPoolState> shared;
    std::vector<pthread_t> threads;  // joined (or detached) by shutdown()
  };

  std::string name_;  // already cut to kMaxThreadNameBytes
  ForkFresh<Workers> workers_;
};

}  // namespace zarnic
