// OneShot: a dropped sender closes the channel instead of hanging the
// receiver, and a send fails once the receiver or the value is gone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "async/one_shot.h"
#include "async/task.h"

namespace zarnic {
namespace {

Task<std::optional<std::string>> receive(OneShot<std::string>::Receiver& receiver) {
  co_return co_await receiver;
}

TEST(AsyncOneShot, SenderDroppedWithoutSendingClosesTheReceiver) {
  {  // dropped before the receiver waits
    auto [sender, receiver] = OneShot<std::string>::channel();
    { auto gone = std::move(sender); }
    EXPECT_EQ(block_on(receive(receiver)), std::nullopt);
  }
  for (int round = 0; round < 1000; ++round) {  // dropped on another thread while it waits
    auto [sender, receiver] = OneShot<std::string>::channel();
    std::thread host([gone = std::move(sender)] {});
    EXPECT_EQ(block_on(receive(receiver)), std::nullopt);
    host.join();
  }
}

TEST(AsyncOneShot, SendSucceedsAtMostOnceAndNotWithoutAReceiver) {
  auto [sender, receiver] = OneShot<std::string>::channel();
  EXPECT_TRUE(sender.send("first"));
  EXPECT_FALSE(sender.send("second"));
  EXPECT_EQ(block_on(receive(receiver)), "first");

  auto [orphan, dropped] = OneShot<std::string>::channel();
  { auto gone = std::move(dropped); }
  EXPECT_FALSE(orphan.send("nobody listens"));
}

}  // namespace
}  // namespace zarnic
