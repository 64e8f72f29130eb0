// The whole-engine fuzz property: a catalogue, a query, its variables and
// the host's answers, all taken from the input, run through run_query
// on this thread while a host thread serves the call bridge. Every tool
// field must end up holding exactly the answer given to its own request (or
// the detach error after a detach), requests must arrive once each, in
// number order, with the field's own server, tool and arguments, and the
// document must be JSON in its written form.
//
//   zarnic::fuzz::fuzz_engine(input);  // aborts when a property breaks
//
// Input: catalogue, query, variables, then one part per answer, separated by
// kPartSeparator. A catalogue that is blank or not JSON is replaced by a
// small fixed one. Without answer parts the bridge stays detached (stub
// results). Request number k is answered by part (k - 1) modulo the number
// of answers, so what each field gets does not depend on thread timing:
//   "f<message>"  fail_tool_call with the message
//   "d"           detach: every waiting call fails, this one included
//   "r<text>"     respond_tool_call with the text
//   anything else respond_tool_call with the whole part
// When the execution has returned, one more call (number n + 1, or later
// ones) tells the host thread to stop, so no wait depends on a time-out.
//
// Runs on the calling thread plus one host thread that lives from the first
// call to the end of the process; one call at a time. No other state is
// kept between calls.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/task.h"
#include "bridge/bridge_messages.h"
#include "bridge/call_bridge.h"
#include "bridge/pending_responses.h"
#include "bridge/tool_error.h"
#include "catalogue/tool_catalogue.h"
#include "common/text_trim.h"
#include "execution/query_executor.h"
#include "execution/response_documents.h"
#include "fuzz_support.h"
#include "graphql/operation_parser.h"
#include "graphql/variables_document.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace zarnic::fuzz {

inline constexpr std::string_view kFallbackCatalogue =
    R"([{"server":"s","tools":[{"name":"a"},{"name":"w","readOnly":false},)"
    R"({"name":"b","description":"B"}]}])";

// Small, so that fields keep waiting for room in the request queue.
inline constexpr std::size_t kFuzzQueueCapacity = 3;

// A tool field as the executor will resolve it, in selection order.
struct ExpectedCall {
  std::string response_key;
  const ToolField* tool;
  JsonObject arguments;
};

// The tool fields the executor will call, or nothing when it will answer
// with an error document. Same steps as run_query's preparation.
inline std::optional<std::vector<ExpectedCall>> expected_calls(const ToolCatalogue& tools,
                                                               std::string_view query,
                                                               std::string_view variables_json) {
  const std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return std::nullopt;
  Result<JsonObject> variables = parse_variables(variables_json);
  if (!variables) return std::nullopt;
  Result<std::vector<SelectedField>> fields = parse_document(trimmed, *variables);
  if (!fields || fields->empty()) return std::nullopt;
  std::vector<ExpectedCall> calls;
  for (SelectedField& field : *fields) {
    if (field.name == "search" || field.name == "servers" || field.name == "__typename") continue;
    const ToolField* tool = tools.find(field.name);
    if (tool == nullptr) return std::nullopt;
    calls.push_back({std::string(field.response_key), tool, std::move(field.arguments)});
  }
  return calls;
}

// What the field of a call holds when `delivered` is the text its call
// accepted (nothing: the call was failed by a detach instead).
inline JsonValue expected_value(const std::optional<std::string>& delivered) {
  if (!delivered) return read_json(tool_error_json(kBridgeDetached)).value();
  Result<JsonValue> value = read_json(*delivered);
  if (!value) return read_json(tool_error_json(fill(kInvalidAnswerJson, value.error()))).value();
  return std::move(*value);
}

class FuzzHost {
 public:
  FuzzHost(CallBridge& bridge, const std::vector<ExpectedCall>& calls,
           const std::vector<std::string_view>& answers)
      : bridge_(bridge), calls_(calls), answers_(answers), delivered_(calls.size()) {}

  // Serves requests until a stop call (numbers from calls.size() + 1 on)
  // takes its answer.
  void serve() {
    const std::uint64_t stop_number = calls_.size() + 1;
    std::uint64_t last_number = 0;
    for (;;) {
      std::optional<BridgeRequest> request =
          bridge_.receive_request(std::numeric_limits<std::uint64_t>::max());
      fuzz_check(request.has_value(), "a receive without time-out returns a request");
      const std::optional<std::uint64_t> number = parse_request_id(request->request_id);
      fuzz_check(number.has_value(), "request ids are tool-call-<n>", request->request_id);
      // A detach answers calls still waiting for room; their requests are
      // withdrawn, so numbers may be skipped only after one.
      fuzz_check(*number > last_number && (detached_ || *number == last_number + 1),
                 "requests arrive once each, in number order", request->request_id);
      last_number = *number;
      if (*number >= stop_number) {
        // A detach made for a request left over from the execution may have
        // failed this stop call already; another one follows then.
        if (bridge_.deliver_response(request->request_id, "null")) return;
        fuzz_check(detached_, "a stop call takes its answer", request->request_id);
        continue;
      }
      answer(*number - 1, *request);
    }
  }

  // After serve() has returned: the text each call accepted.
  [[nodiscard]] const std::vector<std::optional<std::string>>& delivered() const { return delivered_; }

 private:
  void answer(std::size_t index, const BridgeRequest& request) {
    const ExpectedCall& call = calls_[index];
    fuzz_check(request.server == call.tool->server && request.tool == call.tool->tool,
               "a request names its field's tool", request.server);
    fuzz_check(request.arguments == JsonValue(call.arguments), "a request carries its field's arguments",
               write_json(request.arguments));
    fuzz_check(request.operation == (call.tool->read_only ? "query" : "mutation"),
               "the operation follows the catalogue", request.operation);
    fuzz_check(!bridge_.deliver_response("tool-call-0", "0") &&
                   !bridge_.deliver_response("tool-call-01", "0"),
               "ids never issued take no answer");

    const std::string_view part = answers_[index % answers_.size()];
    const char action = part.empty() ? '\0' : part.front();
    std::string text;
    if (action == 'd') {
      bridge_.fail_all_pending(tool_error_json(kBridgeDetached));
      detached_ = true;
      text = "1";
    } else if (action == 'f') {
      text = tool_error_json(part.substr(1));
    } else if (action == 'r') {
      text = std::string(part.substr(1));
    } else {
      text = std::string(part);
    }
    const bool accepted = bridge_.deliver_response(request.request_id, text);
    // Until a detach, every received call waits for its answer; a detach
    // fails every call registered by then, this one included.
    fuzz_check(accepted || detached_, "a received call takes its answer", request.request_id);
    fuzz_check(!(action == 'd' && accepted), "a detach fails the calls already received");
    if (accepted) delivered_[index] = std::move(text);
    fuzz_check(!bridge_.deliver_response(request.request_id, "2"), "a call takes one answer only");
  }

  CallBridge& bridge_;
  const std::vector<ExpectedCall>& calls_;
  const std::vector<std::string_view>& answers_;
  std::vector<std::optional<std::string>> delivered_;
  bool detached_ = false;
};

// The host thread, kept between inputs: starting a thread per input would
// cost more than most executions (sanitizer runtimes make thread creation
// slow), and the fuzzer's speed is what finds things.
class HostThread {
 public:
  HostThread() : thread_([this] { loop(); }) {}
  ~HostThread() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Runs `job` on the host thread; wait() returns when it has finished.
  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return quit_ || job_; });
      if (quit_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // guarded by mutex_; empty when idle
  bool quit_ = false;          // guarded by mutex_
  std::thread thread_;         // last: starts once the rest exists
};

inline HostThread& host_thread() {
  static HostThread thread;
  return thread;
}

inline void fuzz_engine(Input input) {
  std::vector<std::string_view> parts = split_parts(as_text(input), 0);
  if (parts.size() < 3) parts.resize(3);
  const std::string_view query = parts[1];
  const std::string_view variables = parts[2];
  const std::vector<std::string_view> answers(parts.begin() + 3, parts.end());

  Result<ToolCatalogue> tools = is_blank(parts[0]) ? read_catalogue(kFallbackCatalogue)
                                                   : read_catalogue(parts[0]);
  if (!tools) tools = read_catalogue(kFallbackCatalogue);
  const std::optional<std::vector<ExpectedCall>> calls = expected_calls(*tools, query, variables);
  const std::vector<ExpectedCall> no_calls;

  CallBridge bridge(kFuzzQueueCapacity);
  const bool attached = !answers.empty();
  bridge.set_attached(attached);
  // While detached no call takes a number: the stop call is number 1.
  FuzzHost host(bridge, calls && attached ? *calls : no_calls, answers);
  host_thread().start([&host] { host.serve(); });

  const std::string document =
      run_query(*tools, bridge, query, std::optional(variables));

  // Stop the host with one more call, answered with null. A detach the host
  // makes for a request left over from the execution may fail it first
  // (even before its request is queued, when the queue is full of such
  // leftovers); the leftovers are finite, so a later stop call gets through.
  const ToolField stop{.server = "fuzz", .tool = "stop", .description = "", .field_name = "fuzz_stop",
                       .server_description = {}, .read_only = true};
  bridge.set_attached(true);
  for (;;) {
    const std::string stopped = block_on(bridge.call_tool(stop, JsonObject()));
    if (stopped == "null") break;
    fuzz_check(stopped == tool_error_json(kBridgeDetached), "a stop call ends with null or a detach");
  }
  host_thread().wait();
  fuzz_check(bridge.queued_requests() == 0 && bridge.calls_waiting_for_room() == 0,
             "nothing is left in the request queue");

  Result<JsonValue> read_back = read_json(document);
  fuzz_check(read_back && read_back->is_object(), "the document is a JSON object", document);
  const JsonObject& root = read_back->as_object();
  const JsonValue* data = root.find("data");
  const JsonValue* errors = root.find("errors");
  fuzz_check(root.size() == 2 && data && errors && errors->is_array(), "the document has data and errors",
             document);
  fuzz_check(write_json(*read_back) == document, "the document is in written form", document);
  if (!calls) {
    fuzz_check(data->is_null() && errors->as_array().size() == 1, "a refused query gives one error",
               document);
    return;
  }
  fuzz_check(data->is_object() && errors->as_array().empty(), "an accepted query gives data", document);
  // Of several tool fields under one key the last one stands.
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const ExpectedCall& call = (*calls)[i];
    const bool last_of_key = std::none_of(calls->begin() + static_cast<std::ptrdiff_t>(i) + 1, calls->end(),
                                          [&](const ExpectedCall& later) { return later.response_key == call.response_key; });
    if (!last_of_key) continue;
    const JsonValue expected = attached ? expected_value(host.delivered()[i]) : read_json(stub_result_json(*call.tool)).value();
    const JsonValue* got = data->as_object().find(call.response_key);
    fuzz_check(got && *got == expected, "each field holds its own answer", call.response_key);
  }
}

}  // namespace zarnic::fuzz
