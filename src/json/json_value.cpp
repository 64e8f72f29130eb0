#include "json/json_value.h"

#include <algorithm>

namespace zarnic {
namespace {

// Orders members by key bytes; std::string compares as unsigned bytes with a
// prefix first, which is the object order.
struct KeyLess {
  bool operator()(const JsonObject::Member& a, std::string_view key) const { return a.first < key; }
  bool operator()(std::string_view key, const JsonObject::Member& b) const { return key < b.first; }
};

bool strictly_sorted(std::span<const JsonObject::Member> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].first < members[i].first)) return false;
  }
  return true;
}

// Small objects are the common case; a stable insertion sort needs no
// scratch buffer, which std::stable_sort would allocate.
constexpr std::size_t kInsertionSortLimit = 24;

// Orders positions into `members` by key, stably: equal keys keep their
// order of arrival. Sorting positions rather than members moves no strings.
void sort_positions(std::span<const JsonObject::Member> members, std::span<std::size_t> order) {
  auto key_less = [members](std::size_t a, std::size_t b) {
    return members[a].first < members[b].first;
  };
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (order.size() > kInsertionSortLimit) {
    std::stable_sort(order.begin(), order.end(), key_less);
    return;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    std::size_t moving = order[i];
    std::size_t j = i;
    for (; j > 0 && key_less(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

}  // namespace

JsonObject JsonObject::from_unsorted(std::vector<Member> members) {
  // Texts often list keys sorted and unique already; one scan settles that
  // without moving anything.
  if (strictly_sorted(members)) {
    JsonObject object;
    object.members_ = std::move(members);
    return object;
  }
  return from_unsorted_range(members);
}

JsonObject JsonObject::from_unsorted_range(std::span<Member> members) {
  JsonObject object;
  object.members_.reserve(members.size());
  if (strictly_sorted(members)) {
    for (Member& member : members) object.members_.push_back(std::move(member));
    return object;
  }
  std::size_t small[kInsertionSortLimit];
  std::vector<std::size_t> large;
  std::span<std::size_t> order;
  if (members.size() <= kInsertionSortLimit) {
    order = std::span<std::size_t>(small, members.size());
  } else {
    large.resize(members.size());
    order = large;
  }
  sort_positions(members, order);
  // Equal keys now sit together in arrival order: the last of each run stands.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && members[order[i]].first == members[order[i + 1]].first) continue;
    object.members_.push_back(std::move(members[order[i]]));
  }
  return object;
}

void JsonObject::insert(std::string key, JsonValue value) {
  auto at = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (at != members_.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    members_.emplace(at, std::move(key), std::move(value));
  }
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto at = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (at != members_.end() && at->first == key) return &at->second;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

}  // namespace zarnic
