// An abandoned run (its task destroyed where it waits, as when a signal
// handler raises on the main thread): its calls leave the pending table, its
// queued requests are withdrawn and its calls waiting for room let go of
// the queue, while another run's requests and calls stay as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/interruption.h"
#include "async/task.h"
#include "bridge/call_bridge.h"
#include "bridge/tool_error.h"
#include "eventually.h"

namespace zarnic {
namespace {

using namespace std::chrono_literals;

const ToolField kTool{.server = "s", .tool = "t", .description = "",
                      .field_name = "s_t", .server_description = {}, .read_only = true};

Task<void> calls(CallBridge& bridge, std::size_t count, std::uint64_t run) {
  std::vector<Task<std::string>> fields;
  for (std::size_t i = 0; i < count; ++i) fields.push_back(bridge.call_tool(kTool, JsonObject(), run));
  static_cast<void>(co_await when_all(std::move(fields)));
}

class OnRequest final : public Interruption {
 public:
  bool requested() override { return stop.load(); }
  std::atomic<bool> stop{false};
};

TEST(BridgeAbandon, AbandonedRunLeavesNothingBehindAndSparesOthers) {
  CallBridge bridge(8);
  bridge.set_attached(true);
  // Another run: two requests queued first, never abandoned.
  std::thread other([&] { block_on(calls(bridge, 2, 0)); });
  ASSERT_TRUE(eventually([&] { return bridge.queued_requests() == 2; }));

  // The abandoned run: 6 requests fill the queue and 4 wait for room. The
  // host then takes the other run's two requests and one of this run's.
  OnRequest interruption;
  std::atomic<bool> finished{true};
  const std::uint64_t run = bridge.begin_run();
  std::thread abandoned([&] {
    finished = block_on(calls(bridge, 10, run), &interruption);
    if (!finished) bridge.withdraw_run(run);
  });
  ASSERT_TRUE(eventually([&] { return bridge.calls_waiting_for_room() == 4; }));
  std::optional<BridgeRequest> first = bridge.receive_request(0);
  std::optional<BridgeRequest> second = bridge.receive_request(0);
  std::optional<BridgeRequest> own = bridge.receive_request(0);
  ASSERT_TRUE(first && second && own);
  EXPECT_EQ(first->request_id, "tool-call-1");
  EXPECT_EQ(second->request_id, "tool-call-2");
  EXPECT_EQ(own->run, run);
  EXPECT_EQ(bridge.calls_waiting_for_room(), 1u);

  interruption.stop = true;
  abandoned.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(bridge.calls_waiting_for_room(), 0u);
  EXPECT_EQ(bridge.queued_requests(), 0u);
  EXPECT_FALSE(bridge.deliver_response(own->request_id, "1"));  // its call is gone

  // The other run's calls still wait for their answers, and get them.
  EXPECT_TRUE(bridge.deliver_response(first->request_id, "1"));
  EXPECT_TRUE(bridge.deliver_response(second->request_id, "2"));
  other.join();
}

Task<void> store(Task<std::string> call, std::string& value) { value = co_await std::move(call); }

class AtFirstCheck final : public Interruption {
 public:
  bool requested() override { return true; }
};

TEST(BridgeAbandon, CallRegisteringAfterADetachEndsAtOnce) {
  CallBridge bridge;
  bridge.set_attached(true);
  bridge.detach(tool_error_json(kBridgeDetached));
  // As a field that read the flag just before the detach would. A call that
  // waited instead would be given up at the first check, not hang.
  std::string value;
  AtFirstCheck give_up;
  ASSERT_TRUE(block_on(store(bridge.call_tool(kTool, JsonObject()), value), &give_up))
      << "the call waited for a host after the detach";
  EXPECT_EQ(value, tool_error_json(kBridgeDetached));
  EXPECT_EQ(bridge.queued_requests(), 0u);
  EXPECT_FALSE(bridge.deliver_response("tool-call-1", "1"));
}

}  // namespace
}  // namespace zarnic
