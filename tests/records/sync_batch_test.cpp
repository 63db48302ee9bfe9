/*
 * Checks how the text of a batch ingest reply turns into a BatchIngestResponse or into an error
 * message. The tests pass JSON text to batch_ingest_response_from_json and compare either the
 * fields of the result or, through batch_read_error, the exact wording and position of the
 * failure. The reply may come as an object with named members or as an array with members by
 * position, and both forms are covered. No state is shared, so the tests can run in any order.
 */
#include "records/sync_batch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace belmo::records {
namespace {

// Folds success into "ok", so a case that reads when it should fail shows up as a mismatch with
// its expected message.
std::string batch_read_error(std::string_view text) {
  auto r = batch_ingest_response_from_json(text);
  return r ? "ok" : r.error().text();
}

TEST(BatchIngestResponse, EmptyListsAndDefaults) {
  const auto r = batch_ingest_response_from_json(R"({"accepted":[],"duplicated":[],"rejected":[]})").value();
  EXPECT_EQ(r, BatchIngestResponse{});
  EXPECT_FALSE(r.stock_skipped_by_count);
  // An explicit null counts as an absent report: the field stays empty and does not hold a JSON
  // null.
  EXPECT_EQ(batch_ingest_response_from_json(R"({"accepted":[],"duplicated":[],"rejected":[],"stockSkippedByCount":null})")
                .value()
                .stock_skipped_by_count,
            std::nullopt);
}

TEST(BatchIngestResponse, FullReply) {
  // List entries may mix the two forms. A rejected entry without a code and one with code null
  // both end with no code, and the one-element array ["s2"] is a duplicated detail without an
  // order id. The unknown keys "x" and "other" are skipped.
  const auto r = batch_ingest_response_from_json(
                     R"({"accepted":["s1","s1"],"duplicated":["s2"],)"
                     R"("rejected":[{"id":"s3","reason":"sin caja"},["s4","precio","PRICE"],{"id":"s5","reason":"","code":null}],)"
                     R"("duplicatedDetails":[["s2"],{"id":"s2","orderId":"o9","x":1}],"stockSkippedByCount":{"i1":2.5},"other":[]})")
                     .value();
  EXPECT_EQ(r.accepted, (std::vector<std::string>{"s1", "s1"}));  // repeated ids stay repeated
  EXPECT_EQ(r.duplicated, (std::vector<std::string>{"s2"}));
  EXPECT_EQ(r.rejected, (std::vector<RejectedSale>{
                            {"s3", "sin caja", std::nullopt}, {"s4", "precio", "PRICE"}, {"s5", "", std::nullopt}}));
  EXPECT_EQ(r.duplicated_details, (std::vector<DuplicatedDetail>{{"s2", std::nullopt}, {"s2", "o9"}}));
  EXPECT_EQ(r.stock_skipped_by_count, nlohmann::json({{"i1", 2.5}}));
}

TEST(BatchIngestResponse, StockReportHeldAsSent) {
  // The report has no fixed shape, so any JSON type except null must be kept unchanged. The false
  // case proves that presence is judged by the optional and not by the value inside it.
  for (const char* report : {"[1,2]", "3", "\"x\"", "false", "{}"}) {
    const std::string text = std::string(R"({"accepted":[],"duplicated":[],"rejected":[],"stockSkippedByCount":)") + report + "}";
    const auto r = batch_ingest_response_from_json(text);
    ASSERT_TRUE(r) << report;
    EXPECT_EQ(r->stock_skipped_by_count, nlohmann::json::parse(report)) << report;
  }
}

TEST(BatchIngestResponse, ArrayForm) {
  // Three elements are enough by position, since the last two members have defaults. The fifth
  // position is the stock report, which is why the 7 below lands there.
  const auto r = batch_ingest_response_from_json(R"([["s1"],["s2"],[]])").value();
  EXPECT_EQ(r.accepted, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(r.duplicated, (std::vector<std::string>{"s2"}));
  EXPECT_TRUE(r.rejected.empty());
  EXPECT_TRUE(r.duplicated_details.empty());
  EXPECT_FALSE(r.stock_skipped_by_count);
  EXPECT_EQ(batch_ingest_response_from_json(R"([[],[],[],[],7])").value().stock_skipped_by_count, nlohmann::json(7));
}

TEST(BatchIngestResponse, Errors) {
  // Missing members are reported at the closing brace, and the first one in declared order wins:
  // {"rejected":[]} lacks two lists but names `accepted`. A length error quotes the full member
  // count, 5, although 3 elements would do. A repeated key fails at its closing quote, before its
  // value is read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"accepted":[],"duplicated":[]})", "missing field `rejected` at line 1 column 31"},
      {R"({"rejected":[]})", "missing field `accepted` at line 1 column 15"},
      {R"({"accepted":[],"duplicated":[],"rejected":[],"duplicatedDetails":null})",
       "invalid type: null, expected a sequence at line 1 column 69"},
      {R"({"accepted":["s1",2],"duplicated":[],"rejected":[]})",
       "invalid type: integer `2`, expected a string at line 1 column 19"},
      {R"({"accepted":[null],"duplicated":[],"rejected":[]})",
       "invalid type: null, expected a string at line 1 column 17"},
      {R"({"accepted":[],"duplicated":[],"rejected":[{"id":"s1"}]})", "missing field `reason` at line 1 column 54"},
      {R"({"accepted":[],"duplicated":[],"rejected":[["s1"]]})",
       "invalid length 1, expected struct RejectedSale with 3 elements at line 1 column 49"},
      {R"({"accepted":[],"duplicated":[],"rejected":["s1"]})",
       "invalid type: string \"s1\", expected struct RejectedSale at line 1 column 47"},
      {R"({"accepted":[],"duplicated":[],"rejected":[],"duplicatedDetails":[{"orderId":"o1"}]})",
       "missing field `id` at line 1 column 82"},
      {R"({"accepted":[],"duplicated":[],"rejected":[],"duplicatedDetails":[[]]})",
       "invalid length 0, expected struct DuplicatedDetail with 2 elements at line 1 column 68"},
      {"null", "invalid type: null, expected struct BatchIngestResponse at line 1 column 4"},
      {R"([["s1"],["s2"]])", "invalid length 2, expected struct BatchIngestResponse with 5 elements at line 1 column 15"},
      {R"({"accepted":[],"accepted":[],"duplicated":[],"rejected":[]})", "duplicate field `accepted` at line 1 column 25"},
      {R"({"accepted":[],"duplicated":[],"rejected":[]} [])", "trailing characters at line 1 column 47"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(batch_read_error(text), expected) << text;
}

}  // namespace
}  // namespace belmo::records
