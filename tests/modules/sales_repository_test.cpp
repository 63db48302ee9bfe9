// The sale repository's reads and writes, the stock-effect statements, the
// order-sale queries, the upload settlement and the small lookups.
#include "modules/sales/lookups.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/repository.hpp"
#include "modules/sales/settlement.hpp"
#include "modules/sales/stock_effects.hpp"
#include "outbox/outbox_fixture.hpp"
#include "util/time.hpp"
#include "util/local_zone.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace belmo::sales {
namespace {

using util::Instant;

// Takes only literals in RFC 3339 form, because the parse result is dereferenced without a check.
Instant sales_at(const char* text) { return *util::parse_rfc3339(text); }

// Sets TZ for one test and puts it back.
class ScopedZone {
 public:
  // Copies the old TZ into a std::string before setenv, because the pointer from getenv may stop
  // being valid once the variable changes. The reload comes after setenv so that the zone is read
  // from the new value.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    util::LocalZone::reload();
  }
  // An unset TZ is put back with unsetenv and not as an empty string, since the two mean different
  // things to the C library. The reload then makes the following tests see the restored zone.
  ~ScopedZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    util::LocalZone::reload();
  }

 private:
  // Holds no value when TZ was not set on entry, which the destructor tells apart from a TZ that
  // was set to an empty string.
  std::optional<std::string> old_;
};

// Gives each test a SaleRepository over the fixture's database pool. Rows are mostly written by
// SQL on separate connections, so the repository's reads are checked against data it did not write
// itself.
class SalesRepositoryTest : public outbox::test::OutboxTest {
 protected:
  // The base SetUp must run first, since the pool is asked for after it. A failed ASSERT here ends
  // SetUp, and GoogleTest then skips the test body, so the tests may use pool_ and repo_
  // unchecked.
  void SetUp() override {
    OutboxTest::SetUp();
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
    repo_.emplace(pool_);
    // The sale items written by these tests name 'p' as their product.
    exec("INSERT INTO products (id, name, price) VALUES ('p', 'P', 1000)");
  }

  const SaleRepository& repo() { return *repo_; }

  // A sale row (and one item of `price` × `quantity`) written directly.
  void put_sale(const std::string& id, const std::string& created_at, int status = 1, std::int64_t price = 1000,
                std::int64_t quantity = 1, const std::string& destination = "Mesa") {
    // created_at_utc is derived from created_at with comparable_rfc3339, so both columns describe
    // the same instant. A caller that varies created_at therefore moves the sale in time
    // consistently.
    auto c = connect();
    ASSERT_TRUE(c.execute_with("INSERT INTO sales (id, created_at, status, payment_method, destination, "
                               "created_at_utc) VALUES (?, ?, ?, 1, ?, ?)",
                               id, created_at, std::int64_t{status}, destination, util::comparable_rfc3339(created_at))
                    .has_value());
    // The item id is the sale id plus "-i", unique as long as sale ids are. No line total is
    // stored: 2500 × 3 has to come back as 7500 from the read.
    ASSERT_TRUE(c.execute_with("INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, "
                               "sale_id) VALUES (?, 'p', 'P', ?, ?, ?)",
                               id + "-i", price, quantity, id)
                    .has_value());
  }

  // Keeps the order of the input, so comparing its result checks the sort order as well as which
  // sales were returned.
  static std::vector<std::string> ids_of(const std::vector<records::Sale>& sales) {
    std::vector<std::string> out;
    for (const auto& s : sales) out.push_back(s.id);
    return out;
  }

  db::SharedPool pool_;
  // Optional because the repository needs the pool, which is not known until SetUp has run.
  std::optional<SaleRepository> repo_;
};

TEST_F(SalesRepositoryTest, TheBusinessDayStartsAtThreeLocalTime) {
  ScopedZone zone("EST5");  // UTC-05:00, no clock changes
  // In this zone 03:00 local is 08:00 UTC. 07:30Z is half an hour before that cut, so the day
  // began on April 30th. The result is written in UTC with an explicit +00:00 offset.
  EXPECT_EQ(business_day_start_text(sales_at("2024-05-01T07:30:00Z")), "2024-04-30T08:00:00+00:00");  // 02:30 local
  // The cut is inclusive: exactly 03:00 local already belongs to the new business day.
  EXPECT_EQ(business_day_start_text(sales_at("2024-05-01T08:00:00Z")), "2024-05-01T08:00:00+00:00");  // 03:00 local
}

TEST_F(SalesRepositoryTest, ReadsReturnEveryStatusWithTheirItemsInTheirOrder) {
  // With local time equal to UTC, the business day containing noon on May 1st starts at 03:00Z.
  // The sale "old", at 02:00Z, falls before it.
  ScopedZone zone("UTC0");
  put_sale("old", "2024-05-01T02:00:00+00:00");
  put_sale("a", "2024-05-01T04:00:00+00:00", 1);
  put_sale("b", "2024-05-01T05:00:00+00:00", 0);
  put_sale("c", "2024-05-01T06:00:00+00:00", 2, 2500, 3);
  // A sale without items must still be returned, with an empty item list. A read that simply
  // joined sales to items would lose it.
  exec("INSERT INTO sales (id, created_at, destination, created_at_utc) VALUES ('empty', '2024-05-01T07:00:00+00:00', "
       "'Llevar', '2024-05-01T07:00:00+00:00')");

  auto all = repo().get_all(sales_at("2024-05-01T12:00:00Z"));
  ASSERT_TRUE(all.has_value());
  // Newest first, with statuses 0, 1 and 2 all present. "old" is missing because it precedes the
  // day's start.
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"empty", "c", "b", "a"}));
  EXPECT_TRUE((*all)[0].items.empty());
  ASSERT_EQ((*all)[1].items.size(), 1u);
  EXPECT_EQ((*all)[1].items[0].total_price, 7500u);
  // The day start used by the query is also printed, so the expected text pins the 03:00 cut.
  EXPECT_NE(output().out().find("date_string 2024-05-01T03:00:00+00:00"), std::string::npos);

  // The range includes its start and excludes its end: "old" lies exactly on 02:00 and is
  // returned, "c" lies exactly on 06:00 and is not. Unlike get_all, the order is oldest first.
  auto range = repo().get_by_range(sales_at("2024-05-01T02:00:00Z"), sales_at("2024-05-01T06:00:00Z"));
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(ids_of(*range), (std::vector<std::string>{"old", "a", "b"}));

  // get_old is the complement of get_all around the day start: it returns what lies before 03:00Z.
  auto old = repo().get_old(sales_at("2024-05-01T12:00:00Z"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(ids_of(*old), (std::vector<std::string>{"old"}));
}

TEST_F(SalesRepositoryTest, FailedReadsAreLoggedAndReportedAsUnknown) {
  ScopedZone zone("UTC0");
  // "Mostrador" is not a destination the read accepts. One such row fails the entire read, so
  // callers get an error and not a list that silently lacks a sale.
  put_sale("bad", "2024-05-01T04:00:00+00:00", 1, 1000, 1, "Mostrador");
  auto all = repo().get_all(sales_at("2024-05-01T12:00:00Z"));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), CommandError::unknown());
  EXPECT_NE(output().err().find("Get all sales has error: "), std::string::npos);

  // An absent id gives the same unknown error as a failed read. Callers cannot tell the two apart
  // from the error value.
  auto missing = repo().get_by_id("nadie");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CommandError::unknown());
  EXPECT_NE(output().err().find("Get sale by id has error: "), std::string::npos);
}

TEST_F(SalesRepositoryTest, MonthTotalsLeaveVoidedSalesOutAndHoldAtTheLargestAmount) {
  ScopedZone zone("UTC0");
  // "a" and "b" share a business day: 1000 × 2 + 500 × 1 = 2500. The sales with status 0 and 2 on
  // that day add nothing, so both values count as voided.
  put_sale("a", "2024-05-02T12:00:00+00:00", 1, 1000, 2);
  put_sale("b", "2024-05-02T13:00:00+00:00", 1, 500, 1);
  put_sale("v0", "2024-05-02T14:00:00+00:00", 0, 9000, 1);
  put_sale("v2", "2024-05-02T15:00:00+00:00", 2, 9000, 1);
  // 4294967295 × 65535 is far beyond 32 bits. The day's total stays at 4294967295 and does not
  // wrap round.
  put_sale("huge", "2024-05-20T12:00:00+00:00", 1, 4'294'967'295, 65535);
  put_sale("last", "2024-06-01T02:59:59.500+00:00", 1, 7, 1);  // the month's last business second
  // At exactly 03:00 June begins, so this sale is outside the month. "last", half a second
  // earlier, is counted under May 31st.
  put_sale("june", "2024-06-01T03:00:00+00:00", 1, 1, 1);

  auto days = repo().get_by_month(sales_at("2024-05-15T12:00:00Z"));
  ASSERT_TRUE(days.has_value());
  // One record per business day with sales, newest day first: May 31st, May 20th and May 2nd. Days
  // without sales give no record.
  ASSERT_EQ(days->size(), 3u);
  EXPECT_EQ((*days)[0].items[0].total_price, 7u);
  EXPECT_EQ((*days)[1].items[0].total_price, 4'294'967'295u);
  EXPECT_EQ((*days)[2].items[0].total_price, 2500u);
  // A day's total travels in a Sale record whose other fields are filled in. The destination is
  // Llevar although the sales were stored as Mesa, and the order number is present but empty.
  EXPECT_EQ((*days)[2].destination, records::Destination::Llevar);
  EXPECT_EQ((*days)[2].order_number, std::optional<std::string>(""));
}

TEST_F(SalesRepositoryTest, UpdateNeverRevivesAVoidedSaleButAppliesTheRest) {
  put_sale("active", "2024-05-01T04:00:00+00:00", 1);
  put_sale("voided", "2024-05-01T04:00:00+00:00", 0);
  records::Sale change;
  change.status = 1;
  change.payment_method = 3;
  change.note = "nota";
  change.destination = records::Destination::Delivery;
  change.electronic_invoice_id = "fe-1";
  // The change asks for status 1 on a voided sale. The status must stay 0 while payment method,
  // invoice id and the other fields are still written.
  ASSERT_TRUE(repo().update_sale("voided", change).has_value());
  change.status = 0;
  ASSERT_TRUE(repo().update_sale("active", change).has_value());
  // Updating an id that does not exist counts as success, so a successful result does not prove
  // that a row was changed.
  ASSERT_TRUE(repo().update_sale("nobody", change).has_value());

  auto voided = repo().get_by_id("voided");
  ASSERT_TRUE(voided.has_value());
  EXPECT_EQ(voided->status, 0);
  EXPECT_EQ(voided->payment_method, 3);
  EXPECT_EQ(voided->electronic_invoice_id, std::optional<std::string>("fe-1"));
  EXPECT_EQ(repo().get_by_id("active")->status, 0);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(SalesRepositoryTest, SyncedIdsAndFinishingSales) {
  put_sale("a", "2024-05-01T04:00:00+00:00");
  put_sale("b", "2024-05-01T04:00:00+00:00");
  exec("INSERT INTO sale_stock_effects (sale_id, source, deducted_at) VALUES ('a', 'local', 'x')");
  ASSERT_TRUE(repo().mark_synced("a").has_value());
  // "b" exists but was never stamped and "zz" does not exist. Both are simply left out of the
  // answer, without an error.
  auto synced = repo().get_synced_ids({"a", "b", "zz"});
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(*synced, std::vector<std::string>{"a"});
  EXPECT_TRUE(repo().get_synced_ids({})->empty());

  // An empty id list is accepted as success, so callers need not check for it first.
  ASSERT_TRUE(repo().finish_sales({}).has_value());
  ASSERT_TRUE(repo().finish_sales({"a", "b"}).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items"), 0);
  // The effect row must survive because it records whether the sale's stock was already given
  // back, which a later void still has to know.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects"), 1);  // outlives its sale
}

TEST_F(SalesRepositoryTest, ItemsOfManySalesAreReadInBatches) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    ids.push_back(fmt::format("s{}", i));
  }
  {
    // A single transaction spares a commit for each of the 2002 inserts. The block also closes
    // this connection before the items are read through the pool.
    auto c = connect();
    ASSERT_TRUE(c.execute("BEGIN").has_value());
    for (const auto& id : ids) {
      ASSERT_TRUE(c.execute_with("INSERT INTO sales (id, created_at, destination) VALUES (?, 'x', 'Mesa')", id)
                      .has_value());
      ASSERT_TRUE(c.execute_with("INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES (?, 'p', 1, ?)",
                                 id + "-i", id)
                      .has_value());
    }
    ASSERT_TRUE(c.execute("COMMIT").has_value());
  }
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease.has_value());
  auto items = load_sale_items(lease->connection(), "test", ids);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 1001u);
  // "s1000" is the last id of the list, so a final short batch that was skipped would show up
  // here.
  EXPECT_EQ(items->at("s1000").at(0).id, "s1000-i");
  EXPECT_TRUE(load_sale_items(lease->connection(), "test", {})->empty());
}

// ---- stock effects ----

TEST_F(SalesRepositoryTest, StockEffectStatementsCloseReopenAndPrune) {
  // One open row per source: local, server and awaiting_server. They have neither outcome nor
  // restored_at, which is what open means to the statements below.
  exec("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at) VALUES "
       "('loc', '{\"a\":2.5}', 'local', '2027-01-01T00:00:00+00:00'), "
       "('srv', '{}', 'server', '2027-01-01T00:00:00+00:00'), "
       "('wait', '{}', 'awaiting_server', '2027-01-01T00:00:00+00:00')");
  auto c = connect();
  const Instant t = sales_at("2027-02-01T00:00:00Z");
  // The close and reopen statements return the number of rows they changed. Zero is therefore the
  // sign that the effect was closed already or has the wrong source, and not an error.
  EXPECT_EQ(*close_effect_restored(c, "srv", t), 0);  // only local effects give stock back
  EXPECT_EQ(*close_effect_kept(c, "srv", t), 1);
  EXPECT_EQ(*close_effect_kept(c, "loc", t), 1);
  EXPECT_EQ(*close_effect_restored(c, "loc", t), 0);  // already closed
  // Reopening applies to an effect closed as kept. Afterwards the restored close matches again,
  // exactly once.
  EXPECT_EQ(*reopen_kept_effect(c, "loc"), 1);
  EXPECT_EQ(*close_effect_restored(c, "loc", t), 1);
  EXPECT_EQ(*close_effect_restored(c, "loc", t), 0);  // a second return matches nothing
  EXPECT_EQ(*close_awaiting_server_restored(c, "wait", t), 1);

  // The outer result tells whether the query worked, the inner one whether a row was found.
  // Closing the effect has not erased its lines.
  auto lines = read_effect_lines(c, "loc");
  ASSERT_TRUE(lines.has_value() && lines->has_value());
  EXPECT_EQ(parse_effect_lines(**lines), (std::map<std::string, double>{{"a", 2.5}}));
  // Parsing is strict: one value that is not a number, or a top level that is not an object, gives
  // no lines at all.
  EXPECT_EQ(parse_effect_lines("{\"a\":\"x\"}"), std::nullopt);
  EXPECT_EQ(parse_effect_lines("[]"), std::nullopt);
  EXPECT_FALSE(read_effect_lines(c, "none")->has_value());

  // Closed 2027-02-01: pruned 61 days later, kept at 59; an open row only
  // after 180 days.
  exec("INSERT INTO sale_stock_effects (sale_id, source, deducted_at) VALUES ('open', 'local', "
       "'2027-01-01T00:00:00+00:00')");
  EXPECT_EQ(*prune_stock_effects(c, t + std::chrono::days(59)), 0);
  // The three rows removed are "srv", "loc" and "wait", all closed at t. The row "open" is older
  // but follows the longer limit.
  EXPECT_EQ(*prune_stock_effects(c, t + std::chrono::days(61)), 3);
  // June 29th is 179 days after January 1st and July 1st is 181, so the two checks lie on either
  // side of the limit for open rows.
  EXPECT_EQ(*prune_stock_effects(c, sales_at("2027-06-29T00:00:00Z")), 0);
  EXPECT_EQ(*prune_stock_effects(c, sales_at("2027-07-01T00:00:00Z")), 1);
}

// ---- order sales ----

TEST_F(SalesRepositoryTest, ForeignOrderSalesAndThePayloadPatch) {
  const OwnOrderSales own{"order-42"};
  const OwnOrderSales none;
  // The "order-" prefix is matched with its case, so "ORDER-42" does not count as an order sale
  // and cannot be foreign.
  EXPECT_FALSE(is_foreign_order_sale("ORDER-42", none));
  EXPECT_TRUE(is_foreign_order_sale("order-42", none));
  EXPECT_FALSE(is_foreign_order_sale("order-42", own));
  EXPECT_TRUE(is_foreign_order_sale("order-43", own));
  // Three conditions must hold together: the entity is "sale", the operation is "create", and the
  // order sale is not among the own ones. The four checks break them in turn.
  EXPECT_FALSE(is_foreign_order_sale_create("sale", "create", "order-42", own));
  EXPECT_TRUE(is_foreign_order_sale_create("sale", "create", "order-43", own));
  EXPECT_FALSE(is_foreign_order_sale_create("sale", "delete", "order-43", own));
  EXPECT_FALSE(is_foreign_order_sale_create("order", "create", "order-43", own));

  const std::string payload = R"({"id":"order-42","status":1})";
  EXPECT_EQ(patch_order_id("order", payload), payload);
  // The order id is the sale id without its "order-" prefix, written as a string. Payloads of
  // other entities come back unchanged.
  EXPECT_EQ(nlohmann::json::parse(patch_order_id("sale", payload))["orderId"], "42");
}

TEST_F(SalesRepositoryTest, OrderSaleQueriesAndTheirFailures) {
  put_sale("order-42", "2024-05-01T04:00:00+00:00");
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-42', 'x')");
  EXPECT_EQ(is_own_order_sale(pool_, "order-42"), true);
  EXPECT_EQ(is_own_order_sale(pool_, "order-43"), false);
  EXPECT_EQ(own_order_sale_ids(pool_), OwnOrderSales{"order-42"});
  EXPECT_EQ(sale_exists(pool_, "order-42"), true);
  EXPECT_EQ(sale_exists(pool_, "order-43"), false);

  // Removing the tables makes the queries themselves fail. That must surface as an error, since a
  // plain false would read as "not ours" or "does not exist".
  exec("DROP TABLE own_order_sales");
  exec("ALTER TABLE sales RENAME TO sales_gone");
  output().clear();
  EXPECT_EQ(is_own_order_sale(pool_, "order-42"), std::unexpected(CommandError::unknown()));
  EXPECT_NE(output().err().find("No se pudo leer own_order_sales: "), std::string::npos);
  EXPECT_EQ(sale_exists(pool_, "order-42"), std::unexpected(CommandError::unknown()));
  EXPECT_NE(output().err().find("No se pudo consultar si existe la venta order-42: "), std::string::npos);
  EXPECT_EQ(sale_exists_anywhere(pool_, "order-42"), std::unexpected(CommandError::unknown()));
}

// ---- settlement ----

TEST_F(SalesRepositoryTest, AnUploadedSaleIsStampedAndLeavesTheQueueTogether) {
  put_sale("s1", "2024-05-01T04:00:00+00:00");
  put_sale("s2", "2024-05-01T04:00:00+00:00");
  queue_row("sale", "s1", "create", sale_payload("s1"));
  queue_row("sale", "s2", "create", sale_payload("s2"));

  // mark_sale_uploaded gives its caller no result to check here, so success and failure are read
  // from the stamp, the queue row and the error output.
  mark_sale_uploaded("s1");
  EXPECT_TRUE(sale_synced_at("s1").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 's1'"), 0);

  // When the row cannot be removed, the stamp is not kept either: the drain
  // uploads the sale again and the server's answer settles it.
  exec("CREATE TRIGGER keep BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'kept'); END");
  mark_sale_uploaded("s2");
  EXPECT_FALSE(sale_synced_at("s2").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 's2'"), 1);
  EXPECT_NE(output().err().find("No se pudo limpiar la fila de outbox de la venta s2: "), std::string::npos);

  output().clear();
  // An id without a sale or a queue row is not a failure and prints nothing. The output was
  // cleared just before, so earlier messages cannot hide one.
  mark_sale_uploaded("nadie");
  EXPECT_EQ(output().err(), "");
}

TEST(SalesLegacyHistory, TheLinesOfOneEntryAreReadInOrderAndABadRowAbandonsTheList) {
  // An in-memory database lives as long as its connection, so each open starts with an empty
  // schema.
  auto c = db::Connection::open(":memory:");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->execute("CREATE TABLE sales (id TEXT, history_id TEXT, product_id TEXT, product_name TEXT, "
                         "quantity INTEGER, price INTEGER, total INTEGER, discount INTEGER);"
                         "INSERT INTO sales VALUES ('l1', 'h1', 'p1', 'Café', 2, 3500, 7000, NULL);"
                         "INSERT INTO sales VALUES ('l2', 'h2', 'p2', 'Té', 1, 2000, 2000, 100);"
                         "INSERT INTO sales VALUES ('l3', 'h1', 'p3', 'Medialuna', 3, 1000, 3000, 500);")
                  .has_value());
  auto lines = find_sales_by_history_id(*c, "h1");
  ASSERT_TRUE(lines.has_value());
  const std::vector<records::LegacySaleLine> expected = {
      {"l1", "h1", "p1", "Café", 2, 3500, 7000, std::nullopt},
      {"l3", "h1", "p3", "Medialuna", 3, 1000, 3000, 500},
  };
  EXPECT_EQ(*lines, expected);
  EXPECT_TRUE(find_sales_by_history_id(*c, "nada")->empty());

  // A quantity that does not fit its field fails the whole lookup.
  ASSERT_TRUE(c->execute("UPDATE sales SET quantity = 70000 WHERE id = 'l3'").has_value());
  // 70000 is more than 16 bits can hold. The row "l1" is still readable, but the lookup returns no
  // partial list.
  EXPECT_FALSE(find_sales_by_history_id(*c, "h1").has_value());
  // On the present schema the legacy column is not there.
  auto present = db::Connection::open(":memory:");
  ASSERT_TRUE(present->execute("CREATE TABLE sales (id TEXT)").has_value());
  // A missing column is an error here, while an unknown history id on the legacy schema is an
  // empty list.
  EXPECT_FALSE(find_sales_by_history_id(*present, "h1").has_value());
}

// ---- lookups ----

TEST(SalesLookups, HttpStatusOfAStoredError) {
  // The number may have spaces or a plus sign around it and ends at a comma or the closing
  // bracket. Signs below zero, missing digits and values beyond 16 bits, such as 70000, give no
  // status.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"HttpStatus(503, None)", 503},
      {"HttpStatus(429)", 429},
      {"HttpStatus( 404 , Some(\"x\"))", 404},
      {"HttpStatus(+409, None)", 409},
      {"HttpStatus(abc)", std::nullopt},
      {"HttpStatus(70000, None)", std::nullopt},
      {"HttpStatus(-1)", std::nullopt},
      {"HttpStatus()", std::nullopt},
      {"Network", std::nullopt},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(http_status_from_error_text(text), status) << text;
}

TEST(SalesLookups, CreditNoteRefreshSkipsOnlyIssuedNotes) {
  std::vector<records::Sale> sales(3);
  sales[0].id = "a";
  sales[0].credit_note_status = "issued";
  sales[1].id = "b";
  sales[2].id = "c";
  sales[2].credit_note_status = "pending";
  // A sale without any credit note status is refreshed too; "issued" is the value that leaves a
  // sale out. The ids keep the order of the sales.
  EXPECT_EQ(credit_note_refresh_ids(sales), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace belmo::sales
