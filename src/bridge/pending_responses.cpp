/*
 * Turns a request id into its number and keeps one sender per number in a linear-probing table.
 * Lookups probe from a number's home slot to the first free one. They end, and miss nothing, only
 * while a free slot exists and no probe run has a gap, so insert() grows first and take() closes
 * its hole.
 */
#include "bridge/pending_responses.h"

#include <bit>
#include <charconv>
#include <utility>

#include "bridge/bridge_messages.h"

namespace zarnic {

std::optional<std::uint64_t> parse_request_id(std::string_view request_id) {
  if (!request_id.starts_with(kRequestIdPrefix)) return std::nullopt;
  std::string_view digits = request_id.substr(kRequestIdPrefix.size());
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // One number has one accepted spelling: "tool-call-0" passes, "tool-call-07" does not.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Refuses numbers above 2^64 - 1 and trailing text, as in "tool-call-7x".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::size_t PendingResponses::home_of(std::uint64_t number) const noexcept {
  // Fibonacci hashing spreads consecutive numbers over the table.
  return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> shift_);
}

std::size_t PendingResponses::find(std::uint64_t number) const noexcept {
  // Must come before home_of(): a shift by the initial 64 would be undefined.
  if (slots_.empty()) return 0;  // == slots_.size()
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_of(number);; i = (i + 1) & mask) {
    if (!slots_[i].sender) return slots_.size();
    if (slots_[i].number == number) return i;
  }
}

std::optional<AnswerSender> PendingResponses::insert(std::uint64_t number, AnswerSender sender) {
  if (std::size_t at = find(number); at < slots_.size()) {
    return std::exchange(slots_[at].sender, std::move(sender));
  }
  // With 16 slots the ninth new entry doubles the table, since 2 * 9 > 16.
  if (2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(number);
  while (slots_[i].sender) i = (i + 1) & mask;
  slots_[i] = Slot{number, std::move(sender)};
  ++size_;
  return std::nullopt;
}

std::optional<AnswerSender> PendingResponses::take(std::uint64_t number) {
  std::size_t hole = find(number);
  if (hole >= slots_.size()) return std::nullopt;
  std::optional<AnswerSender> taken(std::move(slots_[hole].sender));
  --size_;
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole unless that would move one before its home slot.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t k = (hole + 1) & mask; slots_[k].sender; k = (k + 1) & mask) {
    const std::size_t home = home_of(slots_[k].number);
    // Distances wrap around: with 16 slots, hole 15 and k 1, an entry with home 15 moves (2 >= 2),
    // one with home 0 stays (1 < 2).
    if (((k - home) & mask) >= ((k - hole) & mask)) {
      slots_[hole] = std::move(slots_[k]);
      hole = k;
    }
  }
  return taken;
}

std::vector<AnswerSender> PendingResponses::take_all() {
  std::vector<AnswerSender> senders;
  senders.reserve(size_);
  for (Slot& slot : slots_) {
    if (slot.sender) senders.push_back(std::move(slot.sender));
  }
  size_ = 0;
  return senders;
}

void PendingResponses::grow() {
  const std::size_t capacity = slots_.empty() ? 16 : 2 * slots_.size();
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  // Set before home_of() is used below: 16 slots give shift 60, so the product's top four bits
  // choose the slot.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  const std::size_t mask = capacity - 1;
  for (Slot& slot : old) {
    if (!slot.sender) continue;
    std::size_t i = home_of(slot.number);
    while (slots_[i].sender) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }
}

}  // namespace zarnic
