// Steps 8 to 15 of a full resync run: the ingredients read before the sales
// and stored after them with the server's read time, the sales download and
// its failure (the back-off, its error-log row, the flag for the gate, the
// end of the run), the recipes, the re-deduction of the sales that reached
// the server after the read, the suppliers, every page of expenses, and the
// business checks between the steps.
#include "resync_stock_fixture.hpp"

#include "config/store.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

namespace belmo::sync::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Cases of steps 8 to 15 that lean on the order of the steps. Each one stages the server's lists
// and the local rows first and then calls run(), so one pass has to read the ingredients, store
// the sales and only afterwards store ingredients and recipes.
class StockStepsTest : public ResyncStockTest {
 protected:
  // A sale listed with the server's times of it.
  static Json timed_sale(const std::string& id, std::optional<std::string> received,
                         std::optional<std::string> committed) {
    Json s = sale(id, "P1", 1);
    // A time that is not given leaves its key out altogether, which is how an element without
    // receivedAt or committedAt looks to the download.
    if (received) s["receivedAt"] = *received;
    if (committed) s["committedAt"] = *committed;
    return s;
  }

  // The server's stock: i-new (20) is missing here, i-old (5) is here with
  // 9; P1 uses 2 of i-new and 1 of i-old.
  void stage_stock() {
    // No local recipe line is added, so P1 has no recipe here while the sales are stored and they
    // deduct nothing then; a later change of i-new can only come from the re-deduction. The stocks
    // 5 and 9 of i-old differ so that a copied server value would show.
    server_ingredient("i-new", 20);
    server_ingredient("i-old", 5);
    local_ingredient("i-old", 9);
    server_recipe("P1", Json::array({{{"ingredientId", "i-new"}, {"quantity", 2}},
                                     {{"ingredientId", "i-old"}, {"quantity", 1}}}));
  }
  std::vector<std::string> snapshot_rows() {
    auto c = connect();
    auto rows = c.query_all("SELECT ingredient_id || '@' || read_at FROM ingredient_snapshot_reads ORDER BY 1",
                            [](const db::Row& r) { return r.text(0); });
    return rows ? *rows : std::vector<std::string>{};
  }
};

TEST_F(StockStepsTest, WithTheServersReadTimeTheSalesCommittedAfterItAreDeductedFromTheNewIngredients) {
  stage_stock();
  // Times are compared to the microsecond: "late" is committed 0.000001 s after this read and
  // counts. When a sale has both times committedAt decides, so "early" does not count although it
  // was received five seconds after the read.
  lists().read_at("2027-01-15T08:00:00.000000Z");
  stage_sales({
      timed_sale("late", "2027-01-15T07:59:00Z", "2027-01-15T08:00:00.000001Z"),  // committed after the read
      timed_sale("early", "2027-01-15T08:00:05Z", "2027-01-15T07:59:59Z"),        // committed before: no
      timed_sale("received-late", "2027-01-15T08:00:03Z", std::nullopt),          // no committedAt: received
      timed_sale("untimed", std::nullopt, std::nullopt),
  });

  EXPECT_TRUE(run());

  // Created from the server's list with its stock, then the two late sales
  // deducted again (2 each); the ingredient this device had keeps its own.
  EXPECT_DOUBLE_EQ(stock("i-new"), 16);
  // P1 also uses i-old, so deducting the two late sales from it would give 7. Only the ingredient
  // created in this run is corrected, and only that one gets a snapshot row.
  EXPECT_DOUBLE_EQ(stock("i-old"), 9);
  EXPECT_EQ(snapshot_rows(), (std::vector<std::string>{"i-new@2027-01-15T08:00:00.000000Z"}));
  EXPECT_TRUE(out_or_err_has("Full resync: 2 venta(s) llegaron al servidor después de leer los insumos"));
  EXPECT_EQ(recipe_of("P1"), (std::vector<std::string>{"i-new:2", "i-old:1"}));
  // The pre-fetched list is the one stored: one ingredient request, before
  // the sales.
  EXPECT_EQ(gets("ingredients"), 1u);
  EXPECT_EQ(gets("suppliers"), 1u);
  EXPECT_EQ(gets("expenses"), 1u);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(StockStepsTest, WithOnlyTheDateHeaderASaleCountsLateWhenReceivedASecondAfterIt) {
  stage_stock();
  lists().omit_read_at();
  const auto server_now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The Date header comes from the backend's own clock, not from the local one the fixture sets,
  // so it is pinned to 08:00:00 as well. The header has whole seconds only, hence the margin: a
  // sale received at 08:00:01 counts, one at 08:00:00.900 may belong to the same second and does
  // not.
  backend_.set_clock([server_now] { return server_now; });
  stage_sales({
      timed_sale("after-1s", "2027-01-15T08:00:01Z", std::nullopt),
      timed_sale("within-1s", "2027-01-15T08:00:00.900Z", std::nullopt),
      timed_sale("committed-only", "2027-01-15T07:59:00Z", "2027-01-15T09:00:00Z"),  // committedAt unused
  });

  EXPECT_TRUE(run());

  // One late sale of one P1 takes 2 of the 20 units.
  EXPECT_DOUBLE_EQ(stock("i-new"), 18);
  EXPECT_TRUE(snapshot_rows().empty());
  EXPECT_TRUE(out_or_err_has("Full resync: 1 venta(s) llegaron al servidor después de leer los insumos"));
}

TEST_F(StockStepsTest, AFailedPreFetchFetchesTheIngredientsAfterTheSalesWithoutSnapshotOrReDeduction) {
  stage_stock();
  lists().read_at("2027-01-15T08:00:00.000000Z");
  stage_sales({timed_sale("late", std::nullopt, "2027-01-15T08:00:30Z")});
  // Only the first request fails; the second one, after the sales, gets the staged list.
  backend_.script("GET", "ingredients").status(500).json({{"message", "caído"}}).once();

  EXPECT_TRUE(run());

  EXPECT_TRUE(err_has("Full resync: no se pudieron pedir los insumos antes de las ventas ("));
  EXPECT_TRUE(err_has("); se piden después"));
  // The journal holds every request, so it is reduced to the two paths whose relative order
  // matters here.
  const auto journal = backend_.journal();
  std::vector<std::string> order;
  for (const auto& r : journal) {
    if (r.method == "GET" && (r.api_path() == "ingredients" || r.api_path() == "sales")) {
      order.emplace_back(r.api_path());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ingredients", "sales", "ingredients"}));
  // "late" is committed 30 seconds after the staged read time, so a re-deduction would leave 18. A
  // list asked for after the sales needs no such correction.
  EXPECT_DOUBLE_EQ(stock("i-new"), 20);
  EXPECT_TRUE(snapshot_rows().empty());
  EXPECT_FALSE(out_or_err_has("venta(s) llegaron al servidor"));
}

TEST_F(StockStepsTest, AFailingSalesDownloadBacksOffAndEndsTheRunBeforeTheIngredients) {
  stage_stock();
  backend_.script("GET", "sales").status(500).json({{"message", "caído"}}).persistent();

  // The delay doubles with each failure in a row, the count being kept in the configuration
  // between runs. Expected next attempts: 08:00:00 + 30 s = 08:00:30, 08:10:00 + 60 s = 08:11:00,
  // 08:20:00 + 120 s = 08:22:00.
  const std::chrono::seconds expected_delays[] = {30s, 60s, 120s};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt + 1);
    // The fixture lowers the flag only around a whole test, so it is lowered here too; otherwise
    // the second and third attempts would pass on the value left by the first.
    resync::sales_bootstrap_failed().store(false);
    clock().set(kNow + std::chrono::minutes(10 * attempt));
    const util::Instant failed_at = util::now();

    EXPECT_FALSE(run());

    EXPECT_TRUE(resync::sales_bootstrap_failed().load());
    const auto backoff = config::config_snapshot().bootstrap_backoff;
    ASSERT_TRUE(backoff.has_value());
    EXPECT_EQ(backoff->failures, static_cast<std::uint32_t>(attempt + 1));
    const std::string next = util::to_rfc3339(failed_at + expected_delays[attempt]);
    EXPECT_EQ(backoff->next_attempt_at, next);

    const auto rows = error_log();
    // Each attempt adds its own row, and the row names no sale because the download failed as a
    // whole.
    ASSERT_EQ(rows.size(), static_cast<size_t>(attempt + 1));
    const auto& row = rows.back();
    EXPECT_EQ(row.severity, "warning");
    EXPECT_EQ(row.operation, "download");
    EXPECT_EQ(row.message, "La descarga inicial de ventas está fallando; el bootstrap se reintenta con espera");
    EXPECT_EQ(row.source, "sincronizer::run_full_resync");
    EXPECT_EQ(row.entity, "sale");
    EXPECT_EQ(row.entity_id, std::nullopt);
    ASSERT_TRUE(row.details.has_value());
    EXPECT_TRUE(row.details->ends_with("; próximo intento: " + next)) << *row.details;
    EXPECT_NE(next.find("+00:00"), std::string::npos);
  }
  EXPECT_TRUE(err_has("Full resync: fallo sincronizando ventas: "));
  EXPECT_TRUE(err_has("; el bootstrap queda pendiente y se rehace en la próxima pasada"));
  // Steps 10 to 15 never ran.
  EXPECT_EQ(gets("ingredients"), 3u);
  EXPECT_EQ(gets("inventory/recipes"), 0u);
  EXPECT_EQ(gets("suppliers"), 0u);
  EXPECT_EQ(gets("expenses"), 0u);
  // The helper gives -1 for an ingredient that has no row here: the list is pre-fetched in every
  // attempt, but storing it comes after the sales and is never reached.
  EXPECT_DOUBLE_EQ(stock("i-new"), -1);
}

TEST_F(StockStepsTest, RecipesAreReplacedInReplyOrderUntilOneFails) {
  insert_product("P0", "Pan");
  insert_product("P3", "Té");
  insert_product("P4", "Agua");
  local_ingredient("i1", 10);
  local_ingredient("i2", 10);
  // All five products start with the same line, so whatever still reads "i1:1" after the run was
  // not touched.
  for (const char* product : {"P0", "P1", "P2", "P3", "P4"}) local_recipe_line(product, "i1", 1);
  server_recipe("P0", Json::array());                                                      // removed
  server_recipe("P1", Json::array({{{"ingredientId", "i2"}, {"quantity", 3}}}));           // replaced
  server_recipe("P2", Json::array({{{"ingredientId", "no-such"}, {"quantity", 1}}}));      // fails
  server_recipe("P3", Json::array({{{"ingredientId", "i2"}, {"quantity", 5}}}));           // not reached
  stage_sales({});

  // Unlike a failed sales download, a failed recipes step does not make the run return false.
  EXPECT_TRUE(run());

  EXPECT_TRUE(recipe_of("P0").empty());
  EXPECT_EQ(recipe_of("P1"), (std::vector<std::string>{"i2:3"}));
  // The failed replacement leaves the old recipe whole; it is not emptied on the way to the new
  // one.
  EXPECT_EQ(recipe_of("P2"), (std::vector<std::string>{"i1:1"}));
  EXPECT_EQ(recipe_of("P3"), (std::vector<std::string>{"i1:1"}));
  // P4 is not in the reply at all, which keeps its recipe, whereas the empty component list of P0
  // removes it.
  EXPECT_EQ(recipe_of("P4"), (std::vector<std::string>{"i1:1"}));
  EXPECT_TRUE(err_has("sync_recipes: no se pudo guardar la receta del producto P2: Unknown"));
  EXPECT_TRUE(err_has("Full resync: fallo sincronizando recetas: ParseError"));
  // The run goes on after the recipes.
  EXPECT_EQ(gets("suppliers"), 1u);
  EXPECT_EQ(gets("expenses"), 1u);
}

TEST_F(StockStepsTest, ExpensesOfEveryPageAreCreatedWithTheirVoidsAndNoStockMoves) {
  local_ingredient("i1", 10);
  // One expense per page makes three requests out of three expenses. The client still asks for
  // 1000 each time, so it has to go by the cursor and not by a page being shorter than its limit.
  server().set_expense_page_size(1);
  const auto expense = [](const std::string& id, Json voided_at) {
    Json e = {{"id", id},         {"amount", 12000},          {"date", "2027-01-14"},
              {"category", "merchandise_supplies"}, {"source", "manual"}, {"createdAt", "2027-01-14T10:00:00Z"},
              {"inventoryEntries", {{{"ingredientId", "i1"}, {"quantity", 4}}}}};
    if (!voided_at.is_discarded()) e["voidedAt"] = std::move(voided_at);
    return e;
  };
  backend_.with_state(outbox::test::kBusiness, [&](support::BusinessState& state) {
    // The three forms of voidedAt: a text is stored as it came, true becomes the local time of the
    // run, and false means not voided.
    state.upsert("expenses", "e1", expense("e1", "2024-03-01T10:00:00Z"));
    state.upsert("expenses", "e2", expense("e2", true));
    state.upsert("expenses", "e3", expense("e3", false));
  });
  stage_sales({});

  EXPECT_TRUE(run());

  const auto pages = backend_.requests("GET", "expenses");
  ASSERT_EQ(pages.size(), 3u);
  // The pairs of each request (the client does not fix their order).
  const auto pairs = [](const std::string& query) {
    std::set<std::string> out;
    // For "limit=1000&cursor=e1" (20 characters) the first pair ends at 10 and the second starts
    // at 11. No further '&' is found, so min() gives 20, the next start is 21 and the loop ends.
    for (size_t start = 0; start <= query.size();) {
      const size_t end = std::min(query.find('&', start), query.size());
      out.insert(query.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  EXPECT_EQ(pairs(pages[0].query), (std::set<std::string>{"limit=1000"}));
  EXPECT_EQ(pairs(pages[1].query), (std::set<std::string>{"limit=1000", "cursor=e1"}));
  EXPECT_EQ(pairs(pages[2].query), (std::set<std::string>{"limit=1000", "cursor=e2"}));
  EXPECT_EQ(text("SELECT voided_at FROM expenses WHERE id = 'e1'"), "2024-03-01T10:00:00Z");
  EXPECT_EQ(text("SELECT voided_at FROM expenses WHERE id = 'e2'"), util::to_rfc3339(kNow));
  EXPECT_EQ(text("SELECT voided_at FROM expenses WHERE id = 'e3'"), "NULL");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements"), 0);
  // Each expense carries an entry of 4 units of i1; applying even one would give 14.
  EXPECT_DOUBLE_EQ(stock("i1"), 10);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(StockStepsTest, SuppliersFollowThePruneSwitch) {
  exec("INSERT INTO suppliers (id, name) VALUES ('sup-gone', 'Viejo'), ('sup-used', 'Usado'), ('sup-same', 'Antes')");
  // This expense refers to sup-used, which is what separates it from sup-gone: the server lists
  // neither of them.
  exec("INSERT INTO expenses (id, amount, date, category, supplier_id, created_at) VALUES "
       "('e-local', 1, '2027-01-14', 'otros', 'sup-used', '2027-01-14T10:00:00+00:00')");
  backend_.with_state(outbox::test::kBusiness, [](support::BusinessState& state) {
    state.upsert("suppliers", "sup-new", {{"id", "sup-new"}, {"name", "Nuevo"}});
    state.upsert("suppliers", "sup-same", {{"id", "sup-same"}, {"name", "Después"}});
  });
  stage_sales({});

  // Without prune only missing suppliers are created; a different name on the server is ignored.
  EXPECT_TRUE(run(false));
  EXPECT_EQ(text("SELECT name FROM suppliers WHERE id = 'sup-new'"), "Nuevo");
  EXPECT_EQ(text("SELECT name FROM suppliers WHERE id = 'sup-same'"), "Antes");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM suppliers WHERE id = 'sup-gone'"), 1);

  // The second run starts from what the first one left. With prune the server's name wins and
  // unlisted suppliers go, except the one an expense still uses.
  EXPECT_TRUE(run(true));
  EXPECT_EQ(text("SELECT name FROM suppliers WHERE id = 'sup-same'"), "Después");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM suppliers WHERE id = 'sup-gone'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM suppliers WHERE id = 'sup-used'"), 1);
}

// The business checks: a switch that starts during a step ends the run at
// the next check, with false, whatever the step did.
TEST_F(StockStepsTest, ASwitchStartingDuringAStepEndsTheRunAtTheNextCheck) {
  struct Case {
    const char* during;                 // the request during which the switch starts
    std::vector<std::string> not_sent;  // what the run no longer asks
    bool ingredient_stored;             // whether step 10 ran
  };
  // The order of the cases matters: i-sw stays in the database once stored, so the two cases that
  // expect it to be absent must come first. The last case has nothing left to skip and still
  // expects false, because a check also follows the expenses.
  const Case cases[] = {
      {"ingredients", {"sales", "inventory/recipes", "suppliers", "expenses"}, false},
      {"sales", {"inventory/recipes", "suppliers", "expenses"}, false},
      {"inventory/recipes", {"suppliers", "expenses"}, true},
      {"suppliers", {"expenses"}, true},
      {"expenses", {}, true},
  };
  std::string flip_at;
  for (const char* path : {"ingredients", "sales", "inventory/recipes", "suppliers", "expenses"}) {
    const std::string p = path;
    // flip_at is captured by reference, so the routes are registered once and each case only
    // changes the path.
    backend_.route("GET", support::PathPattern(p), [p, &flip_at](const support::Request&, support::BusinessState&) {
      // The switch is raised while the request is being answered and the reply is still a valid
      // one, so the step itself can succeed and it is the check after it that ends the run.
      if (p == flip_at) scope::switches_waiting().store(1);
      Json list = Json::array();
      if (p == "ingredients") {
        list.push_back({{"id", "i-sw"}, {"name", "Sal"}, {"stock", 3}, {"criticalStock", 0}, {"stokeable", true},
                        {"unit", "u"}});
      }
      return support::Reply::json({{"result", list}});
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    // A switch left waiting by the previous case would end this run before it reached its own
    // request.
    scope::switches_waiting().store(0);
    backend_.clear_journal();
    flip_at = c.during;

    EXPECT_FALSE(run());

    EXPECT_EQ(gets(c.during), 1u);
    for (const auto& path : c.not_sent) EXPECT_EQ(gets(path), 0u) << path;
    EXPECT_EQ(stock("i-sw") >= 0, c.ingredient_stored);
    // Being stopped by a switch is not a failed download, even when it happens during the sales
    // request.
    EXPECT_FALSE(resync::sales_bootstrap_failed().load());
  }
  scope::switches_waiting().store(0);
  flip_at.clear();
  // With no switch waiting the same routes let the run reach its end, so the false results above
  // come from the switch alone.
  EXPECT_TRUE(run());
}

}  // namespace
}  // namespace belmo::sync::test
