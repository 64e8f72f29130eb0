// The pending table and request ids: the open-addressing table agrees with a
// reference map under heavy churn (so answers reach the right call), only
// canonical "tool-call-N" ids name a call, and a receive whose time-out is
// too large for a deadline waits for a request instead of giving up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "async/task.h"
#include "bridge/call_bridge.h"
#include "bridge/pending_responses.h"

namespace zarnic {
namespace {

// The map keeps the receiver for each number whose sender the table should hold, so every sender
// the table gives back can be checked by sending through it and reading at the matching receiver.
TEST(BridgePendingResponses, AgreesWithAReferenceMapUnderChurn) {
  std::mt19937_64 random(20240611);
  // The fixed seed makes each run repeat the same sequence of steps.
  PendingResponses table;
  std::unordered_map<std::uint64_t, OneShot<std::string>::Receiver> live;
  for (int step = 0; step < 200000; ++step) {
    // Mostly a dense range, so probe runs collide; sometimes any number.
    const std::uint64_t number = random() % 8 == 0 ? random() : random() % 3000;
    // Inserts and takes are equally likely, so about half of the dense numbers are present at a
    // time and both hits and misses stay common. Numbers from the full range hardly ever recur, so
    // those inserted stay and the table keeps growing.
    if (random() % 2 == 0) {
      auto [sender, receiver] = OneShot<std::string>::channel();
      // Inserting under a number already present must hand back the older sender, not drop it.
      std::optional<AnswerSender> displaced = table.insert(number, std::move(sender));
      auto old = live.find(number);
      ASSERT_EQ(displaced.has_value(), old != live.end()) << number;
      if (displaced) {
        ASSERT_TRUE(displaced->send("displaced"));
        ASSERT_EQ(old->second.take(), "displaced");
        // Only now that the old receiver has been read may the new one replace it.
        old->second = std::move(receiver);
      } else {
        live.emplace(number, std::move(receiver));
      }
    } else {
      std::optional<AnswerSender> taken = table.take(number);
      auto entry = live.find(number);
      ASSERT_EQ(taken.has_value(), entry != live.end()) << number;
      if (taken) {
        // The number itself is the answer, so a sender taken from another call's slot would show
        // up as a wrong text.
        ASSERT_TRUE(taken->send(std::to_string(number)));
        ASSERT_EQ(entry->second.take(), std::to_string(number));
        live.erase(entry);
      }
    }
    ASSERT_EQ(table.size(), live.size());
  }
  for (AnswerSender& sender : table.take_all()) ASSERT_TRUE(sender.send("all"));
  EXPECT_EQ(table.size(), 0u);
  for (auto& [number, receiver] : live) EXPECT_EQ(receiver.take(), "all") << number;
}

TEST(BridgePendingResponses, OnlyCanonicalIdsNameACall) {
  EXPECT_EQ(parse_request_id("tool-call-1"), 1u);
  EXPECT_EQ(parse_request_id("tool-call-0"), 0u);
  // The largest 64-bit number is accepted; one more, in the list below, must be refused and not
  // wrap round to 0.
  EXPECT_EQ(parse_request_id("tool-call-18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (std::string_view id : {"tool-call-", "tool-call-01", "tool-call-+1", "tool-call--1", "tool-call-1x",
                              "tool-call-18446744073709551616", "Tool-call-1", " tool-call-1", "tool-call-1 ",
                              "tool-call-\xd9\xa1", ""}) {
    EXPECT_EQ(parse_request_id(id), std::nullopt) << id;
  }
}

const ToolField kRead{.server = "s", .tool = "t", .description = "",
                      .field_name = "s_t", .server_description = {}, .read_only = true};

Task<std::string> one_call(CallBridge& bridge) { co_return co_await bridge.call_tool(kRead, JsonObject()); }

TEST(BridgeReceive, TimeOutBeyondAnyDeadlineWaitsForTheNextRequest) {
  CallBridge bridge;
  bridge.set_attached(true);
  std::string value;
  std::thread execution([&] {
    // The pause makes it likely that the receive is already waiting when the request arrives; the
    // checks hold in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = block_on(one_call(bridge));
  });
  std::optional<BridgeRequest> request = bridge.receive_request(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, "tool-call-1");
  EXPECT_EQ(request->arguments, JsonValue(JsonObject()));
  EXPECT_TRUE(bridge.deliver_response(request->request_id, " null\n"));
  // The join comes before the read because the other thread writes value.
  execution.join();
  EXPECT_EQ(value, "null");  // the answer in written form
}

TEST(BridgeReceive, ReadyRequestIsTheQueuedOneOrNothingAtOnce) {
  CallBridge bridge;
  bridge.set_attached(true);
  EXPECT_FALSE(bridge.receive_ready_request());  // nothing queued: no wait
  std::string value;
  std::thread execution([&] { value = block_on(one_call(bridge)); });
  // receive_ready_request does not wait, so the test first polls until the request is queued, for
  // at most 10 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bridge.queued_requests() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  std::optional<BridgeRequest> request = bridge.receive_ready_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id, "tool-call-1");
  // The first receive emptied the queue, yet the call is still pending and can be answered by its
  // id.
  EXPECT_FALSE(bridge.receive_ready_request());
  EXPECT_TRUE(bridge.deliver_response(request->request_id, "[1, 2]"));
  execution.join();
  EXPECT_EQ(value, "[1,2]");
}

}  // namespace
}  // namespace zarnic
