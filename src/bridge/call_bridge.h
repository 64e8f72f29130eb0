// CallBridge: carries tool calls from executing GraphQL fields to the Python
// host and the host's answers back.
//
//   // a field resolver (inside block_on, on the thread that called execute):
//   std::string value = co_await bridge.call_tool(tool_field, std::move(arguments));
//   // a host thread, interpreter lock released:
//   std::optional<BridgeRequest> request = bridge.receive_request(100);
//   // a host thread, interpreter lock held:
//   bridge.deliver_response("tool-call-1", R"({"ok":true})");
//   bridge.detach(tool_error_json(kBridgeDetached));
//
// A call takes the next number, registers a one-shot answer channel under
// "tool-call-<number>" in the pending table, then queues its request (waiting
// for room while kQueueCapacity requests are queued) and waits for the answer,
// which it checks and rewrites as JSON in written form (rewrite_json). A call
// never fails: every failure becomes a tool error response as the field's
// value. Registration always precedes queueing, so the host can never take a
// request whose answer has nowhere to go.
//
// A call that is answered (or failed by a detach) while its request still
// waits for room withdraws that request, which is then never queued, and
// takes the answer at once. Requests already queued stay receivable.
//
// A detach clears the attached flag and takes every registered call out in
// one step under the pending lock, and a call registers only while the flag
// is set, under the same lock. So a call whose field read the flag just
// before a detach either was registered before it (and is failed by it) or
// finds the bridge detached when it registers and ends at once with
// kBridgeDetached, queueing nothing: no call waits for a host that stopped.
//
// An execution may be abandoned where it waits (its task destroyed, when a
// signal handler on the main thread raises). Each of its calls then takes
// its entry out of the pending table as its frame goes, so a later answer
// returns false, and withdraw_run() removes its requests that are still
// queued, so the host never receives them.
//
// A child process after fork() gets a bridge with fresh locks and nothing
// queued or pending (fork_registry.h): the calls in flight belong to
// executions whose threads did not come along. The attached flag and the
// request numbers carry on.
//
// Threads: call_tool tasks run inside block_on on any thread; receive_request
// blocks a host thread; deliver_response, fail_all_pending and the attached
// flag may be used from any thread. No operation holds both locks, none holds
// a lock while a coroutine runs, and none waits for the Python interpreter
// lock. The bridge must outlive every call_tool task and receive in progress
// (the engine's object holds it, and every call into the engine holds the
// object).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/bounded_queue.h"
#include "async/interruption.h"
#include "async/task.h"
#include "bridge/bridge_messages.h"
#include "bridge/bridge_request.h"
#include "bridge/pending_responses.h"
#include "catalogue/tool_field.h"
#include "json/json_value.h"
#include "threads/fork_registry.h"
#include "threads/thread_annotations.h"

namespace zarnic {

class CallBridge {
 public:
  static constexpr std::size_t kQueueCapacity = 1024;

  // Detached, nothing queued or pending, the next request number 1.
  // `queue_capacity` other than kQueueCapacity is for tests.
  explicit CallBridge(std::size_t queue_capacity = kQueueCapacity);
  CallBridge(const CallBridge&) = delete;
  CallBridge& operator=(const CallBridge&) = delete;

  // One tool call: the answer in written form, or a tool error response.
  // Copies what it needs from `tool_field` before returning, so the field
  // may go then. Precondition: the caller found the bridge attached. `run`
  // tags the request for withdraw_run(); 0 for runs that are never abandoned.
  [[nodiscard]] Task<std::string> call_tool(const ToolField& tool_field, JsonObject arguments,
                                            std::uint64_t run = 0);

  // A tag, never 0 and never given twice, for the calls of one run that may
  // be abandoned.
  [[nodiscard]] std::uint64_t begin_run() noexcept {
    return next_run_.fetch_add(1, std::memory_order_relaxed);
  }

  // Removes the queued requests of an abandoned run. Call it once the run's
  // tasks are destroyed, so that none of them queues another.
  void withdraw_run(std::uint64_t run);

  // The oldest queued request, waiting up to `timeout_ms` milliseconds
  // counted from when this receive holds the receiver lock; 0 never waits.
  // A timeout too large to be a deadline waits without one. Blocking.
  // With `interruption`, the wait asks it every Interruption::kCheckInterval
  // whether to give up, and returns empty when it says so; a request is
  // never taken and then dropped.
  [[nodiscard]] std::optional<BridgeRequest> receive_request(std::uint64_t timeout_ms,
                                                             Interruption* interruption = nullptr);

  // The oldest queued request when one is there and no other receive holds
  // the receiver lock; otherwise empty at once. Never blocks, so a host may
  // call it holding a lock that resolvers never wait for (the interpreter
  // lock), and go on to receive_request only when it has to wait.
  [[nodiscard]] std::optional<BridgeRequest> receive_ready_request();

  // Hands `response_text` to the call waiting under `request_id`: true when
  // its resolver got it, false when no such call waits (or it was abandoned).
  bool deliver_response(std::string_view request_id, std::string response_text);

  // Hands a copy of `response_text` to every waiting call and forgets them.
  void fail_all_pending(const std::string& response_text);

  // Clears the attached flag and fails every registered call with a copy of
  // `response_text`, as one step for calls that register meanwhile.
  void detach(const std::string& response_text);

  void set_attached(bool attached) noexcept { attached_.store(attached, std::memory_order_release); }
  [[nodiscard]] bool is_attached() const noexcept { return attached_.load(std::memory_order_acquire); }

  // For tests and diagnostics: requests queued and not yet received, and
  // calls whose request waits for room.
  [[nodiscard]] std::size_t queued_requests() const { return requests_.size(); }
  [[nodiscard]] std::size_t calls_waiting_for_room() const { return requests_.waiting_senders(); }

 private:
  friend class PendingCall;

  Task<std::string> exchange(BridgeRequest request);
  // Registers the answer channel of call `number` and returns its receiving
  // end, or nothing when the bridge is detached.
  std::optional<OneShot<std::string>::Receiver> register_call(std::uint64_t number);
  // Takes every registered call out and sends each a copy of `response_text`;
  // `detaching` also clears the attached flag in the same step.
  void fail_registered(const std::string& response_text, bool detaching);
  // Drops call `number` from the pending table (its execution was abandoned).
  void forget_call(std::uint64_t number);

  // What a fork() child gets fresh.
  struct State {
    // The receiver lock: held for the whole of a receive_request, its wait
    // included, so receives are served one after another. It guards no
    // member (the queue locks itself); what it grants is the right to
    // receive. Never held together with pending_mutex.
    std::mutex receiver_mutex;

    // The pending lock: held only for one insertion, one removal or one
    // take-all of pending; senders are sent or dropped after it is released.
    Mutex pending_mutex;
    PendingResponses pending ZARNIC_GUARDED_BY(pending_mutex);
  };

  // The request queue. Any number of call_tool tasks send into it; only
  // receive_request, holding the receiver lock, takes from it. The queue
  // locks itself internally, briefly, and is fresh in a fork() child too.
  BoundedQueue<BridgeRequest> requests_;

  ForkFresh<State> state_;

  // The number of the next request; fetch_add gives each call its own.
  std::atomic<std::uint64_t> next_request_id_{1};

  // Whether resolvers route their fields through the bridge. Cleared by a
  // detach under the pending lock, and read there by every registration.
  std::atomic<bool> attached_{false};

  // The tag of the next run that may be abandoned.
  std::atomic<std::uint64_t> next_run_{1};
};

}  // namespace zarnic
