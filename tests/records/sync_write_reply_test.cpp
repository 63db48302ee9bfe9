/*
 * Feeds JSON reply texts to the reader functions and compares either the struct they build or the
 * exact error text, then checks the compact JSON that command results are written as. The readers
 * return a std::expected: good texts are unwrapped with value(), faulty ones go through error_of
 * and a table of text and message pairs. Each struct can be read from an object by key or from an
 * array by position, and both forms are covered. The messages carry line and column, so the tables
 * also fix where reading stops. The debug text tests take a parsed reply on to the one-line form
 * used in the console.
 */
#include "records/sync_write_reply.hpp"

#include "util/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace belmo::records {
namespace {

// Folds both outcomes into one string, so a text that parses although an error was expected shows
// up as "ok" beside the expected message instead of throwing from value().
template <class R>
std::string error_of(const std::expected<R, json::JsonError>& r) {
  return r ? "ok" : r.error().text();
}

TEST(ReponseServer, Reading) {
  // The unknown key `extra` is skipped whole, with its nested array and object, and an absent
  // `sync` leaves the optional empty.
  const auto plain = reponse_server_from_json(R"({"result":{"id":"s1","total":5},"extra":[1,{}]})").value();
  EXPECT_EQ(plain.result, nlohmann::json({{"id", "s1"}, {"total", 5}}));
  EXPECT_FALSE(plain.sync);

  // A null `result` counts as present and is kept as JSON null, while a null `sync` reads the same
  // as an absent one.
  const auto nulls = reponse_server_from_json(R"({"result":null,"sync":null})").value();
  EXPECT_TRUE(nulls.result.is_null());
  EXPECT_FALSE(nulls.sync);

  // Keys may come in either order, and `seqCursor` is accepted as the string "8" and read as the
  // number 8.
  const auto with_sync =
      reponse_server_from_json(R"({"sync":{"isSynced":true,"staleVersion":false,"seqCursor":"8"},"result":[1]})").value();
  // ASSERT rather than EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(with_sync.sync);
  EXPECT_EQ(with_sync.sync->seq_cursor, 8);

  // In the array form the position decides: `result` first, `sync` second. Both places must be
  // filled, so a null stands for a missing sync; the one-element array in the table below fails.
  const auto pair = reponse_server_from_json(R"([{"id":"s1"},null])").value();
  EXPECT_EQ(pair.result, nlohmann::json({{"id", "s1"}}));
  EXPECT_FALSE(pair.sync);
}

TEST(ReponseServer, Errors) {
  // Columns count from 1 and point at the character where the fault became known. A missing field
  // is known only at the closing brace, column 13 of the first text. A duplicate is known at the
  // end of the second key: in `{"result":1,"result":2}` that key fills columns 13 to 20, hence 20.
  // Trailing text is reported at its first character, after the space at column 13.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sync":null})", "missing field `result` at line 1 column 13"},
      {R"({"result":1,"result":2})", "duplicate field `result` at line 1 column 20"},
      {R"([{"id":"s1"}])", "invalid length 1, expected struct ReponseServer with 2 elements at line 1 column 13"},
      {"[]", "invalid length 0, expected struct ReponseServer with 2 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct ReponseServer at line 1 column 4"},
      {R"({"result":1} x)", "trailing characters at line 1 column 14"},
      // A fault inside the sync page fails the whole reply.
      {R"({"result":{"id":"s1"},"sync":{}})", "missing field `isSynced` at line 1 column 31"},
      {R"({"result":{"id":"s1"},"sync":{"isSynced":true,"staleVersion":false,"data":[{"id":"e1"}]}})",
       "missing field `module` at line 1 column 86"},
      {R"({"result":{"id":"s1"},"sync":"none"})",
       "invalid type: string \"none\", expected struct SyncResponse at line 1 column 35"},
  };
  // Streaming the input text names the failing row, since the rows share this one check.
  for (const auto& [text, expected] : cases) EXPECT_EQ(error_of(reponse_server_from_json(text)), expected) << text;
}

TEST(ReponseServer, DebugText) {
  // Nested values print with their JSON kind in front, as in `Array [Number(1), String("a")]`, and
  // an absent sync prints as None.
  const auto r = reponse_server_from_json(R"({"result":{"id":"s1","n":[1,"a"]}})").value();
  EXPECT_EQ(reponse_server_debug_fmt(r),
            R"(ReponseServer { result: Object {"id": String("s1"), "n": Array [Number(1), String("a")]}, sync: None })");
  // The empty `data` list must print as Some([]), apart from the absent fields, which print as
  // None.
  const auto s = reponse_server_from_json(R"({"result":null,"sync":{"isSynced":true,"staleVersion":false,"data":[]}})").value();
  EXPECT_EQ(reponse_server_debug_fmt(s),
            "ReponseServer { result: Null, sync: Some(SyncResponse { is_synced: true, last_sync: None, data: Some([]), "
            "stale_version: false, since_seq: None, has_more: None, seq_cursor: None, resync_required: None }) }");
}

// The console line a sale's push writes for its reply, byte for byte: keys
// in their sorted order, plain texts as they are, and every quote,
// backslash, control character, combining mark and odd space escaped,
// wherever it falls in a text.
TEST(ReponseServer, TheConsoleLineOfASaleReplyIsWrittenByteForByte) {
  const auto reply = reponse_server_from_json(
                         R"({"result":{"status":1,"id":"c22dd1e6-6de6-45b3-af65-c5d480a849bd","items":[)"
                         R"({"productName":"Caf\u00e9 \"doble\" e\u0301\tcon\\leche\n\u0085\u00a0fin",)"
                         R"("quantity":2.5,"totalPrice":-7000}],"note":null,"paid":true,"nombre \"x\"":"\u00f1",)"
                         R"("big":18446744073709551615,"at":"2026-12-20T06:34:36.372973808+00:00\u0007"}})")
                         .value();
  // Color::None leaves the line without colour codes, and render adds the final newline. The keys
  // were sent as status, id, items and so on, but are expected sorted; `nombre "x"` precedes
  // `note` because m sorts before t.
  EXPECT_EQ(util::log::render(util::log::Color::None, "Esta es la respuesta sa" + reponse_server_debug_fmt(reply)),
            R"(Esta es la respuesta saReponseServer { result: Object {)"
            R"("at": String("2026-12-20T06:34:36.372973808+00:00\u{7}"), "big": Number(18446744073709551615), )"
            R"("id": String("c22dd1e6-6de6-45b3-af65-c5d480a849bd"), "items": Array [Object {)"
            R"("productName": String("Café \"doble\" e\u{301}\tcon\\leche\n\u{85}\u{a0}fin"), )"
            R"("quantity": Number(2.5), "totalPrice": Number(-7000)}], "nombre \"x\"": String("ñ"), "note": Null, )"
            R"("paid": Bool(true), "status": Number(1)}, sync: None })"
            "\n");
}

TEST(ReponseDeleteServer, Reading) {
  // Both fields may be missing here, so all of these texts give the default struct. The array form
  // still needs its first element: `[null]` passes, while `[]` is an error in the table below.
  for (const char* text : {"{}", "[null]", R"({"result":null})", R"([null,null])", R"({"sync":null,"x":1})"}) {
    const auto r = reponse_delete_server_from_json(text);
    // Stops before the next line dereferences a reply that failed to parse.
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, ReponseDeleteServer{}) << text;
  }
  // The positions are the reverse of ReponseServer: `sync` comes first and `result` second.
  // Swapping them would hand the id object to the sync reader.
  const auto r = reponse_delete_server_from_json(R"([{"isSynced":false,"staleVersion":true},{"id":"p1"}])").value();
  ASSERT_TRUE(r.sync);
  EXPECT_TRUE(r.sync->stale_version);
  EXPECT_EQ(r.result, nlohmann::json({{"id", "p1"}}));
  // A false `result` is a value of its own and must not be folded into the missing case.
  EXPECT_EQ(reponse_delete_server_from_json(R"({"result":false})").value().result, nlohmann::json(false));

  // A third array element is reported as trailing characters at its first letter: in
  // `[null,null,null]` the third null starts at column 12.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "invalid length 0, expected struct ReponseDeleteServer with 2 elements at line 1 column 2"},
      {"null", "invalid type: null, expected struct ReponseDeleteServer at line 1 column 4"},
      {R"({"sync":{"isSynced":true}})", "missing field `staleVersion` at line 1 column 25"},
      {R"([null,null,null])", "trailing characters at line 1 column 12"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(error_of(reponse_delete_server_from_json(text)), expected) << text;
}

TEST(GetAllResponse, Reading) {
  EXPECT_TRUE(get_all_response_from_json<nlohmann::json>(R"({"result":[]})").value().result.empty());
  // With nlohmann::json as the element type each element is kept as it stands, so an object, a
  // number and a null may share one list.
  const auto orders = get_all_response_from_json<nlohmann::json>(R"({"result":[{"id":"o1"},7,null]})").value();
  EXPECT_EQ(orders.result, (std::vector<nlohmann::json>{{{"id", "o1"}}, 7, nullptr}));
  // The outer array is the struct in positional form and the inner one is its `result`, so `[[1]]`
  // gives a list holding 1.
  EXPECT_EQ(get_all_response_from_json<nlohmann::json>(R"([[1]])").value().result, std::vector<nlohmann::json>{1});

  // An empty list has to be stated as `[]`: neither a missing `result` nor a null one is read as
  // empty.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `result` at line 1 column 2"},
      {R"({"result":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {"[]", "invalid length 0, expected struct GetAllResponse with 1 element at line 1 column 2"},
      {"null", "invalid type: null, expected struct GetAllResponse at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(error_of(get_all_response_from_json<nlohmann::json>(text)), expected) << text;
  // Elements are read with their own reader.
  EXPECT_EQ(error_of(get_all_response_from_json<ResponseConnectionUrl>(R"({"result":[{"url":"a"},{}]})")),
            "missing field `url` at line 1 column 25");
}

TEST(ResponseConnectionUrl, Reading) {
  // Only the type is checked, so an empty string is accepted as a url.
  EXPECT_EQ(response_connection_url_from_json(R"({"url":""})").value().url, "");
  EXPECT_EQ(response_connection_url_from_json(R"(["wss://x/y"])").value().url, "wss://x/y");
  // A bare string is not shorthand for the struct, even though `url` is its one field; it has to
  // sit in an object or an array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
      {"{}", "missing field `url` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct ResponseConnectionUrl with 1 element at line 1 column 2"},
      {R"("wss://x")", "invalid type: string \"wss://x\", expected struct ResponseConnectionUrl at line 1 column 9"},
      {"null", "invalid type: null, expected struct ResponseConnectionUrl at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(error_of(response_connection_url_from_json(text)), expected) << text;
}

TEST(CommandResults, WrittenCompactInTheirKeyOrder) {
  // Empty fields are still written: no bytes gives `[]` and no disposition gives null, so both
  // keys are present in the output.
  EXPECT_EQ(blob_response_to_json({}), R"({"bytes":[],"contentDisposition":null})");
  // Bytes are written as decimal numbers from 0 to 255. The 0 must not end the list and the 255
  // must not turn into -1, which a signed char would give.
  EXPECT_EQ(blob_response_to_json({.bytes = {37, 80, 68, 70, 0, 255}, .content_disposition = "attachment; filename=\"a.pdf\""}),
            R"({"bytes":[37,80,68,70,0,255],"contentDisposition":"attachment; filename=\"a.pdf\""})");
  EXPECT_EQ(id_response_to_json({"p1"}), R"({"id":"p1"})");
  EXPECT_EQ(id_response_to_json({"a\"b\\c\n\x01\xc3\xb1"}), "{\"id\":\"a\\\"b\\\\c\\n\\u0001\xc3\xb1\"}");
}

}  // namespace
}  // namespace belmo::records
