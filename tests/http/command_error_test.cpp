/*
 * Pins down the text forms of CommandError: the JSON value sent to the front end, the display text
 * and the debug text. One table of expected strings is run through the free functions and again
 * through fmt's {} and {:?} specs, so the two routes cannot drift apart. The remaining tests cover
 * variants that look alike in JSON yet compare unequal, the type of the status inside the JSON,
 * the escaping and the accessors.
 */
#include "http/command_error.hpp"

#include "json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <vector>

namespace belmo::http {
namespace {

using K = CommandError::Kind;

struct Rendering {
  CommandError error;
  std::string json;     // compact, keys sorted
  std::string display;
  std::string debug;
};

// business_changed() must reproduce this text byte for byte, both as its display text and as its
// ApiError payload. The accented letter is expected unescaped in the JSON.
const std::string kNotice = "El negocio activo cambió durante la petición; intenta de nuevo.";

// A missing text and an empty one stay distinct for HttpStatus: 503 alone gives null, "HTTP error
// 503" and None, while 503 with "" gives "", an empty display and Some(""). The fallback wording
// therefore appears only when there is no text at all.
std::vector<Rendering> renderings() {
  return {
      {CommandError(K::NotFound), R"("NotFound")", "Not found", "NotFound"},
      {CommandError::unauthorized(), R"("Unauthorized")", "Unauthorized", "Unauthorized"},
      {CommandError::unknown(), R"("Unknown")", "Unknown error", "Unknown"},
      {CommandError::network(), R"("Network")", "Network error", "Network"},
      {CommandError::timeout(), R"("Timeout")", "Timeout", "Timeout"},
      {CommandError::parse_error(), R"("ParseError")", "Parse error", "ParseError"},
      {CommandError::forbidden(), R"("Forbidden")", "Forbidden", "Forbidden"},
      {CommandError::conflict(), R"("Conflict")", "Conflict", "Conflict"},
      {CommandError::api_error("Sin stock"), R"({"ApiError":"Sin stock"})", "Sin stock", R"(ApiError("Sin stock"))"},
      {CommandError::api_error(""), R"({"ApiError":""})", "", R"(ApiError(""))"},
      {CommandError::http_status(409, "x"), R"({"HttpStatus":[409,"x"]})", "x", R"(HttpStatus(409, Some("x")))"},
      {CommandError::http_status(503), R"({"HttpStatus":[503,null]})", "HTTP error 503", "HttpStatus(503, None)"},
      {CommandError::http_status(503, ""), R"({"HttpStatus":[503,""]})", "", R"(HttpStatus(503, Some("")))"},
      // The reason stays in the debug text only.
      {CommandError::forbidden_because("sin negocio"), R"("Forbidden")", "Forbidden",
       R"(ForbiddenBecause("sin negocio"))"},
      {CommandError::business_changed(), R"({"ApiError":")" + kNotice + R"("})", kNotice, "BusinessChanged"},
  };
}

TEST(CommandError, ThreeRenderingsOfEveryVariant) {
  for (const auto& r : renderings()) {
    // The debug text doubles as the failure label because it is the one form that tells masked
    // variants apart.
    const std::string name = command_error_debug_fmt(r.error);
    EXPECT_EQ(json::write_json_value(command_error_to_json_value(r.error)), r.json) << name;
    EXPECT_EQ(command_error_display_fmt(r.error), r.display) << name;
    EXPECT_EQ(name, r.debug);
    EXPECT_EQ(fmt::format("{}", r.error), r.display);
    EXPECT_EQ(fmt::format("{:?}", r.error), r.debug);
  }
}

TEST(CommandError, FrontEndCannotTellTheMaskedVariantsApart) {
  EXPECT_EQ(command_error_to_json_value(CommandError::business_changed()),
            command_error_to_json_value(CommandError::api_error(kNotice)));
  EXPECT_EQ(command_error_to_json_value(CommandError::forbidden_because("x")),
            command_error_to_json_value(CommandError::forbidden()));
  // ...while the values themselves stay distinct.
  EXPECT_NE(CommandError::business_changed(), CommandError::api_error(kNotice));
  EXPECT_NE(CommandError::http_status(503), CommandError::http_status(503, ""));
}

TEST(CommandError, StatusIsAJsonNumber) {
  // 65535 is the largest unsigned 16-bit value, so a status squeezed through a signed 16-bit type
  // would come out as -1 here.
  const nlohmann::json v = command_error_to_json_value(CommandError::http_status(65535, "z"));
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 1u);
  const auto& pair = v.at("HttpStatus");
  ASSERT_TRUE(pair.is_array());
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(pair[0].is_number_integer());
  EXPECT_EQ(pair[0].get<int>(), 65535);
}

TEST(CommandError, SpecialCharactersEscapedOnlyInTheDebugText) {
  std::string text = "a\"b\\c\nd\te\rf";
  // Appended on its own because building a string from a literal stops at the first NUL.
  text.push_back('\0');
  text += "g é' e\xcc\x81 \x01";

  const auto api = CommandError::api_error(text);
  EXPECT_EQ(command_error_debug_fmt(api), "ApiError(\"a\\\"b\\\\c\\nd\\te\\rf\\0g é' e\\u{301} \\u{1}\")");
  EXPECT_EQ(command_error_display_fmt(api), text);
  EXPECT_EQ(command_error_to_json_value(api).at("ApiError").get<std::string>(), text);

  const auto status = CommandError::http_status(409, text);
  EXPECT_EQ(command_error_debug_fmt(status),
            "HttpStatus(409, Some(\"a\\\"b\\\\c\\nd\\te\\rf\\0g é' e\\u{301} \\u{1}\"))");
  EXPECT_EQ(command_error_display_fmt(status), text);

  EXPECT_EQ(command_error_debug_fmt(CommandError::forbidden_because("\"")), "ForbiddenBecause(\"\\\"\")");
}

TEST(CommandError, Accessors) {
  const auto e = CommandError::http_status(404, "no está");
  EXPECT_TRUE(e.is(K::HttpStatus));
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.status_text(), std::optional<std::string>("no está"));
  EXPECT_EQ(CommandError::http_status(404).status_text(), std::nullopt);
  // An empty optional comes back both for a status without text and for another kind, so callers
  // need is() to tell these apart.
  EXPECT_EQ(CommandError::api_error("m").status_text(), std::nullopt);
  EXPECT_EQ(command_error_name(K::BusinessChanged), "BusinessChanged");
}

}  // namespace
}  // namespace belmo::http
