/*
 * Checks how a reconciliation reply is read into a ReconcileResponse. Any member may be left out
 * and then keeps its default, but a member that is present must have the right type, so null is an
 * error and not a way to omit it. The tests compare whole structs for success and exact message
 * texts for failure, in both the object and the array form.
 */
#include "records/sync_reconciliation.hpp"

#include <gtest/gtest.h>

namespace belmo::records {
namespace {

// Gives "ok" or the error text, so the failure table can compare plain strings.
std::string reconciliation_read_error(std::string_view text) {
  auto r = reconcile_response_from_json(text);
  return r ? "ok" : r.error().text();
}

TEST(ReconcileResponse, EveryMemberHasADefault) {
  EXPECT_EQ(reconcile_response_from_json("{}").value(), ReconcileResponse{});
  // Even an empty array is a valid reply, because no position is required.
  EXPECT_EQ(reconcile_response_from_json("[]").value(), ReconcileResponse{});
  EXPECT_EQ(reconcile_response_from_json(R"({"verified":true,"serverCount":12})").value(),
            (ReconcileResponse{.server_count = 12, .verified = true}));
  // A short array fills members from the front, and the remaining four keep their defaults.
  EXPECT_EQ(reconcile_response_from_json(R"([["s1"],[]])").value(), (ReconcileResponse{.missing_on_server = {"s1"}}));
}

TEST(ReconcileResponse, FullReply) {
  // Keys are matched with their case, so "VERIFIED" is skipped as unknown: it neither replaces the
  // false nor counts as a duplicate. The total 15000 is sent as an integer and still read as a
  // floating point number. List order is kept, with s2 before s1.
  const auto r = reconcile_response_from_json(
                     R"({"missingOnServer":["s2","s1"],"missingOnClient":["s9"],"serverCount":3,"serverTotal":15000,)"
                     R"("verified":false,"voidedOnServer":["s4"],"VERIFIED":true,"note":{"x":[1]}})")
                     .value();
  EXPECT_EQ(r, (ReconcileResponse{.missing_on_server = {"s2", "s1"},
                                  .missing_on_client = {"s9"},
                                  .server_count = 3,
                                  .server_total = 15000.0,
                                  .verified = false,
                                  .voided_on_server = {"s4"}}));
  // The count is not checked for sign, so -1 is read as it stands.
  EXPECT_EQ(reconcile_response_from_json(R"([[],[],-1,2.5,true,["v"]])").value(),
            (ReconcileResponse{.server_count = -1, .server_total = 2.5, .verified = true, .voided_on_server = {"v"}}));
}

TEST(ReconcileResponse, Errors) {
  // Numbers convert in one direction only: serverTotal takes an integer, but serverCount refuses
  // 12.0. Each column marks the last character read, so the null after "serverTotal": ends at 19.
  // The array with seven elements fails at its extra 7, in column 21.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"serverCount":12.0})", "invalid type: floating point `12.0`, expected i64 at line 1 column 19"},
      {R"({"serverCount":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 34"},
      {R"({"missingOnServer":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"missingOnServer":["s1",2]})", "invalid type: integer `2`, expected a string at line 1 column 26"},
      {R"({"voidedOnServer":[null]})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"serverTotal":null})", "invalid type: null, expected f64 at line 1 column 19"},
      {R"({"serverTotal":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 18"},
      {R"({"verified":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"verified":1})", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"verified":true,"verified":true})", "duplicate field `verified` at line 1 column 27"},
      {R"([[],[],0,0,false,[],7])", "trailing characters at line 1 column 21"},
      {"null", "invalid type: null, expected struct ReconcileResponse at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct ReconcileResponse at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reconciliation_read_error(text), expected) << text;
}

}  // namespace
}  // namespace belmo::records
