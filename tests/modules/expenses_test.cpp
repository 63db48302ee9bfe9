// The expense store (purchases through the kardex, updates and deletes with
// their queue rows), the local voids, the direct pushes against the fake
// backend, and the server download behind the full resync and the start-up
// backfill, all on the business "biz-1" of the outbox fixture.
#include "outbox/outbox_fixture.hpp"

#include "db/error_log.hpp"
#include "modules/expenses/push.hpp"
#include "modules/expenses/resync.hpp"
#include "modules/expenses/services.hpp"
#include "modules/expenses/voids.hpp"
#include "modules/factories.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace belmo::expenses {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Json = nlohmann::json;

// Compared as part of a whole CommandError, not as a substring, so the backticks and the final
// full stop have to match exactly.
constexpr const char* kEntriesRefused = "`inventoryEntries` solo es válido con la categoría `merchandise_supplies`.";

// Gives the smallest create the store accepts: 1200 under "rent" with no entries. The caller picks
// the id because the movement ids are built from it, which lets tests name "pur_e1_i1" in advance.
records::ExpenseCreate form(std::string id, std::string category = "rent",
                            std::vector<records::InventoryEntryInput> entries = {}) {
  records::ExpenseCreate f;
  f.id = std::move(id);
  f.amount = 1200;
  f.date = "2024-05-01";
  f.category = std::move(category);
  f.inventory_entries = std::move(entries);
  return f;
}

// The helpers read the tables and the fake backend's journal directly, beside the services under
// test, so a test can hold what was stored or sent against what the service answered.
class ExpensesTest : public outbox::test::OutboxTest {
 protected:
  // Background work is settled first, while everything the base fixture set up is still in place;
  // the base teardown has to come last.
  void TearDown() override {
    settle_background_work();
    OutboxTest::TearDown();
  }

  // EXPECT is used because a gtest ASSERT cannot return from a function with a result. A failed
  // build is recorded as a test failure and the caller gets null.
  ExpenseController controller() {
    auto built = modules::build_expense_controller();
    EXPECT_TRUE(built.has_value());
    return built ? *built : nullptr;
  }

  // The id doubles as the name. Both are pasted into the SQL text, so an id must not contain a
  // single quote.
  void ingredient(const std::string& id, double stock) {
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('" + id + "', '" + id + "', " + std::to_string(stock) + ")");
  }

  // The cast makes whole and fractional stocks read alike as doubles. A missing ingredient or a
  // failed query gives -999, a stock that no test here expects.
  double stock(const std::string& id) {
    auto c = connect();
    auto value = c.query_one("SELECT CAST(stock AS REAL) FROM ingredients WHERE id = ?",
                             [](const db::Row& r) { return r.get<double>(0); }, id);
    return value ? *value : -999;
  }

  // Three outcomes are folded into one optional: a failed query also fails the test, while "no
  // row" and "a row holding NULL" both come back as nullopt. A test expecting nullopt must
  // therefore know by other means that the row exists.
  std::optional<std::string> text(const std::string& sql) {
    auto c = connect();
    auto value = c.query_optional(sql, [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    if (!value) ADD_FAILURE() << sql << ": " << value.error().text();
    return value && *value ? **value : std::nullopt;
  }

  // Every stored column of the purchase movements, in id order.
  std::vector<std::string> movements() {
    auto c = connect();
    // In SQL, joining anything with NULL yields NULL, so the nullable unit_cost and note go
    // through IFNULL; without it one missing cost would blank out the whole line.
    auto rows = c.query_all(
        "SELECT id || ' ' || ingredient_id || ' ' || type || ' ' || quantity || ' ' || IFNULL(unit_cost, 'null') || "
        "' ' || ref_type || ' ' || ref_id || ' ' || IFNULL(note, 'null') || ' ' || sync_state FROM stock_movements "
        "ORDER BY id",
        [](const db::Row& r) { return r.get<std::string>(0); });
    return rows ? *rows : std::vector<std::string>{};
  }

  // A stored expense with its create row queued as the command leaves it.
  records::Expense stored(const records::ExpenseCreate& f) {
    // Goes through the service instead of plain SQL, so the expense, its movements, the stock and
    // the queue row come about together. For an id already stored it returns the stored row, not
    // the form.
    auto created = services::create(controller(), f);
    EXPECT_TRUE(created.has_value());
    return created ? *created : records::Expense{};
  }

  // The space is added even when there is no body, so a bodiless request reads as its target
  // followed by one trailing space.
  std::vector<std::string> requests(const std::string& method, const support::PathPattern& pattern) {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests(method, pattern)) out.push_back(r.target + " " + r.body);
    return out;
  }

  // The query pairs of each request, sorted (the order of the pairs in the
  // URL carries no meaning for the backend).
  std::vector<std::string> queries(const std::string& method, const support::PathPattern& pattern) {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests(method, pattern)) {
      std::vector<std::string> pairs;
      std::size_t start = 0;
      // With "limit=1000&cursor=e2" (20 characters) the first pair ends at 10 and the second
      // starts at 11; no further '&' is found, so min() cuts the end to 20, and start becomes 21,
      // which ends the loop. Sorting then gives "cursor=e2&limit=1000".
      while (start <= r.query.size()) {
        std::size_t end = std::min(r.query.find('&', start), r.query.size());
        pairs.push_back(r.query.substr(start, end - start));
        start = end + 1;
      }
      std::sort(pairs.begin(), pairs.end());
      std::string joined;
      for (const auto& p : pairs) joined += (joined.empty() ? "" : "&") + p;
      out.push_back(joined);
    }
    return out;
  }

  // The error log has a database file of its own, hence the separate connection. If it cannot be
  // located, opened or read the count is 0, and callers compare a difference between two calls,
  // not a total.
  std::int64_t error_log_count() {
    auto path = db::errors_db_path();
    if (!path) return 0;
    auto c = db::Connection::open(path->string());
    if (!c) return 0;
    auto n = c->query_one("SELECT COUNT(*) FROM error_log", [](const db::Row& r) { return r.get<std::int64_t>(0); });
    return n ? *n : 0;
  }
};

// ---- the store ----

TEST_F(ExpensesTest, EntriesAreAcceptedOnlyUnderTheExactPurchaseCategory) {
  ingredient("i1", 0);
  struct Case {
    const char* category;
    bool with_entries;
    bool accepted;
  };
  // The near misses, a capital letter and a trailing space, show that the category is compared
  // exactly, with no trimming or case folding. The last case shows the rule runs one way only: the
  // purchase category does not demand entries.
  const std::vector<Case> cases = {
      {"merchandise_supplies", true, true},   {"Merchandise_supplies", true, false},
      {"merchandise_supplies ", true, false}, {"rent", false, true},
      {"merchandise_supplies", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    // Each case gets a fresh id, e1 to e5, because a create for an id already stored takes another
    // path and answers with the old row.
    const std::string id = fmt::format("e{}", ++n);
    std::vector<records::InventoryEntryInput> entries;
    if (c.with_entries) entries.push_back({"i1", 1, std::nullopt});
    auto created = services::create(controller(), form(id, c.category, entries));
    if (c.accepted) {
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(created->id, id);
      EXPECT_EQ(created->inventory_movement_ids.size(), c.with_entries ? 1u : 0u);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), http::CommandError::api_error(kEntriesRefused));
      // The refusal has to leave no trace: a stored row would show an expense the user was told
      // had failed, and a queued one would still be sent to the server.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses WHERE id = '" + id + "'"), 0);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = '" + id + "'"), 0);
    }
  }
  // Three cases carry one unit of i1 and only the first is accepted, so 0 + 1 = 1.
  EXPECT_EQ(stock("i1"), 1) << "only the accepted purchase counted";
  EXPECT_THAT(output().err(), IsEmpty());
}

TEST_F(ExpensesTest, APurchaseRaisesTheStockOnceThroughItsKardexRows) {
  ingredient("i1", 10);
  ingredient("i2", 0);
  ingredient("i3", 0);
  // The entries cover a repeated ingredient, a negative quantity and a missing cost. A movement id
  // is made of the expense and ingredient ids, so both i1 entries map to "pur_e1_i1".
  auto f = form("e1", "merchandise_supplies",
                {{"i1", 2.5, 100}, {"i1", 7, std::nullopt}, {"i2", -2, std::nullopt}});
  f.note = "factura 12";
  const records::Expense first = stored(f);

  // 10 + 2.5 = 12.5; had the repeated entry counted as well, the stock would be 19.5.
  EXPECT_EQ(stock("i1"), 12.5) << "the second entry of i1 shares the movement id and is skipped";
  EXPECT_EQ(stock("i2"), -2);
  // A negative quantity keeps the type IN and simply lowers the stock, and the expense's note is
  // copied to each of its movements.
  EXPECT_THAT(movements(), ElementsAre("pur_e1_i1 i1 IN 2.5 100 purchase e1 factura 12 PENDING",
                                       "pur_e1_i2 i2 IN -2 null purchase e1 factura 12 PENDING"));
  EXPECT_THAT(first.inventory_movement_ids, ElementsAre("pur_e1_i1", "pur_e1_i2"));
  EXPECT_EQ(first.source, "manual");
  EXPECT_THAT(first.created_at, EndsWith("+00:00"));
  EXPECT_EQ(first.created_by, std::nullopt);
  EXPECT_EQ(first.attachment_path, std::nullopt);
  // movements() leaves created_at out, so it is checked here: both movements carry the very
  // timestamp of their expense.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE created_at = '" + first.created_at + "'"), 2);
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The payload keeps all three entries, including the repeated one that made no movement, so it
  // follows the form and not the kardex. The comparison is textual: key order, explicit nulls and
  // the decimals in 7.0 and 100.0 all count.
  EXPECT_EQ(rows[0].row.payload,
            R"({"id":"e1","amount":1200,"date":"2024-05-01","category":"merchandise_supplies","paymentMethod":null,)"
            R"("supplierId":null,"note":"factura 12","inventoryEntries":[{"ingredientId":"i1","quantity":2.5,)"
            R"("unitCost":100.0},{"ingredientId":"i1","quantity":7.0,"unitCost":null},{"ingredientId":"i2",)"
            R"("quantity":-2.0,"unitCost":null}]})");

  // The same create again changes nothing but the movement it did not have.
  f.amount = 99;
  // i3 is the only ingredient without a movement for e1, so its stock goes from 0 to 4 while i1
  // and i2 stay as they were; the changed amount is ignored.
  f.inventory_entries.push_back({"i3", 4, std::nullopt});
  const records::Expense again = stored(f);
  EXPECT_EQ(again.amount, 1200) << "the stored row is answered unchanged";
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(stock("i1"), 12.5);
  EXPECT_EQ(stock("i2"), -2);
  EXPECT_EQ(stock("i3"), 4);
  EXPECT_EQ(outbox_count(), 1) << "an id already stored queues nothing";
}

TEST_F(ExpensesTest, AFailingStepStoresNothingOfTheCreate) {
  ingredient("i1", 5);
  struct Case {
    const char* name;
    records::ExpenseCreate form;
    const char* line;
  };
  auto unknown_ingredient = form("e1", "merchandise_supplies", {{"i1", 1, std::nullopt}, {"ghost", 1, std::nullopt}});
  auto empty_supplier = form("e2");
  empty_supplier.supplier_id = "";
  // The two cases break at different steps, one while recording the purchase movements and the
  // other at the expense row itself, as the differing log lines show.
  const std::vector<Case> cases = {
      {"unknown ingredient", unknown_ingredient, "Insert purchase movement error: "},
      {"supplierId \"\"", empty_supplier, "Insert expense error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the "FOREIGN KEY" text logged by the first case would satisfy the check of the
    // second.
    output().clear();
    auto created = services::create(controller(), c.form);
    ASSERT_FALSE(created.has_value());
    // The caller only learns that something failed; the step and the SQLite message go to the
    // error output.
    EXPECT_EQ(created.error(), http::CommandError::unknown());
    EXPECT_THAT(output().err(), HasSubstr(c.line));
    EXPECT_THAT(output().err(), HasSubstr("FOREIGN KEY constraint failed"));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
  // The valid i1 entry comes before the ghost one in the same form. A stock of 6 would mean the
  // create had kept half of its work.
  EXPECT_EQ(stock("i1"), 5);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ExpensesTest, UpdatesAndDeletesLeaveMovementsAndStock) {
  ingredient("i1", 0);
  auto f = form("e1", "merchandise_supplies", {{"i1", 3, std::nullopt}});
  f.note = "antes";
  stored(f);
  // Empties the queue so that the rows looked at below come from the update and the delete alone.
  exec("DELETE FROM outbox");
  const auto before = movements();

  // The category moves from the purchase one to "rent" on an expense that already has a movement,
  // the case where an update might be expected to undo stock.
  records::ExpenseUpdate change{500, "2024-05-02", "rent", "efectivo", std::nullopt, "después"};
  // track_command_changes runs the command and returns its result together with the id of the
  // queue row it produced, if there was one.
  auto [updated, update_row] = outbox::track_command_changes([&] { return services::update(controller(), "e1", change); });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->amount, 500);
  EXPECT_EQ(updated->note, "después");
  EXPECT_THAT(updated->inventory_movement_ids, ElementsAre("pur_e1_i1"));
  ASSERT_TRUE(update_row.has_value());
  // The update's body has neither the id nor the inventory entries, so entries cannot be changed
  // by an update.
  EXPECT_EQ(outbox_row(*update_row)->row.payload,
            R"({"amount":500,"date":"2024-05-02","category":"rent","paymentMethod":"efectivo","supplierId":null,)"
            R"("note":"después"})");

  auto [missing, missing_row] =
      outbox::track_command_changes([&] { return services::update(controller(), "ghost", change); });
  // An update of an unknown id is an error and queues no row, so there is nothing for a push to
  // send.
  EXPECT_EQ(missing.error(), http::CommandError::unknown());
  EXPECT_FALSE(missing_row.has_value());

  auto [deleted, delete_row] = outbox::track_command_changes([&] { return services::delete_(controller(), "e1"); });
  ASSERT_TRUE(deleted.has_value());
  ASSERT_TRUE(delete_row.has_value());
  // A delete's payload is the bare id, not JSON.
  EXPECT_EQ(outbox_row(*delete_row)->row.payload, "e1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses"), 0);
  EXPECT_EQ(movements(), before);
  // Still the 3 of the purchase: deleting the expense does not take the goods back out.
  EXPECT_EQ(stock("i1"), 3);
}

// ---- voids ----

TEST_F(ExpensesTest, TheVoidColumnIsAddedWhenFirstNeededAndVoidsStayLocal) {
  const auto pool = controller()->pool();
  stored(form("e1"));
  exec("DELETE FROM outbox");
  // A lambda, so that the schema is looked up anew at each use. The column is absent even after an
  // expense has been stored, and only a void adds it.
  const auto column_count = [&] { return scalar("SELECT COUNT(*) FROM pragma_table_info('expenses') WHERE name = 'voided_at'"); };
  EXPECT_EQ(column_count(), 0);

  // The given time is kept as written, with its -05:00 offset, and is not converted to UTC.
  ASSERT_TRUE(set_expense_voided_at(pool, "e1", "2024-06-01T10:00:00-05:00").has_value());
  EXPECT_EQ(column_count(), 1);
  EXPECT_EQ(text("SELECT voided_at FROM expenses WHERE id = 'e1'"), "2024-06-01T10:00:00-05:00");
  // With an empty time the function sets one itself. The value before ended in -05:00, so the
  // +00:00 ending proves it was replaced.
  ASSERT_TRUE(mark_expense_voided(pool, "e1", "").has_value());
  EXPECT_THAT(*text("SELECT voided_at FROM expenses WHERE id = 'e1'"), EndsWith("+00:00"));
  ASSERT_TRUE(set_expense_voided_at(pool, "e1", std::nullopt).has_value());
  EXPECT_EQ(text("SELECT voided_at FROM expenses WHERE id = 'e1'"), std::nullopt) << "back in force";
  EXPECT_TRUE(set_expense_voided_at(pool, "ghost", "x").has_value()) << "an unknown id is no error";
  EXPECT_EQ(column_count(), 1);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_THAT(output().err(), IsEmpty());
}

TEST_F(ExpensesTest, AColumnAddedMeanwhileCountsAsAddedAndAMissingTableFailsTheWrite) {
  const auto pool = controller()->pool();
  // Spelled so that the check misses it and the ALTER finds it: "duplicate
  // column name", as when another caller added it between the two.
  exec("ALTER TABLE expenses ADD COLUMN VOIDED_AT TEXT");
  EXPECT_TRUE(ensure_expenses_voided_at(pool).has_value());
  EXPECT_THAT(output().err(), IsEmpty());

  exec("DROP TABLE expenses");
  EXPECT_TRUE(ensure_expenses_voided_at(pool).has_value()) << "no table: nothing to add";
  // The column check passes over a missing table, so the failure only surfaces at the write, whose
  // log line names the expense.
  EXPECT_EQ(set_expense_voided_at(pool, "e1", "x").error(), http::CommandError::unknown());
  EXPECT_THAT(output().err(), HasSubstr("No se pudo marcar la anulación del gasto e1: "));
  EXPECT_THAT(output().err(), HasSubstr("no such table: expenses"));
}

// ---- pushes ----

TEST_F(ExpensesTest, TheCreatePushSendsTheStoredExpenseOnce) {
  const records::Expense expense = stored(form("e1"));
  // The second argument holds the purchase's entries, none for a rent expense.
  try_sync::create(expense, {});
  EXPECT_THAT(requests("POST", "expenses"),
              ElementsAre("/api/expenses "
                          R"({"id":"e1","amount":1200,"date":"2024-05-01","category":"rent","paymentMethod":null,)"
                          R"("supplierId":null,"note":null,"inventoryEntries":[]})"));
  // Once the server has accepted the expense, neither its queue row nor a registry entry may
  // remain.
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(outbox::testing::registry_size(), 0u);

  // Stored again: no row was queued, so the push sends nothing.
  try_sync::create(stored(form("e1")), {});
  EXPECT_EQ(backend_.count("POST", "expenses"), 1u);
}

TEST_F(ExpensesTest, TheCreatePushSettlesItsRowByTheReply) {
  struct Case {
    const char* name;
    std::function<void()> script;
    bool row_left;
    bool dead;
  };
  // An inventoryError answer and a 409 both count as delivered, so the row goes. A 404 leaves the
  // row but marks it dead, with one entry in the error log. Being offline leaves a live row and
  // logs nothing.
  const std::vector<Case> cases = {
      {"inventoryError", [this] { server().answer_inventory_error(true); }, false, false},
      {"Conflict", [this] { backend_.script("POST", "expenses").json(Json::object()).status(409).once(); },
       false, false},
      {"404", [this] { backend_.script("POST", "expenses").json({{"message", "no"}}).status(404).once(); },
       true, true},
      {"Network", [this] { go_offline(); }, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("e{}", ++n);
    // The log keeps growing over the cases, so only the difference made by this one is checked.
    const auto log_before = error_log_count();
    const records::Expense expense = stored(form(id));
    c.script();
    try_sync::create(expense, {});
    const auto rows = outbox_rows();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.row.entity_id == id; });
    ASSERT_EQ(row != rows.end(), c.row_left);
    if (c.row_left) {
      EXPECT_EQ(row->dead_at.has_value(), c.dead);
      // Neither outcome counts as an attempt, unlike the unreadable reply in the update test,
      // which raises the counter to 1.
      EXPECT_EQ(row->row.attempts, 0);
      EXPECT_EQ(error_log_count() - log_before, c.dead ? 1 : 0);
    }
    // Rows kept by the 404 and offline cases would otherwise carry over, as would the altered
    // replies and the lost connection.
    exec("DELETE FROM outbox");
    server().answer_inventory_error(false);
    go_online();
  }
}

TEST_F(ExpensesTest, TheUpdatePushSendsItsOwnBodyAndAnUnreadableReplyBacksOff) {
  const records::Expense expense = stored(form("e1"));
  // The create is delivered first, so that the server knows e1 and the update's row is the only
  // one in the queue.
  try_sync::create(expense, {});
  ASSERT_EQ(outbox_count(), 0);

  records::ExpenseUpdate change{700, "2024-05-03", "rent", std::nullopt, std::nullopt, "n"};
  auto [updated, row] = outbox::track_command_changes([&] { return services::update(controller(), "e1", change); });
  ASSERT_TRUE(updated.has_value());
  try_sync::update(row, *updated);
  EXPECT_THAT(requests("PUT", "expenses/{id}"),
              ElementsAre("/api/expenses/e1 "
                          R"({"amount":700,"date":"2024-05-03","category":"rent","paymentMethod":null,)"
                          R"("supplierId":null,"note":"n"})"));
  EXPECT_EQ(outbox_count(), 0);
  // The fake backend really applied the change: it held 1200 after the create.
  EXPECT_EQ(server().record(outbox::test::kBusiness, "expenses", "e1")->at("amount"), 700);

  // A 2xx whose "result" lacks "source" does not read.
  auto [again, second] = outbox::track_command_changes([&] { return services::update(controller(), "e1", change); });
  backend_.script("PUT", "expenses/{id}")
      .json({{"result", {{"id", "e1"}, {"amount", 700}, {"date", "2024-05-03"}, {"category", "rent"}, {"createdAt", "x"}}}})
      .once();
  try_sync::update(second, *again);
  const auto left = outbox_row(*second);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->row.attempts, 1);
  EXPECT_EQ(left->row.last_error, "ParseError");
  // Timestamps of one format and offset sort as text in time order, so a plain string comparison
  // works. Only a lower bound of about 50 seconds is checked, which leaves the exact delay open.
  EXPECT_GT(left->next_attempt_at, util::to_rfc3339(util::now() + std::chrono::seconds(50)));
  EXPECT_FALSE(left->dead_at.has_value());
}

TEST_F(ExpensesTest, TheDeletePushTakesA404AsDone) {
  // This id was never stored, yet the delete succeeds and is still pushed, unlike an update of an
  // unknown id. Its space tests the escaping in the path: "e 1" travels as "e%201".
  auto [done, row] = outbox::track_command_changes([&] { return services::delete_(controller(), "e 1"); });
  ASSERT_TRUE(done.has_value());
  backend_.script("DELETE", "expenses/{id}").json({{"message", "no"}}).status(404).once();
  try_sync::remove(row, "e 1");
  EXPECT_THAT(requests("DELETE", "expenses/{id}"), ElementsAre("/api/expenses/e%201 "));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ExpensesTest, APurchaseWaitsForItsIngredientAndGoesOutWithTheServersId) {
  // The server gives ingredients ids of its own and refuses an expense whose ingredient it does
  // not know. The purchase can thus only succeed after the ingredient's create, and with the new
  // id in its body.
  server().assign_server_ids("ingredients");
  server().require_reference("expenses", "ingredientId", "ingredients", "Insumo(s) no encontrado(s):");
  ingredient("i-local", 0);
  // The ingredient's create is queued by hand and falls due in 20 seconds, so it is still pending
  // when the expense is pushed.
  queue_row("ingredient", "i-local", "create",
            {{"id", "i-local"}, {"name", "Harina"}, {"stock", 0}, {"criticalStock", 0}, {"stokeable", true},
             {"unit", "kg"}},
            util::now() + std::chrono::seconds(20));
  const records::Expense expense = stored(form("e1", "merchandise_supplies", {{"i-local", 5, 900}}));

  try_sync::create(expense, {{"i-local", 5, 900}});
  EXPECT_EQ(backend_.count("POST", "expenses"), 0u) << "it waits behind the ingredient's create";

  make_rows_due();
  // One pass may not be enough, since the expense depends on the ingredient's reply. The limit of
  // three turns a stuck row into a failed count below instead of an endless loop.
  for (int pass = 0; pass < 3 && outbox_count() > 0; ++pass) ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(outbox_count(), 0) << ::testing::PrintToString(server().writes(outbox::test::kBusiness));
  const auto on_server = server().record(outbox::test::kBusiness, "expenses", "e1");
  ASSERT_TRUE(on_server.has_value());
  // The purchase was entered with "i-local"; the id was swapped for the server's before sending.
  EXPECT_EQ(on_server->at("inventoryEntries").at(0).at("ingredientId"), "srv-ingredients-1");
  EXPECT_EQ(server().create_count(outbox::test::kBusiness, "expenses", "e1"), 1);
}

// ---- the server's expenses ----

class ExpenseDownloadTest : public ExpensesTest {
 protected:
  // The void is taken as Json because the tests send it as true, false or a string; null leaves
  // the key out altogether. Each record also carries an entry for ingredient "x", which is not
  // created locally, so recording it would not go unnoticed.
  void on_server(const std::string& id, Json voided_at = nullptr) {
    Json e = {{"id", id},          {"amount", 100},       {"date", "2024-05-01"}, {"category", "rent"},
              {"source", "manual"}, {"createdAt", "2024-05-01T00:00:00+00:00"}, {"inventoryEntries", Json::array({{{"ingredientId", "x"}, {"quantity", 1}}})}};
    if (!voided_at.is_null()) e["voidedAt"] = voided_at;
    backend_.with_state(outbox::test::kBusiness, [&](support::BusinessState& s) { s.upsert("expenses", id, e); });
  }
  void bootstrapped(bool on) { change_settings([&](config::Config& c) { c.bootstrapped = on; }); }
  // Only usable once the voided_at column exists; before that the query itself fails and text()
  // reports it.
  std::optional<std::string> voided(const std::string& id) {
    return text("SELECT voided_at FROM expenses WHERE id = '" + id + "'");
  }
};

TEST_F(ExpenseDownloadTest, TheBackfillFillsAnEmptyBootstrappedBusinessWithoutQueueing) {
  // Three forms of a void: a bare true gets a UTC time set on this side, a timestamp is kept as it
  // is, and false means not voided.
  on_server("e1", true);
  on_server("e2", "2024-06-01T00:00:00+00:00");
  on_server("e3", false);
  server().set_expense_page_size(2);
  bootstrapped(true);
  backfill_expenses();

  // The client asks for 1000 but the server hands out 2 at a time, so three expenses take two
  // requests, the second continuing from e2, the last id of the first page.
  EXPECT_THAT(queries("GET", "expenses"), ElementsAre("limit=1000", "cursor=e2&limit=1000"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses"), 3);
  EXPECT_THAT(*voided("e1"), EndsWith("+00:00"));
  EXPECT_EQ(voided("e2"), "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(voided("e3"), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0) << "the server's entries are not recorded here";
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ExpenseDownloadTest, TheBackfillDoesNothingUnlessBootstrappedAndEmpty) {
  on_server("e1");
  backfill_expenses();  // never bootstrapped
  bootstrapped(false);
  backfill_expenses();
  bootstrapped(true);
  // Now the business is bootstrapped, and this single local row is what stops the backfill.
  exec("INSERT INTO expenses (id, amount, date, category, created_at) VALUES ('local', 1, 'd', 'c', 't')");
  backfill_expenses();
  // Covers all three calls: the conditions are checked before anything is requested.
  EXPECT_EQ(backend_.count("GET", "expenses"), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses"), 1);
}

TEST_F(ExpenseDownloadTest, AFailingThirdPageWritesNothing) {
  for (const char* id : {"e1", "e2", "e3"}) on_server(id);
  server().set_expense_page_size(1);
  server().fail_expense_page(3);
  bootstrapped(true);
  backfill_expenses();
  EXPECT_EQ(backend_.count("GET", "expenses"), 3u);
  // Two pages had already arrived, yet neither is kept. This matters because the backfill only
  // runs on an empty table: storing e1 and e2 would stop the next start from fetching the rest.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses"), 0);
  EXPECT_THAT(output().err(),
              HasSubstr("Backfill de expenses: no se pudo traer del servidor (se reintenta en el próximo arranque): "
                        "HttpStatus(500"));
}

TEST_F(ExpenseDownloadTest, StoredExpensesKeepTheirValuesAndOnlyTheVoidFollows) {
  stored(form("e1"));
  exec("DELETE FROM outbox");
  on_server("e1", "2024-07-01T00:00:00+00:00");
  // Makes the server's amount differ from the local 1200, so the check below can tell which side
  // won.
  backend_.with_state(outbox::test::kBusiness,
                      [](support::BusinessState& s) { (*s.collections["expenses"].find("e1")).second["amount"] = 5; });
  // The download writes to the same tables as the commands, so it runs with the outbox suppressed;
  // otherwise what came from the server could be queued to go back to it.
  ASSERT_TRUE(outbox::with_outbox_suppressed([] { return sync_expenses(); }).has_value());
  EXPECT_EQ(scalar("SELECT amount FROM expenses WHERE id = 'e1'"), 1200);
  EXPECT_EQ(voided("e1"), "2024-07-01T00:00:00+00:00");

  on_server("e1", "");
  ASSERT_TRUE(outbox::with_outbox_suppressed([] { return sync_expenses(); }).has_value());
  EXPECT_EQ(voided("e1"), "2024-07-01T00:00:00+00:00") << "a local void is never cleared";
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ExpenseDownloadTest, PagingEndsWhenTheServerRepeatsTheCursorItWasSent) {
  const Json expense = {{"id", "e1"}, {"amount", 1}, {"date", "d"}, {"category", "c"}, {"source", "manual"},
                        {"createdAt", "t"}};
  struct Case {
    const char* name;
    const char* next_cursor;
    const char* second_request;
  };
  // The scripted reply is the same for every request. The first goes out without a cursor and gets
  // "c1"; the second sends "c1", gets "c1" again and paging stops. An empty cursor is not taken as
  // the end: it is sent once as "cursor=" and stops the same way.
  for (const Case& c : std::vector<Case>{{"a looping cursor", "c1", "cursor=c1&limit=1000"},
                                         {"an empty cursor", "", "cursor=&limit=1000"}}) {
    SCOPED_TRACE(c.name);
    // Requests of the previous case would otherwise be listed with those of this one.
    backend_.clear_journal();
    backend_.script("GET", "expenses").json({{"result", {expense}}, {"nextCursor", c.next_cursor}}).persistent();
    ASSERT_TRUE(outbox::with_outbox_suppressed([] { return sync_expenses(); }).has_value());
    backend_.clear_scripts();
    EXPECT_THAT(queries("GET", "expenses"), ElementsAre("limit=1000", c.second_request));
    // e1 arrives on both pages of both cases and still makes a single row, so a repeated page does
    // no harm.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses"), 1);
  }
}

}  // namespace
}  // namespace belmo::expenses
