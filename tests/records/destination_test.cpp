/*
 * Checks the conversions between the destination enum and its texts: parsed JSON values, raw JSON
 * text and plain column text. Two helpers reduce a read to one string, either the name or the
 * error, so a single comparison covers both outcomes. Names must match exactly, and what each
 * writer produces must be readable by the matching reader.
 */
#include "records/destination.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace belmo::records {
namespace {

// Works on a parsed document, so malformed JSON would throw in `parse` and never reach the reader.
std::string read_destination_value(std::string_view text) {
  auto r = json::deserialize_from_value<Destination>(nlohmann::json::parse(text));
  return r ? std::string(destination_text(*r)) : r.error().text();
}
// Reads the raw text itself, which is why its errors end in a line and column.
std::string read_destination_text(std::string_view text) {
  auto r = json::parse_json_reply<Destination>(text);
  return r ? std::string(destination_text(*r)) : r.error().text();
}

TEST(Destination, ReadsTheThreeNamesInEveryForm) {
  for (const char* name : {"Mesa", "Llevar", "Delivery"}) {
    // The JSON readers need the quotes, while the column reader takes the bare name.
    const std::string quoted = std::string("\"") + name + "\"";
    EXPECT_EQ(read_destination_value(quoted), name);
    EXPECT_EQ(read_destination_text(quoted), name);
    EXPECT_EQ(destination_from_column_text(name).value(), destination_from_text(name).value());
  }
  // A name may also come as an object's only key, with null as its value.
  EXPECT_EQ(read_destination_value(R"({"Llevar":null})"), "Llevar");
  EXPECT_EQ(read_destination_text(R"({"Llevar":null})"), "Llevar");
}

TEST(Destination, RefusesEverythingElse) {
  const std::string unknown = ", expected one of `Mesa`, `Llevar`, `Delivery`";
  // Owns its strings, since many expected texts are joined with `unknown` at run time.
  struct Case {
    std::string input;
    std::string value_error;
  };
  const std::vector<Case> cases = {
      {R"("mesa")", "unknown variant `mesa`" + unknown},
      {R"("MESA")", "unknown variant `MESA`" + unknown},
      {R"(" Mesa")", "unknown variant ` Mesa`" + unknown},
      {R"("Mesa ")", "unknown variant `Mesa `" + unknown},
      {R"("")", "unknown variant ``" + unknown},
      {R"({"Llevar":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Mesa":null,"Llevar":null})", "invalid value: map, expected map with a single key"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_destination_value(c.input), c.value_error) << c.input;
  // Column 6 is the closing quote, so the name is judged after the whole string is read.
  EXPECT_EQ(read_destination_text(R"("mesa")"), "unknown variant `mesa`" + unknown + " at line 1 column 6");
  EXPECT_EQ(read_destination_text("1"), "expected value at line 1 column 1");
  // The column reader gives one fixed message without quoting the input, even for an empty text.
  for (const char* bad : {"", "mesa", "Mesa ", "LLEVAR"})
    EXPECT_EQ(destination_from_column_text(bad).error(), "Invalid value for Destination") << bad;
}

TEST(Destination, WrittenFormsReadBackAsThemselves) {
  // This list is kept by hand; an enumerator missing from it goes unchecked here.
  for (Destination d : {Destination::Mesa, Destination::Llevar, Destination::Delivery}) {
    std::string text;
    destination_to_json(d, text);
    EXPECT_EQ(text, json::to_json_text(d));
    EXPECT_EQ(json::parse_json_reply<Destination>(text).value(), d);
    EXPECT_EQ(json::deserialize_from_value<Destination>(destination_to_json_value(d)).value(), d);
    EXPECT_EQ(destination_from_column_text(destination_text(d)).value(), d);
  }
  EXPECT_EQ(json::to_json_text(Destination::Delivery), "\"Delivery\"");
}

}  // namespace
}  // namespace belmo::records
