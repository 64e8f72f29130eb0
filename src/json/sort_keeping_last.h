// sort_keeping_last: orders items stably by a three-way comparison and keeps,
// of items that compare equal, only the last to arrive. This is the rule of
// JSON objects (a later member replaces an earlier one with the same key)
// and of the members of a response document's "data".
//
//   std::vector<std::uint32_t> order = ...;  // 0, 1, ... n - 1
//   std::size_t kept = sort_keeping_last(std::span(order), [&](std::uint32_t a, std::uint32_t b) {
//     return keys[a].compare(keys[b]);       // < 0, 0 or > 0
//   });
//   // order[0, kept): positions in key order, one per key
//
// Up to kInsertionSortLimit items are sorted by insertion, which needs no
// scratch buffer (std::stable_sort allocates one) and settles an equal key
// on the way; more go to std::stable_sort. Sorting positions rather than the
// items themselves keeps the moves small. No state; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

namespace zarnic {

// Where insertion stops paying for keys in random order (for keys already in
// order, as many documents write them, it is ahead at every size): the rows
// sort_keeping_last/{insertion,stable}/{random,sorted}/N of `tools/dev bench`
// (bench/sort_bench.cpp), measured in bench/RESULTS.md, "One sort helper,
// one limit".
inline constexpr std::size_t kInsertionSortLimit = 32;

// The insertion half, for any size (sorted input costs one comparison per
// item). Returns the count kept, at the front.
template <class T, class Compare>
std::size_t insertion_sort_keeping_last(std::span<T> items, Compare compare) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The newcomer walks back, moving greater items up one slot, and stops
    // just after the last equal one, which it replaces (closing the gap it
    // opened: equal keys are rare). Slots from `kept` on are free.
    T item = std::move(items[i]);
    std::size_t j = kept;
    int order = 1;
    while (j > 0 && (order = compare(item, items[j - 1])) < 0) {
      items[j] = std::move(items[j - 1]);
      --j;
    }
    if (j > 0 && order == 0) {
      items[j - 1] = std::move(item);
      for (std::size_t k = j; k < kept; ++k) items[k] = std::move(items[k + 1]);
      continue;
    }
    items[j] = std::move(item);
    ++kept;
  }
  return kept;
}

// The std::stable_sort half, for any size.
template <class T, class Compare>
std::size_t stable_sort_keeping_last(std::span<T> items, Compare compare) {
  std::stable_sort(items.begin(), items.end(),
                   [&compare](const T& a, const T& b) { return compare(a, b) < 0; });
  const std::size_t n = items.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && compare(items[i], items[i + 1]) == 0) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  return kept;
}

// `compare(a, b)` is negative, zero or positive as a sorts before, with or
// after b. Returns the count kept, at the front of `items`, in order.
template <class T, class Compare>
std::size_t sort_keeping_last(std::span<T> items, Compare compare) {
  if (items.size() <= kInsertionSortLimit) return insertion_sort_keeping_last(items, compare);
  return stable_sort_keeping_last(items, compare);
}

}  // namespace zarnic
