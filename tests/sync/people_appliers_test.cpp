// The customer, supplier and expense appliers: their writes, the front-end
// notice each successful event sends ("sync:customers", "sync:suppliers",
// "sync:expenses") and the silence after a failure, the void state an
// expense update carries, and what a second run of the same event leaves.
#include "sync/entity_applier_fixture.hpp"

#include "modules/expenses/voids.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using Json = nlohmann::json;
using records::SyncEventType;
using records::SyncModule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::Contains;
using Kind = http::CommandError::Kind;

// Builds a complete expense payload for g1, then lays extra over it. The merge is by top-level
// key: a key already there is replaced whole, a new one is added, and none can be removed, so a
// test that needs a field missing erases it afterwards.
Json expense(Json extra = Json::object()) {
  Json e = {{"id", "g1"},           {"amount", 12000},          {"date", "2026-01-02"},
            {"category", "rent"},   {"paymentMethod", "cash"},  {"note", "enero"},
            {"source", "manual"},   {"createdAt", "2026-01-02T09:00:00Z"}};
  e.update(extra);
  return e;
}

// Leaves voided_at out on purpose: the fixture's voided_at() reads it, so a test can pin the
// ordinary fields and the void state apart.
constexpr const char* kExpenseRow = "SELECT amount, date, category, payment_method, note FROM expenses WHERE id = 'g1'";

class PeopleAppliersTest : public EntityApplierTest {
 protected:
  void SetUp() override {
    EntityApplierTest::SetUp();
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value());
    // The cases read and write voided_at directly, so this has to succeed before a body runs. A
    // failed ASSERT in SetUp makes gtest skip the body.
    ASSERT_TRUE(expenses::ensure_expenses_voided_at(*pool).has_value());
    // Drops whatever the setup printed, so the checks on printed lines see only what the case
    // itself causes.
    output().clear();
  }

  // Gives nullopt both for a NULL column and for a missing row. An expectation of nullopt
  // therefore proves a cleared void only next to a check that the row exists, which the callers
  // make through kExpenseRow.
  std::optional<std::string> voided_at() {
    auto values = rows("SELECT voided_at FROM expenses WHERE id = 'g1'");
    if (values.size() != 1 || values[0] == "NULL") return std::nullopt;
    return values[0];
  }
};

TEST_F(PeopleAppliersTest, CustomerAndSupplierEventsWriteAndNotifyTheFrontEnd) {
  const Json customer = {{"id", "k1"}, {"name", "Ana"}, {"email", "ana@example.com"}, {"invoiceAvailable", true}};
  ASSERT_TRUE(apply(SyncModule::Customer, SyncEventType::CREATE, customer));
  // The update leaves out email and invoiceAvailable, and the row then shows NULL and 0: an update
  // replaces the stored fields and does not merge into them. The supplier's phone goes the same
  // way below.
  ASSERT_TRUE(apply(SyncModule::Customer, SyncEventType::UPDATE, Json{{"id", "k1"}, {"name", "Ana María"}}));
  EXPECT_THAT(rows("SELECT id, name, email, invoice_available FROM customers"), ElementsAre("k1|Ana María|NULL|0"));

  ASSERT_TRUE(apply(SyncModule::Supplier, SyncEventType::CREATE,
                    Json{{"id", "s1"}, {"name", "Lácteos"}, {"phone", "300"}, {"suppliesNote", "leche"}}));
  ASSERT_TRUE(apply(SyncModule::Supplier, SyncEventType::UPDATE,
                    Json{{"id", "s1"}, {"name", "Lácteos SA"}, {"suppliesNote", "queso"}}));
  EXPECT_THAT(rows("SELECT id, name, phone, supplies_note FROM suppliers"), ElementsAre("s1|Lácteos SA|NULL|queso"));

  // One notice for the create and one for the update, each with a null payload: the front end
  // learns that something changed, not what.
  EXPECT_THAT(events("sync:customers"), ElementsAre(Json(nullptr), Json(nullptr)));
  EXPECT_THAT(events("sync:suppliers"), ElementsAre(Json(nullptr), Json(nullptr)));

  // A delete carries the bare id as a JSON string; an object holding the id is refused as a
  // ParseError.
  ASSERT_TRUE(apply(SyncModule::Customer, SyncEventType::DELETE, Json("k1")));
  ASSERT_TRUE(apply(SyncModule::Supplier, SyncEventType::DELETE, Json("s1")));
  // Deleting what is not stored succeeds and notifies all the same.
  ASSERT_TRUE(apply(SyncModule::Customer, SyncEventType::DELETE, Json("nadie")));
  EXPECT_THAT(rows("SELECT id FROM customers UNION ALL SELECT id FROM suppliers"), IsEmpty());
  // Notices add up over the whole case: create, update, the delete of k1 and the delete of the
  // unknown id make four. Suppliers had no such extra delete, hence three.
  EXPECT_THAT(events("sync:customers"), SizeIs(4));
  EXPECT_THAT(events("sync:suppliers"), SizeIs(3));
  // Applying a received event must queue nothing in the outbox, or the change would be sent out
  // again as if it had been made here.
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(PeopleAppliersTest, ExpenseCreateStoresNeitherVoidNorInventory) {
  // Everything a create has to ignore is in one payload: a void flag that an update would turn
  // into a timestamp, and inventory data under a merchandise category.
  const Json data = expense({{"voidedAt", true},
                             {"category", "merchandise_supplies"},
                             {"inventoryMovementIds", {"m1", "m2"}},
                             {"inventoryEntries", {{{"ingredientId", "i1"}, {"quantity", 3}}}}});
  ASSERT_TRUE(apply(SyncModule::Expense, SyncEventType::CREATE, data));
  EXPECT_THAT(rows(kExpenseRow), ElementsAre("12000|2026-01-02|merchandise_supplies|cash|enero"));
  EXPECT_EQ(voided_at(), std::nullopt);
  // The entry of 3 units of i1 moves no stock here; the expense applier stores the expense alone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_THAT(events("sync:expenses"), SizeIs(1));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(PeopleAppliersTest, ExpenseUpdateCarriesTheVoidState) {
  ASSERT_TRUE(apply(SyncModule::Expense, SyncEventType::CREATE, expense()));
  // Sets the test clock, so the timestamp computed on the next line is the one the applier stores
  // for a void that comes without a usable text.
  clock(util::Instant(std::chrono::seconds(1'800'000'000)));
  const std::string now = util::to_rfc3339(util::now());
  struct Case {
    const char* what;
    Json voided;  // null: the key is left out
    // Tells an explicit null from a missing key. Both cases hold a null in voided, but only the
    // first puts voidedAt into the data.
    bool present;
    std::optional<std::string> stored;
  };
  // The rule these cases pin: a non-empty text is stored as it is; true, a number or an object
  // stores the current time; null, false, an empty text or no key at all clears the void.
  const std::vector<Case> cases = {
      {"a text", "2026-01-03T08:00:00Z", true, "2026-01-03T08:00:00Z"},
      {"null", nullptr, true, std::nullopt},
      {"true", true, true, now},
      {"false", false, true, std::nullopt},
      {"a number", 5, true, now},
      {"an empty text", "", true, std::nullopt},
      {"an object", Json{{"at", "x"}}, true, now},
      {"absent", nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a voided expense, so a clear shows.
    exec("UPDATE expenses SET voided_at = 'antes' WHERE id = 'g1'");
    Json data = expense({{"amount", 15000}});
    if (c.present) data["voidedAt"] = c.voided;
    ASSERT_TRUE(apply(SyncModule::Expense, SyncEventType::UPDATE, data));
    EXPECT_EQ(voided_at(), c.stored);
  }
  EXPECT_THAT(rows(kExpenseRow), ElementsAre("15000|2026-01-02|rent|cash|enero"));
  // One notice from the create plus one for each update, so 1 + 8 = 9.
  EXPECT_THAT(events("sync:expenses"), SizeIs(1 + cases.size()));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(PeopleAppliersTest, ExpenseUpdateKeepsItsFieldsWhenTheVoidCannotBeWritten) {
  ASSERT_TRUE(apply(SyncModule::Expense, SyncEventType::CREATE, expense()));
  // The void column is refused by a trigger; the rest of the row is not.
  exec("CREATE TRIGGER refuse_void BEFORE UPDATE OF voided_at ON expenses BEGIN SELECT RAISE(ABORT, 'no'); END;");
  output().clear();
  // The trigger fires only for a statement that sets voided_at, and its ABORT undoes that
  // statement. Amount 99 survives because the void is written by a separate statement, whose
  // failure is printed while the event still succeeds and notifies. Joining both writes into one
  // would lose the amount too.
  ASSERT_TRUE(apply(SyncModule::Expense, SyncEventType::UPDATE, expense({{"amount", 99}, {"voidedAt", "2026-01-05"}})));
  EXPECT_THAT(rows(kExpenseRow), ElementsAre("99|2026-01-02|rent|cash|enero"));
  EXPECT_EQ(voided_at(), std::nullopt);
  EXPECT_THAT(plain_err(), Contains(HasSubstr("No se pudo guardar la anulación del gasto g1: Unknown")));
  EXPECT_THAT(events("sync:expenses"), SizeIs(2));
}

TEST_F(PeopleAppliersTest, FailuresAreReturnedAndNotifyNothing) {
  struct Case {
    const char* what;
    SyncModule module;
    SyncEventType type;
    Json data;
    Kind kind;
  };
  Json no_source = expense();
  no_source.erase("source");
  Json no_created_at = expense();
  no_created_at.erase("createdAt");
  // Two kinds of failure: a payload of the wrong shape gives ParseError, a well-formed update of a
  // row that is not stored gives Unknown. The customer update without a name targets a missing row
  // as well and still gives ParseError, so the payload is checked before the row is looked for.
  const std::vector<Case> cases = {
      {"customer update without name", SyncModule::Customer, SyncEventType::UPDATE, Json{{"id", "k1"}}, Kind::ParseError},
      {"customer delete of an object", SyncModule::Customer, SyncEventType::DELETE, Json{{"id", "k1"}}, Kind::ParseError},
      {"customer with a numeric email", SyncModule::Customer, SyncEventType::CREATE,
       Json{{"id", "k1"}, {"name", "A"}, {"email", 1}}, Kind::ParseError},
      {"supplier create of a text", SyncModule::Supplier, SyncEventType::CREATE, Json("s1"), Kind::ParseError},
      {"expense create without source", SyncModule::Expense, SyncEventType::CREATE, no_source, Kind::ParseError},
      {"expense update without createdAt", SyncModule::Expense, SyncEventType::UPDATE, no_created_at, Kind::ParseError},
      {"expense delete of a number", SyncModule::Expense, SyncEventType::DELETE, Json(3), Kind::ParseError},
      {"customer update of a missing row", SyncModule::Customer, SyncEventType::UPDATE,
       Json{{"id", "k9"}, {"name", "A"}}, Kind::Unknown},
      {"supplier update of a missing row", SyncModule::Supplier, SyncEventType::UPDATE,
       Json{{"id", "s9"}, {"name", "A"}}, Kind::Unknown},
      {"expense update of a missing row", SyncModule::Expense, SyncEventType::UPDATE, expense({{"id", "g9"}}),
       Kind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = apply(c.module, c.type, c.data);
    // Has to be fatal, since error() may only be read from a failed result.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
  }
  // The cases share one database, so a single look at the end shows that none of the refused
  // creates left a row behind.
  EXPECT_THAT(rows("SELECT id FROM customers UNION ALL SELECT id FROM suppliers UNION ALL SELECT id FROM expenses"),
              IsEmpty());
  EXPECT_THAT(events("sync:customers"), IsEmpty());
  EXPECT_THAT(events("sync:suppliers"), IsEmpty());
  EXPECT_THAT(events("sync:expenses"), IsEmpty());
}

TEST_F(PeopleAppliersTest, UnhandledTypesArePrintedWriteNothingAndStillNotify) {
  struct Case {
    SyncModule module;
    SyncEventType type;
    const char* line;
    const char* notice;
  };
  const std::vector<Case> cases = {
      {SyncModule::Customer, SyncEventType::EXTRA, "Evento no manejado en customers", "sync:customers"},
      {SyncModule::Supplier, SyncEventType::EXTRA, "Evento no manejado en suppliers", "sync:suppliers"},
      {SyncModule::Expense, SyncEventType::Unknown, "Evento no manejado en expenses", "sync:expenses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    output().clear();
    // An unhandled type counts as success, unlike the failures above, so the notice still goes out
    // although no row was written. The payload has both an id and a name, so a stray write would
    // have what it needs to show up in the tables.
    EXPECT_TRUE(apply(c.module, c.type, expense({{"name", "X"}})));
    EXPECT_THAT(plain_out(), ElementsAre(c.line));
    // Each case has its own notice name, so the count is one without resetting the recorded
    // events.
    EXPECT_THAT(events(c.notice), SizeIs(1));
  }
  EXPECT_THAT(rows("SELECT id FROM customers UNION ALL SELECT id FROM suppliers UNION ALL SELECT id FROM expenses"),
              IsEmpty());
}

TEST_F(PeopleAppliersTest, ARefusedNoticeIsPrintedAndTheEventStillCounts) {
  shell().refuse_events("ventana cerrada");
  // The row is written and the result stays a success even though the front end refuses the
  // notice; the refusal reaches only the error output.
  ASSERT_TRUE(apply(SyncModule::Supplier, SyncEventType::CREATE, Json{{"id", "s1"}, {"name", "Lácteos"}}));
  EXPECT_THAT(rows("SELECT id FROM suppliers"), ElementsAre("s1"));
  EXPECT_THAT(plain_err(), Contains(HasSubstr("Failed to emit sync:suppliers event")));
  shell().refuse_events(std::nullopt);
}

TEST_F(PeopleAppliersTest, EveryEventRunTwiceLeavesTheStateOfOneRun) {
  // The order matters: each update and delete needs the row an earlier event created, and the
  // expense names supplier s1, which is never deleted.
  const std::vector<records::Event> events = {
      event(SyncModule::Customer, SyncEventType::CREATE, {{"id", "k1"}, {"name", "Ana"}, {"phone", "1"}}),
      event(SyncModule::Customer, SyncEventType::UPDATE, {{"id", "k1"}, {"name", "Ana M"}}),
      event(SyncModule::Supplier, SyncEventType::CREATE, {{"id", "s1"}, {"name", "Lácteos"}}),
      event(SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s1"}, {"name", "Lácteos SA"}, {"note", "n"}}),
      event(SyncModule::Expense, SyncEventType::CREATE, expense({{"supplierId", "s1"}})),
      event(SyncModule::Expense, SyncEventType::UPDATE, expense({{"amount", 1}, {"voidedAt", "2026-01-09T00:00:00Z"}})),
      event(SyncModule::Expense, SyncEventType::DELETE, Json("g1")),
      event(SyncModule::Customer, SyncEventType::DELETE, Json("k1")),
  };
  // The leading letter keeps the three tables apart, NULL fills the column customers and suppliers
  // lack so the UNION lines up, and the ORDER BY makes two readings comparable row by row.
  const std::string state =
      "SELECT 'k', id, name, phone, NULL FROM customers UNION ALL SELECT 's', id, name, note, NULL FROM suppliers "
      "UNION ALL SELECT 'g', id, amount, supplier_id, voided_at FROM expenses ORDER BY 1, 2";
  for (const auto& e : events) {
    SCOPED_TRACE(records::event_debug(e));
    ASSERT_TRUE(apply(e));
    const auto once = rows(state);
    ASSERT_TRUE(apply(e));
    // Compares with the first run instead of fixed values, which the cases above pin. For the
    // deletes it also shows that removing an already removed row succeeds.
    EXPECT_EQ(rows(state), once);
  }
  EXPECT_EQ(outbox_count(), 0);
}

}  // namespace
}  // namespace belmo::sync::test
