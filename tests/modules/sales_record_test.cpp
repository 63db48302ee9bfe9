// Recording a sale: the items, the recipe deduction and its stock effect, the
// own-order mark, the upload row, duplicates and failures that leave nothing.
#include "modules/sales/record_sale.hpp"
#include "modules/sales/push.hpp"
#include "modules/sales/repository.hpp"
#include "outbox/drain.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "http/api_client.hpp"
#include "outbox/outbox_fixture.hpp"
#include "runtime/background.hpp"
#include "support/eventually.hpp"
#include "support/query_plans.hpp"
#include "support/statement_compiles.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace belmo::sales {
namespace {

using records::Destination;
using records::SaleCreate;
using records::SaleItemCreate;

class SalesRecordTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    repo_.emplace(*pool);
    exec("INSERT INTO products (id, name, price) VALUES ('pan', 'Pan', 2500), ('cafe', 'Café', 3000)");
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('harina', 'Harina', 10), ('leche', 'Leche', 4), "
         "('azucar', 'Azúcar', 7)");
  }

  void TearDown() override {
    http::testing::set_default_limits(std::chrono::seconds(5), std::chrono::seconds(10));
    OutboxTest::TearDown();
  }

  const SaleRepository& repo() { return *repo_; }

  // Drain passes until the queue is empty (at most `passes`), rows made due
  // before each.
  void drain_until_empty(int passes = 6) {
    for (int i = 0; i < passes && outbox_count() > 0; ++i) {
      make_rows_due();
      auto done = outbox::drain();
      ASSERT_TRUE(done.has_value()) << http::command_error_debug_fmt(done.error());
    }
  }

  static SaleCreate sale(std::optional<std::string> id, std::vector<SaleItemCreate> items) {
    SaleCreate s;
    s.id = std::move(id);
    s.items = std::move(items);
    s.destination = Destination::Llevar;
    return s;
  }
  static SaleItemCreate item(std::string product, std::uint16_t quantity, std::uint32_t price = 2500) {
    return SaleItemCreate{.product_id = std::move(product), .quantity = quantity, .product_unit_price = price,
                          .product_name = "x"};
  }

  double stock(const std::string& ingredient) {
    auto c = connect();
    auto v = c.query_one("SELECT CAST(stock AS REAL) FROM ingredients WHERE id = ?",
                         [](const db::Row& r) { return r.real(0); }, ingredient);
    return v ? *v : -1;
  }

  std::string text(const std::string& sql) {
    auto c = connect();
    auto v = c.query_one(sql, [](const db::Row& r) { return r.text(0); });
    if (!v) ADD_FAILURE() << sql << ": " << v.error().text();
    return v ? *v : std::string();
  }

  std::int64_t count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }

  std::optional<SaleRepository> repo_;
};

TEST_F(SalesRecordTest, LocalSaleStoresItemsDeductsSummedRecipeAndQueuesItsUpload) {
  // The recipe quantity stored as text is read as a number.
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', '0.5')");
  auto stored = repo().create(sale("s1", {item("pan", 2), item("pan", 3), item("cafe", 1)}), true);
  ASSERT_TRUE(stored.has_value());

  EXPECT_DOUBLE_EQ(stock("harina"), 7.5);
  EXPECT_DOUBLE_EQ(stock("leche"), 4);
  EXPECT_EQ(text("SELECT lines || '|' || source || '|' || server_ingredients FROM sale_stock_effects"),
            R"({"harina":2.5}|local|[])");

  EXPECT_EQ(stored->id, "s1");
  EXPECT_EQ(stored->status, 1);
  EXPECT_EQ(stored->payment_method, 0);
  ASSERT_EQ(stored->items.size(), 3u);
  EXPECT_EQ(stored->items[0].total_price + stored->items[1].total_price, 12500u);

  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "sale");
  EXPECT_EQ(rows[0].row.op, "create");
  EXPECT_EQ(rows[0].row.entity_id, "s1");
  EXPECT_EQ(rows[0].row.attempts, 0);
  EXPECT_EQ(rows[0].next_attempt_at, text("SELECT created_at FROM outbox"));
  const auto payload = nlohmann::json::parse(rows[0].row.payload);
  EXPECT_EQ(payload["paymentMethod"], 0);
  EXPECT_EQ(payload["status"], 1);
  EXPECT_TRUE(payload["orderNumber"].is_null());
  ASSERT_EQ(payload["items"].size(), 3u);
  EXPECT_EQ(payload["items"][1]["totalPrice"], 7500);
  EXPECT_EQ(payload["items"][1]["saleId"], "s1");
  for (const auto& line : payload["items"]) EXPECT_EQ(line["id"].get<std::string>().size(), 36u);
  // Each item keeps one id of its own: the stored row's, the answer's and the
  // upload's are the same.
  std::set<std::string> item_ids;
  for (std::size_t i = 0; i < stored->items.size(); ++i) {
    EXPECT_EQ(payload["items"][i]["id"], stored->items[i].id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items WHERE id = '" + stored->items[i].id + "'"), 1);
    item_ids.insert(stored->items[i].id);
  }
  EXPECT_EQ(item_ids.size(), 3u);
  EXPECT_FALSE(payload.contains("orderId"));
  // A sale without a payment method keeps NULL in its row; it is read and
  // uploaded as 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE payment_method IS NULL"), 1);
  // The drain is woken and the front end told.
  EXPECT_EQ(events("sync-queue-changed").size(), 1u);
}

TEST_F(SalesRecordTest, ASaleOnAWarmConnectionCompilesNoStatement) {
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', 0.5), "
       "('cafe', 'leche', 1), ('cafe', 'azucar', 0.25)");
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  std::optional<support::StatementCompiles> compiles;
  {
    // The connection the sales below take: the one given back last.
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    compiles.emplace(lease->connection().handle());
  }
  auto record = [&](const std::string& id) {
    auto stored = repo().create(sale(id, {item("pan", 2), item("cafe", 1), item("pan", 1)}), true);
    ASSERT_TRUE(stored.has_value()) << id;
  };
  record("warm-1");  // the counter expired every statement of the connection
  record("warm-2");
  compiles->clear();
  // Nor does it hash the text of one: each is found by the address of its
  // text (a text made anew for each sale would be looked up by its hash).
  const std::uint64_t hashed = db::testing::statement_lookups_by_text();
  record("counted");
  EXPECT_EQ(db::testing::statement_lookups_by_text() - hashed, 0u);
  EXPECT_TRUE(compiles->questions().empty()) << compiles->text();
  EXPECT_EQ(count("sales"), 3);
  compiles.reset();
}

TEST_F(SalesRecordTest, IngredientCheckSplitsHeldFromMissingAndSkippedIngredientsAreLeftOut) {
  // Recipes of ingredients this database does not hold.
  auto c = connect();
  ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF").has_value());
  ASSERT_TRUE(c.execute("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', 1), "
                        "('pan', 'zeta', 1), ('pan', 'levadura', 2), ('pan', 'leche', 1), ('cafe', 'grano', 1)")
                  .has_value());

  struct Case {
    std::string id;
    std::string product;
    bool check;
    SkippedByCount skipped;
    std::string effect;
    double harina;
    double leche;
  };
  const std::vector<Case> cases = {
      {"held", "pan", true, {{"leche", 1}}, R"({"harina":1.0}|local|["levadura","zeta"])", 9, 4},
      {"none-held", "cafe", true, {}, "{}|server|[]", 9, 4},
      {"unchecked", "pan", false, {{"zeta", 3}}, R"({"harina":1.0,"leche":1.0,"levadura":2.0}|local|[])", 8, 3},
  };
  for (const auto& k : cases) {
    auto stored = repo().insert_sale(sale(k.id, {item(k.product, 1)}), false, k.check, k.skipped);
    ASSERT_TRUE(stored.has_value()) << k.id;
    EXPECT_EQ(text("SELECT lines || '|' || source || '|' || server_ingredients FROM sale_stock_effects WHERE "
                   "sale_id = '" + k.id + "'"),
              k.effect)
        << k.id;
    EXPECT_DOUBLE_EQ(stock("harina"), k.harina) << k.id;
    EXPECT_DOUBLE_EQ(stock("leche"), k.leche) << k.id;
  }
  // Not local: nothing queued, nobody woken.
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(events("sync-queue-changed").empty());
}

TEST_F(SalesRecordTest, OnlyAnOrderSaleMadeHereGetsTheOwnOrderMarkAndItsOrderId) {
  for (const char* id : {"order-42", "orden-1", "order", "ORDER-7"}) {
    ASSERT_TRUE(repo().create(sale(std::string(id), {item("pan", 1)}), true).has_value()) << id;
  }
  ASSERT_TRUE(repo().create(sale(std::string("order-43"), {item("pan", 1)}), false).has_value());

  EXPECT_EQ(text("SELECT group_concat(sale_id) FROM own_order_sales"), "order-42");
  for (const auto& r : outbox_rows()) {
    const auto payload = nlohmann::json::parse(r.row.payload);
    if (r.row.entity_id == "order-42") {
      EXPECT_EQ(payload["orderId"], "42");
    } else {
      EXPECT_FALSE(payload.contains("orderId")) << r.row.entity_id;
    }
  }
  EXPECT_EQ(outbox_count(), 4);
}

TEST_F(SalesRecordTest, ADuplicateIdWritesNothingAndReturnsTheStoredSale) {
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', 1)");
  auto first = repo().create(sale("dup", {item("pan", 2)}), true);
  ASSERT_TRUE(first.has_value());
  output().clear();

  auto again = repo().create(sale("dup", {item("pan", 5), item("cafe", 1)}), true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_DOUBLE_EQ(stock("harina"), 8);
  EXPECT_EQ(count("sale_items"), 1);
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_NE(output().err().find("Insert sale skipped: sale dup already exists."), std::string::npos);
}

TEST_F(SalesRecordTest, AFailureInsideTheTransactionLeavesNoTraceOfTheSale) {
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', 1)");
  struct Case {
    std::string trigger;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CREATE TRIGGER boom BEFORE INSERT ON sale_items BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "Insert sale item error: "},
      {"CREATE TRIGGER boom BEFORE UPDATE ON ingredients BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "Update ingredient stock error: "},
      {"CREATE TRIGGER boom BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'boom'); END", "Insert outbox error: "},
  };
  for (const auto& k : cases) {
    exec(k.trigger);
    output().clear();
    auto stored = repo().create(sale(std::string("order-9"), {item("pan", 2)}), true);
    ASSERT_FALSE(stored.has_value()) << k.message;
    EXPECT_EQ(stored.error(), CommandError::unknown());
    EXPECT_NE(output().err().find(k.message), std::string::npos) << output().err();
    for (const char* table : {"sales", "sale_items", "sale_stock_effects", "own_order_sales", "outbox"}) {
      EXPECT_EQ(count(table), 0) << table << " after " << k.message;
    }
    EXPECT_DOUBLE_EQ(stock("harina"), 10) << k.message;
    exec("DROP TRIGGER boom");
  }
}

// A creation time is stored, answered and queued as it was given; the day
// windows compare its copy in the canonical form of its instant.
TEST_F(SalesRecordTest, CreationTimesAreKeptAsGivenBesideTheirComparedCopy) {
  clock(*util::parse_rfc3339("2027-03-04T05:06:07.250Z"));
  struct Case {
    std::optional<std::string> given;
    std::string stored;
    std::string compared;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00-05:00", "2024-05-01T10:00:00-05:00", "2024-05-01T15:00:00+00:00"},
      {"2024-05-01T09:00:00+05:00", "2024-05-01T09:00:00+05:00", "2024-05-01T04:00:00+00:00"},
      {"2024-05-01T15:00:00.5Z", "2024-05-01T15:00:00.5Z", "2024-05-01T15:00:00.500+00:00"},
      {"ayer", "ayer", "ayer"},  // unreadable: compared as it is
      {std::nullopt, "2027-03-04T05:06:07.250+00:00", "2027-03-04T05:06:07.250+00:00"},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string id = fmt::format("t{}", n++);
    auto s = sale(id, {});
    s.created_at = k.given;
    auto stored = repo().create(s, true);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->created_at, k.stored);
    const auto rows = outbox_rows();
    EXPECT_EQ(nlohmann::json::parse(rows.back().row.payload)["createdAt"], k.stored);
    EXPECT_EQ(text("SELECT created_at || ' ' || created_at_utc FROM sales WHERE id = '" + id + "'"),
              k.stored + " " + k.compared);
  }
}

TEST_F(SalesRecordTest, AProductIdMadeOfDigitsReadsBackAsText) {
  exec("INSERT INTO products (id, name, price) VALUES ('42', 'Té', 1000)");
  auto stored = repo().create(sale("digits", {item("42", 1)}), true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->items[0].product_id, "42");
  auto all = repo().get_by_range(util::Instant::min() + std::chrono::hours(1), util::Instant::max() - std::chrono::hours(1));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].items[0].product_id, "42");
}

TEST_F(SalesRecordTest, ItemTotalsHoldAtTheLargestAmountInsteadOfWrapping) {
  auto stored = repo().create(sale("big", {item("pan", 2, 4'294'967'295u)}), true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->items[0].total_price, 4'294'967'295u);
  EXPECT_EQ(nlohmann::json::parse(outbox_rows()[0].row.payload)["items"][0]["totalPrice"], 4'294'967'295u);
}

// A sale recorded for its own push carries that push's first-send stamp in
// its own commit: the push then sends at once, even while another writer
// holds the file, and only its settlement waits for the writer. A sale left
// to the drain is stamped only when it is sent.
TEST_F(SalesRecordTest, ASaleRecordedForItsOwnPushIsStampedWithItAndItsPushSendsWithoutTheWriter) {
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', 1)");
  const auto stamp_of = [&](const std::string& id) {
    return text("SELECT COALESCE(first_sent_at, 'none') FROM sale_stock_effects WHERE sale_id = '" + id + "'");
  };
  bool stamped = true;
  ASSERT_TRUE(repo().create(sale("to-drain", {item("pan", 1)}), true, DrainWake::AtCommit, nullptr, &stamped));
  EXPECT_FALSE(stamped);
  EXPECT_EQ(stamp_of("to-drain"), "none");

  auto own = repo().create(sale("own", {item("pan", 1)}), true, DrainWake::ByOwnPush, nullptr, &stamped);
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(stamped);
  EXPECT_TRUE(util::parse_rfc3339(stamp_of("own")).has_value()) << stamp_of("own");

  auto holder = db::acquire_pooled_writer();
  ASSERT_TRUE(holder.has_value()) << holder.error();
  std::thread push([copy = *own] {
    const runtime::JobWorkScope job;  // as scope::spawn_with_origin runs it
    try_sync::create_stamped(copy);
  });
  const bool sent =
      support::eventually([&] { return server().sale_arrival_count(outbox::test::kBusiness, "own") == 1; });
  holder = std::unexpected(std::string("released"));
  push.join();
  EXPECT_TRUE(sent) << "the push waited for the writer before its request";
  EXPECT_EQ(server().sale_recorded_count(outbox::test::kBusiness, "own"), 1);
  EXPECT_TRUE(sale_synced_at("own").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 'own'"), 0);
}

// The statements a sale recorded for its own push runs on the writer, from
// its lease to its commit: its rows, its stock, its upload row (at the next
// seq, in the insert) and its read-back, in one statement. The first-send stamp goes in with
// the stock effect, at the sale's own moment; the lease asks nothing of the
// connection. An effect already here for the id takes the stamp where it
// has none.
TEST_F(SalesRecordTest, ASaleForItsOwnPushRunsOneStatementForEachRowAndIsStampedWithItsEffect) {
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('pan', 'harina', 0.5), "
       "('cafe', 'leche', 1)");
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  const auto record = [&](const std::string& id) {
    bool stamped = false;
    auto stored = repo().create(sale(id, {item("pan", 2), item("cafe", 1)}), true, DrainWake::ByOwnPush, nullptr,
                                &stamped);
    EXPECT_TRUE(stored.has_value()) << id;
    EXPECT_TRUE(stamped) << id;
  };
  record("warm");
  // The writer the sale takes, counted through its handle (a lease moves
  // the connection, not the handle).
  const auto runs_on_writer = [&](sqlite3** handle) {
    auto lease = (*pool)->acquire_writer();
    EXPECT_TRUE(lease.has_value()) << lease.error().text();
    if (!lease) return 0LL;
    if (*handle == nullptr) *handle = lease->connection().handle();
    EXPECT_EQ(lease->connection().handle(), *handle) << "the sale took another connection";
    return support::statement_status_total(lease->connection(), SQLITE_STMTSTATUS_RUN);
  };
  sqlite3* writer = nullptr;
  const long long before = runs_on_writer(&writer);
  record("counted");
  const long long ran = runs_on_writer(&writer) - before;
  // BEGIN; the sale; its two lines; the two recipes; the effect; the two
  // ingredients; the upload row; the read-back (the sale and its lines, as
  // written: nothing decoded again); COMMIT.
  EXPECT_EQ(ran, 12);
  EXPECT_EQ(text("SELECT (first_sent_at = deducted_at) || ' ' || (first_sent_at = outbox.created_at) "
                 "FROM sale_stock_effects JOIN outbox ON outbox.entity_id = sale_id WHERE sale_id = 'counted'"),
            "1 1");
  EXPECT_EQ(text("SELECT group_concat(seq, ',') FROM (SELECT seq FROM outbox ORDER BY seq)"), "1,2");

  exec("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients) "
       "VALUES ('known', '{}', 'server', '2024-05-01T10:00:00Z', '[]')");
  record("known");
  EXPECT_TRUE(util::parse_rfc3339(text("SELECT first_sent_at FROM sale_stock_effects WHERE sale_id = 'known'")))
      << "an effect already here is stamped too";
}

TEST_F(SalesRecordTest, ASaleMadeOfflineIsUploadedOnceWhenTheBackendComesBack) {
  go_offline();
  ASSERT_TRUE(repo().create(sale("off-1", {item("pan", 1)}), true).has_value());
  (void)outbox::drain();
  EXPECT_EQ(server().sale_recorded_count(outbox::test::kBusiness, "off-1"), 0);
  go_online();
  drain_until_empty();
  EXPECT_EQ(server().sale_recorded_count(outbox::test::kBusiness, "off-1"), 1);
  EXPECT_EQ(server().sale_arrival_count(outbox::test::kBusiness, "off-1"), 1);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(sale_synced_at("off-1").has_value());
}

TEST_F(SalesRecordTest, ASaleWhoseReplyIsLostIsSentAgainAndRecordedOnce) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(repo().create(sale("lost-1", {item("pan", 1)}), true).has_value());
  http::testing::set_default_limits(2s, 300ms);
  server().lose_reply_after_commit("POST", "sales/batch", 900ms);
  (void)outbox::drain();
  EXPECT_EQ(server().sale_recorded_count(outbox::test::kBusiness, "lost-1"), 1);
  ASSERT_EQ(outbox_count(), 1) << "the reply never arrived";

  http::testing::set_default_limits(5s, 10s);
  drain_until_empty();
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().sale_recorded_count(outbox::test::kBusiness, "lost-1"), 1);
  EXPECT_TRUE(sale_synced_at("lost-1").has_value());
}

}  // namespace
}  // namespace belmo::sales
