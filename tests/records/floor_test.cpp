/*
 * Checks how station, zone and table records and their reply wrappers are read from JSON and
 * written back, down to the exact wording of errors. Table rows go to run as an input text, a
 * reader and the expected outcome, either "ok" or an error message. Rows with from_value expect
 * the bare message, while rows with from_text also expect a line and column. Because "ok" says
 * nothing about the values read, separate expectations compare whole records, written text and
 * debug text. The tests share no state, so their order does not matter.
 */
#include "read_cases.hpp"
#include "records/floor.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace belmo::records {
namespace {

using test::from_text;
using test::from_value;
using test::run;

TEST(StationRecords, Reading) {
  // An object may omit showType and printer or set them to null, but the array form needs every
  // position filled, so three elements suit StationCreate and are too few for Station. When
  // several required keys are absent, the first in declaration order is named:
  // {"showType":"screen"} lacks both id and name, and Station reports id. Surplus elements read
  // differently by source: a parsed value gives the length 5, while text stops at column 25, where
  // the fifth element starts.
  run({
      {R"({"id":"1","name":"Cocina"})", from_value<Station>, "ok"},
      {R"({"name":"Cocina"})", from_value<StationCreate>, "ok"},
      {R"({"name":"Cocina"})", from_value<Station>, "missing field `id`"},
      {R"({"showType":"screen"})", from_value<Station>, "missing field `id`"},
      {R"({"showType":"screen"})", from_value<StationCreate>, "missing field `name`"},
      {R"({"id":"1","name":"C","showType":1})", from_value<Station>, "invalid type: integer `1`, expected a string"},
      {R"({"name":"C","printer":false})", from_value<StationCreate>,
       "invalid type: boolean `false`, expected a string"},
      {R"({"id":"1","name":"C","showType":null,"printer":null})", from_value<Station>, "ok"},
      {R"(["1","Cocina",null,null])", from_value<Station>, "ok"},
      {R"(["Cocina","screen","P1"])", from_value<StationCreate>, "ok"},
      {R"(["Cocina","screen","P1"])", from_value<Station>,
       "invalid length 3, expected struct Station with 4 elements"},
      {R"(["1","Cocina",null,null,null])", from_value<Station>, "invalid length 5, expected fewer elements in array"},
      {R"(["1","Cocina",null,null,null])", from_value<StationCreate>,
       "invalid length 5, expected fewer elements in array"},
      {R"(["1","Cocina",null,null,null])", from_text<Station>, "trailing characters at line 1 column 25"},
      {"[]", from_text<StationCreate>, "invalid length 0, expected struct StationCreate with 3 elements at line 1 column 2"},
      {"true", from_value<Station>, "invalid type: boolean `true`, expected struct Station"},
  });

  // An "id" in a creation form is ignored, and so is a second spelling of a key.
  auto create = json::deserialize_from_value<StationCreate>(
                    nlohmann::json::parse(R"({"id":"x","name":"Barra","show_type":"printer"})"))
                    .value();
  // The text "printer" sits under "show_type", which is not the key "showType", so it reaches
  // neither optional field. A misspelt optional key therefore gives no error and looks just like
  // an absent one.
  EXPECT_EQ(create, (StationCreate{"Barra", std::nullopt, std::nullopt}));
}

TEST(StationRecords, WritingCarriesTheTextsUnchanged) {
  // Empty optionals are written as null rather than left out. The comparison is on the whole text,
  // so key order and the lack of spaces are part of what is fixed here.
  EXPECT_EQ(json::to_json_text(Station{"1", "Cocina", std::nullopt, std::nullopt}),
            R"({"id":"1","name":"Cocina","showType":null,"printer":null})");
  // The kind is free text, not a closed set: an unknown word passes through, and an empty string
  // stays "" instead of turning into null.
  for (std::string kind : {"printer", "screen", "", "otro"}) {
    // nlohmann::json builds an object from these braces because each element is a pair that starts
    // with a string. An element of another shape would turn the whole value into an array.
    auto s = json::deserialize_from_value<Station>(
                 nlohmann::json{{"id", "1"}, {"name", "C"}, {"showType", kind}, {"printer", "EPSON"}})
                 .value();
    // The kind is pasted into the expected text as it is, so a new kind containing a quote or
    // backslash would need escaping here first.
    EXPECT_EQ(json::to_json_text(s), R"({"id":"1","name":"C","showType":")" + kind + R"(","printer":"EPSON"})");
  }
  EXPECT_EQ(json::to_json_text(std::vector<Station>{}), "[]");
  // The two stations leave opposite optionals empty, so a writer that swapped showType and printer
  // would fail.
  EXPECT_EQ(json::to_json_text(std::vector<Station>{{"1", "A", "screen", std::nullopt}, {"2", "B", std::nullopt, "P"}}),
            R"([{"id":"1","name":"A","showType":"screen","printer":null},{"id":"2","name":"B","showType":null,"printer":"P"}])");
}

TEST(ZoneAndTableRecords, Reading) {
  // In the creation forms id may be absent or null, yet a present one must still be text, so 7 is
  // refused. Its place in an array cannot be dropped either: ["M","z"] is too short for
  // TableCreate. The repeated id is tested from text because a parsed JSON object holds a key only
  // once; column 14 is the closing quote of the second "id", so the error comes before its value
  // is read.
  run({
      {R"({"name":"Terraza"})", from_value<ZoneCreate>, "ok"},
      {R"({"name":"Terraza"})", from_value<Zone>, "missing field `id`"},
      {R"({"id":null,"name":"T"})", from_value<ZoneCreate>, "ok"},
      {R"({"id":null,"name":"T"})", from_value<Zone>, "invalid type: null, expected a string"},
      {R"({"id":7,"name":"T"})", from_value<ZoneCreate>, "invalid type: integer `7`, expected a string"},
      {R"({"id":7,"name":"T"})", from_text<Zone>, "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({})", from_value<Zone>, "missing field `id`"},
      {R"({"id":"t","name":"Mesa 1"})", from_value<Table>, "missing field `zoneId`"},
      {R"({"id":"t","name":"Mesa 1"})", from_value<TableCreate>, "missing field `zoneId`"},
      {R"({"id":"t","name":"Mesa 1","zone_id":"z"})", from_value<Table>, "missing field `zoneId`"},
      {R"({"id":"t","name":"Mesa 1","zoneId":null})", from_value<TableCreate>, "invalid type: null, expected a string"},
      {R"({"zoneId":"z"})", from_value<Table>, "missing field `id`"},
      {R"({"zoneId":"z"})", from_value<TableCreate>, "missing field `name`"},
      {R"({"id":"t","name":"M","zoneId":9})", from_value<TableCreate>, "invalid type: integer `9`, expected a string"},
      {R"({"id":"t","id":"u","name":"M","zoneId":"z"})", from_text<Table>, "duplicate field `id` at line 1 column 14"},
      // Array forms.
      {R"([null,"T"])", from_value<ZoneCreate>, "ok"},
      {R"([null,"T"])", from_value<Zone>, "invalid type: null, expected a string"},
      {R"(["z"])", from_value<Zone>, "invalid length 1, expected struct Zone with 2 elements"},
      {R"(["z"])", from_value<ZoneCreate>, "invalid length 1, expected struct ZoneCreate with 2 elements"},
      {R"(["z","T","x"])", from_value<Zone>, "invalid length 3, expected fewer elements in array"},
      {R"(["z","T","x"])", from_value<ZoneCreate>, "invalid length 3, expected fewer elements in array"},
      {R"(["t","M","z"])", from_value<Table>, "ok"},
      {R"(["t","M","z"])", from_value<TableCreate>, "ok"},
      {R"(["M","z"])", from_value<Table>, "invalid length 2, expected struct Table with 3 elements"},
      {R"(["M","z"])", from_value<TableCreate>, "invalid length 2, expected struct TableCreate with 3 elements"},
      {"\"Mesa\"", from_value<TableCreate>, "invalid type: string \"Mesa\", expected struct TableCreate"},
      {"5", from_value<Zone>, "invalid type: integer `5`, expected struct Zone"},
  });
  // No text is trimmed or checked.
  EXPECT_EQ(json::deserialize_from_value<Zone>(nlohmann::json::parse(R"({"id":" x ","name":""})")).value(),
            (Zone{" x ", ""}));
}

TEST(ZoneAndTableRecords, CreateRepliesAndLists) {
  // A missing key is reported at the closing brace of the object that lacks it: column 13 ends
  // {"sync":null}, and column 31 ends the inner table without zoneId, not the reply around it. An
  // outer array is taken as the positional form of the wrapper, so a bare list of zones fails when
  // its first element, a map, stands where result needs a sequence.
  run({
      {R"({"result":{"id":"z","name":"T"}})", from_text<ReponseCreateZoneServer>, "ok"},
      {R"({"result":{"id":"z","name":"T"},"sync":null})", from_text<ReponseCreateZoneServer>, "ok"},
      {R"({"sync":null})", from_text<ReponseCreateZoneServer>, "missing field `result` at line 1 column 13"},
      {R"({"result":{"id":"t","name":"M"}})", from_text<ReponseCreateTableServer>,
       "missing field `zoneId` at line 1 column 31"},
      {R"([{"id":"t","name":"M","zoneId":"z"}])", from_text<ReponseCreateTableServer>,
       "invalid length 1, expected struct ReponseCreateTableServer with 2 elements at line 1 column 36"},
      {R"([{"id":"z","name":"T"},null])", from_text<ReponseCreateZoneServer>, "ok"},
      {"{\"result\":[]}\n", from_text<ZoneList>, "ok"},
      {"{\"result\":[]}\nx", from_text<TableList>, "trailing characters at line 2 column 1"},
      // A null zone fails the whole list.
      {R"({"result":[{"id":"t","name":"M","zoneId":"z"},{"id":"u","name":"N","zoneId":null}]})", from_text<TableList>,
       "invalid type: null, expected a string at line 1 column 80"},
      {R"([{"id":"z","name":"T"}])", from_text<ZoneList>, "invalid type: map, expected a sequence at line 1 column 1"},
  });
  auto reply = json::parse_json_reply<ReponseCreateTableServer>(
                   R"({"result":{"id":"s-1","name":"M","zoneId":"z"},"sync":{"isSynced":false,"staleVersion":true}})")
                   .value();
  EXPECT_EQ(reply.result, (Table{"s-1", "M", "z"}));
  // This must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(reply.sync);
  EXPECT_TRUE(reply.sync->stale_version);
}

TEST(ZoneAndTableRecords, WritingAndDebugText) {
  // The quotes inside the name make both the JSON writer and the debug writer show their escaping.
  Zone z{"z1", "Sala \"VIP\""};
  EXPECT_EQ(json::to_json_text(z), R"({"id":"z1","name":"Sala \"VIP\""})");
  // Reading the written text back must give an equal record, which ties the reader and writer to
  // the same keys and escapes.
  EXPECT_EQ(json::parse_json_reply<Zone>(json::to_json_text(z)).value(), z);
  EXPECT_EQ(json::to_json_text(Table{"t1", "Mesa 1", "z1"}), R"({"id":"t1","name":"Mesa 1","zoneId":"z1"})");
  EXPECT_EQ(json::to_json_text(std::vector<Table>{{"a", "A", "z"}, {"b", "B", "z"}}),
            R"([{"id":"a","name":"A","zoneId":"z"},{"id":"b","name":"B","zoneId":"z"}])");
  EXPECT_EQ(json::to_json_text(std::vector<Zone>{}), "[]");
  // Debug text names the C++ types and shows an empty optional as None, where the JSON writer
  // would put null.
  EXPECT_EQ(json::debug_text(ReponseCreateZoneServer{z, std::nullopt}),
            R"(ReponseCreateZoneServer { result: Zone { id: "z1", name: "Sala \"VIP\"" }, sync: None })");
}

}  // namespace
}  // namespace belmo::records
