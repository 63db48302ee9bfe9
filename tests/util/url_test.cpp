/*
 * Pins two byte-wise encodings of text: percent-encoding for one path segment, where a space
 * becomes "%20", '~' stays and '*' is escaped, and form encoding for name and value pairs, where a
 * space becomes '+', '*' stays and '~' is escaped. Mixing them up changes what the receiver reads.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace belmo::util {
namespace {

struct EncodeCase {
  std::string input;
  std::string expected;
};

TEST(PercentEncodeUnreserved, KeepsOneValueInsideItsPathSegment) {
  // The explicit length keeps the leading NUL of the last input, and its 0xFF shows that bytes
  // which are not UTF-8 are escaped one by one too.
  const EncodeCase cases[] = {
      {"", ""},
      {"b-1.x_y~Z09", "b-1.x_y~Z09"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"a+b*c", "a%2Bb%2Ac"},
      {"caf\u00e9", "caf%C3%A9"},
      {"..", ".."},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_unreserved(c.input), c.expected) << c.input;
    EXPECT_EQ(encode_path_segment(c.input), c.expected) << c.input;
  }
}

TEST(PercentEncodeUnreserved, EncodesAVoidTimeByteForByte) {
  EXPECT_EQ(percent_encode_unreserved("2025-01-01T08:00:00+00:00"), "2025-01-01T08%3A00%3A00%2B00%3A00");
  EXPECT_EQ(percent_encode_unreserved("2024-05-01T13:45:12.345Z"), "2024-05-01T13%3A45%3A12.345Z");
}

TEST(FormUrlencode, FollowsTheUrlStandardSerializer) {
  const EncodeCase cases[] = {
      {"", ""},
      {"abcXYZ019*-._", "abcXYZ019*-._"},
      {"a b", "a+b"},
      {"fish & chips", "fish+%26+chips"},
      {"a=b", "a%3Db"},
      {"~", "%7E"},
      {"+", "%2B"},
      {"/?#%", "%2F%3F%23%25"},
      {"\u00f1", "%C3%B1"},
      {"2025-01-01T08:00:00+00:00", "2025-01-01T08%3A00%3A00%2B00%3A00"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.input), c.expected) << c.input;
}

TEST(FormUrlencoded, JoinsPairsInTheirOrder) {
  EXPECT_EQ(form_urlencoded({}), "");
  EXPECT_EQ(form_urlencoded({{"q", "fish & chips"}}), "q=fish+%26+chips");
  EXPECT_EQ(form_urlencoded({{"since", "2025-01-01 08:00"}, {"a b", ""}, {"limit", "50"}}),
            "since=2025-01-01+08%3A00&a+b=&limit=50");

  // The text already holds a pair, so the append has to put '&' before the new one.
  std::string query = "page=2";
  append_form_pair(query, "name", "Jos\u00e9");
  EXPECT_EQ(query, "page=2&name=Jos%C3%A9");
}

}  // namespace
}  // namespace belmo::util
