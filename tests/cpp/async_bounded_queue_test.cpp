// BoundedQueue: back-pressure suspends senders and admits them in arrival
// order across drivers; the blocking receive wakes on a send or its deadline;
// remove_if takes items out and admits waiting senders into their room.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "async/bounded_queue.h"
#include "async/task.h"
#include "eventually.h"

namespace zarnic {
namespace {

using namespace std::chrono_literals;

Task<void> send(BoundedQueue<int>& queue, int item) { co_await queue.send(item); }

// Starts a thread that sends `item` inside its own block_on and waits until
// that send is queued or waiting.
std::thread start_sender(BoundedQueue<int>& queue, int item, std::size_t waiting_after) {
  std::thread sender([&queue, item] { block_on(send(queue, item)); });
  EXPECT_TRUE(eventually([&] { return queue.waiting_senders() == waiting_after; }));
  return sender;
}

TEST(AsyncBoundedQueue, WaitingSendersAreAdmittedInArrivalOrderAcrossDrivers) {
  BoundedQueue<int> queue(2);
  block_on(send(queue, 0));
  block_on(send(queue, 1));
  std::thread a = start_sender(queue, 2, 1);
  std::thread b = start_sender(queue, 3, 2);
  EXPECT_EQ(queue.size(), 2u);

  EXPECT_EQ(queue.try_receive(), 0);  // frees a slot: 2 moves in
  a.join();
  EXPECT_EQ(queue.waiting_senders(), 1u);
  std::thread c = start_sender(queue, 4, 2);  // behind 3, although 0 was taken

  std::vector<int> received;
  while (received.size() < 4) received.push_back(queue.receive_until(std::nullopt).value());
  b.join();
  c.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(queue.try_receive(), std::nullopt);
}

TEST(AsyncBoundedQueue, BlockingReceiveWakesOnSendOrDeadline) {
  BoundedQueue<int> queue(4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.receive_until(start + 20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    block_on(send(queue, 7));
  });
  EXPECT_EQ(queue.receive_until(std::nullopt), 7);
  sender.join();
}

TEST(AsyncBoundedQueue, RemoveIfKeepsOrderAndAdmitsWaitingSenders) {
  BoundedQueue<int> queue(3);
  for (int item : {1, 2, 3}) block_on(send(queue, item));
  std::thread fourth = start_sender(queue, 4, 1);
  std::thread fifth = start_sender(queue, 5, 2);
  queue.remove_if([](int item) { return item % 2 == 1; });  // 1 and 3 go; 4 and 5 come in
  fourth.join();
  fifth.join();
  EXPECT_EQ(queue.waiting_senders(), 0u);
  std::vector<int> left;
  while (std::optional<int> item = queue.try_receive()) left.push_back(*item);
  EXPECT_EQ(left, (std::vector<int>{2, 4, 5}));
}

}  // namespace
}  // namespace zarnic
