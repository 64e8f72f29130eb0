#include "bridge/call_bridge.h"

#include <charconv>
#include <chrono>
#include <coroutine>
#include <utility>
#include <vector>

#include "async/one_shot.h"
#include "execution/response_documents.h"
#include "json/json_rewrite.h"
#include "json/result.h"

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

// Waits until the request is queued, or until the call's answer comes while
// the request still waits for room; then the request is withdrawn and never
// queued. A full queue would otherwise keep an answered (or detached) call
// waiting until the host had received enough other requests.
//
// Two events may wake the coroutine here: the queue admitting (or refusing)
// the request, and the answer channel completing. Each one that fires pushes
// the coroutine onto its driver exactly once and never touches this awaiter
// afterwards (the queue only under its lock, the channel only its own shared
// state). After the first wake the coroutine cancels the other event; if
// that one has fired too, its wake is already on the way and the coroutine
// must take it before going on (second_wake_due()).
class RoomOrAnswer {
 public:
  enum class Outcome : std::uint8_t { Queued, Closed, Answered };

  // `request` stays where the caller keeps it; it is moved from if queued.
  RoomOrAnswer(RequestQueue& queue, BridgeRequest& request, AnswerReceiver& answer)
      : queue_(queue), waiter_(request), answer_(answer) {}

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> handle) {
    switch (queue_.begin_send(waiter_, handle)) {
      case SendStatus::Queued:
      case SendStatus::Closed:
        return false;  // no wait: the queue has decided
      case SendStatus::Waiting:
        break;
    }
    if (answer_.arm(Waker::current(handle))) {
      answer_armed_ = true;
      return true;
    }
    // The answer came before the wait began.
    if (queue_.withdraw(waiter_)) {
      withdrawn_ = true;
      return false;
    }
    return true;  // the queue took the request meanwhile; its wake is coming
  }

  Outcome await_resume() {
    if (withdrawn_) return Outcome::Answered;
    if (answer_armed_) {
      if (queue_.withdraw(waiter_)) return Outcome::Answered;  // only the answer fired
      if (!answer_.disarm()) second_wake_due_ = true;           // both fired
    }
    return waiter_.status() == SendStatus::Queued ? Outcome::Queued : Outcome::Closed;
  }

  [[nodiscard]] bool second_wake_due() const noexcept { return second_wake_due_; }

 private:
  RequestQueue& queue_;
  RequestQueue::SendWaiter waiter_;
  AnswerReceiver& answer_;
  bool answer_armed_ = false;
  bool withdrawn_ = false;
  bool second_wake_due_ = false;
};

}  // namespace

CallBridge::CallBridge(std::size_t queue_capacity) : requests_(queue_capacity) {}

Task<std::string> CallBridge::call_tool(const ToolField& tool_field, JsonObject arguments) {
  // Not a coroutine itself: the copies are made now, the number is taken when
  // the returned task starts.
  return exchange(BridgeRequest{
      .request_id = {},
      .server = std::string(tool_field.server),
      .tool = std::string(tool_field.tool),
      .arguments = JsonValue(std::move(arguments)),
      .operation = tool_field.read_only ? "query" : "mutation",
  });
}

// The steps around the waits live in plain functions: a coroutine keeps
// every local of its body in its frame for its whole life, and a waiting
// call should hold little more than its request.
AnswerReceiver CallBridge::register_call(std::uint64_t number) {
  auto [sender, answer] = OneShot<std::string>::channel();
  std::optional<AnswerSender> displaced;
  {
    std::lock_guard lock(pending_mutex_);
    displaced = pending_.insert(number, std::move(sender));
  }
  return std::move(answer);  // a displaced sender closes its call's channel, outside the lock
}

void CallBridge::forget_call(std::uint64_t number) {
  std::optional<AnswerSender> dropped;
  std::lock_guard lock(pending_mutex_);
  dropped = pending_.take(number);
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
  AnswerReceiver answer = register_call(number);
  RoomOrAnswer room(requests_, request, answer);
  const RoomOrAnswer::Outcome outcome = co_await room;
  if (room.second_wake_due()) co_await std::suspend_always{};
  if (outcome == RoomOrAnswer::Outcome::Closed) {
    forget_call(number);
    co_return tool_error_json(kRequestChannelClosed);
  }
  // Nothing from here on touches the bridge.
  co_return written_answer(co_await answer);
}

std::optional<BridgeRequest> CallBridge::receive_request(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(receiver_mutex_);
  if (timeout_ms == 0) return requests_.try_receive();
  const Clock::time_point now = Clock::now();
  RequestQueue::Deadline deadline;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout_ms <= static_cast<std::uint64_t>(room.count())) {
    deadline = now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms));
  }
  return requests_.receive_until(deadline);
}

std::optional<BridgeRequest> CallBridge::receive_ready_request() {
  std::unique_lock lock(receiver_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return requests_.try_receive();
}

bool CallBridge::deliver_response(std::string_view request_id, std::string response_text) {
  const std::optional<std::uint64_t> number = parse_request_id(request_id);
  if (!number) return false;
  std::optional<AnswerSender> sender;
  {
    std::lock_guard lock(pending_mutex_);
    sender = pending_.take(*number);
  }
  // The send only moves the text and queues the resolver on its own thread.
  return sender && sender->send(std::move(response_text));
}

void CallBridge::fail_all_pending(const std::string& response_text) {
  std::vector<AnswerSender> senders;
  {
    std::lock_guard lock(pending_mutex_);
    senders = pending_.take_all();
  }
  for (AnswerSender& sender : senders) sender.send(response_text);
}

}  // namespace zarnic
