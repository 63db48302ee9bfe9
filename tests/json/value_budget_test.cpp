// What the readers build from a text of outside origin, counted: millions of
// tiny values stop a read where its budget is passed, on every road, with
// nothing left held; the count never falls short of the heap the values
// really take (glibc's own tally of the blocks in use); both readers count a
// value alike. And an ordered object is read in time proportional to its
// members, counted in key comparisons.
#include "json/bounded.hpp"
#include "json/read.hpp"
#include "test_records.hpp"
#include "support/sanitized.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace belmo::json::testing {
namespace {

// The bytes the allocator has given out and not had back.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// `head`, then `piece` `count` times joined by commas, then `tail`.
std::string spelled(std::string_view head, const std::function<std::string(std::size_t)>& piece, std::size_t count,
                    std::string_view tail) {
  std::string text(head);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += piece(i);
  }
  text += tail;
  return text;
}

std::string repeated(std::string_view head, std::string_view piece, std::size_t count, std::string_view tail) {
  return spelled(head, [&](std::size_t) { return std::string(piece); }, count, tail);
}

// One road from text to values: whether the read gave a value. The value
// lives until `done` has been called with the heap it holds.
using Road = std::function<bool(std::string_view, ValueBudget&, const std::function<void()>& done)>;

template <class T>
Road reply_road() {
  return [](std::string_view text, ValueBudget& budget, const std::function<void()>& done) {
    auto read = parse_json_reply<T>(text, budget);
    done();
    return read.has_value();
  };
}

struct NamedRoad {
  const char* name;
  Road read;
  bool sorted_free_value;  // counts a sorted free value, as check_bounded does
  bool builds = true;      // holds the value it counts
};

std::vector<NamedRoad> free_value_roads() {
  return {
      {"parse_bounded",
       [](std::string_view text, ValueBudget& budget, const std::function<void()>& done) {
         const nlohmann::json value = parse_bounded(text, budget);
         done();
         return !value.is_discarded();
       },
       true},
      {"parse_ordered_bounded",
       [](std::string_view text, ValueBudget& budget, const std::function<void()>& done) {
         const nlohmann::ordered_json value = parse_ordered_bounded(text, budget);
         done();
         return !value.is_discarded();
       },
       false},
      {"check_bounded",
       [](std::string_view text, ValueBudget& budget, const std::function<void()>& done) {
         const bool ok = check_bounded(text, budget);
         done();
         return ok;
       },
       true, false},
      {"parse_json_value",
       [](std::string_view text, ValueBudget& budget, const std::function<void()>& done) {
         auto value = parse_json_value(text, budget);
         done();
         return value.has_value();
       },
       true},
      {"reply as json", reply_road<nlohmann::json>(), true},
      {"reply as ordered_json", reply_road<nlohmann::ordered_json>(), false},
  };
}

constexpr std::size_t kMillion = 1'000'000;

TEST(ValueBudget, MillionsOfTinyFreeValuesStopWhereTheBudgetIsPassedAndNothingStaysHeld) {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty objects", repeated("[", "{}", kMillion, "]")},
      {"empty arrays", repeated("[", "[]", kMillion, "]")},
      {"zeros", repeated("[", "0", kMillion, "]")},
      {"empty texts", repeated("[", "\"\"", kMillion, "]")},
      {"members", spelled("{", [](std::size_t i) { return fmt::format("\"{}\":{{}}", i); }, kMillion, "}")},
      {"one level down", repeated("[[", "{}", kMillion, "]]")},
  };
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  for (const auto& [text_name, text] : texts) {
    std::size_t sorted_count = 0;
    for (const NamedRoad& road : free_value_roads()) {
      SCOPED_TRACE(std::string(text_name) + " by " + road.name);
      // Short of the budget: the read stops, having taken no more than it.
      const std::size_t before = heap_in_use();
      ValueBudget small(kBudget);
      EXPECT_FALSE(road.read(text, small, [] {}));
      EXPECT_TRUE(small.passed());
      EXPECT_LE(small.held(), kBudget);
      if (!support::kSanitizedBuild) {
        EXPECT_LE(heap_in_use(), before + 4096) << "what was built goes";
      }

      // Within a budget: the whole value, and never more heap than counted
      // (nor so much more that an honest reply is refused).
      ValueBudget ample;
      std::size_t held = 0;
      EXPECT_TRUE(road.read(text, ample, [&] { held = heap_in_use() - before; }));
      EXPECT_FALSE(ample.passed());
      if (road.builds) {
        if (!support::kSanitizedBuild) {
          EXPECT_GE(ample.held(), held) << "counted " << ample.held() << ", taken " << held;
          EXPECT_LE(ample.held(), 4 * held) << "counted " << ample.held() << ", taken " << held;
        }
      } else {
        if (!support::kSanitizedBuild) {
          EXPECT_LE(held, 4096u) << "nothing is built";
        }
      }
      if (road.sorted_free_value) {
        if (sorted_count == 0) sorted_count = ample.held();
        EXPECT_EQ(ample.held(), sorted_count) << "every reader counts a sorted value alike";
      }
    }
  }
}

// A write's reply limit sizes the body sent only when kMostPerByte times
// its bytes could pass the limit: no text may count more than that.
TEST(ValueBudget, NoTextCountsMoreThanItsMostPerByte) {
  const std::string deepest = std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']');
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"arrays nested as deep as allowed", deepest},
      {"empty objects", repeated("[", "{}", 1000, "]")},
      {"empty arrays", repeated("[", "[]", 1000, "]")},
      {"empty texts", repeated("[", "\"\"", 1000, "]")},
      {"zeros", repeated("[", "0", 1000, "]")},
      {"members holding objects", repeated("{", "\"\":{}", 1000, "}")},
      {"objects in arrays in objects", repeated("[", "{\"\":[{}]}", 1000, "]")},
      {"one empty object", "{}"},
      {"one empty array in an array", "[[]]"},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    ValueBudget budget;
    ASSERT_TRUE(check_bounded(text, budget));
    EXPECT_LE(budget.held(), held::kMostPerByte * text.size());
  }
}

TEST(ValueBudget, DeclaredRecordsCountTheirListsTextsMapsAndBufferedChoices) {
  struct Case {
    const char* name;
    std::string text;
    Road read;
  };
  const std::string long_name(40, 'n');
  const Case cases[] = {
      {"a list of records in the array form", repeated("[", "[\"\"]", kMillion, "]"), reply_road<std::vector<Line>>()},
      {"a list of records with long texts", repeated("[", "[\"" + long_name + "\"]", kMillion / 10, "]"),
       reply_road<std::vector<Line>>()},
      {"a map inside a record",
       spelled(R"({"id":"o","destination":"Mesa","lines":[],"totals":{)",
               [](std::size_t i) { return fmt::format("\"{}\":0", i); }, kMillion, "}}"),
       reply_road<Order>()},
      {"lists inside lists", repeated("{\"children\":[", "[[]]", kMillion, "]}"), reply_road<Tree>()},
      {"a choice read through its buffer", repeated("[", "{\"name\":\"\"}", kMillion, "]"), reply_road<LineOrMany>()},
      {"free values inside records", repeated(R"({"id":"e","module":"PRODUCT","createdAt":"","data":[)", "{}",
                                              kMillion, "]}"),
       reply_road<Event>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = heap_in_use();
    ValueBudget small(std::size_t{1} << 20);
    EXPECT_FALSE(c.read(c.text, small, [] {}));
    EXPECT_TRUE(small.passed());
    if (!support::kSanitizedBuild) {
      EXPECT_LE(heap_in_use(), before + 4096);
    }

    ValueBudget ample;
    std::size_t held = 0;
    EXPECT_TRUE(c.read(c.text, ample, [&] { held = heap_in_use() - before; }));
    if (!support::kSanitizedBuild) {
      EXPECT_GE(ample.held(), held) << "counted " << ample.held() << ", taken " << held;
    }
  }
  // Without a budget nothing is counted or refused.
  EXPECT_TRUE(parse_json_reply<std::vector<Line>>(repeated("[", "[\"\"]", kMillion, "]")).has_value());
}

// Distinct keys and repeated ones, read into ordered values by both readers:
// the keys compared grow with the members, a few per member however many
// the object holds, and a key given twice keeps its first place and its last
// value.
TEST(OrderedReading, TakesKeyComparisonsInProportionToTheMembers) {
  const auto object_of = [](std::size_t members) {
    return spelled("{", [](std::size_t i) { return fmt::format("\"k{}\":{}", i, i); }, members,
                   "}");
  };
  const std::function<std::size_t(const std::string&)> readers[] = {
      [](const std::string& text) {
        const auto value = parse_json_reply<nlohmann::ordered_json>(text);
        return value ? value->size() : 0;
      },
      [](const std::string& text) {
        const auto value = parse_ordered_bounded(text);
        return value.is_discarded() ? 0 : value.size();
      },
  };
  for (const auto& read : readers) {
    for (const std::size_t members : {std::size_t{10}, kMillion / 10, kMillion}) {
      SCOPED_TRACE(members);
      const std::string text = object_of(members);
      const std::uint64_t before = key_comparisons();
      EXPECT_EQ(read(text), members);
      // Scanned, n²/2 would be 5·10¹¹ for a million.
      EXPECT_LE(key_comparisons() - before, 2 * members + 64);
    }
    std::string repeats = object_of(kMillion);
    repeats.pop_back();
    repeats += R"(,"k0":"last","k999999":"end","new":1})";
    const std::uint64_t before = key_comparisons();
    EXPECT_EQ(read(repeats), kMillion + 1);
    EXPECT_LE(key_comparisons() - before, 2 * kMillion + 64);
  }
  for (const nlohmann::ordered_json& value :
       {*parse_json_reply<nlohmann::ordered_json>(R"({"z":1,"a":2,"z":3,"b":{"y":0,"x":1,"y":2}})"),
        parse_ordered_bounded(R"({"z":1,"a":2,"z":3,"b":{"y":0,"x":1,"y":2}})")}) {
    EXPECT_EQ(value.dump(), R"({"z":3,"a":2,"b":{"y":2,"x":1}})");
  }
  const auto many = parse_json_reply<nlohmann::ordered_json>(
      spelled("{", [](std::size_t i) { return fmt::format("\"k{}\":{}", i % 1000, i); }, 5000,
              "}"));
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 1000u);
  EXPECT_EQ(many->begin().key(), "k0");
  EXPECT_EQ(many->front(), 4000);
  EXPECT_EQ(many->back(), 4999);
}

}  // namespace
}  // namespace belmo::json::testing
