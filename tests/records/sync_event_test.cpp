/*
 * Checks the Event record: reading it from JSON text or from a parsed value, writing it back, its
 * debug text, and finding the entity id inside its data. Reading accepts an object or an array by
 * position, and the tests pin the exact error texts for both. Writing uses a fixed key order, so
 * the output is compared as a whole string. The helpers turn a result into "ok" or its error text,
 * which lets failures be listed as tables.
 */
#include "records/sync_event.hpp"

#include "json/read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace belmo::records {
namespace {

std::string event_read_error(std::string_view text) {
  auto r = event_from_json(text);
  return r ? "ok" : r.error().text();
}

// Takes the value path, where messages are the same kind of text but without a line and column.
std::string event_value_error(const nlohmann::json& value) {
  auto r = json::deserialize_from_value<Event>(value);
  return r ? "ok" : r.error().text();
}

// Holds just the five required members, with seq and createdBy left out. It is 88 characters long,
// and one error case below depends on that length for its column.
constexpr std::string_view kMinimal = R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"2024-05-01T10:00:00Z","data":{}})";

TEST(Event, MinimalObjectReadsAndWritesBackInKeyOrder) {
  const Event e = event_from_json(kMinimal).value();
  EXPECT_EQ(e.id, "e1");
  EXPECT_EQ(e.module, SyncModule::Sale);
  EXPECT_EQ(e.type, SyncEventType::CREATE);
  EXPECT_EQ(e.created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(e.data, nlohmann::json::object());
  EXPECT_FALSE(e.seq);
  EXPECT_FALSE(e.created_by);
  // The two optional members are written differently when empty: seq appears as null, while
  // createdBy is left out altogether. Readers of the stored text must cope with both.
  EXPECT_EQ(event_to_json(e),
            R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"2024-05-01T10:00:00Z","data":{},"seq":null})");
  EXPECT_EQ(event_debug(e),
            R"(Event { id: "e1", module: Sale, type: CREATE, created_at: "2024-05-01T10:00:00Z", data: Object {}, seq: None, created_by: None })");
}

TEST(Event, FullEventWritesEveryKeyAndSortsTheData) {
  // Input keys are shuffled on purpose. The event's own keys come out in fixed order, and the
  // payload's keys z, id, a come out sorted as a, id, z, because nlohmann::json objects sort their
  // keys by default. The unknown "extra" member is dropped.
  const Event e = event_from_json(
                      R"({"createdBy":"ana","seq":42,"data":{"z":1,"id":"p1","a":[true,null]},"createdAt":"t",)"
                      R"("type":"UPDATE","module":"STOCK_MOVEMENT","id":"e2","extra":{"k":[1,{}]}})")
                      .value();
  EXPECT_EQ(event_to_json(e),
            R"({"id":"e2","module":"STOCK_MOVEMENT","type":"UPDATE","createdAt":"t",)"
            R"("data":{"a":[true,null],"id":"p1","z":1},"seq":42,"createdBy":"ana"})");
  EXPECT_EQ(event_debug(e),
            R"(Event { id: "e2", module: StockMovement, type: UPDATE, created_at: "t", )"
            R"(data: Object {"a": Array [Bool(true), Null], "id": String("p1"), "z": Number(1)}, )"
            R"(seq: Some(42), created_by: Some("ana") })");
  // The stored text reads back as the same event.
  EXPECT_EQ(event_from_json(event_to_json(e)).value(), e);
  EXPECT_EQ(json_entity_id(e), "p1");
}

TEST(Event, UnknownNamesAreNotKept) {
  // Here data is null but present, which satisfies the required member and is held as a JSON null.
  // The names LOYALTY and MERGE are lost on reading, so writing the event back gives "UNKNOWN" for
  // both.
  const Event e =
      event_from_json(R"({"id":"e1","module":"LOYALTY","type":"MERGE","createdAt":"t","data":null,"seq":null})").value();
  EXPECT_EQ(e.module, SyncModule::Unknown);
  EXPECT_EQ(e.type, SyncEventType::Unknown);
  EXPECT_TRUE(e.data.is_null());
  EXPECT_EQ(event_to_json(e), R"({"id":"e1","module":"UNKNOWN","type":"UNKNOWN","createdAt":"t","data":null,"seq":null})");
  EXPECT_EQ(event_debug(e),
            R"(Event { id: "e1", module: Unknown, type: Unknown, created_at: "t", data: Null, seq: None, created_by: None })");
}

TEST(Event, ObjectFormErrors) {
  // The number 9223372036854775808 is one above the largest i64, so it is reported as an invalid
  // value, while 12.0 is an invalid type even though it is whole. A null module fails where the
  // null starts, at column 21, because the enum reader wants a string or a tagged object there. In
  // the last case the text ends at 88, the space is 89 and the x is 90.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"t"})", "missing field `data` at line 1 column 59"},
      {R"({"data":{}})", "missing field `id` at line 1 column 11"},
      {R"({"id":"e1","type":"CREATE","createdAt":"t","data":1})", "missing field `module` at line 1 column 52"},
      {R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{},"seq":12.0})",
       "invalid type: floating point `12.0`, expected i64 at line 1 column 79"},
      {R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{},"seq":"12"})",
       "invalid type: string \"12\", expected i64 at line 1 column 79"},
      {R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{},"seq":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 94"},
      {R"({"id":"e1","module":null,"type":"CREATE","createdAt":"t","data":{}})", "expected value at line 1 column 21"},
      {R"({"id":"e1","id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{}})",
       "duplicate field `id` at line 1 column 15"},
      {R"({"id":7,"module":"SALE","type":"CREATE","createdAt":"t","data":{}})",
       "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"e1","module":"SALE","type":"CREATE","createdAt":"t","data":{},"createdBy":5})",
       "invalid type: integer `5`, expected a string at line 1 column 82"},
      {R"("e1")", "invalid type: string \"e1\", expected struct Event at line 1 column 4"},
      {std::string(kMinimal) + " x", "trailing characters at line 1 column 90"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(event_read_error(text), expected) << text;

  // Members in another order and extra members read the same; a key given
  // twice inside the payload keeps its last value; createdBy null is none.
  const Event e = event_from_json(
                      R"({"data":{"id":"a","id":"b"},"createdAt":"t","createdBy":null,"type":"CREATE","module":"SALE","id":"e1","x":[1,{}]})")
                      .value();
  EXPECT_EQ(e.data, nlohmann::json({{"id", "b"}}));
  EXPECT_FALSE(e.created_by);
  // Blank space after the document is allowed, unlike the " x" case above.
  EXPECT_EQ(event_read_error(std::string(kMinimal) + " \n\t\r "), "ok");
}

TEST(Event, ArrayForm) {
  // By position only createdBy may be left off. The sixth element, seq, must be there even if it
  // is null, although the object form lets it be omitted.
  const Event six = event_from_json(R"(["e1","SALE","CREATE","t",{},null])").value();
  EXPECT_FALSE(six.seq);
  EXPECT_FALSE(six.created_by);
  const Event seven = event_from_json(R"(["e1","ORDER","DELETE","t","o1",3,"ana"])").value();
  EXPECT_EQ(seven.module, SyncModule::Order);
  EXPECT_EQ(seven.seq, 3);
  EXPECT_EQ(seven.created_by, "ana");
  EXPECT_EQ(json_entity_id(seven), "o1");

  // The message speaks of 7 elements although 6 are accepted, as shown above.
  EXPECT_EQ(event_read_error(R"(["e1","SALE","CREATE","t",{}])"),
            "invalid length 5, expected struct Event with 7 elements at line 1 column 29");
  EXPECT_EQ(event_read_error("[]"), "invalid length 0, expected struct Event with 7 elements at line 1 column 2");
  // An eighth element is caught as soon as its first character is seen, at column 36. A bare comma
  // before the bracket ends at the same column but gets its own message.
  EXPECT_EQ(event_read_error(R"(["e1","SALE","CREATE","t",{},1,"a",8])"), "trailing characters at line 1 column 36");
  EXPECT_EQ(event_read_error(R"(["e1","SALE","CREATE","t",{},1,"a",])"), "trailing comma at line 1 column 36");

  // A parsed array knows its full size, so surplus elements are reported by count and not as
  // trailing characters.
  EXPECT_EQ(event_value_error(nlohmann::json::array({"e1", "SALE", "CREATE", "t", nullptr, 1, "a", 8})),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(event_value_error(nlohmann::json::array({"e1", "SALE", "CREATE", "t", nullptr})),
            "invalid length 5, expected struct Event with 7 elements");
}

TEST(Event, FromJsonValue) {
  nlohmann::json v = nlohmann::json::parse(kMinimal);
  // Both readers must build equal events from the same document.
  EXPECT_EQ(json::deserialize_from_value<Event>(v).value(), event_from_json(kMinimal).value());
  v["module"] = {{"SALE", nullptr}};
  EXPECT_EQ(json::deserialize_from_value<Event>(v).value().module, SyncModule::Sale);
  // The text reader answers a null module with "expected value", so the two paths need separate
  // expectations.
  v["module"] = nullptr;
  EXPECT_EQ(event_value_error(v), "invalid type: null, expected string or map");
  EXPECT_EQ(event_value_error("e1"), "invalid type: string \"e1\", expected struct Event");
  EXPECT_EQ(event_value_error(nullptr), "invalid type: null, expected struct Event");
}

TEST(Event, EntityIdOfTheData) {
  Event e;
  // An id that is present but not a string gives no result. It does not fall through to orderId,
  // which is tried only when id is absent, as the next check shows.
  e.data = {{"id", 7}, {"orderId", "o1"}};
  EXPECT_EQ(json_entity_id(e), std::nullopt);
  e.data = {{"orderId", "o1"}};
  EXPECT_EQ(json_entity_id(e), "o1");
  // Data that is itself a string serves as the id.
  e.data = "p9";
  EXPECT_EQ(json_entity_id(e), "p9");
  // An array is not searched, even if it holds a single string.
  e.data = nlohmann::json::array({"p9"});
  EXPECT_EQ(json_entity_id(e), std::nullopt);
}

}  // namespace
}  // namespace belmo::records
