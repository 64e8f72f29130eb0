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

// Three-way comparison of keys by unsigned bytes, a prefix first. Keys are
// short and mostly differ early, where a byte loop beats a library call.
inline int compare_keys(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool strictly_sorted(std::span<const JsonObject::Member> members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (compare_keys(members[i - 1].first, members[i].first) >= 0) return false;
  }
  return true;
}

// Small objects are the common case; a stable insertion sort needs no
// scratch buffer, which std::stable_sort would allocate.
constexpr std::size_t kInsertionSortLimit = 24;

// Positions into `members` in key order, stably (equal keys keep their order
// of arrival), without the earlier of equal keys: the last one stands.
// Sorting positions rather than members moves no strings. Returns the count
// kept.
std::size_t order_positions(std::span<const JsonObject::Member> members,
                            std::span<std::size_t> order) {
  const std::size_t n = members.size();
  if (n > kInsertionSortLimit) {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [members](std::size_t a, std::size_t b) {
      return members[a].first < members[b].first;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && members[order[i]].first == members[order[i + 1]].first) continue;
      order[kept++] = order[i];
    }
    return kept;
  }
  // Insertion with one three-way comparison per step finds equal keys on
  // the way: the newcomer stops just after the last equal one and replaces
  // it. Sorted input costs one comparison per member.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = members[i].first;
    std::size_t j = kept;
    int order_to_previous = 1;
    while (j > 0 && (order_to_previous = compare_keys(key, members[order[j - 1]].first)) < 0) --j;
    if (j > 0 && order_to_previous == 0) {
      order[j - 1] = i;
      continue;
    }
    for (std::size_t k = kept; k > j; --k) order[k] = order[k - 1];
    order[j] = i;
    ++kept;
  }
  return kept;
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
  std::size_t small[kInsertionSortLimit];
  std::vector<std::size_t> large;
  std::span<std::size_t> order;
  if (members.size() <= kInsertionSortLimit) {
    order = std::span<std::size_t>(small, members.size());
  } else {
    large.resize(members.size());
    order = large;
  }
  const std::size_t kept = order_positions(members, order);
  JsonObject object;
  object.members_.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) object.members_.push_back(std::move(members[order[i]]));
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
