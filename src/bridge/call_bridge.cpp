#include "bridge/call_bridge.h"

#include <charconv>
#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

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

// Waits until the request is queued, or until the call's answer comes while
// the request still waits for room; then the request is withdrawn and never
// queued. A full queue would otherwise keep an answered (or detached) call
// waiting until the host had received enough other requests.
//
// Two events may wake the coroutine here: the queue admitting the request,
// and the answer channel completing. Each one that fires pushes
// the coroutine onto its driver exactly once and never touches this awaiter
// afterwards (the queue only under its lock, the channel only its own shared
// state). After the first wake the coroutine cancels the other event; if
// that one has fired too, its wake is already on the way and the coroutine
// must take it before going on (second_wake_due()).
class RoomOrAnswer {
 public:
  // `request` stays where the caller keeps it; it is moved from if queued.
  RoomOrAnswer(RequestQueue& queue, BridgeRequest& request, AnswerReceiver& answer)
      : queue_(queue), waiter_(request), answer_(answer) {}
  RoomOrAnswer(const RoomOrAnswer&) = delete;
  RoomOrAnswer& operator=(const RoomOrAnswer&) = delete;

  // A frame destroyed while it waits here (its execution abandoned) takes
  // its send back, so the queue keeps no pointer into it. The answer
  // channel needs nothing: dropping its receiver abandons it.
  ~RoomOrAnswer() {
    if (!resumed_) static_cast<void>(queue_.withdraw(waiter_));
  }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> handle) {
    if (queue_.begin_send(waiter_, handle) == SendStatus::Queued) return false;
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

  // Queued, or answered while waiting for room (the request withdrawn).
  void await_resume() {
    resumed_ = true;
    if (withdrawn_) return;
    if (answer_armed_) {
      if (queue_.withdraw(waiter_)) return;            // only the answer fired
      if (!answer_.disarm()) second_wake_due_ = true;  // both fired
    }
  }

  [[nodiscard]] bool second_wake_due() const noexcept { return second_wake_due_; }

 private:
  RequestQueue& queue_;
  RequestQueue::SendWaiter waiter_;
  AnswerReceiver& answer_;
  bool answer_armed_ = false;
  bool withdrawn_ = false;
  bool second_wake_due_ = false;
  bool resumed_ = false;
};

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
  {
    MutexLock lock(pending_mutex_);
    if (!attached_.load(std::memory_order_relaxed)) return std::nullopt;
    displaced = pending_.insert(number, std::move(sender));
  }
  return std::move(answer);  // a displaced sender closes its call's channel, outside the lock
}

void CallBridge::forget_call(std::uint64_t number) {
  std::optional<AnswerSender> dropped;
  MutexLock lock(pending_mutex_);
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
  std::optional<AnswerReceiver> registered = register_call(number);
  if (!registered) co_return tool_error_json(kBridgeDetached);
  PendingCall call(*this, number, std::move(*registered));
  RoomOrAnswer room(requests_, request, call.answer());
  co_await room;  // queued, or answered while it waited for room
  if (room.second_wake_due()) co_await std::suspend_always{};
  co_return written_answer(co_await call.answer());
}

std::optional<BridgeRequest> CallBridge::receive_request(std::uint64_t timeout_ms,
                                                         Interruption* interruption) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(receiver_mutex_);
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
  std::unique_lock lock(receiver_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return requests_.try_receive();
}

bool CallBridge::deliver_response(std::string_view request_id, std::string response_text) {
  const std::optional<std::uint64_t> number = parse_request_id(request_id);
  if (!number) return false;
  std::optional<AnswerSender> sender;
  {
    MutexLock lock(pending_mutex_);
    sender = pending_.take(*number);
  }
  // The send only moves the text and queues the resolver on its own thread.
  return sender && sender->send(std::move(response_text));
}

void CallBridge::withdraw_run(std::uint64_t run) {
  requests_.remove_if([run](const BridgeRequest& request) { return request.run == run; });
}

void CallBridge::detach(const std::string& response_text) { fail_registered(response_text, true); }

void CallBridge::after_fork_in_child() noexcept {
  std::construct_at(&receiver_mutex_);
  pending_mutex_.reset_after_fork();
  pending_.after_fork_in_child();
  requests_.after_fork_in_child();
}

void CallBridge::fail_all_pending(const std::string& response_text) {
  fail_registered(response_text, false);
}

void CallBridge::fail_registered(const std::string& response_text, bool detaching) {
  std::vector<AnswerSender> senders;
  {
    MutexLock lock(pending_mutex_);
    if (detaching) attached_.store(false, std::memory_order_release);
    senders = pending_.take_all();
  }
  for (AnswerSender& sender : senders) sender.send(response_text);
}

}  // namespace zarnic
