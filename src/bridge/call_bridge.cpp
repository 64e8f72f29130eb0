#include "bridge/call_bridge.h"

#include <charconv>
#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

#include "async/first_of.h"
#include "async/one_shot.h"
#include "bridge/tool_error.h"
#include "common/result.h"
#include "json/json_rewrite.h"

namespace zarnic {
namespace {

using RequestQueue = BoundedQueue<BridgeRequest>;
using AnswerReceiver = OneShot<std::string>::Receiver;

std::string request_id_text(std::uint64_t number) {
  // Made whole in a buffer, so that the usual short id stays inside the
  // string object instead of taking an allocation of its own.
  char id[kRequestIdPrefix.size() + 20];
  kRequestIdPrefix.copy(id, kRequestIdPrefix.size());
  auto [end, error] = std::to_chars(id + kRequestIdPrefix.size(), id + sizeof id, number);
  return std::string(id, end);
}

}  // namespace

// A call's entry in the pending table, with the receiving end of its answer
// channel, for as long as its field waits. Whoever completes the channel
// (an answer, a detach) has taken the entry out already; a call whose frame
// is destroyed before that (its execution abandoned) takes it out itself.
class PendingCall {
 public:
  PendingCall(CallBridge& bridge, std::uint64_t number, AnswerReceiver answer) noexcept
      : bridge_(bridge), number_(number), answer_(std::move(answer)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (answer_.ready()) return;
    // Abandon the channel first, so that dropping its sender wakes nothing.
    answer_ = AnswerReceiver();
    bridge_.forget_call(number_);
  }

  AnswerReceiver& answer() noexcept { return answer_; }

 private:
  CallBridge& bridge_;
  std::uint64_t number_;
  AnswerReceiver answer_;
};

CallBridge::CallBridge(std::size_t queue_capacity) : requests_(queue_capacity) {}

Task<std::string> CallBridge::call_tool(const ToolField& tool_field, JsonObject arguments,
                                        std::uint64_t run) {
  // Not a coroutine itself: the copies are made now, the number is taken when
  // the returned task starts.
  return exchange(BridgeRequest{
      .request_id = {},
      .server = std::string(tool_field.server),
      .tool = std::string(tool_field.tool),
      .arguments = JsonValue(std::move(arguments)),
      .operation = tool_field.read_only ? "query" : "mutation",
      .run = run,
  });
}

// The steps around the waits live in plain functions: a coroutine keeps
// every local of its body in its frame for its whole life, and a waiting
// call should hold little more than its request.
std::optional<AnswerReceiver> CallBridge::register_call(std::uint64_t number) {
  auto [sender, answer] = OneShot<std::string>::channel();
  std::optional<AnswerSender> displaced;
  State& state = *state_;
  {
    MutexLock lock(state.pending_mutex);
    if (!attached_.load(std::memory_order_relaxed)) return std::nullopt;
    displaced = state.pending.insert(number, std::move(sender));
  }
  return std::move(answer);  // a displaced sender closes its call's channel, outside the lock
}

void CallBridge::forget_call(std::uint64_t number) {
  std::optional<AnswerSender> dropped;
  State& state = *state_;
  MutexLock lock(state.pending_mutex);
  dropped = state.pending.take(number);
}

namespace {
// The field's value from what the call's channel delivered.
std::string written_answer(std::optional<std::string> text) {
  if (!text) return tool_error_json(kResponseChannelClosed);
  Result<std::string> value = rewrite_json(*text);
  if (!value) return tool_error_json(fill(kInvalidAnswerJson, value.error()));
  return std::move(*value);
}
}  // namespace

Task<std::string> CallBridge::exchange(BridgeRequest request) {
  const std::uint64_t number = next_request_id_.fetch_add(1, std::memory_order_relaxed);
  request.request_id = request_id_text(number);
  std::optional<AnswerReceiver> registered = register_call(number);
  if (!registered) co_return tool_error_json(kBridgeDetached);
  PendingCall call(*this, number, std::move(*registered));
  {
    // Queued, or answered while it waited for room: then the request is
    // withdrawn and never queued. A full queue would otherwise keep an
    // answered (or detached) call waiting until the host had received
    // enough other requests.
    RequestQueue::SendArm room(requests_, request);
    co_await first_of(room, call.answer());
  }
  co_return written_answer(co_await call.answer());
}

std::optional<BridgeRequest> CallBridge::receive_request(std::uint64_t timeout_ms,
                                                         Interruption* interruption) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(state_->receiver_mutex);
  if (timeout_ms == 0) return requests_.try_receive();
  const Clock::time_point now = Clock::now();
  RequestQueue::Deadline deadline;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout_ms <= static_cast<std::uint64_t>(room.count())) {
    deadline = now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
  }
  if (interruption == nullptr) return requests_.receive_until(deadline);
  // In slices, asking between them. A request is taken only by a slice that
  // returns it, so giving up never loses one.
  for (;;) {
    const Clock::time_point slice_end = Clock::now() + Interruption::kCheckInterval;
    const bool last = deadline && *deadline <= slice_end;
    std::optional<BridgeRequest> request = requests_.receive_until(last ? deadline : slice_end);
    if (request || last || interruption->requested()) return request;
  }
}

std::optional<BridgeRequest> CallBridge::receive_ready_request() {
  std::unique_lock lock(state_->receiver_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return requests_.try_receive();
}

bool CallBridge::deliver_response(std::string_view request_id, std::string response_text) {
  const std::optional<std::uint64_t> number = parse_request_id(request_id);
  if (!number) return false;
  std::optional<AnswerSender> sender;
  State& state = *state_;
  {
    MutexLock lock(state.pending_mutex);
    sender = state.pending.take(*number);
  }
  // The send only moves the text and queues the resolver on its own thread.
  return sender && sender->send(std::move(response_text));
}

void CallBridge::withdraw_run(std::uint64_t run) {
  requests_.remove_if([run](const BridgeRequest& request) { return request.run == run; });
}

void CallBridge::detach(const std::string& response_text) { fail_registered(response_text, true); }

void CallBridge::fail_all_pending(const std::string& response_text) {
  fail_registered(response_text, false);
}

void CallBridge::fail_registered(const std::string& response_text, bool detaching) {
  std::vector<AnswerSender> senders;
  State& state = *state_;
  {
    MutexLock lock(state.pending_mutex);
    if (detaching) attached_.store(false, std::memory_order_release);
    senders = state.pending.take_all();
  }
  for (AnswerSender& sender : senders) sender.send(response_text);
}

}  // namespace zarnic
