/*
 * Checks the two replies used for pulling sync data: SyncResponse, a page of events with its flags
 * and cursor, and SyncHealth, a pair of sequence numbers. Both are read from an object or an
 * array, with exact error texts for malformed input. The main contrast is in how numbers are
 * treated: seqCursor in a page is lenient and turns anything unusable into no value, whereas the
 * fields of SyncHealth are strict and fail. Page tests also cover reading from a parsed value,
 * which must agree with the text path.
 */
#include "records/sync_reply.hpp"

#include "json/read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace belmo::records {
namespace {

// Returns "ok" on success, so an unexpected success is visible in the comparison.
std::string response_error(std::string_view text) {
  auto r = sync_response_from_json(text);
  return r ? "ok" : r.error().text();
}

std::string health_error(std::string_view text) {
  auto r = sync_health_from_json(text);
  return r ? "ok" : r.error().text();
}

TEST(SyncResponse, RequiredFlagsOnly) {
  // These are the only two members the object form requires. The comparison below names just
  // is_synced, which works because a false staleVersion equals the default.
  const SyncResponse r = sync_response_from_json(R"({"isSynced":true,"staleVersion":false})").value();
  EXPECT_EQ(r, (SyncResponse{.is_synced = true}));
  // The debug text lists the empty members too, as None, in declared order.
  EXPECT_EQ(sync_response_debug(r),
            "SyncResponse { is_synced: true, last_sync: None, data: None, stale_version: false, since_seq: None, "
            "has_more: None, seq_cursor: None, resync_required: None }");
}

TEST(SyncResponse, FullPage) {
  // The two sequence members have different types: sinceSeq stays text, "120", while seqCursor is
  // turned into a number, so "+42" becomes 42. The unknown capabilities member is skipped.
  const SyncResponse r =
      sync_response_from_json(
          R"({"isSynced":false,"lastSync":" 2024-05-01 ","data":[{"id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{},"seq":7}],)"
          R"("staleVersion":true,"sinceSeq":"120","hasMore":true,"seqCursor":"+42","resyncRequired":false,"capabilities":{"x":1}})")
          .value();
  EXPECT_EQ(r.last_sync, " 2024-05-01 ");  // held as sent, not trimmed
  // These two checks stop the test on failure, because the next line reads the first element and
  // needs a list that exists and is not empty.
  ASSERT_TRUE(r.data);
  ASSERT_EQ(r.data->size(), 1u);
  EXPECT_EQ((*r.data)[0].seq, 7);
  EXPECT_EQ(r.since_seq, "120");
  EXPECT_EQ(r.has_more, true);
  EXPECT_EQ(r.seq_cursor, 42);
  EXPECT_EQ(r.resync_required, false);
  EXPECT_EQ(sync_response_debug(r),
            R"(SyncResponse { is_synced: false, last_sync: Some(" 2024-05-01 "), data: Some([Event { id: "e1", module: Sale, )"
            R"(type: CREATE, created_at: "t", data: Object {}, seq: Some(7), created_by: None }]), stale_version: true, )"
            R"(since_seq: Some("120"), has_more: Some(true), seq_cursor: Some(42), resync_required: Some(false) })");
}

TEST(SyncResponse, Errors) {
  // Columns count through the whole reply, even inside an event: the bad module in the second
  // event is at 137, not at its place within that event. A list member given as an object fails at
  // 45, just before the brace, because the brace has not been consumed. When both flags are
  // missing, `isSynced` is named first.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"isSynced":true,"lastSync":"x","data":[],"sinceSeq":"1","hasMore":false})",
       "missing field `staleVersion` at line 1 column 73"},
      {R"({"data":[]})", "missing field `isSynced` at line 1 column 11"},
      {R"({"isSynced":null,"staleVersion":false})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"isSynced":true,"staleVersion":false,"hasMore":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 54"},
      {R"({"isSynced":true,"staleVersion":false,"lastSync":5})",
       "invalid type: integer `5`, expected a string at line 1 column 50"},
      {R"({"isSynced":true,"staleVersion":false,"sinceSeq":120})",
       "invalid type: integer `120`, expected a string at line 1 column 52"},
      {R"({"isSynced":true,"staleVersion":false,"data":{}})",
       "invalid type: map, expected a sequence at line 1 column 45"},
      {R"({"isSynced":true,"isSynced":true,"staleVersion":false})", "duplicate field `isSynced` at line 1 column 27"},
      // One bad event fails the whole page.
      {R"({"isSynced":true,"staleVersion":false,"data":[{"id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{}},)"
       R"({"id":"e2","module":null,"type":"CREATE","createdAt":"t","data":{}}]})",
       "expected value at line 1 column 137"},
      {R"([true,null,null,false,null])", "invalid length 5, expected struct SyncResponse with 8 elements at line 1 column 27"},
      {"null", "invalid type: null, expected struct SyncResponse at line 1 column 4"},
      {R"({"isSynced":true,"staleVersion":false}x)", "trailing characters at line 1 column 39"},
      // seqCursor is read whole first: only malformed text fails there.
      {R"({"isSynced":true,"staleVersion":false,"seqCursor":[1,})", "expected value at line 1 column 54"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(response_error(text), expected) << text;
}

TEST(SyncResponse, DataListAndArrayForm) {
  // No list and an empty list are different results: null leaves data unset, while [] gives a list
  // with no events. Callers can tell the two apart.
  EXPECT_FALSE(sync_response_from_json(R"({"isSynced":true,"staleVersion":false,"data":null})").value().data);
  const auto empty = sync_response_from_json(R"({"isSynced":true,"staleVersion":false,"data":[]})").value();
  ASSERT_TRUE(empty.data);
  EXPECT_TRUE(empty.data->empty());

  // By position the first six elements must be present, even where null is allowed, and only the
  // last two may be left off. That is why five elements fail in the table above.
  const auto six = sync_response_from_json(R"([true,null,null,false,null,null])").value();
  EXPECT_EQ(six, (SyncResponse{.is_synced = true}));
  const auto eight = sync_response_from_json(R"([false,"ls",[],true,"3",false,"9",true])").value();
  EXPECT_EQ(eight.seq_cursor, 9);
  EXPECT_EQ(eight.resync_required, true);
  EXPECT_EQ(response_error(R"([false,"ls",[],true,"3",false,"9",true,1])"), "trailing characters at line 1 column 40");
}

TEST(SyncResponse, SeqCursorIsLenient) {
  using Seq = std::optional<std::int64_t>;
  // A string counts if it is an optional single sign followed by digits only and fits an i64;
  // blanks are not trimmed. A JSON number counts only if it is written as an integer, so 42.0 and
  // 4.2e1 give no value although both equal 42. The limits are tested from both sides:
  // 9223372036854775807 is kept and the next number is dropped.
  const std::pair<const char*, Seq> cases[] = {
      {"42", 42},
      {R"("42")", 42},
      {R"("+42")", 42},
      {R"("-7")", -7},
      {"-7", -7},
      {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {R"(" 42")", std::nullopt},
      {R"("42 ")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-5")", std::nullopt},
      {R"("--5")", std::nullopt},
      {R"("4x")", std::nullopt},
      {R"("0x10")", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"42.0", std::nullopt},
      {"4.2e1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {R"({"a":[1,{"b":2}]})", std::nullopt},
  };
  for (const auto& [cursor, expected] : cases) {
    const std::string text = std::string(R"({"isSynced":true,"staleVersion":false,"seqCursor":)") + cursor + "}";
    auto r = sync_response_from_json(text);
    // This is the core of the leniency: a useless cursor must not fail the reply, so reading has
    // to succeed before the value is compared.
    ASSERT_TRUE(r) << cursor << ": " << r.error().text();
    EXPECT_EQ(r->seq_cursor, expected) << cursor;

    // The same text goes through the value reader, which has to apply identical rules to the
    // cursor.
    auto v = sync_response_from_value(nlohmann::json::parse(text));
    ASSERT_TRUE(v) << cursor << ": " << v.error().text();
    EXPECT_EQ(v->seq_cursor, expected) << cursor;
  }
  // The same in the array form.
  EXPECT_EQ(sync_response_from_json(R"([true,null,null,false,null,null,"17"])").value().seq_cursor, 17);
  // In the array form an unusable cursor still fills its position, so the element count is met and
  // only the value is lost.
  EXPECT_EQ(sync_response_from_json(R"([true,null,null,false,null,null,1.5])").value().seq_cursor, std::nullopt);
}

TEST(SyncResponse, FromJsonValue) {
  // Does the job of response_error for parsed values, where messages have no line and column.
  auto error = [](const nlohmann::json& v) {
    auto r = sync_response_from_value(v);
    return r ? "ok" : r.error().text();
  };
  EXPECT_EQ(error(nullptr), "invalid type: null, expected struct SyncResponse");
  EXPECT_EQ(error(nlohmann::json::object()), "missing field `isSynced`");
  // The nested braces build a list holding one object with only an id. The error therefore comes
  // from the event inside the page, and it does not say which event failed.
  EXPECT_EQ(error({{"isSynced", true}, {"staleVersion", false}, {"data", {{{"id", "e1"}}}}}), "missing field `module`");
  EXPECT_EQ(error(nlohmann::json::array({true, nullptr, nullptr, false, nullptr})),
            "invalid length 5, expected struct SyncResponse with 8 elements");
  // Nine elements are one too many. The text path would call this trailing characters, but a
  // parsed array is reported by its size.
  EXPECT_EQ(error(nlohmann::json::array({true, nullptr, nullptr, false, nullptr, nullptr, 1, true, 0})),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(error({{"isSynced", true}, {"staleVersion", false}}), "ok");
}

TEST(SyncHealth, Reading) {
  // A null prunedThroughSeq reads like an absent one, and the unknown capabilities object is
  // skipped.
  EXPECT_EQ(sync_health_from_json(R"({"currentSeq":10,"prunedThroughSeq":null,"capabilities":{"saleVoidCreditNote":true}})").value(),
            (SyncHealth{.current_seq = 10}));
  // One element is enough, since only the first member is required.
  EXPECT_EQ(sync_health_from_json("[10]").value(), (SyncHealth{.current_seq = 10}));
  EXPECT_EQ(sync_health_from_json(R"({"currentSeq":10,"prunedThroughSeq":4})").value(),
            (SyncHealth{.current_seq = 10, .pruned_through_seq = 4}));
  // The string "10" is refused here, although a cursor would accept it. The number 1e1 is shown as
  // 10.0, because the message prints the parsed value and not the source text, while its column,
  // 17, still follows the three characters that were sent.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"prunedThroughSeq":3})", "missing field `currentSeq` at line 1 column 22"},
      {R"({"currentSeq":"10"})", "invalid type: string \"10\", expected i64 at line 1 column 18"},
      {R"({"currentSeq":10.0})", "invalid type: floating point `10.0`, expected i64 at line 1 column 18"},
      {R"({"currentSeq":1e1})", "invalid type: floating point `10.0`, expected i64 at line 1 column 17"},
      {R"({"currentSeq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"currentSeq":10,"prunedThroughSeq":"4"})", "invalid type: string \"4\", expected i64 at line 1 column 39"},
      {"[]", "invalid length 0, expected struct SyncHealth with 2 elements at line 1 column 2"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"\"x\"", "invalid type: string \"x\", expected struct SyncHealth at line 1 column 3"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(health_error(text), expected) << text;
}

}  // namespace
}  // namespace belmo::records
