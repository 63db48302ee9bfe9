// Row decoders of sales, sale lines, daily totals, orders, order lines,
// details and payments, and the stock effect of a new sale.
#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "db/sale_order_rows.hpp"
#include "db/sale_rows.hpp"
#include "json/describe.hpp"
#include "json/dump.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

using records::Destination;

// Gives each test its own in-memory database, so rows never carry over between tests. It starts
// without tables: tests that only decode literal SELECTs need none, and the others call
// run_migrations first. A fatal failure in SetUp makes GoogleTest skip the test body, so no test
// runs on an unopened connection.
class SaleOrderRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
  }

  // Runs the SQL and decodes its row with the given function. The result type follows the decoder,
  // so the same helper serves every row struct, and a decode failure comes back as an error that
  // the test can inspect.
  template <class F>
  auto one(const std::string& sql, F decoder) {
    return conn_.query_one(sql, decoder);
  }

  // ASSERT_TRUE returns from this helper only. The calling test records the failure but carries on
  // with its next statement.
  void exec(const std::string& sql) {
    auto ok = conn_.execute(sql);
    ASSERT_TRUE(ok) << ok.error().text();
  }

  Connection conn_;
};

// Checks that a decode error names its column both in the structured field and in the readable
// text. Callers assert that the result failed before they pass its error in.
void expect_row_fails(const DbError& e, ErrorKind kind, const std::string& column) {
  EXPECT_EQ(e.kind, kind) << e.text();
  EXPECT_EQ(e.column, column) << e.text();
  EXPECT_NE(e.text().find(column), std::string::npos) << e.text();
}

// A sale row with `total` and the credit-note columns as given.
std::string sale_select(const std::string& overrides_payment = "NULL", const std::string& total = "",
                        bool credit_columns = false) {
  // The arguments are pasted in as SQL expressions, not bound as values: "NULL" becomes an SQL
  // NULL and "12.5" a REAL. An empty total leaves the column out altogether. The statement ends
  // inside its column list, with no FROM, so a caller can append ", 5 AS credit_note_status" to
  // it.
  std::string sql = "SELECT 's1' AS id, '2025-01-01T08:00:00+00:00' AS created_at, 1 AS status, " +
                    overrides_payment + " AS payment_method, NULL AS order_number, 'sin cebolla' AS note, "
                    "'Llevar' AS destination, ";
  if (!total.empty()) sql += total + " AS total, ";
  sql += "NULL AS electronic_invoice_id";
  if (credit_columns) sql += ", 'pending' AS credit_note_status, NULL AS credit_note_error";
  return sql;
}

TEST_F(SaleOrderRowsTest, SaleRowCreditNoteColumnsMayBeMissing) {
  auto s = one(sale_select(), sale_from_row);
  ASSERT_TRUE(s) << s.error().text();
  // The NULL payment method reads as 0, while the NULL order number stays empty. The last two
  // fields are the credit-note columns, which this SELECT does not have.
  EXPECT_EQ(*s, (records::Sale{"s1", "2025-01-01T08:00:00+00:00", 1, 0, std::nullopt, "sin cebolla",
                               Destination::Llevar, {}, std::nullopt, std::nullopt, std::nullopt}));

  auto with = one(sale_select("3", "", true), sale_from_row);
  ASSERT_TRUE(with) << with.error().text();
  EXPECT_EQ(with->payment_method, 3);
  EXPECT_EQ(with->credit_note_status, "pending");
  EXPECT_EQ(with->credit_note_error, std::nullopt);

  // Unlike the credit-note columns, electronic_invoice_id must be in the result set even when its
  // value is NULL, so leaving it out is an error.
  auto no_invoice = one("SELECT 's1' AS id, 'c' AS created_at, 1 AS status, 0 AS payment_method, "
                        "NULL AS order_number, NULL AS note, 'Mesa' AS destination",
                        sale_from_row);
  ASSERT_FALSE(no_invoice);
  expect_row_fails(no_invoice.error(), ErrorKind::ColumnNotFound, "electronic_invoice_id");

  // A credit-note column that is present is read strictly.
  auto odd = one(sale_select("0") + ", 5 AS credit_note_status", sale_from_row);
  ASSERT_FALSE(odd);
  expect_row_fails(odd.error(), ErrorKind::ColumnDecode, "credit_note_status");
}

TEST_F(SaleOrderRowsTest, NullPaymentMethodIsZeroInSalesButNoneInHeaders) {
  auto s = one(sale_select("NULL"), sale_from_row);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->payment_method, 0);
  auto w = one(sale_select("NULL", "7500"), sale_with_total_from_row);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->sale.payment_method, 0);
  EXPECT_EQ(w->total, 7500u);

  // The header row keeps the difference that the sale loses: a NULL method stays nullopt here and
  // is not turned into 0.
  auto h = one("SELECT 's1' AS id, 'c' AS created_at, 0 AS status, NULL AS payment_method, 0 AS total",
               sale_header_from_row);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, (SaleHeaderRow{"s1", "c", 0, std::nullopt, 0}));
}

TEST_F(SaleOrderRowsTest, FractionalTotalFailsUnlessTheQueryCastsIt) {
  // 12.5 reaches the decoder as a REAL. It is refused rather than rounded, and the message must
  // name the INTEGER type that was wanted.
  auto w = one(sale_select("1", "12.5"), sale_with_total_from_row);
  ASSERT_FALSE(w);
  expect_row_fails(w.error(), ErrorKind::ColumnDecode, "total");
  EXPECT_NE(w.error().text().find("INTEGER"), std::string::npos) << w.error().text();

  // An SQLite cast to INTEGER drops the fraction, so 12.5 arrives as 12 and decodes.
  auto h = one("SELECT 's1' AS id, 'c' AS created_at, 1 AS status, 2 AS payment_method, "
               "CAST(12.5 AS INTEGER) AS total",
               sale_header_from_row);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->total, 12);
  EXPECT_EQ(h->payment_method, 2);
}

TEST_F(SaleOrderRowsTest, UnsignedFieldsMustFitTheirWidth) {
  struct Case {
    std::string status, quantity, price;
    std::string failing;  // empty: decodes
  };
  // The first case puts all three columns on their largest values: 255 for 8 bits, 65535 for 16
  // and 4294967295 for 32. Each other case breaks one column only, so the column named in the
  // error is unambiguous. For example, 4294967296 is one past the price limit, and '2' is text
  // that must not be converted to a number.
  const std::vector<Case> cases = {
      {"255", "65535", "4294967295", ""},
      {"300", "1", "1", "status"},
      {"-1", "1", "1", "status"},
      {"1", "70000", "1", "quantity"},
      {"1", "1", "-1", "product_unit_price"},
      {"1", "1", "4294967296", "product_unit_price"},
      {"1", "'2'", "1", "quantity"},
  };
  for (const Case& k : cases) {
    auto i = one("SELECT 'l1' AS id, 'p1' AS product_id, 'Pan' AS product_name, " + k.price +
                     " AS product_unit_price, " + k.quantity + " AS quantity, 's1' AS sale_id, " + k.status +
                     " AS status",
                 sale_item_from_row);
    if (k.failing.empty()) {
      ASSERT_TRUE(i) << i.error().text();
      // The expected row is written out for the first case, so another decodable case with
      // different values would need its own expected row.
      EXPECT_EQ(*i, (SaleItemRow{"l1", "p1", "Pan", 4294967295u, 65535, "s1", 255}));
    } else {
      ASSERT_FALSE(i) << k.failing;
      expect_row_fails(i.error(), ErrorKind::ColumnDecode, k.failing);
    }
  }
  // A NULL name and a NULL price are accepted and read as an empty string and 0, whereas values of
  // the wrong type or range are errors.
  auto nulls = one("SELECT 'l1' AS id, 'p1' AS product_id, NULL AS product_name, NULL AS product_unit_price, "
                   "2 AS quantity, 's1' AS sale_id, 1 AS status",
                   sale_item_from_row);
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->product_name, "");
  EXPECT_EQ(nulls->product_unit_price, 0u);
}

TEST_F(SaleOrderRowsTest, DestinationMustBeOneOfItsTexts) {
  // Each value is an SQL literal with its own quotes, so '' is an empty text and NULL a real null.
  // 'mesa' fails because the match is case-sensitive: the accepted text is 'Mesa'.
  for (const std::string value : {"NULL", "''", "'mesa'", "1"}) {
    auto o = one("SELECT 'o1' AS id, 'c' AS created_at, '3' AS order_number, " + value +
                     " AS destination, NULL AS note, NULL AS customer_id, NULL AS kitchen_note",
                 order_from_row);
    ASSERT_FALSE(o) << value;
    expect_row_fails(o.error(), ErrorKind::ColumnDecode, "destination");
    // The bare 1 is an integer, not a text. Only its error kind and column are checked, not the
    // wording about an invalid Destination.
    if (value != "1") {
      EXPECT_NE(o.error().text().find("Invalid value for Destination"), std::string::npos) << o.error().text();
    }
  }
  auto o = one("SELECT 'o1' AS id, 'c' AS created_at, NULL AS order_number, 'Delivery' AS destination, "
               "'n' AS note, 'cu1' AS customer_id, NULL AS kitchen_note",
               order_from_row);
  ASSERT_TRUE(o) << o.error().text();
  // The NULL order number becomes an empty string, while the NULL kitchen note stays nullopt.
  EXPECT_EQ(*o, (OrderRow{"o1", "c", "", Destination::Delivery, "n", "cu1", std::nullopt}));
}

TEST_F(SaleOrderRowsTest, SmallRowsOfTotalsAndDetails) {
  auto totals = one("SELECT '2025-01-01' AS business_day, 9000 AS total, 3 AS sale_count, "
                    "'{\"0\":9000}' AS by_payment",
                    daily_totals_from_row);
  ASSERT_TRUE(totals) << totals.error().text();
  // by_payment is handed on as the JSON text that the query produced; the decoder does not parse
  // it.
  EXPECT_EQ(*totals, (DailyTotalsRow{"2025-01-01", 9000, 3, "{\"0\":9000}"}));

  auto day = one("SELECT 'd' AS local_day, CAST(1500 AS REAL) AS daily_total", daily_total_from_row);
  ASSERT_TRUE(day) << day.error().text();
  EXPECT_EQ(day->daily_total, 1500.0);
  // SQLite gives the literal 1500 the INTEGER storage class, and this column is read strictly as
  // REAL. A query that sums whole numbers therefore has to cast its result, as the one above does.
  auto uncast = one("SELECT 'd' AS local_day, 1500 AS daily_total", daily_total_from_row);
  ASSERT_FALSE(uncast);
  expect_row_fails(uncast.error(), ErrorKind::ColumnDecode, "daily_total");

  auto details = one("SELECT 'o1' AS order_id, NULL AS table_id", order_details_from_row);
  ASSERT_TRUE(details);
  EXPECT_EQ(*details, (OrderDetailsRow{"o1", std::nullopt}));

  auto pay = one("SELECT 'o1' AS order_id, 3 AS payment_method, NULL AS value, 'caja' AS origen",
                 order_payments_from_row);
  ASSERT_TRUE(pay) << pay.error().text();
  EXPECT_EQ(*pay, (records::OrderPayments{"o1", 3, std::nullopt, "caja"}));
  // 4294967296 is 2^32, one more than the 32-bit value can hold.
  auto big = one("SELECT 'o1' AS order_id, 3 AS payment_method, 4294967296 AS value, NULL AS origen",
                 order_payments_from_row);
  ASSERT_FALSE(big);
  expect_row_fails(big.error(), ErrorKind::ColumnDecode, "value");
}

TEST_F(SaleOrderRowsTest, RowsOfTheMainDatabaseTables) {
  ASSERT_TRUE(run_migrations(conn_));
  // The insert states no station, order number or line status. The station '1', the order's number
  // and the status 1 of the sale line, all expected below, come from the migrated schema.
  exec("INSERT INTO products (id, name, price, station_id) VALUES ('p1', 'Pan', 2500, '1'), ('p2', 'Té', 900, NULL);"
       "INSERT INTO orders (id, created_at, destination, note) VALUES ('o1', 'c', 'Mesa', NULL);"
       "INSERT INTO order_items (order_id, product_id, quantity, destination) "
       "VALUES ('o1', 'p1', 2, 'Mesa'), ('o1', 'p2', 1, 'Llevar');"
       "INSERT INTO payments_order (order_id, payment_method, value) VALUES ('o1', 1, 5000);"
       "INSERT INTO sales (id, created_at, status, payment_method, destination) VALUES ('s1', 'c', 1, NULL, 'Mesa');"
       "INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) "
       "VALUES ('l1', 'p1', 'Pan', 2500, 3, 's1');");

  auto order = conn_.query_one("SELECT * FROM orders WHERE id = 'o1'", order_from_row);
  ASSERT_TRUE(order) << order.error().text();
  EXPECT_EQ(order->order_number, "2") << "numbered by the insert trigger";

  // The aliases supply the column names that the decoder looks up. The LEFT JOINs keep a line
  // whose product has no station, and ORDER BY makes the positions checked below stable, with p1
  // first.
  auto items = conn_.query_all(
      "SELECT oi.product_id, oi.quantity, oi.order_id, oi.destination, p.name AS product_name, "
      "p.price AS product_price, s.id AS station_id, s.name AS station_name, s.show_type AS station_type, "
      "s.printer FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id "
      "LEFT JOIN stations s ON s.id = p.station_id WHERE oi.order_id = 'o1' ORDER BY oi.product_id",
      order_item_from_row);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0], (records::OrderItem{"p1", 2, "o1", Destination::Mesa, "Pan", 2500, "1", "Cocina",
                                             "printer", std::nullopt}));
  // p2 was inserted with a NULL station_id, so the stations join finds nothing and the line still
  // decodes.
  EXPECT_EQ((*items)[1].station_id, std::nullopt);
  EXPECT_EQ((*items)[1].destination, Destination::Llevar);

  // A line whose product is gone (a join that finds nothing).
  auto orphan = conn_.query_one(
      "SELECT 'px' AS product_id, 1 AS quantity, NULL AS order_id, 'Mesa' AS destination, p.name AS product_name, "
      "p.price AS product_price, NULL AS station_id, NULL AS station_name, NULL AS station_type, NULL AS printer "
      "FROM (SELECT 1) LEFT JOIN products p ON p.id = 'px'",
      order_item_from_row);
  // The one-row subquery guarantees a result row even though no product matches, which leaves
  // p.name and p.price NULL. Those two fall back to an empty string and 0, while the NULL order id
  // stays nullopt.
  ASSERT_TRUE(orphan) << orphan.error().text();
  EXPECT_EQ(orphan->product_name, "");
  EXPECT_EQ(orphan->product_price, 0u);
  EXPECT_EQ(orphan->order_id, std::nullopt);

  auto pays = conn_.query_all("SELECT * FROM payments_order", order_payments_from_row);
  ASSERT_TRUE(pays) << pays.error().text();
  EXPECT_EQ(*pays, (std::vector<records::OrderPayments>{{"o1", 1, 5000u, std::nullopt}}));

  auto sale = conn_.query_one("SELECT * FROM sales", sale_from_row);
  ASSERT_TRUE(sale) << sale.error().text();
  EXPECT_EQ(sale->payment_method, 0);
  // id and status are qualified because both joined tables have columns with those names, and
  // SQLite rejects an ambiguous one.
  auto lines = conn_.query_all("SELECT sale_items.id as id, product_id, product_name, product_unit_price, quantity, "
                               "sale_id, sale_items.status FROM sale_items JOIN sales ON sales.id = sale_id",
                               sale_item_from_row);
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<SaleItemRow>{{"l1", "p1", "Pan", 2500, 3, "s1", 1}}));
}

// ---- the column table of `sales` ----

// Each column as the file declares it, rebuilt from its table_info in the
// form the column table writes ("TEXT PRIMARY KEY NOT NULL").
std::map<std::string, std::string> declared_sale_columns(Connection& c) {
  auto rows = c.query_all(
      "SELECT name, type, pk, \"notnull\", dflt_value FROM pragma_table_info('sales')", [](const Row& r) {
        // The parts are added in a fixed order because the result is compared as plain text with
        // the column table: type, key, NOT NULL, then default. A differently ordered declaration
        // of the same column would not match. dflt_value is NULL for a column without a default,
        // so it is tested before it is read.
        std::string declared = r.text(1);
        if (r.int64(2) != 0) declared += " PRIMARY KEY";
        if (r.int64(3) != 0) declared += " NOT NULL";
        if (!r.is_null(4)) declared += " DEFAULT " + r.text(4);
        return std::pair<std::string, std::string>{r.text(0), declared};
      });
  // ASSERT_TRUE cannot be used in a function that returns a value. On failure the map comes back
  // empty, and the caller's comparison fails as well.
  EXPECT_TRUE(rows) << rows.error().text();
  return rows ? std::map<std::string, std::string>(rows->begin(), rows->end()) : std::map<std::string, std::string>{};
}

// Builds the expected side of the schema comparison: name to declared type, for the columns that
// belong to the given store. Both sides are maps, so column order is not compared.
std::map<std::string, std::string> table_of(records::SaleStore store) {
  std::map<std::string, std::string> out;
  for (const records::SaleColumn& column : records::sale_columns()) {
    if (column.in(store)) out.emplace(std::string(column.name), std::string(column.type));
  }
  return out;
}

TEST(SaleColumnTableTest, MatchesWhatBothSchemasCreateAndItsStatementsRoundTrip) {
  // database.sqlite as the migrations leave it.
  auto main = Connection::open(":memory:");
  ASSERT_TRUE(main) << main.error().text();
  ASSERT_TRUE(run_migrations(*main));
  // Equality works in both directions: a column that exists only in the schema, only in the table,
  // or with different declaration text fails the test.
  EXPECT_EQ(declared_sale_columns(*main), table_of(records::SaleStore::Main));

  // sales.sqlite as its schema pass leaves it.
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / "sale_column_table_test.sqlite";
  // A file left behind by an earlier run would still hold its rows, and the insert of s2 below
  // would then find that sale already stored.
  std::filesystem::remove(path);
  auto pool = Pool::create(PoolOptions{.path = path.string()});
  ASSERT_TRUE(pool) << pool.error().text();
  ASSERT_TRUE(init_sales_schema(*pool));
  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease) << lease.error().text();
  Connection& archive = lease->connection();
  // A failed ASSERT returns from the test early, so the file is removed by a destructor rather
  // than by a last statement.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { std::filesystem::remove(path); }
  } cleanup{path};
  EXPECT_EQ(declared_sale_columns(archive), table_of(records::SaleStore::Archive));

  // A new sale states five columns, bound by name; the rest read back as
  // their defaults, and a sale recorded without a method stores NULL.
  const records::Sale fresh{"s1", "c", 1, 2, std::nullopt, "sin sal", Destination::Llevar, {},
                            std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(sale_rows::insert(*main, records::SaleStore::Main, {.sale = fresh}));
  auto recorded = sale_rows::sale_by_id(*main, "s1");
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(*recorded, fresh);
  records::Sale unstated = fresh;
  unstated.id = "s0";
  // fresh carries method 2, but method_stated = false makes the insert store NULL instead.
  ASSERT_TRUE(sale_rows::insert(*main, records::SaleStore::Main, {.sale = unstated, .method_stated = false}));
  auto method = sale_rows::payment_method_of(*main, "s0");
  // The outer layers are checked before the last one is read: the call succeeded and it yielded a
  // value. What remains is empty for the stored NULL. A decoder such as sale_from_row would show
  // that NULL as 0, the same as a real method 0.
  ASSERT_TRUE(method && *method);
  EXPECT_EQ(**method, std::nullopt);
  // In the main store a repeated id is an error. The archive insert further down treats the same
  // situation as a no-op.
  auto again = sale_rows::insert(*main, records::SaleStore::Main, {.sale = fresh});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("UNIQUE constraint failed: sales.id"), std::string::npos);

  // The remote update writes the columns the table marks, and a voided sale
  // stays voided.
  const records::Sale remote{"s1", "other", 0, 3, "7", "n", Destination::Delivery, {}, "FE-1", "x", "y"};
  ASSERT_TRUE(sale_rows::apply_remote_update(*main, remote));
  // Starting from fresh shows what the update leaves alone: created_at stays "c" rather than
  // "other", and the credit-note values "x" and "y" are not taken over.
  records::Sale updated = fresh;
  updated.status = 0;
  updated.payment_method = 3;
  updated.order_number = "7";
  updated.note = "n";
  updated.destination = Destination::Delivery;
  updated.electronic_invoice_id = "FE-1";
  EXPECT_EQ(*sale_rows::sale_by_id(*main, "s1"), updated);
  records::Sale revived = remote;
  revived.status = 1;
  // The call itself still succeeds; only the status refuses to go from 0 back to 1.
  ASSERT_TRUE(sale_rows::apply_remote_update(*main, revived));
  EXPECT_EQ(sale_rows::sale_by_id(*main, "s1")->status, 0) << "a voided sale stays voided";

  // An archived sale keeps every decoded column, bound by name.
  const SaleWithTotalRow kept{{"s2", "c", 0, 3, "7", "n", Destination::Delivery, {}, "FE-1", "issued", "e"}, 9000};
  ASSERT_TRUE(sale_rows::insert(archive, records::SaleStore::Archive, {.sale = kept.sale, .total = kept.total}));
  const records::Sale other{"s2", "other", 1, 0, "", "", Destination::Mesa, {}, std::nullopt, std::nullopt,
                            std::nullopt};
  // The 0 means that no row was written: s2 is already archived, and the second insert neither
  // fails nor overwrites it.
  EXPECT_EQ(*sale_rows::insert(archive, records::SaleStore::Archive, {.sale = other, .total = 1}), 0)
      << "an archived sale is kept as it was";
  // The range is compared with created_at. Both "c" and "other" lie between "a" and "z", so a
  // second stored row would show up in the size check.
  auto read = sale_rows::archived_between(archive, "a", "z");
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), kept);
}

// A column of the table stands for a field of the sale's record: each one a
// sale states has its field in the record's JSON (by the record's snake_case
// name), every field but the lines has its column, and every column a
// statement writes has the value it binds.
TEST(SaleColumnTableTest, EveryColumnMatchesTheRecordAndBindsAValue) {
  // The null pointer carries only the type, which selects the record description without needing a
  // sale.
  const json::RecordDesc& desc = records::json_record_of(static_cast<const records::Sale*>(nullptr));
  std::set<std::string> fields;
  for (const json::FieldDesc& field : desc.fields) {
    // The lines live in their own table, sale_items, so they have no column in sales.
    if (field.name != "items") fields.insert(std::string(field.name));
  }
  std::set<std::string> columns_of_fields;
  using Field = records::SaleColumnField;
  for (const records::SaleColumn& column : records::sale_columns()) {
    // These three columns have no counterpart in the sale record. The total is set apart as well,
    // because it travels beside the sale in SaleWithTotalRow and not inside it.
    const bool bookkeeping = column.field == Field::SyncedAt || column.field == Field::InvoicedHint ||
                             column.field == Field::CreatedAtUtc;
    const bool archive_total = column.field == Field::SaleTotal;
    if (!bookkeeping && !archive_total) {
      columns_of_fields.insert(std::string(column.name));
      EXPECT_TRUE(fields.contains(std::string(column.name))) << column.name << " has no field in the record";
    }
    const bool written = column.recorded || column.decoded || column.remote != records::RemoteUpdate::No;
    // The check is an equality, so it fails both for a written column with nothing to bind and for
    // a value on a column that no statement writes.
    EXPECT_EQ(column.value != nullptr, written) << column.name;
    // This and the next line are implications: a decoded column must exist in at least one store,
    // and a column that the remote update touches must exist in the main one.
    EXPECT_TRUE(!column.decoded || column.in_main || column.in_archive) << column.name;
    EXPECT_TRUE(column.remote == records::RemoteUpdate::No || column.in_main) << column.name;
  }
  // The loop has shown that each such column has a field; comparing the two sets adds the reverse,
  // that no field lacks a column.
  EXPECT_EQ(columns_of_fields, fields) << "a field of the record without its column";
}

// ---- stock effect ----

TEST(StockEffectTest, SplitByLocalIngredients) {
  const std::map<std::string, double> ab{{"B", 2.0}, {"A", 0.5}};
  struct Case {
    std::map<std::string, double> lines;
    bool split;
    std::set<std::string> local;
    SaleStockEffect expected;
  };
  // Without a split, all lines stay "local" and the set of local ids is ignored. With a split,
  // only lines found in that set stay, and the other ids are listed for the server: {A, B} with A
  // local keeps A at 0.5 and lists B. If no line is local, the source turns to "server" and both
  // collections stay empty, so B alone is not listed. Empty lines follow the same rule.
  const std::vector<Case> cases = {
      {ab, false, {}, {ab, "local", {}}},
      {ab, true, {"A"}, {{{"A", 0.5}}, "local", {"B"}}},
      {{{"B", 2.0}}, true, {"A"}, {{}, "server", {}}},
      {{}, true, {}, {{}, "server", {}}},
      {{}, false, {}, {{}, "local", {}}},
      {{{"C", 1.0}, {"A", 1.0}, {"B", 1.0}}, true, {"B"}, {{{"B", 1.0}}, "local", {"A", "C"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stock_effect_source_map(cases[i].lines, cases[i].split, cases[i].local), cases[i].expected)
        << "case " << i;
  }
}

TEST_F(SaleOrderRowsTest, StockEffectIsStoredOnceAsJsonTexts) {
  ASSERT_TRUE(run_migrations(conn_));
  const SaleStockEffect effect{{{"b", 0.25}, {"a", 2.0}}, "local", {"c", "d"}};
  // The keys come out in map order, a before b, and a whole quantity keeps its ".0".
  EXPECT_EQ(stock_effect_lines_json(effect), R"({"a":2.0,"b":0.25})");
  EXPECT_EQ(stock_effect_server_ingredients_json(effect), R"(["c","d"])");
  EXPECT_EQ(stock_effect_lines_json({}), "{}");
  EXPECT_EQ(stock_effect_server_ingredients_json({}), "[]");

  // Whatever the ids and the quantities, the texts are the JSON value's own
  // compact dump: the stored rows read the same as they always have.
  const double inf = std::numeric_limits<double>::infinity();
  // The values sit where number formatting tends to change: large and small powers of ten,
  // negative zero and the smallest subnormal. JSON has no number for the infinities or NaN, so
  // their text must also agree with the dump.
  const std::vector<double> quantities{1.0 / 3, 1e16, 1e15, 1e-5, 1e-4, -0.0, 100, 1e300, 5e-324, -2.5, inf, -inf,
                                       std::numeric_limits<double>::quiet_NaN()};
  // The ids cover the characters that need escaping, as well as text that is not valid UTF-8. The
  // length 5 is passed explicitly because a string built from the literal alone would end at the
  // embedded NUL.
  const std::vector<std::string> ids{"9f1c0e7a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "", "with \"quote\"", "back\\slash",
                                     "tab\tnew\nline", std::string("nul\0x", 5), "caf\xC3\xA9", "bad \xFF byte",
                                     "del\x7F", " space "};
  for (const auto& id : ids) {
    for (const double quantity : quantities) {
      // The extra entry "z" differs from every id in the list, so each text has two elements and
      // the separator is compared too.
      const SaleStockEffect one{{{id, quantity}, {"z", quantity}}, "local", {id, "z"}};
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, value] : one.lines) object[key] = value;
      EXPECT_EQ(stock_effect_lines_json(one), json::dump_compact(object)) << id << " " << quantity;
      EXPECT_EQ(stock_effect_server_ingredients_json(one), json::dump_compact(nlohmann::json(one.server_ingredients)))
          << id;
    }
  }

  EXPECT_EQ(*insert_sale_stock_effect(conn_, "s1", effect, "2025-01-01T08:00:00+00:00"), 1);
  // The second call for the same sale writes nothing and returns 0, so stock is not recorded twice
  // for one sale.
  EXPECT_EQ(*insert_sale_stock_effect(conn_, "s1", SaleStockEffect{{}, "server", {}}, "later"), 0);
  auto row = conn_.query_one("SELECT lines, source, deducted_at, server_ingredients FROM sale_stock_effects",
                             [](const Row& r) { return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3); });
  // The row still holds the first call's lines, source and time; neither "server" nor "later"
  // replaced them.
  EXPECT_EQ(*row, R"({"a":2.0,"b":0.25}|local|2025-01-01T08:00:00+00:00|["c","d"])");
}

}  // namespace
}  // namespace belmo::db
