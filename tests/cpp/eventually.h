// eventually(): polls a condition that another thread makes true, giving up
// after 20 seconds so that a test that would hang fails instead.
//
//   ASSERT_TRUE(eventually([&] { return queue.waiting_senders() == 2; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zarnic {

inline bool eventually(const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace zarnic
