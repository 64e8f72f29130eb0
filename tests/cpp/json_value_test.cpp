// JsonObject: ordering by key bytes, one member per key, lookups, equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json_value.h"

namespace zarnic {
namespace {

std::vector<std::string> keys_of(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  return keys;
}

// Small and large inputs take different sorting paths; both must be stable
// so that the last of equal keys stands.
TEST(JsonObject, FromUnsortedOrdersAndKeepsTheLastOfEqualKeys) {
  for (int count : {3, 30, 300}) {
    std::vector<JsonObject::Member> members;
    for (int round = 0; round < 3; ++round) {
      for (int i = count - 1; i >= 0; --i) {
        members.emplace_back("k" + std::to_string(i), JsonValue(std::uint64_t(round * 1000 + i)));
      }
    }
    JsonObject object = JsonObject::from_unsorted(std::move(members));
    ASSERT_EQ(object.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const JsonValue* value = object.find("k" + std::to_string(i));
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->as_unsigned(), static_cast<std::uint64_t>(2000 + i)) << count;
    }
    std::vector<std::string> keys = keys_of(object);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << count;
  }
}

TEST(JsonObject, OrdersKeysByUnsignedBytesWithPrefixesFirst) {
  JsonObject object;
  for (const char* key : {"\xC3\xA9", "toolCount", "a", "tool", "Z", "", "\x7f"}) {
    object.insert(key, JsonValue(nullptr));
  }
  EXPECT_EQ(keys_of(object), (std::vector<std::string>{"", "Z", "a", "tool", "toolCount", "\x7f",
                                                       "\xC3\xA9"}));
  EXPECT_EQ(object.find("to"), nullptr);
  EXPECT_EQ(object.find("toolCountX"), nullptr);
  EXPECT_NE(object.find(""), nullptr);
}

TEST(JsonObject, InsertReplacesAndFindAllowsChanges) {
  JsonObject object;
  object.insert("a", JsonValue(std::uint64_t{1}));
  object.insert("a", JsonValue("two"));
  ASSERT_EQ(object.size(), 1u);
  EXPECT_EQ(object.find("a")->as_string(), "two");
  object.find("a")->as_string() += "!";
  EXPECT_EQ(object.find("a")->as_string(), "two!");
}

TEST(JsonObject, EqualityComparesMembersDeeply) {
  JsonObject left = JsonObject::from_unsorted(
      {{"b", JsonValue(JsonValue::Array{JsonValue(1.5)})}, {"a", JsonValue(true)}});
  JsonObject right;
  right.insert("a", JsonValue(true));
  right.insert("b", JsonValue(JsonValue::Array{JsonValue(1.5)}));
  EXPECT_EQ(JsonValue(left), JsonValue(right));
  right.insert("b", JsonValue(JsonValue::Array{JsonValue(std::uint64_t{1})}));
  EXPECT_NE(JsonValue(left), JsonValue(right));
  // A copy is deep: changing it leaves the original alone.
  JsonValue copy(left);
  copy.as_object().insert("c", JsonValue());
  EXPECT_EQ(left.size(), 2u);
}

}  // namespace
}  // namespace zarnic
