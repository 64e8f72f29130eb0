#include "async/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace zarnic {
namespace detail {

struct WorkerPoolState {
  std::mutex mutex;
  std::condition_variable wake_cv;
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  bool stopping = false;                   // guarded by mutex

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake_cv.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) return;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the lock is retaken
      lock.lock();
    }
  }
};

}  // namespace detail

namespace {

// Cuts `name` to what the kernel keeps, without splitting a UTF-8 sequence.
std::string cut_thread_name(std::string_view name) {
  if (name.size() <= WorkerPool::kMaxThreadNameBytes) return std::string(name);
  std::size_t end = WorkerPool::kMaxThreadNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

unsigned WorkerPool::default_thread_count() noexcept {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

WorkerPool::WorkerPool(unsigned count, std::string_view thread_name)
    : name_(cut_thread_name(thread_name)),
      state_(std::make_shared<detail::WorkerPoolState>()) {
  if (count == 0) count = default_thread_count();
  threads_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([state = state_] { state->run(); });
      if (int rc = pthread_setname_np(threads_.back().native_handle(), name_.c_str()); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "naming a runtime thread");
      }
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
  }
  state_->wake_cv.notify_one();
}

void WorkerPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->wake_cv.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    // A job that shuts its own pool down cannot join its own thread; that
    // thread leaves the loop on its own when the job returns.
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  threads_.clear();
}

}  // namespace zarnic
