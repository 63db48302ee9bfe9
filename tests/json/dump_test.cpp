#include "json/dump.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace belmo::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// For valid text the dump is the library's own compact text, byte for byte:
// key order, non-ASCII bytes, escapes and floats included.
TEST(CompactDump, MatchesTheLibrarysDumpForValidText) {
  ordered_json ordered = ordered_json::object();
  ordered["z"] = "ñandú ☕ \xF0\x9F\x98\x80";
  ordered["a"] = {1.5, 0.1, 1e300, -0.0, 3.0, 42, -7};
  ordered["ctl"] = "tab\t\"quote\" back\\slash \x01";
  const json values[] = {
      json::parse(R"({"b":{"y":null,"x":[true,false]},"a":"café","n":12345678901234})"),
      json("plain"),
      json::array(),
      json::object(),
      json(0.30000000000000004),
  };
  for (const json& value : values) {
    EXPECT_EQ(dump_compact(value), value.dump());
    EXPECT_EQ(dump_compact_strict(value), value.dump());
  }
  EXPECT_EQ(dump_compact(ordered), ordered.dump());
  EXPECT_EQ(dump_compact_strict(ordered), ordered.dump());
  EXPECT_EQ(dump_compact(ordered).substr(0, 5), R"({"z":)");
}

// A byte that is not part of valid UTF-8, in a value or in a key, never
// throws: the replacing form writes U+FFFD for it, the strict one refuses.
TEST(CompactDump, TextThatIsNotUtf8IsReplacedOrRefusedWithoutThrowing) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // the JSON string the replacing form writes
  };
  const Case cases[] = {
      {"latin-1 byte", "ca\xE9", "\"ca\xEF\xBF\xBD\""},
      {"stray continuation", "\x80x", "\"\xEF\xBF\xBDx\""},
      {"truncated sequence at the end", "ok\xE2\x82", "\"ok\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json value = {{"note", c.text}};
    std::string replaced;
    ASSERT_NO_THROW(replaced = dump_compact(value));
    EXPECT_EQ(replaced, "{\"note\":" + c.written + "}");
    EXPECT_FALSE(dump_compact_strict(value).has_value());

    ordered_json keyed = ordered_json::object();
    keyed[c.text] = 1;
    ASSERT_NO_THROW(replaced = dump_compact(keyed));
    EXPECT_EQ(replaced, "{" + c.written + ":1}");
    const auto refused = dump_compact_strict(keyed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("UTF-8"), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace belmo::json
