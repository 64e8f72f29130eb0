// first_of: the first arm to complete decides, in every order of events the
// protocol allows; the coroutine resumes exactly once when arms complete on
// two threads at once; the other arms are withdrawn, also when the waiting
// frame is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/bounded_queue.h"
#include "async/first_of.h"
#include "async/interruption.h"
#include "async/one_shot.h"
#include "async/task.h"
#include "eventually.h"

namespace zarnic {
namespace {

// An arm that completes where a case says, on the driving thread.
struct ScriptedArm {
  bool complete_at_ready = false;
  bool complete_at_arm = false;
  ScriptedArm* fires_while_arming = nullptr;  // completes that arm inside arm()

  Waker waker;
  int arms = 0;
  int disarms = 0;  // successful ones

  bool ready() const { return complete_at_ready; }
  bool arm(Waker w) {
    ++arms;
    if (fires_while_arming != nullptr) fires_while_arming->fire();
    if (complete_at_arm) return false;
    waker = std::move(w);
    return true;
  }
  bool disarm() {
    if (!waker) return false;
    waker = Waker();
    ++disarms;
    return true;
  }
  void fire() {
    if (waker) std::move(waker).wake();
  }
};

Task<std::size_t> await_first(ScriptedArm& a, ScriptedArm& b) { co_return co_await first_of(a, b); }

Task<std::size_t> fire_later(ScriptedArm& arm) {
  arm.fire();
  co_return 0;
}

struct ScriptCase {
  const char* name;
  bool a_ready, b_ready, b_complete_at_arm, b_fires_a_while_arming, fire_b_later;
  std::size_t first;
  int a_arms, b_arms, a_disarms, b_disarms;
};

class AsyncFirstOfScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(AsyncFirstOfScript, FirstCompletionDecidesAndTheOtherIsWithdrawn) {
  const ScriptCase& c = GetParam();
  ScriptedArm a;
  a.complete_at_ready = c.a_ready;
  ScriptedArm b;
  b.complete_at_ready = c.b_ready;
  b.complete_at_arm = c.b_complete_at_arm;
  if (c.b_fires_a_while_arming) b.fires_while_arming = &a;
  std::size_t first;
  if (c.fire_b_later) {
    std::vector<Task<std::size_t>> tasks;
    tasks.push_back(await_first(a, b));
    tasks.push_back(fire_later(b));  // runs once the first task waits
    first = block_on(when_all(std::move(tasks)))[0];
  } else {
    first = block_on(await_first(a, b));
  }
  EXPECT_EQ(first, c.first);
  EXPECT_EQ(a.arms, c.a_arms);
  EXPECT_EQ(b.arms, c.b_arms);
  EXPECT_EQ(a.disarms, c.a_disarms);
  EXPECT_EQ(b.disarms, c.b_disarms);
  EXPECT_FALSE(a.waker || b.waker);  // nothing is left armed
}

INSTANTIATE_TEST_SUITE_P(
    AsyncFirstOf, AsyncFirstOfScript,
    testing::Values(
        // name, a ready, b ready, b complete at arm, b fires a while arming, fire b later;
        // first, arms of a, arms of b, disarms of a, disarms of b
        ScriptCase{"both_ready_the_first_in_order_wins", true, true, false, false, false, 0, 0, 0, 0, 0},
        ScriptCase{"second_ready", false, true, false, false, false, 1, 0, 0, 0, 0},
        ScriptCase{"second_completes_while_armed", false, false, true, false, false, 1, 1, 1, 1, 0},
        ScriptCase{"first_fires_before_the_second_is_found_complete", false, false, true, true, false, 0, 1, 1, 0, 0},
        ScriptCase{"first_fires_while_the_second_arms", false, false, false, true, false, 0, 1, 1, 0, 1},
        ScriptCase{"second_fires_after_both_are_armed", false, false, false, false, true, 1, 1, 1, 1, 0}),
    [](const testing::TestParamInfo<ScriptCase>& param) { return std::string(param.param.name); });

Task<std::pair<std::size_t, std::optional<int>>> first_then(OneShot<int>::Receiver& a,
                                                            OneShot<int>::Receiver& b,
                                                            OneShot<int>::Receiver& then) {
  const std::size_t first = co_await first_of(a, b);
  // A second resumption from the race would land here before `then` is
  // sent and find it empty.
  std::optional<int> after = co_await then;
  co_return std::pair{first, after};
}

TEST(AsyncFirstOf, ResumesOnceWhenBothArmsCompleteOnTwoThreads) {
  int firsts[2] = {0, 0};
  for (int round = 0; round < 1000; ++round) {
    auto [send_a, a] = OneShot<int>::channel();
    auto [send_b, b] = OneShot<int>::channel();
    auto [send_then, then] = OneShot<int>::channel();
    std::pair<std::size_t, std::optional<int>> result;
    std::thread driver([&] { result = block_on(first_then(a, b, then)); });
    std::thread one([&] { send_a.send(1); });
    std::thread two([&] { send_b.send(2); });
    one.join();
    two.join();
    send_then.send(3);
    driver.join();
    ASSERT_EQ(result.second, 3) << "round " << round;
    ASSERT_LT(result.first, 2u);
    ++firsts[result.first];
    // The winner's value is there; the loser's too, since both were sent.
    EXPECT_EQ((result.first == 0 ? a : b).take(), result.first == 0 ? 1 : 2);
  }
  EXPECT_EQ(firsts[0] + firsts[1], 1000);
}

using Queue = BoundedQueue<int>;

Task<void> put(Queue& queue, int item) { co_await queue.send(item); }

Task<std::size_t> send_or_answer(Queue& queue, int& item, OneShot<int>::Receiver& answer) {
  Queue::SendArm room(queue, item);
  co_return co_await first_of(room, answer);
}

TEST(AsyncFirstOf, SendWaitingForRoomIsWithdrawnWhenTheAnswerComesFirst) {
  Queue queue(1);
  block_on(put(queue, 1));  // full
  auto [send_answer, answer] = OneShot<int>::channel();
  int item = 2;
  std::size_t first = 99;
  std::thread driver([&] { first = block_on(send_or_answer(queue, item, answer)); });
  ASSERT_TRUE(eventually([&] { return queue.waiting_senders() == 1; }));
  send_answer.send(7);
  driver.join();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(queue.waiting_senders(), 0u);
  EXPECT_EQ(item, 2);  // never queued, still the sender's
  EXPECT_EQ(queue.try_receive(), 1);
  EXPECT_EQ(queue.try_receive(), std::nullopt);

  // Room first: the item is queued, and the answer arm wakes nothing.
  auto [late_answer, unanswered] = OneShot<int>::channel();
  std::thread second([&] { first = block_on(send_or_answer(queue, item, unanswered)); });
  second.join();
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(queue.try_receive(), 2);
  EXPECT_TRUE(late_answer.send(8));
}

class OnRequest final : public Interruption {
 public:
  bool requested() override { return stop.load(); }
  std::atomic<bool> stop{false};
};

Task<void> wait_abandoned(Queue& queue, int& item, OneShot<int>::Receiver& answer) {
  static_cast<void>(co_await send_or_answer(queue, item, answer));
}

TEST(AsyncFirstOf, FrameDestroyedWhileWaitingWithdrawsEveryArm) {
  Queue queue(1);
  block_on(put(queue, 1));  // full
  auto [send_answer, answer] = OneShot<int>::channel();
  int item = 2;
  OnRequest interruption;
  bool finished = true;
  std::thread driver([&] { finished = block_on(wait_abandoned(queue, item, answer), &interruption); });
  ASSERT_TRUE(eventually([&] { return queue.waiting_senders() == 1; }));
  interruption.stop = true;
  driver.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(queue.waiting_senders(), 0u);
  // Both events now come to nothing: no item moves in, no wake goes out.
  EXPECT_EQ(queue.try_receive(), 1);
  EXPECT_EQ(queue.try_receive(), std::nullopt);
  EXPECT_TRUE(send_answer.send(3));
  EXPECT_EQ(item, 2);
}

}  // namespace
}  // namespace zarnic
