#include "async/worker_pool.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "threads/thread_annotations.h"

namespace zarnic {
namespace detail {

struct WorkerPoolState {
  Mutex mutex;
  std::condition_variable wake_cv;
  std::deque<std::function<void()>> jobs ZARNIC_GUARDED_BY(mutex);
  bool stopping ZARNIC_GUARDED_BY(mutex) = false;

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mutex);
        while (!stopping && jobs.empty()) wake_cv.wait(lock.native());
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();  // whatever the job holds goes at the end of the iteration, unlocked
    }
  }
};

}  // namespace detail

namespace {

// The workers only run the runtime's small chores, so they need little
// stack. A small stack is also what makes starting them cheap: the C
// library keeps the stacks of finished threads for reuse up to a fixed total,
// which holds a handful of default (8 MiB) stacks but hundreds of these, so
// engines that come and go reuse them instead of mapping fresh memory each
// time (bench/RESULTS.md, "Measurements behind constants": "a runtime
// thread's start").
constexpr std::size_t kWorkerStackBytes = 256 * 1024;

void* run_worker(void* state) {
  // The thread's own reference, handed over by the pool's constructor.
  std::unique_ptr<std::shared_ptr<detail::WorkerPoolState>> holder(
      static_cast<std::shared_ptr<detail::WorkerPoolState>*>(state));
  (*holder)->run();
  return nullptr;
}

// Cuts `name` to what the kernel keeps, without splitting a UTF-8 sequence.
std::string cut_thread_name(std::string_view name) {
  if (name.size() <= WorkerPool::kMaxThreadNameBytes) return std::string(name);
  std::size_t end = WorkerPool::kMaxThreadNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// New threads start with the name of the thread that creates them. Naming
// the creating thread for the moment of the starts takes three calls in all,
// where naming each new thread afterwards takes an open, a write and a close
// of a /proc file per thread (bench/RESULTS.md, "Measurements behind
// constants": "naming runtime threads").
// The creating thread gets its own name back when the guard goes, also when
// a start fails.
class CreatorNamed {
 public:
  explicit CreatorNamed(const std::string& name) {
    if (prctl(PR_GET_NAME, saved_) != 0 || prctl(PR_SET_NAME, name.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "naming a runtime thread");
    }
  }
  ~CreatorNamed() { prctl(PR_SET_NAME, saved_); }
  CreatorNamed(const CreatorNamed&) = delete;
  CreatorNamed& operator=(const CreatorNamed&) = delete;

 private:
  char saved_[WorkerPool::kMaxThreadNameBytes + 1] = {};
};

}  // namespace

unsigned WorkerPool::default_thread_count() noexcept {
  // Asked once per process: the answer costs several system calls each time
  // (more where /sys is not mounted), and engines are made often.
  static const unsigned count = std::max(std::thread::hardware_concurrency(), 1u);
  return count;
}

WorkerPool::Workers::Workers() : shared(std::make_shared<detail::WorkerPoolState>()) {}

WorkerPool::WorkerPool(unsigned count, std::string_view thread_name)
    : name_(cut_thread_name(thread_name)) {
  if (count == 0) count = default_thread_count();
  Workers& workers = *workers_;
  workers.threads.reserve(count);
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "preparing a runtime thread");
  }
  try {
    if (int rc = pthread_attr_setstacksize(&attributes, kWorkerStackBytes); rc != 0) {
      throw std::system_error(rc, std::generic_category(), "sizing a runtime thread's stack");
    }
    CreatorNamed named(name_);
    for (unsigned i = 0; i < count; ++i) {
      auto holder = std::make_unique<std::shared_ptr<detail::WorkerPoolState>>(workers.shared);
      pthread_t thread;
      if (int rc = pthread_create(&thread, &attributes, run_worker, holder.get()); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "starting a runtime thread");
      }
      holder.release();  // the thread owns it now
      workers.threads.push_back(thread);
    }
  } catch (...) {
    pthread_attr_destroy(&attributes);
    shutdown();
    throw;
  }
  pthread_attr_destroy(&attributes);
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::post(std::function<void()> job) {
  detail::WorkerPoolState& state = *workers_->shared;
  {
    MutexLock lock(state.mutex);
    if (state.stopping) return;
    state.jobs.push_back(std::move(job));
  }
  state.wake_cv.notify_one();
}

void WorkerPool::shutdown() {
  Workers& workers = *workers_;
  detail::WorkerPoolState& state = *workers.shared;
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(state.mutex);
    state.stopping = true;
    dropped.swap(state.jobs);
  }
  state.wake_cv.notify_all();
  const pthread_t self = pthread_self();
  for (pthread_t thread : workers.threads) {
    // A job that shuts its own pool down cannot join its own thread; that
    // thread leaves the loop on its own when the job returns.
    if (pthread_equal(thread, self)) {
      pthread_detach(thread);
    } else {
      pthread_join(thread, nullptr);
    }
  }
  workers.threads.clear();
}

}  // namespace zarnic
