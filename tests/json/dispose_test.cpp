// Values freed and read while memory runs out. This binary's operator new
// can be made to fail at the Nth allocation of the calling thread, as a
// till short of memory would: a reader then throws std::bad_alloc and
// frees what it had built without allocating (the value's own destructor
// would allocate, and that ends the process in std::terminate), and
// `dispose` frees any value without allocating.
#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/failing_allocator.hpp"

#include <string>

namespace belmo::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using Armed = ::belmo::test::FailingAllocations;

// Wide and deep: a list of orders with items, nested past the places
// dispose remembers, with members whose keys repeat.
std::string sample_text() {
  std::string text = R"({"id":7,"cmd":"create_sale","args":{"orders":[)";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"o)" + std::to_string(i) + R"(","items":[{"productId":"p1","quantity":2,"name":"Café"}],"x":1,"x":2})";
  }
  text += "],\"deep\":";
  for (int i = 0; i < 100; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += "0";
  for (int i = 99; i >= 0; --i) text += i % 2 == 0 ? "]" : "}";
  text += "}}";
  return text;
}

TEST(DisposeTest, FreesWideAndDeepValuesWithoutAllocatingAndLeavesThemNull) {
  const std::string text = sample_text();
  json sorted = json::parse(text);
  ordered_json in_order = ordered_json::parse(text);
  {
    const Armed armed(0);
    dispose(sorted);
    dispose(in_order);
    EXPECT_EQ(armed.count(), 0);
  }
  EXPECT_TRUE(sorted.is_null());
  EXPECT_TRUE(in_order.is_null());
  json copy = json::parse(text);
  {
    const Armed armed(0);
    copy = nullptr;  // the value's own way: it allocates
    EXPECT_GT(armed.count(), 0);
  }
}

// Every reader (and the sorted copy), short of memory at each of its allocations in turn: the
// failure comes out as std::bad_alloc (no abort), and with memory back the
// same text reads whole.
TEST(DisposeTest, AReaderThatRunsOutOfMemoryAnywhereThrowsAndFreesWhatItBuilt) {
  const std::string text = sample_text();
  const ordered_json expected = ordered_json::parse(text);
  long needed = 0;
  {
    const Armed armed(0);
    ordered_json read = parse_ordered_pruned(text);
    dispose(read);
    needed = armed.count();
  }
  ASSERT_GT(needed, 0);
  for (long fail_at = 1; fail_at <= needed; ++fail_at) {
    SCOPED_TRACE(fail_at);
    for (int reader = 0; reader < 3; ++reader) {
      bool threw = false;
      try {
        const Armed armed(fail_at);
        // A value read whole is freed as the till frees what it read while
        // memory is short.
        if (reader == 0) {
          ordered_json read = parse_ordered_pruned(text);
          dispose(read);
        } else if (reader == 1) {
          auto read = parse_json_value(text);
          if (read) dispose(*read);
        } else {
          auto read = parse_ordered_json_value(text);
          if (read) dispose(*read);
        }
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      if (reader == 0) {  // the others need fewer allocations
        EXPECT_TRUE(threw);
      }
    }
  }
  // The sorted copy of a command's arguments, short of memory the same way.
  long copy_needs = 0;
  {
    const Armed armed(0);
    json copy = sorted_copy(expected);
    dispose(copy);
    copy_needs = armed.count();
  }
  for (long fail_at = 1; fail_at <= copy_needs; ++fail_at) {
    SCOPED_TRACE(fail_at);
    EXPECT_THROW(
        {
          const Armed armed(fail_at);
          json copy = sorted_copy(expected);
          dispose(copy);
        },
        std::bad_alloc);
  }
  EXPECT_EQ(sorted_copy(expected), json(expected));
  EXPECT_EQ(parse_ordered_pruned(text), expected);
  EXPECT_EQ(parse_ordered_pruned(text)["args"]["orders"][3]["x"], 2);
  EXPECT_EQ(parse_ordered_pruned(text)["args"]["orders"][3].begin().key(), "id");
}

}  // namespace
}  // namespace belmo::json
