// JsonObject: ordering by key bytes, one member per key, lookups, equality.
// Trees from read_json: copies, moves and shares that outlive the root,
// changes that stay with one copy, trees over many chunks, and trees shared
// between threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/json_document.h"
#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "json/sort_keeping_last.h"

namespace zarnic {
namespace {

std::vector<std::string> keys_of(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.emplace_back(key);
  return keys;
}

// Small and large inputs take different sorting paths; both must be stable
// so that the last of equal keys stands.
TEST(JsonObject, FromUnsortedOrdersAndKeepsTheLastOfEqualKeys) {
  for (int count : {3, int{kInsertionSortLimit}, int{kInsertionSortLimit} + 1, 300}) {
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

TEST(JsonObject, InsertReplacesAndEditAllowsChanges) {
  JsonObject object;
  object.insert("a", JsonValue(std::uint64_t{1}));
  object.insert("a", JsonValue("two"));
  ASSERT_EQ(object.size(), 1u);
  EXPECT_EQ(object.find("a")->as_string(), "two");
  *object.edit("a") = JsonValue("a string too long to sit inside the value");
  EXPECT_EQ(object.edit("b"), nullptr);
  EXPECT_EQ(object.find("a")->as_string(), "a string too long to sit inside the value");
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

// Long strings and nested containers, so that the tree has blocks of every
// kind in its arena.
constexpr std::string_view kDocument =
    R"({"name":"a name long enough to need a block","list":[1,-2,3.5,"x",[true,null]],)"
    R"("nested":{"inner":{"deep":"another string too long to sit inline"}},"empty":{}})";

JsonValue read(std::string_view text) { return read_json(text).value(); }

TEST(ReadTree, CopiesAndMovesOutliveTheRoot) {
  const std::string written = write_json(read(kDocument));
  auto root = std::make_unique<JsonValue>(read(kDocument));
  const JsonValue copy = *root;
  const JsonValue child = *root->as_object().find("nested");
  const JsonValue list = *std::as_const(*root).as_object().find("list");
  JsonObject moved_out = std::move(root->as_object());
  root.reset();
  // Another tree now takes the memory the first one's arena gave back.
  const JsonValue other = read(R"({"other":["a different tree of about the same size as the first",)"
                               R"({"with":"members","of":{"its":"own"}},12345678,[[[]]]]})");
  EXPECT_EQ(write_json(copy), written);
  EXPECT_EQ(write_json(child), R"({"inner":{"deep":"another string too long to sit inline"}})");
  EXPECT_EQ(write_json(list), R"([1,-2,3.5,"x",[true,null]])");
  EXPECT_EQ(write_json(JsonValue(std::move(moved_out))), written);
}

// The values directly inside a read object may be shared with its tree:
// nothing is copied, and the shares keep the tree alive. Deeper values, and
// values of objects built in code, are copied as ever.
TEST(ReadTree, MembersOfTheRootAreSharedNotCopied) {
  auto root = std::make_unique<JsonValue>(read(kDocument));
  const JsonObject& object = std::as_const(*root).as_object();
  const JsonValue& name = *object.find("name");
  const JsonValue& list = *object.find("list");
  const JsonValue& nested = *object.find("nested");
  const JsonValue shared_name = object.share(name);
  const JsonValue shared_list = object.share(list);
  JsonValue shared_nested = object.share(nested);
  EXPECT_EQ(shared_name.as_string().data(), name.as_string().data());
  EXPECT_EQ(shared_list.as_array().data(), list.as_array().data());
  EXPECT_EQ(shared_nested.as_object().begin(), nested.as_object().begin());
  // Copies and moves of a share are shares too.
  JsonValue copies[] = {shared_name, JsonValue(shared_list)};
  const JsonValue moved(std::move(copies[0]));
  EXPECT_EQ(moved.as_string().data(), name.as_string().data());
  EXPECT_EQ(copies[1].as_array().data(), list.as_array().data());
  // One level down there is no arena to share: a copy.
  const JsonObject& outer = nested.as_object();
  const JsonValue inner = outer.share(*outer.find("inner"));
  EXPECT_NE(inner.as_object().begin(), outer.find("inner")->as_object().begin());
  // A value that is not one of the object's members: a copy.
  EXPECT_NE(object.share(inner).as_object().begin(), inner.as_object().begin());
  EXPECT_EQ(object.share(*object.find("empty")), JsonValue(JsonObject()));

  // A change to a share stays with it.
  shared_nested.as_object().insert("added", JsonValue(true));
  EXPECT_EQ(nested.as_object().size(), 1u);
  root.reset();
  EXPECT_EQ(shared_name.as_string(), "a name long enough to need a block");
  EXPECT_EQ(moved, shared_name);
  EXPECT_EQ(write_json(shared_list), R"([1,-2,3.5,"x",[true,null]])");
  EXPECT_EQ(write_json(copies[1]), R"([1,-2,3.5,"x",[true,null]])");
  EXPECT_EQ(write_json(shared_nested),
            R"({"added":true,"inner":{"deep":"another string too long to sit inline"}})");
  EXPECT_EQ(write_json(inner), R"({"deep":"another string too long to sit inline"})");

  JsonObject built;
  built.insert("long", JsonValue("a string long enough to need a block"));
  const JsonValue* in_built = built.find("long");
  EXPECT_NE(built.share(*in_built).as_string().data(), in_built->as_string().data());
}

// The arena word in front of shareable blocks must not disturb the blocks
// around them: values of every size directly inside a root and below it.
TEST(ReadTree, SharesEveryKindOfMemberOfLargeRoots) {
  std::string text = "{";
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    text += R"("key )" + n + R"( long enough for a block":[")" + std::string(i % 40, 'v') +
            R"(",{"deep":")" + std::string(i % 30, 'w') + R"("}],"s)" + n + R"(":")" +
            std::string(i % 50, 's') + "\",";
  }
  text.back() = '}';
  JsonValue root = read(text);
  std::vector<JsonValue> shares;
  const JsonObject& object = std::as_const(root).as_object();
  for (const JsonMember& member : object) shares.push_back(object.share(member.value()));
  const std::string written = write_json(root);
  const JsonValue keys = read(written);
  root = JsonValue();
  JsonObject rebuilt;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    rebuilt.insert(keys.as_object().begin()[i].key(), std::move(shares[i]));
  }
  EXPECT_EQ(write_json(JsonValue(std::move(rebuilt))), written);
}

TEST(ReadTree, ChangesStayWithTheChangedCopy) {
  const JsonValue original = read(kDocument);
  const std::string written = write_json(original);
  JsonValue changed = original;
  changed.as_object().insert("added", JsonValue(true));
  changed.as_object().edit("list")->as_array().push_back(JsonValue("pushed"));
  changed.as_object().edit("list")->as_array().edit(4).as_array().edit(0) = JsonValue(false);
  *changed.as_object().edit("nested")->as_object().edit("inner")->as_object().edit("deep") =
      JsonValue("replaced");
  EXPECT_EQ(write_json(original), written);
  EXPECT_EQ(write_json(changed),
            R"({"added":true,"empty":{},"list":[1,-2,3.5,"x",[false,null],"pushed"],)"
            R"("name":"a name long enough to need a block","nested":{"inner":{"deep":"replaced"}}})");
  // Equality looks at content, not at where it lives.
  JsonValue rebuilt = read(write_json(changed));
  EXPECT_EQ(rebuilt, changed);
  EXPECT_NE(original, changed);
}

// A key taken from the object itself may name a member in a change: the
// change must not lose the key's bytes when it gives the object its own
// copy of the members (the tree's arena goes with the last reference).
TEST(ReadTree, AChangeMayNameAMemberByTheObjectsOwnKey) {
  constexpr std::string_view kText = R"({"a key too long to sit inline":1,"b":2})";
  {
    JsonObject object = read(kText).as_object();
    JsonValue* found = object.edit(object.begin()->key());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->as_unsigned(), 1u);
  }
  {
    JsonObject object = read(kText).as_object();
    object.insert(object.begin()->key(), JsonValue(std::uint64_t{5}));
    EXPECT_EQ(write_json(JsonValue(std::move(object))),
              R"({"a key too long to sit inline":5,"b":2})");
  }
}

// Thousands of blocks over several chunks, and one string larger than any
// chunk, at the front and in the middle of the text.
TEST(ReadTree, SpansManyChunksAndOversizeStrings) {
  const std::string big(3 << 20, 'z');
  for (bool big_first : {true, false}) {
    std::string text = "[";
    if (big_first) text += "\"" + big + "\",";
    for (int i = 0; i < 20000; ++i) {
      text += R"({"id":)" + std::to_string(i) + R"(,"title":"record number )" + std::to_string(i) +
              R"( of the set"},)";
      if (i == 10000 && !big_first) text += "\"" + big + "\",";
    }
    text += "null]";
    const JsonValue value = read(text);
    ASSERT_EQ(value.as_array().size(), 20002u);
    const JsonValue& oversize = value.as_array()[big_first ? 0 : 10001];
    EXPECT_EQ(oversize.as_string(), big);
    EXPECT_EQ(write_json(value), text);
  }
}

// Past the small-object path, objects are sorted another way; both keep the
// last of equal keys.
TEST(ReadTree, OrdersLargeObjectsAndKeepsTheLastOfEqualKeys) {
  for (int count : {2, int{kInsertionSortLimit}, int{kInsertionSortLimit} + 1, 300}) {
    std::string text = "{";
    std::vector<JsonMember> members;
    for (int round = 0; round < 2; ++round) {
      for (int i = count - 1; i >= 0; --i) {
        const std::string key = "key number " + std::to_string(i * 7 % count);
        text += "\"" + key + "\":" + std::to_string(round * 1000 + i) + ",";
        members.emplace_back(key, JsonValue(std::uint64_t(round * 1000 + i)));
      }
    }
    text.back() = '}';
    EXPECT_EQ(read(text), JsonValue(JsonObject::from_unsorted(std::move(members)))) << count;
  }
}

// A document hands out its tree as const views; a share of a value directly
// inside its root holds the document's arena, so shares and the root taken
// as a value outlive the document, with nothing copied, whatever the root's
// kind.
TEST(JsonDocument, SharesAndTheRootOutliveTheDocument) {
  auto document = std::make_unique<JsonDocument>(read_json_document(kDocument).value());
  const JsonObject& object = document->root().as_object();
  const JsonValue& list = *object.find("list");
  const JsonValue shared = document->share(list);
  const JsonValue root = document->value();
  const std::string written = write_json(document->root());
  document.reset();
  EXPECT_EQ(shared.as_array().data(), list.as_array().data());
  EXPECT_EQ(write_json(shared), R"([1,-2,3.5,"x",[true,null]])");
  EXPECT_EQ(write_json(root), written);

  auto array_root = std::make_unique<JsonDocument>(
      read_json_document(R"([["an element of an array root"],"a string long enough for a block"])")
          .value());
  const JsonArray& items = array_root->root().as_array();
  const JsonValue first = array_root->share(items[0]);
  const JsonValue second = JsonDocument::share(items[1]);
  EXPECT_EQ(first.as_array().data(), items[0].as_array().data());
  EXPECT_EQ(second.as_string().data(), items[1].as_string().data());
  // Deeper values are copied.
  EXPECT_NE(JsonDocument::share(items[0].as_array()[0]).as_string().data(),
            items[0].as_array()[0].as_string().data());
  array_root.reset();
  EXPECT_EQ(write_json(first), R"(["an element of an array root"])");
  EXPECT_EQ(second.as_string(), "a string long enough for a block");

  Result<JsonDocument> refused = read_json_document("[1,");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), read_json("[1,").error());
}

// Runs `work` on a thread of its own; the future says when it is done, and
// waiting on it is bounded where it is used.
std::future<void> on_own_thread(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

constexpr auto kThreadLimit = std::chrono::seconds(30);

// Copies of one tree are made, read and dropped on several threads while the
// first reference goes away; the count of references is all they share.
TEST(ReadTreeThreads, CopiesAreMadeAndDroppedOnManyThreads) {
  auto root = std::make_shared<JsonValue>(read(kDocument));
  const std::string written = write_json(*root);
  auto shared = std::make_shared<const JsonValue>(*root);
  std::vector<std::future<void>> done;
  for (int t = 0; t < 4; ++t) {
    done.push_back(on_own_thread([shared, written] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<JsonValue> copies(3, *shared);
        JsonValue moved = std::move(copies[1]);
        if (write_json(moved) != written || copies[2] != *shared) throw std::runtime_error("differs");
      }
    }));
  }
  root.reset();
  shared.reset();
  for (auto& finished : done) {
    ASSERT_EQ(finished.wait_for(kThreadLimit), std::future_status::ready);
    EXPECT_NO_THROW(finished.get());
  }
}

// A tree read on a thread that has ended is dropped on another, and a value
// that a thread keeps until its very end is dropped after that thread's
// cache of chunks is gone.
TEST(ReadTreeThreads, TreesOutliveTheThreadThatReadThem) {
  std::promise<JsonValue> handed_over;
  std::future<JsonValue> received = handed_over.get_future();
  std::future<void> reader = on_own_thread([&handed_over] {
    // Made before anything else touches this thread's JSON state, so that it
    // is destroyed after all of it.
    thread_local JsonValue kept;
    kept = read(kDocument);
    handed_over.set_value(read(kDocument));
  });
  ASSERT_EQ(reader.wait_for(kThreadLimit), std::future_status::ready);
  ASSERT_EQ(received.wait_for(kThreadLimit), std::future_status::ready);
  const JsonValue value = received.get();
  EXPECT_EQ(value, read(kDocument));
}

}  // namespace
}  // namespace zarnic
