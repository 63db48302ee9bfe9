/*
 * Feeds raw reply bodies to the functions that turn a failed HTTP reply into a CommandError, and
 * compares the results by value. The conflict, forbidden and credit-note mappings each run through
 * a table of bodies, since what matters is which field wins when several are present. The smaller
 * extractors for codes, messages and missing ids are then checked directly. Malformed or
 * unexpected bodies must yield a fallback value, not an exception.
 */
#include "http/error_replies.hpp"

#include "api_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::http {
namespace {

using E = CommandError;

// The code is matched case-sensitively and must be a string: "credit_note", "CREDIT_NOT" and the
// number 7 all fall back to conflict(). For a recognised code the text is "CODE: " plus message,
// or else error; with neither, the separator and its trailing space remain.
TEST(ErrorRepliesTest, ConflictRecognisesOnlyItsCodes) {
  const std::pair<const char*, E> cases[] = {
      {R"({"code":"ORDER_FINISHED","message":"M"})", E::http_status(409, "ORDER_FINISHED: M")},
      {R"({"code":"ORDER_FINISHED","error":"E"})", E::http_status(409, "ORDER_FINISHED: E")},
      {R"({"code":"PRODUCT_DELETED"})", E::http_status(409, "PRODUCT_DELETED: ")},
      {R"({"code":"CREDIT_NOTE"})", E::http_status(409, "CREDIT_NOTE: ")},
      {R"({"code":"CREDIT_NOTE_PENDING","message":"m"})", E::http_status(409, "CREDIT_NOTE_PENDING: m")},
      {R"({"code":"ORDER_ALREADY_CHARGED","message":"m"})", E::http_status(409, "ORDER_ALREADY_CHARGED: m")},
      {R"({"code":"ALREADY_CHARGED","message":"m"})", E::conflict()},
      {R"({"code":"credit_note"})", E::conflict()},
      {R"({"code":"CREDIT_NOT"})", E::conflict()},
      {R"({"code":7})", E::conflict()},
      {"<html>", E::conflict()},
      {"", E::conflict()},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(conflict_error(body), expected) << body;
}

// VOID_TOO_OLD wins even beside a business reason, and its text ignores the error field. An
// unlisted code such as X counts only when neither reason nor error is present, so even an empty
// reason turns the result into plain forbidden(). A code of blanks is refused, yet " X " is kept
// untrimmed. When the business marker matches, the message is preferred over the reason as the
// stored text.
TEST(ErrorRepliesTest, ForbiddenTriesCodesThenBusinessMarkersThenReason) {
  const std::pair<const char*, E> cases[] = {
      {"not json", E::forbidden()},
      {"{}", E::forbidden()},
      {R"({"reason":"business_id_required"})", E::forbidden_because("business_id_required")},
      {R"({"reason":"business_id_required","message":"M"})", E::forbidden_because("M")},
      {R"({"message":"no se pudo determinar el negocio"})", E::forbidden_because("no se pudo determinar el negocio")},
      {R"({"code":"VOID_TOO_OLD","message":"M","reason":"business_id_required"})", E::http_status(403, "VOID_TOO_OLD: M")},
      {R"({"code":"VOID_TOO_OLD","error":"E"})", E::http_status(403, "VOID_TOO_OLD: ")},
      {R"({"code":"X","message":"M"})", E::http_status(403, "X: M")},
      {R"({"code":" X ","message":"M"})", E::http_status(403, " X : M")},
      {R"({"code":"X","message":"M","reason":""})", E::forbidden()},
      {R"({"code":"X","message":"M","error":"nope"})", E::forbidden()},
      {R"({"code":"X"})", E::http_status(403, "X: ")},
      {R"({"code":"   "})", E::forbidden()},
      {R"({"message":"M"})", E::forbidden()},
      {R"({"reason":"other"})", E::forbidden()},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(forbidden_error(body), expected) << body;
}

// A 503 means network() unless it carries a code such as VOID_IN_PROGRESS, and the other rows
// become ApiError whatever their status. The error field is dropped for ORDER_FINISHED but used
// for VOID_TOO_OLD. When creditNoteStatus is present, even as null, the text is a JSON object of
// selected members in sorted order: "extra" disappears, and the "C: " prefix is added only if
// there is a code.
TEST(ErrorRepliesTest, CreditNoteErrorOfTheJsonCalls) {
  struct Case {
    std::uint16_t status;
    const char* body;
    E expected;
  };
  const Case cases[] = {
      {503, R"({"message":"m"})", E::network()},
      {503, "", E::network()},
      {503, R"({"code":"VOID_IN_PROGRESS","message":"m"})", E::api_error("VOID_IN_PROGRESS: m")},
      {500, "<html>", E::api_error("Ocurrió un error inesperado. Intenta nuevamente.")},
      {404, R"({"message":"No existe"})", E::api_error("No existe")},
      {409, R"({"code":"ORDER_FINISHED","message":"m"})", E::api_error("ORDER_FINISHED: m")},
      {409, R"({"code":"ORDER_FINISHED","error":"E"})", E::api_error("ORDER_FINISHED: ")},
      {409, R"({"code":"VOID_TOO_OLD","error":"E"})", E::api_error("VOID_TOO_OLD: E")},
      {422, R"({"code":"ORDER_ALREADY_CHARGED"})", E::api_error("ORDER_ALREADY_CHARGED: ")},
      {422, R"({"code":"C","creditNoteStatus":"rejected","creditNoteError":{"x":1},"extra":true,"message":"m"})",
       E::api_error(R"(C: {"code":"C","creditNoteError":{"x":1},"creditNoteStatus":"rejected","message":"m"})")},
      {422, R"({"creditNoteStatus":null})", E::api_error(R"({"creditNoteStatus":null})")},
  };
  for (const auto& c : cases) EXPECT_EQ(credit_note_error(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(ErrorRepliesTest, CodedTextsAndMessages) {
  EXPECT_EQ(coded_void_error(R"({"code":"INVALID_RESTORE_STOCK","message":"m"})"), "INVALID_RESTORE_STOCK: m");
  // The void variant does not know this code, while coded_error on the next line accepts it.
  EXPECT_EQ(coded_void_error(R"({"code":"ORDER_ALREADY_CHARGED"})"), std::nullopt);
  EXPECT_EQ(coded_error(R"({"code":"ORDER_ALREADY_CHARGED","error":"e"})"), "ORDER_ALREADY_CHARGED: e");
  // A null message counts as absent, so the error field is used.
  EXPECT_EQ(error_message(R"({"message":null,"error":"e"})"), "e");
  EXPECT_EQ(error_message(R"([{"message":"m"}])"), std::nullopt);
  // An empty code is returned as an empty string, not as nullopt, so callers must check for both.
  EXPECT_EQ(error_code(R"({"code":""})"), "");
  EXPECT_EQ(error_code(R"({"code":"A"} x)"), std::nullopt);  // not one JSON value
}

TEST(ErrorRepliesTest, MissingIdsAreReadFromTheStartOfTheTrimmedText) {
  using R = MissingReference;
  // The list is split at commas, each piece is trimmed and empty pieces are dropped: "a , b,, c"
  // gives three ids.
  EXPECT_EQ(parse_missing_ids("  Producto no encontrado: a , b,, c "),
            (std::vector<R>{{"product", "a"}, {"product", "b"}, {"product", "c"}}));
  // Duplicates are kept, so the result is a list of mentions and not a set.
  EXPECT_EQ(parse_missing_ids("Insumo(s) no encontrado(s): i1, i1"),
            (std::vector<R>{{"ingredient", "i1"}, {"ingredient", "i1"}}));
  EXPECT_TRUE(parse_missing_ids("Producto no encontrado:").empty());
  // The prefix is case-sensitive and must open the trimmed text; the next case fails because
  // "Error: " stands before it.
  EXPECT_TRUE(parse_missing_ids("producto no encontrado: a").empty());
  EXPECT_TRUE(parse_missing_ids("Error: Producto no encontrado: a").empty());
}

}  // namespace
}  // namespace belmo::http
