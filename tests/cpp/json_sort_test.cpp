// sort_keeping_last: both halves, and the sizes around the limit between
// them, give what a plain stable sort that keeps the last of equal keys
// gives, on keys with many repeats and on keys already in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "json/sort_keeping_last.h"

namespace zarnic {
namespace {

// Items are (key, arrival); only keys are compared.
using Item = std::pair<int, int>;

int compare_keys(const Item& a, const Item& b) { return a.first < b.first ? -1 : (a.first > b.first ? 1 : 0); }

std::vector<Item> expected_order(const std::vector<Item>& items) {
  std::map<int, int> last;
  for (const Item& item : items) last[item.first] = item.second;
  return {last.begin(), last.end()};
}

template <class Sort>
std::vector<Item> sorted_with(std::vector<Item> items, Sort sort) {
  const std::size_t kept = sort(std::span(items), compare_keys);
  items.resize(kept);
  return items;
}

TEST(SortKeepingLast, BothHalvesKeepTheLastOfEqualKeysInOrder) {
  std::mt19937 random(7);
  const std::size_t sizes[] = {0, 1, 2, 3, kInsertionSortLimit - 1, kInsertionSortLimit,
                               kInsertionSortLimit + 1, 100, 1000};
  for (std::size_t n : sizes) {
    for (int distinct : {1, 3, 50, 100000}) {
      for (bool in_order : {false, true}) {
        std::vector<Item> items;
        std::uniform_int_distribution<int> key(0, distinct - 1);
        for (std::size_t i = 0; i < n; ++i) items.emplace_back(key(random), static_cast<int>(i));
        if (in_order) std::ranges::stable_sort(items, {}, &Item::first);
        const std::vector<Item> expected = expected_order(items);
        auto insertion = [](auto span, auto compare) { return insertion_sort_keeping_last(span, compare); };
        auto stable = [](auto span, auto compare) { return stable_sort_keeping_last(span, compare); };
        auto either = [](auto span, auto compare) { return sort_keeping_last(span, compare); };
        EXPECT_EQ(sorted_with(items, insertion), expected) << n << " " << distinct << " " << in_order;
        EXPECT_EQ(sorted_with(items, stable), expected) << n << " " << distinct << " " << in_order;
        EXPECT_EQ(sorted_with(items, either), expected) << n << " " << distinct << " " << in_order;
      }
    }
  }
}

}  // namespace
}  // namespace zarnic
