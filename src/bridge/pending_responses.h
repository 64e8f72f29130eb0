// PendingResponses: the calls that wait for the host's answer, by request id,
// each with the sending end of its one-shot answer channel.
//
//   PendingResponses pending;
//   pending.insert(7, std::move(sender));                 // "tool-call-7"
//   if (std::optional<AnswerSender> s = pending.take(7)) s->send(text);
//
// Keyed by the call's number rather than by the id text: every id the bridge
// issues is "tool-call-" + number, and an id of any other form is never
// registered (parse_request_id maps it to nothing). A number is hashed into
// an open-addressing table, so registering and answering a call allocate
// nothing once the table has grown to the number of calls in flight.
// Iteration order (take_all) is unspecified.
//
// Not synchronised: the bridge guards it with its pending lock. Senders that
// come out of it should be sent or dropped after that lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/one_shot.h"

namespace zarnic {

using AnswerSender = OneShot<std::string>::Sender;

// The number of "tool-call-N" (N in decimal, no sign, no leading zeros), or
// empty for any other text.
[[nodiscard]] std::optional<std::uint64_t> parse_request_id(std::string_view request_id);

class PendingResponses {
 public:
  // Registers `sender` under `number`; returns the sender that held the
  // number before, if any (dropping it closes that call's channel).
  [[nodiscard]] std::optional<AnswerSender> insert(std::uint64_t number, AnswerSender sender);

  // Removes and returns the sender under `number`.
  [[nodiscard]] std::optional<AnswerSender> take(std::uint64_t number);

  // Removes and returns every sender.
  [[nodiscard]] std::vector<AnswerSender> take_all();

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    std::uint64_t number = 0;
    AnswerSender sender;  // a slot is free when this is spent/empty
  };

  [[nodiscard]] std::size_t home_of(std::uint64_t number) const noexcept;
  [[nodiscard]] std::size_t find(std::uint64_t number) const noexcept;  // slots_.size() if absent
  void grow();

  std::vector<Slot> slots_;  // linear probing; size 0 or a power of two, at most half full
  std::size_t size_ = 0;
  unsigned shift_ = 64;      // 64 - log2(slots_.size())
};

}  // namespace zarnic
