/*
 * Checks small helpers that the sync code shares, from naming entities and reading replies to
 * deciding whether something is closed, newer than a snapshot or from an earlier business day.
 * Most are called directly with tables of values, where near misses such as another letter case, a
 * textual "true" or an untrimmed time show how strict each rule is. The conflict and business-day
 * tests run on the outbox fixture, because they need its captured output, its emitted events or
 * its adjustable clock.
 */
#include "outbox/outbox_fixture.hpp"

#include "sync/shared.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using nlohmann::json;
using records::SyncModule;

// The parse result is dereferenced unchecked, so only text that is valid RFC 3339 may be passed.
util::Instant at(const char* text) { return *util::parse_rfc3339(text); }

// Each pair is checked in both directions, so a name added on one side only would fail here.
TEST(SyncModuleEntityNames, MapBothWaysAndOnlyByExactText) {
  const std::vector<std::pair<SyncModule, std::string_view>> named = {
      {SyncModule::Product, "product"}, {SyncModule::Category, "category"},     {SyncModule::Sale, "sale"},
      {SyncModule::Customer, "customer"}, {SyncModule::Order, "order"},          {SyncModule::Zone, "zone"},
      {SyncModule::Table, "table"},     {SyncModule::Ingredient, "ingredient"}, {SyncModule::Recipe, "recipe"},
      {SyncModule::Supplier, "supplier"}, {SyncModule::Expense, "expense"}};
  for (const auto& [module, name] : named) {
    EXPECT_EQ(module_entity_name(module), name);
    EXPECT_EQ(outbox_entity_to_module(name), module) << name;
  }
  // These modules have no entity name, so a caller must handle the empty result.
  for (SyncModule module :
       {SyncModule::Company, SyncModule::StockMovement, SyncModule::IngredientYield, SyncModule::Unknown}) {
    EXPECT_EQ(module_entity_name(module), std::nullopt) << records::debug_name(module);
  }
  // "company" gives nothing although a Company module exists, and neither case nor a trailing
  // space is forgiven.
  for (std::string_view text : {"Product", "company", "station", "stock_movement", "", "product "}) {
    EXPECT_EQ(outbox_entity_to_module(text), std::nullopt) << text;
  }
}

// If the reply has a "result" member, that member alone decides: null, an array or an empty object
// there means no record, with no fallback to the outer reply. Without it, the reply itself is the
// record if it is a non-empty object. Only a boolean true in "deleted" marks a deletion; the text
// "true" stays an ordinary field.
TEST(TakeResultMember, ReducesARepliesToItsRecord) {
  using Kind = ResultMember::Kind;
  struct Case {
    json reply;
    Kind kind;
    // Null unless the kind is RecordObject; a deletion carries no record either.
    json record;
  };
  const std::vector<Case> cases = {
      {{{"result", {{"id", "x"}, {"name", "Café"}}}}, Kind::RecordObject, {{"id", "x"}, {"name", "Café"}}},
      {{{"result", {{"id", "x"}, {"deleted", true}}}}, Kind::DeletedOnServer, nullptr},
      {{{"result", {{"id", "x"}, {"deleted", "true"}}}}, Kind::RecordObject, {{"id", "x"}, {"deleted", "true"}}},
      {{{"result", {{"id", "x"}, {"deleted", false}}}}, Kind::RecordObject, {{"id", "x"}, {"deleted", false}}},
      {{{"result", json::object()}}, Kind::NoRecord, nullptr},
      {{{"result", nullptr}}, Kind::NoRecord, nullptr},
      {{{"result", json::array({{{"id", "x"}}})}}, Kind::NoRecord, nullptr},
      {{{"id", "x"}}, Kind::RecordObject, {{"id", "x"}}},
      {json::object(), Kind::NoRecord, nullptr},
      {nullptr, Kind::NoRecord, nullptr},
      {"x", Kind::NoRecord, nullptr},
      {7, Kind::NoRecord, nullptr},
      {true, Kind::NoRecord, nullptr},
  };
  for (const auto& c : cases) {
    const ResultMember member = take_result_member(c.reply);
    EXPECT_EQ(member.kind, c.kind) << c.reply.dump();
    EXPECT_EQ(member.record, c.record) << c.reply.dump();
  }
}

// The test depends on the module: an order closes by its status, a product by a boolean "deleted".
// Neither looks at the other's field, so a deleted order is not closed and a finished product is
// not either. For a supplier both are ignored, and a record that is not an object is never closed.
TEST(RemoteOrderIsClosed, OnlyExactClosedStatusesAndDeletedProducts) {
  struct Case {
    SyncModule module;
    json record;
    bool closed;
  };
  const std::vector<Case> cases = {
      {SyncModule::Order, {{"status", "finished"}}, true},
      {SyncModule::Order, {{"status", "canceled"}}, true},
      {SyncModule::Order, {{"status", "cancelled"}}, true},
      {SyncModule::Order, {{"status", "Finished"}}, false},
      {SyncModule::Order, {{"status", "pending"}}, false},
      {SyncModule::Order, {{"status", 1}}, false},
      {SyncModule::Order, {{"deleted", true}}, false},
      {SyncModule::Product, {{"deleted", true}}, true},
      {SyncModule::Product, {{"deleted", "true"}}, false},
      {SyncModule::Product, {{"status", "finished"}}, false},
      {SyncModule::Supplier, {{"deleted", true}, {"status", "finished"}}, false},
      {SyncModule::Order, "finished", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_order_is_closed(c.module, c.record), c.closed)
        << records::debug_name(c.module) << " " << c.record.dump();
  }
}

TEST(AfterSnapshot, ReadsTheFirstTimeOnlyAgainstAnExactBoundary) {
  // Both boundaries hold the same instant, so any difference in outcome comes from the form alone.
  const SnapshotBoundary exact{SnapshotBoundary::Form::Exact, at("2026-03-10T12:00:00Z")};
  const SnapshotBoundary second{SnapshotBoundary::Form::ToTheSecond, at("2026-03-10T12:00:00Z")};
  using Times = RemoteSaleTimes;
  struct Case {
    const char* what;
    std::optional<SnapshotBoundary> boundary;
    Times sale;
    bool after;
  };
  // Equal times do not count as after. In the offset row, 07:00:05-05:00 is 12:00:05Z, five
  // seconds past the boundary.
  const std::vector<Case> cases = {
      {"no boundary", std::nullopt, Times{"2026-03-10T13:00:00Z", "2026-03-10T13:00:00Z"}, false},
      {"first later", exact, Times{"2026-03-10T12:00:00.001Z", std::nullopt}, true},
      {"first equal", exact, Times{"2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z"}, false},
      {"first trimmed", exact, Times{"  2026-03-10T12:00:01Z\n", std::nullopt}, true},
      {"first earlier wins over a later second", exact, Times{"2026-03-10T11:00:00Z", "2026-03-10T13:00:00Z"}, false},
      {"first unreadable, second later", exact, Times{"ayer", "2026-03-10T12:00:00.5Z"}, true},
      {"second not trimmed", exact, Times{std::nullopt, " 2026-03-10T13:00:00Z"}, false},
      {"to the second ignores the first", second, Times{"2026-03-10T13:00:00Z", std::nullopt}, false},
      {"to the second, under one second", second, Times{std::nullopt, "2026-03-10T12:00:00.999Z"}, false},
      {"to the second, one second on", second, Times{std::nullopt, "2026-03-10T12:00:01Z"}, true},
      {"to the second, offset form", second, Times{std::nullopt, "2026-03-10T07:00:05-05:00"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(after_snapshot(c.boundary, c.sale), c.after) << c.what;
}

class SharedSyncTest : public outbox::test::OutboxTest {};

TEST_F(SharedSyncTest, ConflictsAreReportedWithTheirTextFieldsInOrder) {
  // The number 3 among the conflicts is not text, so it is dropped, and the other two keep the
  // order of the reply.
  report_conflicts("product", "p1", {{"result", {{"id", "p1"}}}, {"conflicts", {"price", 3, "name"}}});

  EXPECT_EQ(output().plain_lines(util::log::Stream::Err),
            std::vector<std::string>{R"([sync] conflicto en product p1: ["price", "name"] quedaron como en el servidor)"});
  EXPECT_NE(output().err().find("\x1b[33m"), std::string::npos);  // yellow
  const auto emitted = events("sync:conflicts");
  ASSERT_EQ(emitted.size(), 1U);
  // Equality of JSON objects ignores the order of their members, which is why the dump is compared
  // as well.
  EXPECT_EQ(emitted[0], json({{"entity", "product"}, {"entityId", "p1"}, {"fields", {"price", "name"}}}));
  // The payload's members in the event's own order, not sorted.
  EXPECT_EQ(shell().events().back().payload.dump(), R"({"entity":"product","entityId":"p1","fields":["price","name"]})");
}

TEST_F(SharedSyncTest, RepliesWithoutTextConflictsReportNothing) {
  // Covers an empty list, a value that is no list, a list without text, a list nested under
  // "result" and replies that are not objects. Only a top-level list with text may report.
  for (const json& reply : {json{{"conflicts", json::array()}}, json{{"conflicts", "price"}},
                            json{{"conflicts", {1, nullptr}}}, json{{"result", {{"conflicts", {"price"}}}}},
                            json::array({"price"}), json(nullptr)}) {
    report_conflicts("order", "o1", reply);
  }
  EXPECT_TRUE(events("sync:conflicts").empty());
  EXPECT_EQ(output().err(), "");
}

// Three in the morning in this zone is 08:00Z. With the clock at 14:00Z on the 10th, the day began
// at 08:00Z on the 10th, so 07:30Z is before it and 08:00Z itself is not.
TEST_F(SharedSyncTest, TheBusinessDayStartsAtThreeLocalTime) {
  belmo::test::ScopedTimeZone zone("America/Bogota");  // UTC-5 all year
  clock().set(at("2026-03-10T14:00:00Z"));             // 09:00 local
  struct Case {
    const char* time;
    bool before;
  };
  // Times that cannot be read give false, the same answer as times within the current day or
  // later.
  const std::vector<Case> late_morning = {
      {"2026-03-10T07:30:00Z", true},        // 02:30 local today: yesterday's business day
      {"2026-03-10T02:30:00-05:00", true},   // the same, with its offset
      {"2026-03-10T08:00:00Z", false},       // 03:00 local today
      {"2026-03-10T13:59:59Z", false},
      {"2026-03-11T08:00:00Z", false},       // tomorrow
      {"2026-03-09T04:00:00Z", true},        // 23:00 local on the 8th
      {"ayer", false},
      {" 2026-03-09T04:00:00Z", false},      // not trimmed: unreadable
      {"", false},
  };
  for (const auto& c : late_morning) EXPECT_EQ(is_before_current_business_day(c.time), c.before) << c.time;

  // Before three the day still belongs to the 9th, which began at 08:00Z on the 9th. That instant
  // is inside it, and one second earlier is not.
  clock().set(at("2026-03-10T07:00:00Z"));  // 02:00 local: still the business day of the 9th
  EXPECT_FALSE(is_before_current_business_day("2026-03-10T06:00:00Z"));
  EXPECT_FALSE(is_before_current_business_day("2026-03-09T08:00:00Z"));
  EXPECT_TRUE(is_before_current_business_day("2026-03-09T07:59:59Z"));
}

}  // namespace
}  // namespace belmo::sync
