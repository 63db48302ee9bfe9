/*
 * Runs a table of sync events through whole_value_entity_id and queued_entity_id and compares both
 * answers. The first names an entity only when the event carries its full state, the second names
 * the entity the event is queued under. In the rows where the first gives an id, the second gives
 * the same one.
 */
#include "records/whole_value.hpp"

#include "records/sync_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace belmo::records {
namespace {

using nlohmann::json;

// The entity an event states whole, as the queue names it, for the kinds of
// every form: records (an order's finish states none), a product's recipe
// (a create carries nothing), the company, and a stock movement (no value).
TEST(WholeValue, EachKindNamesTheEntityItsEventsStateWhole) {
  // One event and its two expected answers; nullopt means that the function names no entity.
  struct Case {
    SyncModule module;
    SyncEventType type;
    json data;
    std::optional<std::string> whole;
    std::optional<std::string> queued;
  };
  // The shape of `data` matters as well as the kind. A delete carries the bare id as a string, so
  // a recipe delete holding an object yields nothing. A recipe update may spell its key productId
  // or product_id. A company update answers the fixed text "company" instead of its own id.
  const Case cases[] = {
      {SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}, {"name", "Pan"}}, "p1", "p1"},
      {SyncModule::Product, SyncEventType::DELETE, "p1", "p1", "p1"},
      {SyncModule::Order, SyncEventType::UPDATE, {{"id", "O1"}, {"items", json::array()}}, "O1", "O1"},
      {SyncModule::Order, SyncEventType::EXTRA, {{"orderId", "O1"}, {"paymentMethod", 3}}, std::nullopt, "O1"},
      {SyncModule::Recipe, SyncEventType::UPDATE, {{"productId", "p1"}, {"components", json::array()}}, "p1", "p1"},
      {SyncModule::Recipe, SyncEventType::UPDATE, {{"product_id", "p2"}, {"components", json::array()}}, "p2", "p2"},
      {SyncModule::Recipe, SyncEventType::UPDATE, {{"components", json::array()}}, std::nullopt, std::nullopt},
      {SyncModule::Recipe, SyncEventType::DELETE, "p1", "p1", "p1"},
      {SyncModule::Recipe, SyncEventType::DELETE, {{"productId", "p1"}}, std::nullopt, std::nullopt},
      {SyncModule::Recipe, SyncEventType::CREATE, {{"productId", "p1"}}, std::nullopt, std::nullopt},
      {SyncModule::Company, SyncEventType::UPDATE, {{"id", "empresa-1"}, {"name", "Pan"}}, "company", "company"},
      {SyncModule::Company, SyncEventType::CREATE, {{"id", "empresa-1"}}, std::nullopt, "empresa-1"},
      {SyncModule::StockMovement, SyncEventType::CREATE, {{"id", "m1"}, {"ingredientId", "i1"}}, std::nullopt, "m1"},
      {SyncModule::Sale, SyncEventType::CREATE, {{"id", "s1"}}, std::nullopt, "s1"},
  };
  for (const Case& c : cases) {
    Event event;
    // No row expects "e1", so an answer taken from the event's own id would fail.
    event.id = "e1";
    event.module = c.module;
    event.type = c.type;
    event.data = c.data;
    SCOPED_TRACE(std::string(debug_name(c.module)) + " " + std::string(debug_name(c.type)) + " " + c.data.dump());
    EXPECT_EQ(whole_value_entity_id(event), c.whole);
    EXPECT_EQ(queued_entity_id(event), c.queued);
  }
}

}  // namespace
}  // namespace belmo::records
