/*
 * Checks the two sync enums, SyncModule and SyncEventType, in the directions they travel: from
 * JSON text, from an already parsed JSON value, and back out as wire names and debug names. A name
 * that is not recognised is no error and becomes Unknown, while a wrong JSON shape does fail. The
 * text and value readers agree on names but word their shape errors differently, so each has its
 * own helper and its own expectations.
 */
#include "records/sync_enums.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace belmo::records {
namespace {

// Reads the enum straight from text and returns its debug name, or the error text. Errors on this
// path end with a line and column.
template <class E>
std::string enum_from_text(std::string_view text) {
  auto r = json::parse_json_reply<E>(text);
  return r ? std::string(debug_name(*r)) : r.error().text();
}

// Does the same from a parsed value. No source text is left at that point, so these errors carry
// no position.
template <class E>
std::string enum_from_value(const nlohmann::json& value) {
  auto r = json::deserialize_from_value<E>(value);
  return r ? std::string(debug_name(*r)) : r.error().text();
}

TEST(SyncModule, NameLookupFallsBackToUnknown) {
  // The lookup is exact: case, a plural ending or a trailing space each lead to Unknown. "Product"
  // is the debug name and not the wire name, so it is not recognised either.
  const std::pair<const char*, const char*> cases[] = {
      {R"("PRODUCT")", "Product"},
      {R"("STOCK_MOVEMENT")", "StockMovement"},
      {R"("INGREDIENT_YIELD")", "IngredientYield"},
      {R"("SALE")", "Sale"},
      {R"("product")", "Unknown"},
      {R"("Product")", "Unknown"},
      {R"("PRODUCTS")", "Unknown"},
      {R"("PRODUCT ")", "Unknown"},
      {R"("")", "Unknown"},
      {R"("UNKNOWN")", "Unknown"},
      {R"("\u0053ALE")", "Sale"},  // escapes are resolved before the lookup
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(enum_from_text<SyncModule>(text), expected) << text;
    // Runs the same case through the value reader, so that the two paths cannot drift apart on
    // names.
    EXPECT_EQ(enum_from_value<SyncModule>(json::parse_json_value(text).value()), expected) << text;
  }
}

TEST(SyncEventType, NameLookupFallsBackToUnknown) {
  // "EXTRA" and "EXTRAS" sit side by side to show that a known name used as a prefix does not
  // match.
  const std::pair<const char*, const char*> cases[] = {
      {R"("CREATE")", "CREATE"}, {R"("UPDATE")", "UPDATE"}, {R"("DELETE")", "DELETE"},
      {R"("EXTRA")", "EXTRA"},   {R"("EXTRAS")", "Unknown"}, {R"("PATCH")", "Unknown"},
      {R"("create")", "Unknown"}, {R"("UNKNOWN")", "Unknown"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(enum_from_text<SyncEventType>(text), expected) << text;
}

TEST(SyncModule, TaggedFormsAndShapeErrors) {
  // In text.
  EXPECT_EQ(enum_from_text<SyncModule>(R"({"SALE":null})"), "Sale");
  EXPECT_EQ(enum_from_text<SyncModule>(R"({ "SALE" : null })"), "Sale");
  // The fallback applies to the tagged form too: an unknown key with a null value gives Unknown.
  EXPECT_EQ(enum_from_text<SyncModule>(R"({"NEW":null})"), "Unknown");
  EXPECT_EQ(enum_from_text<SyncModule>(R"({"SALE":1})"), "invalid type: integer `1`, expected unit at line 1 column 9");
  EXPECT_EQ(enum_from_text<SyncModule>("null"), "expected value at line 1 column 1");
  // The column points at the first character after the blanks, so two spaces put it at 3.
  EXPECT_EQ(enum_from_text<SyncModule>("  5"), "expected value at line 1 column 3");
  EXPECT_EQ(enum_from_text<SyncModule>("[\"SALE\"]"), "expected value at line 1 column 1");
  EXPECT_EQ(enum_from_text<SyncModule>("{}"), "expected value at line 1 column 2");
  // A second key is refused even if the first one is valid. The position is 12, the end of null,
  // because the comma at column 13 has not been consumed yet.
  EXPECT_EQ(enum_from_text<SyncModule>(R"({"SALE":null,"ZONE":null})"), "expected value at line 1 column 12");
  EXPECT_EQ(enum_from_text<SyncModule>("{1:null}"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
  EXPECT_EQ(enum_from_text<SyncModule>(""), "EOF while parsing a value at line 1 column 0");

  // From a JSON value.
  EXPECT_EQ(enum_from_value<SyncModule>({{"SALE", nullptr}}), "Sale");
  EXPECT_EQ(enum_from_value<SyncModule>({{"SALE", 1}}), "invalid type: integer `1`, expected unit");
  // In text a null is only "expected value", whereas here the message names the type that was
  // found.
  EXPECT_EQ(enum_from_value<SyncModule>(nullptr), "invalid type: null, expected string or map");
  EXPECT_EQ(enum_from_value<SyncModule>(true), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(enum_from_value<SyncModule>(nlohmann::json::array()), "invalid type: sequence, expected string or map");
  // Empty objects and objects with two keys give the same message, since the rule is exactly one
  // key.
  EXPECT_EQ(enum_from_value<SyncModule>(nlohmann::json::object()), "invalid value: map, expected map with a single key");
  EXPECT_EQ(enum_from_value<SyncModule>({{"SALE", nullptr}, {"ZONE", nullptr}}),
            "invalid value: map, expected map with a single key");
}

TEST(SyncEnums, WireAndDebugTexts) {
  // Three spellings are kept apart here: the quoted JSON text, the bare wire text and the debug
  // name. For StockMovement these are "STOCK_MOVEMENT" with quotes, the same without them, and
  // StockMovement.
  EXPECT_EQ(json::to_json_text(SyncModule::StockMovement), R"("STOCK_MOVEMENT")");
  EXPECT_EQ(json::to_json_text(SyncModule::IngredientYield), R"("INGREDIENT_YIELD")");
  EXPECT_EQ(json::to_json_text(SyncModule::Unknown), R"("UNKNOWN")");
  EXPECT_EQ(json::to_json_text(SyncEventType::Unknown), R"("UNKNOWN")");
  EXPECT_EQ(json::to_json_value(SyncModule::Sale), nlohmann::json("SALE"));

  EXPECT_EQ(wire_text(SyncModule::StockMovement), "STOCK_MOVEMENT");
  EXPECT_EQ(debug_name(SyncModule::StockMovement), "StockMovement");
  EXPECT_EQ(json::debug_text(SyncModule::StockMovement), "StockMovement");
  EXPECT_EQ(wire_text(SyncEventType::Unknown), "UNKNOWN");
  EXPECT_EQ(debug_name(SyncEventType::Unknown), "Unknown");
  EXPECT_EQ(json::debug_text(SyncEventType::DELETE), "DELETE");

  // A name the backend sent and this system does not know is written back
  // as "UNKNOWN".
  auto t = json::parse_json_reply<SyncEventType>(R"("PATCH")").value();
  EXPECT_EQ(json::to_json_text(t), R"("UNKNOWN")");
}

TEST(SyncEnums, StoredColumnsRoundTrip) {
  // The loop covers every enumerator only while the values run from 0 without gaps and Unknown
  // stays last. An enumerator placed after Unknown would not be tested.
  for (int i = 0; i <= static_cast<int>(SyncModule::Unknown); ++i) {
    const auto m = static_cast<SyncModule>(i);
    EXPECT_EQ(sync_module_from_wire(wire_text(m)), m) << i;
  }
  for (int i = 0; i <= static_cast<int>(SyncEventType::Unknown); ++i) {
    const auto t = static_cast<SyncEventType>(i);
    EXPECT_EQ(sync_event_type_from_wire(wire_text(t)), t) << i;
  }
  // Column text goes by the wire name as well, so the debug spelling and an empty column both give
  // Unknown instead of an error.
  EXPECT_EQ(sync_module_from_wire("Sale"), SyncModule::Unknown);
  EXPECT_EQ(sync_event_type_from_wire(""), SyncEventType::Unknown);
}

}  // namespace
}  // namespace belmo::records
