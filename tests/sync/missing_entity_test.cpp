/*
 * Exercises fetch_and_apply_missing_entity, which takes an event about an entity not stored here
 * and answers with a kind and a text. The tests seed the fake server or script a raw reply, pass
 * an event through heal, and compare the outcome. The requests the server saw show which path ran:
 * orders, suppliers and expenses are fetched, while customers, categories, zones and tables are
 * built from the event's own data. The outbox is checked as well, because applying remote state
 * must not queue a local change to send back.
 */
#include "sync/remote_entity_fixture.hpp"

#include "sync/missing_entity.hpp"
#include "sync/outcome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using nlohmann::json;
using records::SyncEventType;
using records::SyncModule;
using OutcomeKind = MissingEntityOutcome::Kind;

class MissingEntityTest : public RemoteEntityTest {
 protected:
  // Healing prints nothing of its own; tickets are not what these tests see.
  static MissingEntityOutcome heal(const records::Event& e) {
    // The lambda's outcome is handed back through with_prints_suppressed, so suppression covers
    // the whole fetch and apply and the caller still gets the result.
    return with_prints_suppressed(true, [&] { return fetch_and_apply_missing_entity(e); });
  }
  static std::string now_text() { return util::to_rfc3339(util::now()); }
};

TEST_F(MissingEntityTest, AnOrderOpenOnTheServerIsCreatedHere) {
  seed("orders", "o1", order("o1", "pending", now_text()));
  // The data holds just an id and a note, too little for an order, so Created has to come from the
  // server's copy.
  const auto healed = heal(event(SyncModule::Order, SyncEventType::UPDATE, {{"id", "o1"}, {"note", "sin hielo"}}));
  EXPECT_EQ(healed.kind, OutcomeKind::Created) << healed.text;
  EXPECT_EQ(gets("orders"), 1U);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(MissingEntityTest, TheFetchedEntitiesAreReadByTheirIdMember) {
  seed("orders", "o7", order("o7", "pending", now_text()));
  seed("suppliers", "s1", supplier("s1"));
  seed("expenses", "e1", {{"amount", 12000}, {"date", "2026-01-01"}, {"category", "rent"}, {"source", "manual"},
                          {"createdAt", "2026-01-01T10:00:00Z"}});
  const std::vector<std::pair<SyncModule, json>> events = {
      {SyncModule::Order, {{"orderId", "o7"}}},  // no "id": the order id
      {SyncModule::Supplier, {{"id", "s1"}}},
      {SyncModule::Expense, "e1"},               // the data is the id
  };
  for (const auto& [module, data] : events) {
    // EXTRA heals for these three modules just as UPDATE does; for Category the same type fails,
    // as a later test shows.
    const auto healed = heal(event(module, SyncEventType::EXTRA, data));
    EXPECT_EQ(healed.kind, OutcomeKind::Created) << records::debug_name(module) << ": " << healed.text;
  }
  // One request per collection shows that each of the three id shapes led to its own single fetch.
  EXPECT_EQ(gets("orders"), 1U);
  EXPECT_EQ(gets("suppliers"), 1U);
  EXPECT_EQ(gets("expenses"), 1U);
}

TEST_F(MissingEntityTest, ClosedOrAbsentEntitiesAreGone) {
  seed("orders", "finished", order("finished", "finished", now_text()));
  seed("orders", "canceled", order("canceled", "canceled", now_text()));
  seed("orders", "cancelled", order("cancelled", "cancelled", now_text()));
  seed("suppliers", "s-old", supplier("s-old"));
  // Seeded and then removed, unlike the order "nunca", which the server never had; both must end
  // as Gone.
  entities().remove(outbox::test::kBusiness, "suppliers", "s-old");
  // Here the server still answers with a record, and its deleted flag alone has to count as
  // absence.
  backend_.script("GET", "expenses/{id}").json({{"result", {{"id", "e1"}, {"deleted", true}}}}).once();
  const std::vector<std::pair<SyncModule, std::string>> cases = {
      {SyncModule::Order, "finished"}, {SyncModule::Order, "canceled"}, {SyncModule::Order, "cancelled"},
      {SyncModule::Order, "nunca"},    {SyncModule::Supplier, "s-old"}, {SyncModule::Expense, "e1"},
  };
  for (const auto& [module, id] : cases) {
    const auto healed = heal(event(module, SyncEventType::UPDATE, {{"id", id}}));
    EXPECT_EQ(healed.kind, OutcomeKind::Gone) << id << ": " << healed.text;
  }
}

TEST_F(MissingEntityTest, CatalogAndFloorUpdatesHealFromTheirOwnData) {
  // Zone z1 stands before the table that names it in zoneId, so it is already applied when the
  // table's turn comes.
  const std::vector<std::pair<SyncModule, json>> cases = {
      {SyncModule::Customer, {{"id", "c1"}, {"name", "Ana"}}},
      {SyncModule::Category, {{"id", "cat-1"}, {"name", "Bebidas"}}},
      {SyncModule::Zone, {{"id", "z1"}, {"name", "Terraza"}}},
      {SyncModule::Table, {{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}}},
  };
  for (const auto& [module, data] : cases) {
    const auto healed = heal(event(module, SyncEventType::UPDATE, data));
    EXPECT_EQ(healed.kind, OutcomeKind::Created) << records::debug_name(module) << ": " << healed.text;
  }
  // An empty journal proves that no request was made, so the event data was enough.
  EXPECT_TRUE(backend_.journal().empty());
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(MissingEntityTest, EventsWithoutAHealingPathFailWithTheirNames) {
  struct Case {
    SyncModule module;
    SyncEventType type;
    json data;
    const char* text;
  };
  // The first seven rows have no path for their module and type; the last four have one but give
  // no usable id. With {"id": 5, "orderId": "o1"} the numeric id is an error and orderId is not
  // tried instead, though orderId does serve when "id" is absent.
  const std::vector<Case> cases = {
      {SyncModule::Category, SyncEventType::EXTRA, {{"id", "cat-1"}}, "Category EXTRA no tiene camino de auto-sanación"},
      {SyncModule::Customer, SyncEventType::CREATE, {{"id", "c1"}}, "Customer CREATE no tiene camino de auto-sanación"},
      {SyncModule::Product, SyncEventType::UPDATE, {{"id", "p1"}}, "Product UPDATE no tiene camino de auto-sanación"},
      {SyncModule::Sale, SyncEventType::CREATE, {{"id", "v1"}}, "Sale CREATE no tiene camino de auto-sanación"},
      {SyncModule::Ingredient, SyncEventType::UPDATE, {{"id", "i1"}},
       "Ingredient UPDATE no tiene camino de auto-sanación"},
      {SyncModule::Recipe, SyncEventType::DELETE, "p1", "Recipe DELETE no tiene camino de auto-sanación"},
      {SyncModule::StockMovement, SyncEventType::Unknown, {{"id", "m1"}},
       "StockMovement Unknown no tiene camino de auto-sanación"},
      {SyncModule::Order, SyncEventType::UPDATE, {{"id", 5}, {"orderId", "o1"}}, "el evento no trae el id de la entidad"},
      {SyncModule::Supplier, SyncEventType::UPDATE, {{"name", "x"}}, "el evento no trae el id de la entidad"},
      {SyncModule::Zone, SyncEventType::UPDATE, 42, "el evento no trae el id de la entidad"},
      {SyncModule::Customer, SyncEventType::UPDATE, nullptr, "el evento no trae el id de la entidad"},
  };
  for (const auto& c : cases) {
    const auto healed = heal(event(c.module, c.type, c.data));
    EXPECT_EQ(healed.kind, OutcomeKind::Failed) << c.text;
    EXPECT_EQ(healed.text, c.text);
  }
  // Both kinds of failure are decided before any request goes out.
  EXPECT_TRUE(backend_.journal().empty());
}

TEST_F(MissingEntityTest, ReadFailuresAreToldApartFromAbsence) {
  const auto supplier_update = event(SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s1"}});

  // Every connection dropped: a retry on a fresh one must fail too.
  backend_.script("GET", "suppliers/{id}").drop_connection().persistent();
  auto offline = heal(supplier_update);
  EXPECT_EQ(offline.kind, OutcomeKind::NoNetwork);
  EXPECT_EQ(offline.text, "GET suppliers/s1: Network");
  // The persistent script would otherwise go on dropping the connections of the cases below.
  backend_.clear_scripts();

  backend_.script("GET", "suppliers/{id}").status(500).body(R"({"message":"boom"})").once();
  auto failing = heal(supplier_update);
  // The server did answer, so a 500 is Failed and not NoNetwork.
  EXPECT_EQ(failing.kind, OutcomeKind::Failed);
  EXPECT_TRUE(failing.text.starts_with("GET suppliers/s1: HttpStatus(500")) << failing.text;

  // A 200 with no body, a null result or an empty object carries no entity, yet it is no proof of
  // deletion: it must give Failed, never Gone.
  for (const char* empty : {"", R"({"result":null})", R"({"result":{}})"}) {
    backend_.script("GET", "suppliers/{id}").status(200).body(empty).once();
    auto unusable = heal(supplier_update);
    EXPECT_EQ(unusable.kind, OutcomeKind::Failed) << empty;
    EXPECT_EQ(unusable.text, "GET suppliers/s1: respuesta vacía (no se toma como borrado)") << empty;
  }
  EXPECT_EQ(outbox_count(), 0);
}

}  // namespace
}  // namespace belmo::sync::test
