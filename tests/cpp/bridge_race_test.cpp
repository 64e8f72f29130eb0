// CallBridge under contention: several threads run executions of several
// bridged fields while two host threads receive and answer, and optionally a
// third keeps detaching. Thousands of calls per case; the sanitizer builds
// look for data races and lifetime faults, the checks for lost, duplicated or
// misrouted answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/task.h"
#include "bridge/call_bridge.h"
#include "bridge/tool_error.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic {
namespace {

constexpr int kExecutors = 4;
constexpr int kRounds = 1000;
constexpr std::size_t kFields = 3;

const ToolField kWrite{.server = "docs", .tool = "write", .description = "",
                       .field_name = "docs_write", .server_description = {}, .read_only = false};

// The fields' values read back from the written form the bridge gives.
std::vector<JsonValue> read_values(const std::vector<std::string>& texts) {
  std::vector<JsonValue> values;
  for (const std::string& text : texts) values.push_back(read_json(text).value());
  return values;
}

Task<std::vector<JsonValue>> execution(CallBridge& bridge, std::uint64_t first_tag) {
  std::vector<Task<std::string>> fields;
  for (std::size_t i = 0; i < kFields; ++i) {
    JsonObject arguments;
    arguments.insert("n", JsonValue(first_tag + i));
    fields.push_back(bridge.call_tool(kWrite, std::move(arguments)));
  }
  co_return read_values(co_await when_all(std::move(fields)));
}

struct RaceCase {
  const char* name;
  std::size_t queue_capacity;  // small: calls keep waiting for room
  bool detaching;              // a third host thread keeps failing all pending calls
};

class BridgeRace : public testing::TestWithParam<RaceCase> {};

TEST_P(BridgeRace, EveryFieldGetsItsOwnAnswerOrTheDetachError) {
  const RaceCase& race = GetParam();
  CallBridge bridge(race.queue_capacity);
  bridge.set_attached(true);
  const JsonValue detached = read_json(tool_error_json(kBridgeDetached)).value();
  std::atomic<int> executors_left{kExecutors};
  std::atomic<int> misrouted{0};

  std::vector<std::thread> hosts;
  for (int h = 0; h < 2; ++h) {
    hosts.emplace_back([&] {
      while (executors_left.load() > 0) {
        std::optional<BridgeRequest> request = bridge.receive_request(2);
        if (!request) continue;
        if (request->operation != "mutation") ++misrouted;
        const JsonValue& tag = *request->arguments.as_object().find("n");
        std::string answer = R"({"echo":)" + write_json(tag) + "}";
        // Without detaches every received call still waits for its answer.
        if (!bridge.deliver_response(request->request_id, std::move(answer)) && !race.detaching) {
          ++misrouted;
        }
      }
    });
  }
  if (race.detaching) {
    hosts.emplace_back([&] {
      const std::string text = tool_error_json(kBridgeDetached);
      while (executors_left.load() > 0) {
        bridge.fail_all_pending(text);
        std::this_thread::yield();
      }
    });
  }

  std::vector<std::thread> executors;
  for (int e = 0; e < kExecutors; ++e) {
    executors.emplace_back([&, e] {
      for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t first_tag = (static_cast<std::uint64_t>(e) * kRounds + round) * kFields;
        std::vector<JsonValue> values = block_on(execution(bridge, first_tag));
        for (std::size_t i = 0; i < kFields; ++i) {
          const JsonValue* echo = values[i].is_object() ? values[i].as_object().find("echo") : nullptr;
          const bool own = echo != nullptr && *echo == JsonValue(first_tag + i);
          if (!own && !(race.detaching && values[i] == detached)) ++misrouted;
        }
      }
      --executors_left;
    });
  }
  for (std::thread& thread : executors) thread.join();
  for (std::thread& thread : hosts) thread.join();

  EXPECT_EQ(misrouted.load(), 0);
  EXPECT_EQ(bridge.calls_waiting_for_room(), 0u);
  if (!race.detaching) {
    EXPECT_EQ(bridge.queued_requests(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeRace,
                         testing::Values(RaceCase{"roomy", CallBridge::kQueueCapacity, false},
                                         RaceCase{"cramped", 2, false},
                                         RaceCase{"cramped_detaching", 2, true}),
                         [](const testing::TestParamInfo<RaceCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zarnic
