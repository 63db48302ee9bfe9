/*
 * Checks how AppVersionCheck and User are read from JSON and written back, down to the exact text
 * of each error. Small helpers turn either outcome into one string, so a table row only pairs an
 * input with the rewritten record or the error message. User is read in two ways: from reply text,
 * where errors carry a line and column, and from a command's already parsed arguments, where they
 * don't. The last test covers the debug and log texts of User, which must not show its tokens.
 */
#include "records/account_app_version.hpp"
#include "records/account_user.hpp"

#include "json/debug.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace belmo::records {
namespace {

// Success and failure both come back as a string, so one table can hold either. A success is
// written out again, which shows the fields that were read.
std::string version_result(std::string_view text) {
  auto r = app_version_check_from_json(text);
  return r ? app_version_check_to_json(*r) : r.error().text();
}

// A record may come as an object or as an array in declaration order. The optional fields come out
// as null whether they were absent or null in the input, and white space around the record is
// accepted.
TEST(AppVersionCheck, ReadsAndWritesBackInDeclarationOrder) {
  const std::pair<std::string, std::string> cases[] = {
      // Keys in any order, unknown ones skipped; written back in declaration order.
      {R"({"latestVersion":"0.9.0","mandatory":true,"notes":"Arreglos \"varios\"","x":[1,{}],"version":"0.9.0","updateAvailable":true})",
       R"({"updateAvailable":true,"version":"0.9.0","notes":"Arreglos \"varios\"","mandatory":true,"latestVersion":"0.9.0"})"},
      {R"({"updateAvailable":false,"mandatory":false})",
       R"({"updateAvailable":false,"version":null,"notes":null,"mandatory":false,"latestVersion":null})"},
      {R"({"updateAvailable":false,"mandatory":false,"notes":null})",
       R"({"updateAvailable":false,"version":null,"notes":null,"mandatory":false,"latestVersion":null})"},
      {R"([true,null,null,false,null])",
       R"({"updateAvailable":true,"version":null,"notes":null,"mandatory":false,"latestVersion":null})"},
      {R"([true,"1.0","n",true,"1.1"])",
       R"({"updateAvailable":true,"version":"1.0","notes":"n","mandatory":true,"latestVersion":"1.1"})"},
      {" {\"updateAvailable\":true,\"mandatory\":false}\r\n\t ",
       R"({"updateAvailable":true,"version":null,"notes":null,"mandatory":false,"latestVersion":null})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(version_result(input), expected) << input;
}

// The column tells where reading stopped. A wrong scalar is reported at its end: in
// {"updateAvailable":1 the 1 is character 20. A missing field is reported at the closing brace, a
// duplicate at the end of the second key, and surplus text at its first character. When several
// required fields are missing, the first in declaration order is named. Keys are case-sensitive,
// so "UpdateAvailable" is merely an unknown key and the real one counts as missing.
TEST(AppVersionCheck, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "missing field `updateAvailable` at line 1 column 2"},
      {R"({"version":"1"})", "missing field `updateAvailable` at line 1 column 15"},
      {R"({"updateAvailable":true})", "missing field `mandatory` at line 1 column 24"},
      {R"({"updateAvailable":"true","mandatory":false})",
       "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"updateAvailable":1,"mandatory":false})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"updateAvailable":true,"mandatory":null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"updateAvailable":true,"mandatory":false,"version":5})",
       "invalid type: integer `5`, expected a string at line 1 column 53"},
      {R"({"updateAvailable":true,"updateAvailable":true,"mandatory":false})",
       "duplicate field `updateAvailable` at line 1 column 41"},
      {R"({"UpdateAvailable":true,"mandatory":false})", "missing field `updateAvailable` at line 1 column 42"},
      {R"([true,null,null,false])",
       "invalid length 4, expected struct AppVersionCheck with 5 elements at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct AppVersionCheck with 5 elements at line 1 column 2"},
      {R"([true,null,null,false,null,1])", "trailing characters at line 1 column 28"},
      {R"({"updateAvailable":true,"mandatory":false} x)", "trailing characters at line 1 column 44"},
      {R"(null)", "invalid type: null, expected struct AppVersionCheck at line 1 column 4"},
      {R"("ok")", "invalid type: string \"ok\", expected struct AppVersionCheck at line 1 column 4"},
      {R"(1)", "invalid type: integer `1`, expected struct AppVersionCheck at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(version_result(input), expected) << input;
}

// Order of the values: email, token, refresh token, display name. Neither token text occurs in the
// email or the name, so a search for one can't hit by accident.
const User kAna{"ana@belmo.app", "eyJ.tok.en", "refresh-123", "Ana Pérez"};

// Same idea as version_result, for a User read from reply text.
std::string user_result(std::string_view text) {
  auto r = user_from_json(text);
  return r ? user_to_json(*r) : r.error().text();
}

// Only displayName may be missing or null, and only in the object form may it be left out: the
// array needs all four positions, so ["a","t","r"] fails with length 3. Empty strings are accepted
// for the three required fields.
TEST(User, ReplyReaderForms) {
  const std::string full = R"({"email":"ana@belmo.app","token":"eyJ.tok.en","refreshToken":"refresh-123","displayName":"Ana Pérez"})";
  // The expected text for an absent name, a null name and the array form with null in fourth
  // place: all three read as no display name.
  const std::string no_name = R"({"email":"a","token":"t","refreshToken":"r","displayName":null})";
  const std::pair<std::string, std::string> cases[] = {
      {full, full},
      // Unknown keys are dropped; the writer gives exactly the four keys.
      {R"({"refreshToken":"refresh-123","extra":{"token":"x"},"displayName":"Ana Pérez","token":"eyJ.tok.en","email":"ana@belmo.app","id":1})",
       full},
      {R"({"email":"a","token":"t","refreshToken":"r"})", no_name},
      {R"({"email":"a","token":"t","refreshToken":"r","displayName":null})", no_name},
      {R"({"email":"","token":"","refreshToken":""})", R"({"email":"","token":"","refreshToken":"","displayName":null})"},
      {R"(["a","t","r",null])", no_name},
      {R"(["a","t","r","N"])", R"({"email":"a","token":"t","refreshToken":"r","displayName":"N"})"},
      // Errors.
      {R"(["a","t","r"])", "invalid length 3, expected struct User with 4 elements at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct User with 4 elements at line 1 column 2"},
      {R"(["a","t","r",null,1])", "trailing characters at line 1 column 19"},
      {R"({"refreshToken":"r"})", "missing field `email` at line 1 column 20"},
      {R"({"email":"a","refreshToken":"r"})", "missing field `token` at line 1 column 32"},
      {R"({"email":"a","token":"t"})", "missing field `refreshToken` at line 1 column 25"},
      {R"({"email":"a","token":null,"refreshToken":"r"})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"email":"a","token":"t","refreshToken":"r","displayName":5})",
       "invalid type: integer `5`, expected a string at line 1 column 59"},
      {R"({"email":"a","email":"a","token":"t","refreshToken":"r"})", "duplicate field `email` at line 1 column 20"},
      {R"(null)", "invalid type: null, expected struct User at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct User at line 1 column 4"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(user_result(input), expected) << input;
}

TEST(User, WrittenRecordReadsBackEqual) {
  // The second user holds what JSON must escape (a quote, a backslash, a newline and the control
  // character U+0001), besides an empty refresh token and no name.
  for (const User& u : {kAna, User{"a\"b\\c\n", "t\u0001", "", std::nullopt}}) {
    auto back = user_from_json(user_to_json(u));
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, u);
  }
}

// There are three outcomes: an error, a valid call without a user, and a user. The result wraps an
// optional, hence the double dereference once both layers are known to be filled.
std::string argument_result(const nlohmann::json& arguments) {
  auto r = user_argument(arguments);
  if (!r) return r.error().text();
  return *r ? user_to_json(**r) : "no user";
}

TEST(User, CommandArgument) {
  using nlohmann::json;
  // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
  // object, which is how the nested users are built; the array forms are spelled out with
  // json::array. An absent user and a null one both mean "no user". Five elements give a length
  // error here, where the text reader reports trailing characters.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "no user"},
      {json{{"user", nullptr}}, "no user"},
      {json{{"user", {{"email", "a"}, {"token", "t"}, {"refreshToken", "r"}}}},
       R"({"email":"a","token":"t","refreshToken":"r","displayName":null})"},
      {json{{"user", json::array({"a", "t", "r", "N"})}}, R"({"email":"a","token":"t","refreshToken":"r","displayName":"N"})"},
      {json{{"user", json::array({"a", "t", "r", nullptr, 1})}}, "invalid length 5, expected fewer elements in array"},
      {json{{"user", json::array({"a", "t", "r"})}}, "invalid length 3, expected struct User with 4 elements"},
      {json{{"user", 5}}, "invalid type: integer `5`, expected struct User"},
      {json{{"user", "a@b"}}, "invalid type: string \"a@b\", expected struct User"},
      {json{{"user", {{"email", "a"}, {"refreshToken", "r"}}}}, "missing field `token`"},
  };
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(argument_result(arguments), expected) << arguments.dump();
}

TEST(User, DebugTextShowsOnlyTheEmailAndTheDisplayName) {
  EXPECT_EQ(user_debug_text(kAna), R"(User { email: "ana@belmo.app", display_name: Some("Ana Pérez") })");
  EXPECT_EQ(user_debug_text(User{"a", "", "", std::nullopt}), "User { email: \"a\", display_name: None }");

  // An empty token and a long one look the same.
  User long_tokens = kAna;
  // 4096 characters against none: if the debug text gave even the length of a token, or a mark for
  // an empty one, the comparison below would fail.
  long_tokens.token = std::string(4096, 'x');
  // Quotes would show up as escapes if the value were printed in any form.
  long_tokens.refresh_token = "\"quoted\"";
  User empty_tokens = kAna;
  empty_tokens.token.clear();
  empty_tokens.refresh_token.clear();
  EXPECT_EQ(user_debug_text(long_tokens), user_debug_text(empty_tokens));

  // No text form shows a token; the ones a log line uses name no token field
  // either, and the generic debug text of a value that holds a User masks them.
  for (const std::string& text : {fmt::format("{}", kAna), fmt::format("Setting user: {}", kAna),
                                  json::debug_text(kAna), json::debug_text(std::optional<User>(kAna)),
                                  json::debug_text(std::vector<User>{kAna})}) {
    // Covers the direct formatting, the formatting inside a message, and the debug text of a bare
    // User, an optional and a vector.
    EXPECT_EQ(text.find(kAna.token), std::string::npos) << text;
    EXPECT_EQ(text.find(kAna.refresh_token), std::string::npos) << text;
    // Makes sure that the user was really printed; an empty text would pass the two checks above.
    EXPECT_NE(text.find("display_name: Some"), std::string::npos) << text;
  }
  // Formatting with fmt and user_debug_text must stay the same text, so the checks on one hold for
  // the other.
  EXPECT_EQ(fmt::format("{}", kAna), user_debug_text(kAna));
}

}  // namespace
}  // namespace belmo::records
