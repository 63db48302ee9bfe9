// Remote stock movements, ingredients and recipes applied to the open
// business's database.sqlite: a movement moves the stock once per event and
// never when the resync's snapshot already holds it; ingredient and recipe
// events write through the inventory functions and fail as ParseError.
#include "db/business_files.hpp"
#include "db/pool.hpp"
#include "modules/ingredients/remote.hpp"
#include "outbox/queue.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/element.hpp"
#include "sync/apply/sale_events.hpp"

#include "../outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using http::CommandError;
using Json = nlohmann::json;

// Gives nothing on success, so a single comparison can check for either outcome.
std::optional<CommandError> error_of(const ApplyResult& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Every test starts with product P1 and ingredients 'a' and 'b' at a stock of 10, the baseline for
// the expected balances below. Events go through apply, which wraps them as the sync code would
// receive them.
class StockEventsTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // Lowered both here and in TearDown, so a test neither inherits the raised state nor leaves it
    // to the next one.
    ingredients::testing::lower_server_seq_capable();
    insert_product("P1", "Arepa");
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arina', 10), ('b', 'Fruta', 10)");
    // Clears what the setup printed, so the output checks see only lines from the events.
    output().clear();
  }
  void TearDown() override {
    ingredients::testing::lower_server_seq_capable();
    OutboxTest::TearDown();
  }

  // The defaults show up later in the ledger: event ev-1 with sequence 7 is stored as the row
  // "ev-1 7". Passing the same id twice is how a test replays an event.
  ApplyResult apply(records::SyncModule module, records::SyncEventType type, Json data, std::string id = "ev-1",
                    std::optional<std::int64_t> seq = 7) {
    records::Event event;
    event.id = std::move(id);
    event.module = module;
    event.type = type;
    event.data = std::move(data);
    event.seq = seq;
    // The event is applied inside the suppressed outbox, and its result is handed back through
    // that wrapper.
    return outbox::with_outbox_suppressed([&] { return apply_element_event(event); });
  }
  // Uses CREATE, the type for which a stock movement is applied; UPDATE and DELETE are covered by
  // their own test.
  ApplyResult movement(Json data, std::string id = "ev-1") {
    return apply(records::SyncModule::StockMovement, records::SyncEventType::CREATE, std::move(data), std::move(id));
  }

};

// ---- stock movements ----

struct MovementCase {
  const char* name;
  Json data;
  std::optional<std::string> read_at;  // the resync's snapshot read of 'a'
  // When set, the event must also leave no ledger row.
  std::optional<CommandError> error;
  // Expected balance of 'a', starting from 10.
  double stock;
  std::string kardex;  // "id quantity" of the kardex rows, "" for none
  std::string line;    // a fragment of the console output
};

TEST_F(StockEventsTest, MovementCases) {
  // Overrides or adds members but cannot remove one, so the row without an ingredient builds its
  // own object.
  auto move = [](Json extra) {
    Json data = {{"ingredientId", "a"}, {"type", "IN"}, {"quantity", 2}};
    data.update(extra);
    return data;
  };
  const std::string read = "2027-01-15T12:00:00Z";
  // A movement is skipped when it was committed at or before the snapshot read: 06:59:59-05:00 is
  // 11:59:59Z, one second before it. If either time is missing or unreadable, the movement is
  // applied. The quantity carries its own sign, so OUT with 3 raises 10 to 13. A count with
  // countedAt takes the effective stock of 8, while without countedAt the balance is the setTo of
  // 10, neither 8 nor 12.
  const std::vector<MovementCase> cases = {
      {"committed at the snapshot read: already in the balance", move({{"committedAt", read}}), read, std::nullopt,
       10, "", "[sync] movimiento de stock del evento ev-1 (a) ya estaba en el saldo del bootstrap: no se aplica"},
      {"committed before the read (other offset)", move({{"committedAt", "2027-01-15T06:59:59-05:00"}}), read,
       std::nullopt, 10, "", "saldo del bootstrap"},
      {"committed one second after the read", move({{"committedAt", "2027-01-15T12:00:01Z"}}), read, std::nullopt, 12,
       "2", ""},
      {"no recorded read", move({{"committedAt", read}}), std::nullopt, std::nullopt, 12, "2", ""},
      {"committedAt unreadable", move({{"committedAt", "ayer"}}), read, std::nullopt, 12, "2", ""},
      {"read_at unreadable", move({{"committedAt", read}}), "ayer", std::nullopt, 12, "2", ""},
      {"half a unit: its text as given", move({{"quantity", 0.5}}), std::nullopt, std::nullopt, 10.5, "0.5", ""},
      {"the type never changes the sign", move({{"type", "OUT"}, {"quantity", 3}}), std::nullopt, std::nullopt, 13,
       "3", ""},
      {"a sale reference", move({{"type", "OUT"}, {"quantity", -1}, {"refType", "sale"}, {"refId", "s9"}}),
       std::nullopt, std::nullopt, 9, "sale_s9_a -1", ""},
      {"another letter case is no reference",
       move({{"type", "OUT"}, {"quantity", -1}, {"refType", "Sale"}, {"refId", "s9"}}), std::nullopt, std::nullopt, 9,
       "adj_s9_a -1", ""},
      {"purchase without refId", move({{"refType", "purchase"}}), std::nullopt, CommandError::parse_error(), 10, "",
       ""},
      {"count with its effective stock", move({{"type", "ADJUST"}, {"setTo", 10}, {"countedAt", read},
                                               {"effectiveStock", 8}}),
       std::nullopt, std::nullopt, 8, "2", ""},
      {"count without countedAt", move({{"type", "ADJUST"}, {"setTo", 10}, {"effectiveStock", 8}}), std::nullopt,
       std::nullopt, 10, "2", ""},
      {"unknown movement type", move({{"type", "GIFT"}}), std::nullopt, CommandError::parse_error(), 10, "", ""},
      {"no ingredient", Json{{"type", "IN"}, {"quantity", 2}}, std::nullopt, CommandError::parse_error(), 10, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows use event ev-1, so a ledger row left from the previous one would make the next
    // movement look already applied.
    exec("DELETE FROM stock_movements; DELETE FROM applied_events; DELETE FROM ingredient_snapshot_reads; "
         "UPDATE ingredients SET stock = 10");
    // Without a row in this table there is no known read, and nothing can be taken as already in
    // the balance.
    if (c.read_at) {
      auto db = connect();
      ASSERT_TRUE(db.execute_with("INSERT INTO ingredient_snapshot_reads (ingredient_id, read_at) VALUES ('a', ?)",
                                  *c.read_at));
    }
    output().clear();
    auto result = movement(c.data);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      // A failed event is not recorded, so a later attempt is not mistaken for a repeat.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_events"), 0);
    } else {
      ASSERT_TRUE(result.has_value()) << http::command_error_debug_fmt(result.error());
      // Also holds for movements skipped because of the snapshot: they change no stock but are
      // still recorded as handled.
      EXPECT_EQ(text("SELECT event_id || ' ' || seq FROM applied_events"), "ev-1 7");
    }
    EXPECT_DOUBLE_EQ(stock("a"), c.stock);
    // Builds the text that the cases compare. Ids that end in "_a" are printed before the
    // quantity, as in "sale_s9_a -1"; for other ids only the quantity appears. The underscore is
    // escaped because LIKE would otherwise match any character there.
    const std::string kardex =
        scalar("SELECT COUNT(*) FROM stock_movements") == 0
            ? ""
            : text("SELECT CASE WHEN id LIKE '%\\_a' ESCAPE '\\' THEN id || ' ' ELSE '' END || quantity FROM "
                   "stock_movements");
    EXPECT_EQ(kardex, c.kardex);
    if (!c.kardex.empty()) {
      // The row of a remote movement is stored as PENDING, like the expectation for every case
      // that writes one.
      EXPECT_EQ(text("SELECT sync_state FROM stock_movements"), "PENDING");
    }
    // An empty fragment is found in any output, so those rows say nothing about the console.
    EXPECT_NE(output().out().find(c.line), std::string::npos) << output().out();
  }
}

// A repeat counts as success, not as an error, and leaves 12 instead of 14.
TEST_F(StockEventsTest, TheSameEventTwiceMovesTheStockOnce) {
  const Json data = {{"ingredientId", "a"}, {"type", "IN"}, {"quantity", 2}};
  ASSERT_TRUE(movement(data).has_value());
  ASSERT_TRUE(movement(data).has_value());
  EXPECT_NE(output().out().find("[sync] movimiento de stock del evento ev-1 ya aplicado: no se repite"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(stock("a"), 12);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_events"), 1);

  // A skip already in the bootstrap balance, replayed: still one ledger row.
  exec("INSERT INTO ingredient_snapshot_reads (ingredient_id, read_at) VALUES ('b', '2027-01-15T12:00:00Z')");
  const Json old = {{"ingredientId", "b"}, {"type", "IN"}, {"quantity", 2}, {"committedAt", "2027-01-15T11:00:00Z"}};
  // Committed an hour before the read, so the balance of 'b' stays at 10 both times. The first
  // pass records ev-2, which together with ev-1 makes the two ledger rows.
  ASSERT_TRUE(movement(old, "ev-2").has_value());
  ASSERT_TRUE(movement(old, "ev-2").has_value());
  EXPECT_DOUBLE_EQ(stock("b"), 10);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM applied_events"), 2);
}

// Other event types succeed with a console note and leave the stock alone, so they are not treated
// as failures to retry.
TEST_F(StockEventsTest, OnlyCreatesOfStockMovementsAreApplied) {
  for (auto type : {records::SyncEventType::UPDATE, records::SyncEventType::DELETE}) {
    ASSERT_TRUE(apply(records::SyncModule::StockMovement, type, Json{{"ingredientId", "a"}, {"quantity", 2}})
                    .has_value());
  }
  EXPECT_NE(output().out().find("Evento no manejado en stock_movements: UPDATE"), std::string::npos);
  EXPECT_NE(output().out().find("Evento no manejado en stock_movements: DELETE"), std::string::npos);
  EXPECT_DOUBLE_EQ(stock("a"), 10);
}

// Without its database an event fails (to be retried), whatever its type;
// a stock-movement UPDATE does not even open it.
TEST_F(StockEventsTest, UnopenableDatabaseFailsIngredientAndRecipeEvents) {
  // The business folder cannot be made: a file stands in its place.
  std::filesystem::create_directories(app_->app_dir() / "businesses");
  { std::ofstream(app_->app_dir() / "businesses" / "blocked") << "x"; }
  change_settings([](config::Config& c) { c.business_id = "blocked"; });
  // EXTRA succeeds for ingredients when the database is available, so the error here comes from
  // opening it, which happens before the type is looked at.
  for (auto module : {records::SyncModule::Ingredient, records::SyncModule::Recipe}) {
    EXPECT_EQ(error_of(apply(module, records::SyncEventType::EXTRA, Json("x"))), CommandError::parse_error());
  }
  EXPECT_EQ(error_of(movement({{"ingredientId", "a"}, {"type", "IN"}, {"quantity", 2}})), CommandError::parse_error());
  EXPECT_EQ(error_of(apply(records::SyncModule::StockMovement, records::SyncEventType::UPDATE, Json("x"))),
            std::nullopt);
  // Back to the fixture's business, so that stock reads the original database and shows that the
  // failed movement did not touch it.
  change_settings([](config::Config& c) { c.business_id = outbox::test::kBusiness; });
  EXPECT_DOUBLE_EQ(stock("a"), 10);
}

// ---- ingredients ----

TEST_F(StockEventsTest, IngredientEvents) {
  using T = records::SyncEventType;
  // The stock of 99 differs from the local 10, so the result shows whether the event's stock was
  // taken.
  auto ingredient = [](Json extra) {
    Json data = {{"id", "a"}, {"name", "Harina"}, {"stock", 99}, {"criticalStock", 2}, {"stokeable", true},
                 {"unit", "kg"}};
    data.update(extra);
    return data;
  };
  const auto I = records::SyncModule::Ingredient;

  // A numeric version keeps the local stock; a textual one is no version.
  ASSERT_TRUE(apply(I, T::UPDATE, ingredient({{"version", 3}})).has_value());
  // Name and unit come from the event while the stock stays at the local 10.
  EXPECT_EQ(text("SELECT name || ' ' || stock || ' ' || unit FROM ingredients WHERE id = 'a'"), "Harina 10 kg");
  ASSERT_TRUE(apply(I, T::UPDATE, ingredient({{"version", "3"}})).has_value());
  EXPECT_DOUBLE_EQ(stock("a"), 99);

  // Another name is used so that a partial write would show; the row must still say Harina after
  // the failure.
  Json without_id = ingredient({{"name", "Otra"}});
  without_id.erase("id");
  auto no_id = apply(I, T::UPDATE, without_id);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error(), CommandError::parse_error());
  EXPECT_EQ(text("SELECT name FROM ingredients WHERE id = 'a'"), "Harina");

  // A create applied twice leaves one row.
  const Json fresh = ingredient({{"id", "n"}, {"name", "Nuevo"}, {"stock", 4}});
  ASSERT_TRUE(apply(I, T::CREATE, fresh).has_value());
  ASSERT_TRUE(apply(I, T::CREATE, fresh).has_value());
  // One row with a stock of 4: the repeated create neither adds a second row nor doubles the
  // amount.
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || MAX(stock) FROM ingredients WHERE id = 'n'"), "1 4");
  auto bad_create = apply(I, T::CREATE, Json{{"id", "z"}});
  ASSERT_FALSE(bad_create.has_value());
  EXPECT_EQ(bad_create.error(), CommandError::parse_error());

  // The payload of a delete is the bare id. Deleting an id that is already gone succeeds, so a
  // replay does no harm, whereas an object with an id is a parse error.
  ASSERT_TRUE(apply(I, T::DELETE, Json("n")).has_value());
  ASSERT_TRUE(apply(I, T::DELETE, Json("n")).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingredients WHERE id = 'n'"), 0);
  EXPECT_EQ(error_of(apply(I, T::DELETE, Json{{"id", "a"}})), CommandError::parse_error());

  // An unhandled type is reported on the console but counts as success.
  ASSERT_TRUE(apply(I, T::EXTRA, Json("a")).has_value());
  EXPECT_NE(output().out().find("Evento no manejado en ingredients"), std::string::npos);
}

// ---- recipes ----

TEST_F(StockEventsTest, RecipeEvents) {
  using T = records::SyncEventType;
  const auto R = records::SyncModule::Recipe;
  // Lists the recipe of P1 sorted by ingredient, such as "a=1.5,b=2". The aggregate gives NULL
  // when there are no rows, which IFNULL turns into an empty text.
  auto recipe_of = [&] {
    return text("SELECT IFNULL(group_concat(ingredient_id || '=' || quantity, ','), '') FROM (SELECT * FROM recipes "
                "WHERE product_id = 'P1' ORDER BY ingredient_id)");
  };
  const Json whole = {{"productId", "P1"},
                      {"components", Json::array({{{"ingredientId", "a"}, {"quantity", 1.5}},
                                                  {{"ingredientId", "b"}, {"quantity", 2}}})}};
  // Applied twice on purpose: an update replaces the recipe, so the quantities do not add up.
  ASSERT_TRUE(apply(R, T::UPDATE, whole).has_value());
  ASSERT_TRUE(apply(R, T::UPDATE, whole).has_value());
  EXPECT_EQ(recipe_of(), "a=1.5,b=2");

  // A CREATE writes nothing.
  ASSERT_TRUE(apply(R, T::CREATE, Json{{"productId", "P1"}, {"components", Json::array()}}).has_value());
  EXPECT_NE(output().out().find("Evento no manejado en recipes"), std::string::npos);
  // The CREATE carried an empty component list, which as an UPDATE would have cleared the recipe.
  // It being intact shows that nothing was written.
  EXPECT_EQ(recipe_of(), "a=1.5,b=2");

  // An unknown ingredient fails the whole write.
  const Json unknown = {{"productId", "P1"}, {"components", Json::array({{{"ingredientId", "zz"}, {"quantity", 1}}})}};
  EXPECT_EQ(error_of(apply(R, T::UPDATE, unknown)), CommandError::parse_error());
  // The earlier components survive the failure, so the write must not leave the old recipe removed
  // when a new line is rejected.
  EXPECT_EQ(recipe_of(), "a=1.5,b=2");

  // An empty list is a valid update and removes all components.
  ASSERT_TRUE(apply(R, T::UPDATE, Json{{"productId", "P1"}, {"components", Json::array()}}).has_value());
  EXPECT_EQ(recipe_of(), "");

  // Puts the recipe back, so that the failed delete below has something to leave intact and the
  // valid one something to remove.
  ASSERT_TRUE(apply(R, T::UPDATE, whole).has_value());
  // As with ingredients, the delete expects the bare product id and rejects an object.
  EXPECT_EQ(error_of(apply(R, T::DELETE, Json{{"productId", "P1"}})), CommandError::parse_error());
  EXPECT_EQ(recipe_of(), "a=1.5,b=2");
  ASSERT_TRUE(apply(R, T::DELETE, Json("P1")).has_value());
  EXPECT_EQ(recipe_of(), "");
}

}  // namespace
}  // namespace belmo::sync
