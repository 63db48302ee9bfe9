/*
 * Holds append_sorted_payload to one rule: what it appends to the output must equal, byte for
 * byte, what parsing the text and dumping it compactly would give. Hand-picked texts show what it
 * accepts and which facts about the id it returns, a second list shows what it refuses, and seeded
 * random texts compare both routes on a larger scale. A refusal returns an empty result and leaves
 * the output as it was, so a caller can still take the parsing route.
 */
#include "outbox/batch_body.hpp"

#include "json/dump.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using Json = nlohmann::json;

// What the body carried for a payload before it was spliced: the parsed
// value written back compactly.
std::string parsed_and_dumped(const std::string& text) { return belmo::json::dump_compact(Json::parse(text)); }

// A sale as the till stores it: its record's key order, not sorted.
const std::string kStoredSale =
    R"({"id":"s1","createdAt":"2027-01-15T12:00:00Z","status":1,"paymentMethod":2,"orderNumber":null,)"
    R"("note":"sin cebolla, \"bien\" cocido\n\u001f","destination":"mesa","items":[{"id":"i1","productId":"p1",)"
    R"("productName":"Café ñandú €𝄞","productUnitPrice":3500,"totalPrice":7000,"quantity":2,"saleId":"s1","status":1}],)"
    R"("electronicInvoiceId":null})";

TEST(BatchBodyTest, AStoredTextIsWrittenAsItsParsedValueWouldBe) {
  const std::vector<std::string> accepted = {
      kStoredSale,
      R"({"b":1,"a":{"z":[],"y":{},"x":[{"d":true,"c":false}]},"":-12,"aa":0})",
      R"([{"b":1,"a":2},"x",-5,null])",
      R"("a text \\ with a backslash")",
      "{\"k\":\"\\b\\f\\n\\r\\t\\\"\\\\\\u0000\\u001e\x7f\"}",
      R"({"Z":1,"a":2,"_":3,"é":4,"e":5})",
      R"({"n":123456789012345678,"m":-123456789012345678})",
  };
  for (const std::string& text : accepted) {
    // The output starts with a bracket, so the check also proves that the payload is added after
    // existing content and does not replace it.
    std::string out = "[";
    auto spliced = append_sorted_payload(out, text);
    ASSERT_TRUE(spliced.has_value()) << text;
    EXPECT_EQ(out, fmt::format("[{}", parsed_and_dumped(text))) << text;
  }
  std::string out;
  auto spliced = append_sorted_payload(out, kStoredSale);
  ASSERT_TRUE(spliced);
  EXPECT_EQ(spliced->id, "s1");
  EXPECT_FALSE(spliced->has_order_id);
  EXPECT_FALSE(spliced->id_escaped);
  out.clear();
  // An escape inside the id does not stop the splice, but the id is then withheld and id_escaped
  // is set in its place. The key order here is orderId before id, so the facts do not depend on
  // sorted input.
  spliced = append_sorted_payload(out, R"({"orderId":"o1","id":"or\u0001der-o1"})");
  ASSERT_TRUE(spliced);
  EXPECT_TRUE(spliced->has_order_id);
  EXPECT_TRUE(spliced->id_escaped);
  EXPECT_FALSE(spliced->id);
}

// Every text the writer would not give back byte for byte, and every text
// that is not JSON, is left to the caller with the output untouched.
TEST(BatchBodyTest, WhatItCannotVouchForIsLeftToTheParser) {
  const std::vector<std::string> refused = {
      R"({"a":1.5})",        R"({"a":1e3})",          R"({"a":-0})",          R"({"a":01})",
      R"({"a":1234567890123456789})",                 R"({ "a":1})",          "{\"a\":1}\n",
      R"({"a":"\/"})",       R"({"a":"\u00e9"})",     R"({"a":"\u001F"})",    R"({"a":"\u000a"})",
      R"({"a":1,"a":2})",    R"({"b":1,"a":2,"b":3})", R"({"a\"b":1})",       R"({"a":1}x)",
      "{\"a\":\"\xc3\x28\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", "\xef\xbb\xbf{}",
      R"({"a":tru})",        R"({"a":1,})",           R"([1,])",              R"({"a"})",
      "",                    R"("open)",              "{\"a\":\"tab\tin\"}", R"({"a":-})",
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const auto& text : refused) {
    std::string out = "kept";
    EXPECT_FALSE(append_sorted_payload(out, text).has_value()) << text;
    EXPECT_EQ(out, "kept") << text;
  }
}

// Depth bounds the recursion: from depth 4 on, the pick is taken modulo 5, which leaves the scalar
// cases 0 to 4. Arrays and objects need a pick of 5 or 6.
Json random_value(std::mt19937& random, int depth) {
  const int pick = static_cast<int>(random() % (depth > 3 ? 5 : 7));
  static const std::vector<std::string> texts = {"", "a", "ñ", "€", "\x7f", "q\"u", "b\\s", "\n\t", "\x01", "𝄞", "Z"};
  switch (pick) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return static_cast<std::int64_t>(random() % 200000) - 100000;
    case 3: return texts[random() % texts.size()] + texts[random() % texts.size()];
    case 4: return static_cast<std::uint64_t>(random());
    case 5: {
      Json array = Json::array();
      for (unsigned i = random() % 4; i > 0; --i) array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (unsigned i = random() % 5; i > 0; --i) {
        // A key drawn twice overwrites its earlier value, so an object may end up with fewer
        // members than the loop has rounds.
        object[texts[random() % texts.size()] + std::to_string(random() % 3)] = random_value(random, depth + 1);
      }
      return object;
    }
  }
}

// Values written in any key order, and those texts with a byte changed: what
// is spliced is always what the parse and the dump give.
TEST(BatchBodyTest, RandomTextsAndTheirCorruptionsSpliceAsTheyParse) {
  std::mt19937 random(53);
  int spliced_count = 0;
  for (int round = 0; round < 3000; ++round) {
    const Json value = random_value(random, 0);
    nlohmann::ordered_json shuffled = nlohmann::ordered_json::parse(value.dump());
    std::string text = shuffled.dump();
    if (round % 2 == 1 && shuffled.is_object()) {
      nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
      std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
      for (const auto& item : shuffled.items()) members.emplace_back(item.key(), item.value());
      // Reversing turns the sorted keys of the top-level object into descending order, so the
      // splice has to sort them again. Nested objects keep their order.
      for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
      text = reversed.dump();
    }
    if (round % 3 == 2 && !text.empty()) {
      // The literal has 16 characters, so index 16 picks its terminating zero byte. The new byte
      // may equal the old one or leave valid JSON, which is why a changed text may still be
      // spliced.
      text[random() % text.size()] = "{}[]\",:\\0-1e. a\x80"[random() % 17];
    }
    std::string out;
    auto spliced = append_sorted_payload(out, text);
    if (!spliced) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ++spliced_count;
    Json parsed;
    ASSERT_NO_THROW(parsed = Json::parse(text)) << text;
    EXPECT_EQ(out, belmo::json::dump_compact(parsed)) << text;
  }
  // Refusing every text would pass the loop above, so more than half of the 3000 rounds must
  // really be spliced.
  EXPECT_GT(spliced_count, 1500);
}

}  // namespace
}  // namespace belmo::outbox::test
