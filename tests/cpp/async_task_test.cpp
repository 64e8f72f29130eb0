// Task, block_on and when_all: results and exceptions, start order, where
// woken coroutines resume, and wakes that race with block_on returning.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/one_shot.h"
#include "async/task.h"

namespace zarnic {
namespace {

Task<int> forty_two() { co_return 42; }

Task<std::unique_ptr<int>> boxed(int n) { co_return std::make_unique<int>(n + co_await forty_two()); }

Task<void> fail_after(Task<int> first) {
  co_await std::move(first);
  throw std::runtime_error("internal fault");
}

TEST(AsyncTask, ResultsAndExceptionsPassThroughAwaitsToBlockOn) {
  EXPECT_EQ(*block_on(boxed(1)), 43);
  EXPECT_THROW(block_on(fail_after(forty_two())), std::runtime_error);
  EXPECT_TRUE(block_on(when_all(std::vector<Task<int>>{})).empty());
}

// Each child logs 10*i, then 10*i+1 after an await that completes at once,
// then waits for a one-shot answered from another thread in reverse order.
Task<std::string> child(int i, std::vector<int>& log, OneShot<std::string>::Receiver& answer,
                        std::thread::id driver) {
  log.push_back(10 * i);
  log.push_back(10 * i + co_await []() -> Task<int> { co_return 1; }());
  std::optional<std::string> text = co_await answer;
  EXPECT_EQ(std::this_thread::get_id(), driver) << "resumed off the driving thread";
  co_return text.value_or("closed");
}

TEST(AsyncTask, WhenAllStartsInOrderAndKeepsInputOrder) {
  constexpr int kChildren = 4;
  std::vector<OneShot<std::string>::Sender> senders;
  std::vector<OneShot<std::string>::Receiver> receivers;
  for (int i = 0; i < kChildren; ++i) {
    auto [sender, receiver] = OneShot<std::string>::channel();
    senders.push_back(std::move(sender));
    receivers.push_back(std::move(receiver));
  }
  std::vector<int> log;
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < kChildren; ++i) {
    tasks.push_back(child(i, log, receivers[i], std::this_thread::get_id()));
  }
  std::thread host([&] {
    for (int i = kChildren - 1; i >= 0; --i) senders[i].send("answer " + std::to_string(i));
  });
  std::vector<std::string> results = block_on(when_all(std::move(tasks)));
  host.join();

  EXPECT_EQ(results, (std::vector<std::string>{"answer 0", "answer 1", "answer 2", "answer 3"}));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 10, 11, 20, 21, 30, 31}));
}

Task<int> throw_if(bool fail, int& finished) {
  ++finished;
  if (fail) throw std::logic_error("child failed");
  co_return finished;
}

TEST(AsyncTask, WhenAllRunsEveryChildBeforeRethrowingTheFirstFault) {
  int finished = 0;
  std::vector<Task<int>> tasks;
  tasks.push_back(throw_if(false, finished));
  tasks.push_back(throw_if(true, finished));
  tasks.push_back(throw_if(false, finished));
  EXPECT_THROW(block_on(when_all(std::move(tasks))), std::logic_error);
  EXPECT_EQ(finished, 3);
}

Task<std::thread::id> await_answer(OneShot<int>::Receiver& receiver) {
  co_await receiver;
  co_return std::this_thread::get_id();
}

// The sender's thread may still be inside its wake when block_on has
// returned and its ready queue is gone from the driver's stack; the sanitizer
// builds catch a queue that does not outlive such a wake.
TEST(AsyncTask, WakesRacingWithBlockOnReturningAreSafe) {
  for (int round = 0; round < 3000; ++round) {
    auto [sender, receiver] = OneShot<int>::channel();
    std::thread host([s = std::move(sender)]() mutable { s.send(1); });
    EXPECT_EQ(block_on(await_answer(receiver)), std::this_thread::get_id());
    host.join();
  }
}

}  // namespace
}  // namespace zarnic
