// WorkerPool and EngineRuntime: threads carry the (cut) runtime name, run
// posted jobs, and stop when the last holder lets go, even from a job.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "async/engine_runtime.h"
#include "async/worker_pool.h"

namespace zarnic {
namespace {

std::string current_thread_name() {
  char name[16] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(AsyncWorkerPool, RuntimeThreadsCarryTheCutNameAndRunPostedJobs) {
  auto runtime = std::make_shared<EngineRuntime>(2);
  EXPECT_EQ(runtime->workers().thread_count(), 2u);
  // The job owns its promise, so it is never destroyed under set_value.
  auto seen = std::make_shared<std::promise<std::string>>();
  std::future<std::string> name = seen->get_future();
  runtime->post([seen] { seen->set_value(current_thread_name()); });
  ASSERT_EQ(name.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(name.get(), "zarnic-lite-gra");
  EXPECT_GE(WorkerPool::default_thread_count(), 1u);
}

TEST(AsyncWorkerPool, AJobMayDropTheLastHolderOfItsOwnRuntime) {
  auto runtime = std::make_shared<EngineRuntime>(1);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  runtime->post([holder = runtime, done]() mutable {
    holder.reset();
    done->set_value();
  });
  runtime.reset();  // the job's copy may now be the last one
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace zarnic
