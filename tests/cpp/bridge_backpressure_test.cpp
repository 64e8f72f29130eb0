// CallBridge back-pressure: 1024 requests fill the queue, later calls wait
// for room in arrival order across executions, and a call that is answered
// or detached while it waits for room completes at once without its request
// ever being queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/task.h"
#include "bridge/call_bridge.h"
#include "bridge/tool_error.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "eventually.h"

namespace zarnic {
namespace {

using namespace std::chrono_literals;

const ToolField kSearch{.server = "docs", .tool = "search", .description = "",
                        .field_name = "docs_search", .server_description = {}, .read_only = true};

JsonObject tagged(std::uint64_t tag) {
  JsonObject arguments;
  arguments.insert("n", JsonValue(tag));
  return arguments;
}

// One execution with `count` bridged fields tagged first_tag, first_tag + 1...
// The fields' values read back from the written form the bridge gives.
std::vector<JsonValue> read_values(const std::vector<std::string>& texts) {
  std::vector<JsonValue> values;
  for (const std::string& text : texts) values.push_back(read_json(text).value());
  return values;
}

Task<std::vector<JsonValue>> execution(CallBridge& bridge, std::size_t count, std::uint64_t first_tag) {
  std::vector<Task<std::string>> fields;
  for (std::size_t i = 0; i < count; ++i) fields.push_back(bridge.call_tool(kSearch, tagged(first_tag + i)));
  co_return read_values(co_await when_all(std::move(fields)));
}

// Runs an execution on its own thread, as a Python thread in `execute` does.
// A test that stops early fails whatever still waits, so the thread ends.
struct Execution {
  Execution(CallBridge& bridge_, std::size_t count, std::uint64_t first_tag)
      : bridge(bridge_), thread([this, count, first_tag] {
          values = block_on(execution(bridge, count, first_tag));
          done = true;
        }) {}
  ~Execution() {
    if (!thread.joinable()) return;
    while (!done) {
      bridge.fail_all_pending(tool_error_json("test ended early"));
      std::this_thread::sleep_for(1ms);
    }
    thread.join();
  }
  std::vector<JsonValue> finish() {
    thread.join();
    return std::move(values);
  }
  CallBridge& bridge;
  std::vector<JsonValue> values;
  std::atomic<bool> done{false};
  std::thread thread;
};

std::uint64_t tag_of(const BridgeRequest& request) {
  return request.arguments.as_object().find("n")->as_unsigned();
}

std::string echo(std::uint64_t tag) { return "[" + std::to_string(tag) + "]"; }

std::vector<JsonValue> echoes(std::uint64_t first_tag, std::size_t count) {
  std::vector<JsonValue> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(JsonValue(JsonValue::Array{JsonValue(first_tag + i)}));
  return out;
}

// Fills the queue with the 1024 requests of one execution (ids 1..1024).
Execution& fill_queue(CallBridge& bridge, std::optional<Execution>& slot) {
  slot.emplace(bridge, CallBridge::kQueueCapacity, 0);
  EXPECT_TRUE(eventually([&] { return bridge.queued_requests() == CallBridge::kQueueCapacity; }));
  return *slot;
}

TEST(BridgeBackPressure, FullQueueAdmitsWaitingCallsInArrivalOrderAsTheHostReceives) {
  CallBridge bridge;
  bridge.set_attached(true);
  std::optional<Execution> first;
  fill_queue(bridge, first);
  Execution second(bridge, 1, 1024);  // tool-call-1025 waits for room
  ASSERT_TRUE(eventually([&] { return bridge.calls_waiting_for_room() == 1; }));
  Execution third(bridge, 1, 1025);  // tool-call-1026 waits behind it
  ASSERT_TRUE(eventually([&] { return bridge.calls_waiting_for_room() == 2; }));

  std::optional<BridgeRequest> oldest = bridge.receive_request(0);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(write_bridge_request(*oldest),
            R"({"request_id":"tool-call-1","server":"docs","tool":"search","arguments":{"n":0},"operation":"query"})");
  EXPECT_EQ(bridge.queued_requests(), CallBridge::kQueueCapacity);  // the receive admitted one
  EXPECT_EQ(bridge.calls_waiting_for_room(), 1u);

  std::vector<BridgeRequest> received{std::move(*oldest)};
  while (std::optional<BridgeRequest> request = bridge.receive_request(0)) received.push_back(std::move(*request));
  ASSERT_EQ(received.size(), CallBridge::kQueueCapacity + 2);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].request_id, "tool-call-" + std::to_string(i + 1));
    EXPECT_EQ(tag_of(received[i]), i);
  }
  for (const BridgeRequest& request : received) {
    EXPECT_TRUE(bridge.deliver_response(request.request_id, echo(tag_of(request))));
  }
  EXPECT_EQ(first->finish(), echoes(0, CallBridge::kQueueCapacity));
  EXPECT_EQ(second.finish(), echoes(1024, 1));
  EXPECT_EQ(third.finish(), echoes(1025, 1));
}

TEST(BridgeBackPressure, CallAnsweredWhileWaitingForRoomIsNeverQueued) {
  for (bool by_detach : {true, false}) {
    SCOPED_TRACE(by_detach ? "failed by a detach" : "answered by id");
    CallBridge bridge;
    bridge.set_attached(true);
    std::optional<Execution> first;
    fill_queue(bridge, first);
    Execution waiting(bridge, 1, 1024);  // tool-call-1025
    ASSERT_TRUE(eventually([&] { return bridge.calls_waiting_for_room() == 1; }));

    if (by_detach) {
      bridge.detach(tool_error_json(kBridgeDetached));
      const JsonValue detached = read_json(tool_error_json(kBridgeDetached)).value();
      EXPECT_EQ(waiting.finish(), std::vector<JsonValue>{detached});
      EXPECT_EQ(first->finish(), std::vector<JsonValue>(CallBridge::kQueueCapacity, detached));
    } else {
      EXPECT_TRUE(bridge.deliver_response("tool-call-1025", echo(1024)));
      EXPECT_EQ(waiting.finish(), echoes(1024, 1));  // nothing was received meanwhile
    }
    EXPECT_EQ(bridge.calls_waiting_for_room(), 0u);

    // Only the 1024 queued requests are ever handed out.
    std::vector<BridgeRequest> received;
    while (std::optional<BridgeRequest> request = bridge.receive_request(0)) received.push_back(std::move(*request));
    ASSERT_EQ(received.size(), CallBridge::kQueueCapacity);
    EXPECT_EQ(received.back().request_id, "tool-call-1024");
    for (const BridgeRequest& request : received) {
      EXPECT_EQ(bridge.deliver_response(request.request_id, echo(tag_of(request))), !by_detach);
    }
    if (!by_detach) {
      EXPECT_EQ(first->finish(), echoes(0, CallBridge::kQueueCapacity));
    }
    EXPECT_FALSE(bridge.deliver_response("tool-call-1025", echo(1024)));
  }
}

}  // namespace
}  // namespace zarnic
