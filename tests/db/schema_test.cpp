// The schema of a new database.sqlite, its foreign-key actions on both kinds
// of connection, and the order-number trigger.
#include "db/connection.hpp"
#include "db/fixtures/main_db_fixtures.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

using test::dump_schema;
using test::scalar;
using test::text_scalar;

// Every table, column, key, index, trigger and seed row of a new file,
// written from the table definitions.
constexpr const char* kFreshSchema = R"(table addresses
  id TEXT PRIMARY KEY NOT NULL
  address TEXT NOT NULL
  customer_id TEXT NOT NULL
  name TEXT
  FOREIGN KEY (id) REFERENCES customers (id) ON DELETE CASCADE
table applied_events
  event_id TEXT PRIMARY KEY NOT NULL
  seq INTEGER DEFAULT NULL
  applied_at TEXT NOT NULL
table categories
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  orden_index INTEGER NOT NULL DEFAULT 0
  version INTEGER DEFAULT NULL
table count_pending_rededucts
  sale_id TEXT NOT NULL
  ingredient_id TEXT NOT NULL
  quantity REAL NOT NULL
  count_received_at TEXT NOT NULL
  PRIMARY KEY (sale_id, ingredient_id)
table customer_phones
  id TEXT PRIMARY KEY NOT NULL
  phone TEXT NOT NULL
  customer_id TEXT NOT NULL
  FOREIGN KEY (id) REFERENCES customers (id) ON DELETE CASCADE
table customers
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  identification_number TEXT
  dv TEXT
  email TEXT
  document_type_id TEXT
  organization_type_id TEXT
  type_liability_id TEXT
  municipality_id TEXT
  municipality_code TEXT
  regime_type_id TEXT
  missing_fields TEXT
  invoice_available BOOLEAN NOT NULL DEFAULT 0
  phone TEXT
  address TEXT
  note TEXT
  version INTEGER DEFAULT NULL
table dropped_references
  entity TEXT NOT NULL
  entity_id TEXT NOT NULL
  target TEXT NOT NULL
  target_id TEXT NOT NULL
  dropped_at TEXT NOT NULL
  PRIMARY KEY (entity, entity_id, target)
table dropped_sale_copies
  sale_id TEXT PRIMARY KEY NOT NULL
  order_id TEXT DEFAULT NULL
  dropped_at TEXT NOT NULL
  charged_items TEXT DEFAULT NULL
  charged_total INTEGER DEFAULT NULL
table electronic_invoices
  id TEXT PRIMARY KEY NOT NULL
  consecutive TEXT NOT NULL
  created_at TEXT NOT NULL
  customer_id TEXT NOT NULL
  sale_id TEXT NOT NULL
  cufe TEXT NOT NULL
  cude TEXT NOT NULL
  FOREIGN KEY (customer_id) REFERENCES customers (id) ON DELETE CASCADE
  FOREIGN KEY (sale_id) REFERENCES sales (id) ON DELETE CASCADE
table expenses
  id TEXT PRIMARY KEY NOT NULL
  amount INTEGER NOT NULL
  date TEXT NOT NULL
  category TEXT NOT NULL
  payment_method TEXT
  supplier_id TEXT
  note TEXT
  attachment_path TEXT
  source TEXT NOT NULL DEFAULT 'manual'
  created_at TEXT NOT NULL
  created_by TEXT
  sync_state TEXT NOT NULL DEFAULT 'PENDING'
  version INTEGER DEFAULT NULL
  FOREIGN KEY (supplier_id) REFERENCES suppliers (id) ON DELETE SET NULL
table ingredient_snapshot_reads
  ingredient_id TEXT PRIMARY KEY NOT NULL
  read_at TEXT NOT NULL
table ingredients
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  stock NUMERIC NOT NULL DEFAULT 0
  critical_stock NUMERIC NOT NULL DEFAULT 0
  stokeable INTEGER NOT NULL DEFAULT 0
  unit TEXT NOT NULL DEFAULT 'u'
  cost NUMERIC DEFAULT NULL
  version INTEGER DEFAULT NULL
table order_details
  order_id TEXT PRIMARY KEY NOT NULL
  table_id TEXT DEFAULT NULL
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE
  FOREIGN KEY (table_id) REFERENCES tables (id) ON DELETE SET NULL
table order_items
  order_id TEXT NOT NULL
  product_id TEXT NOT NULL
  quantity INTEGER NOT NULL
  destination TEXT NOT NULL
  PRIMARY KEY (order_id, product_id)
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE
table order_printed_deltas
  order_id TEXT NOT NULL
  product_id TEXT NOT NULL
  destination TEXT NOT NULL DEFAULT ''
  quantity INTEGER NOT NULL
  PRIMARY KEY (order_id, product_id, destination)
table orders
  id TEXT PRIMARY KEY NOT NULL
  created_at TEXT NOT NULL
  order_number TEXT DEFAULT NULL
  destination TEXT NOT NULL
  status TEXT NOT NULL DEFAULT 'pending'
  note TEXT DEFAULT NULL
  kitchen_note TEXT DEFAULT NULL
  customer_id TEXT DEFAULT NULL
  version INTEGER DEFAULT NULL
  created_at_utc TEXT DEFAULT NULL
table outbox
  id INTEGER PRIMARY KEY
  entity TEXT NOT NULL
  entity_id TEXT NOT NULL
  op TEXT NOT NULL
  payload TEXT NOT NULL
  seq INTEGER NOT NULL
  attempts INTEGER NOT NULL DEFAULT 0
  last_error TEXT DEFAULT NULL
  next_attempt_at TEXT NOT NULL
  created_at TEXT NOT NULL
  dead_at TEXT DEFAULT NULL
table own_order_sales
  sale_id TEXT PRIMARY KEY NOT NULL
  created_at TEXT NOT NULL
table parked_events
  event_id TEXT PRIMARY KEY NOT NULL
  seq INTEGER DEFAULT NULL
  module TEXT NOT NULL
  type TEXT NOT NULL
  payload TEXT NOT NULL
  error TEXT NOT NULL
  attempts INTEGER NOT NULL DEFAULT 1
  parked_at TEXT NOT NULL
  next_retry_at TEXT DEFAULT NULL
  woken INTEGER NOT NULL DEFAULT 0
table payments_methods
  id INTEGER PRIMARY KEY NOT NULL
  name TEXT NOT NULL
table payments_order
  order_id TEXT NOT NULL
  payment_method payment_method INTEGER DEFAULT 0
  value INTEGER
  origen TEXT DEFAULT NULL
  PRIMARY KEY (order_id, payment_method)
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE
table products
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  price NUMERIC NOT NULL
  code TEXT NOT NULL DEFAULT ''
  delivery_price NUMERIC NOT NULL DEFAULT 0
  category TEXT
  orden_index INTEGER NOT NULL DEFAULT 0
  station_id TEXT
  deleted_at TEXT DEFAULT NULL
  version INTEGER DEFAULT NULL
  FOREIGN KEY (category) REFERENCES categories (id) ON DELETE SET NULL
  FOREIGN KEY (station_id) REFERENCES stations (id) ON DELETE SET NULL
table recipe_versions
  product_id TEXT NOT NULL
  seq INTEGER NOT NULL
  ingredient_id TEXT NOT NULL
  quantity REAL NOT NULL
  PRIMARY KEY (product_id, seq, ingredient_id)
table recipes
  product_id TEXT NOT NULL
  ingredient_id TEXT NOT NULL
  quantity NUMERIC NOT NULL
  PRIMARY KEY (product_id, ingredient_id)
  FOREIGN KEY (ingredient_id) REFERENCES ingredients (id) ON DELETE CASCADE
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE
table remote_change_notes
  entity TEXT PRIMARY KEY NOT NULL
  seq INTEGER NOT NULL
table remote_deferred
  entity TEXT NOT NULL
  entity_id TEXT NOT NULL
  event_id TEXT DEFAULT NULL
  payload TEXT DEFAULT NULL
  deferred_at TEXT NOT NULL
  PRIMARY KEY (entity, entity_id)
table sale_items
  id TEXT PRIMARY KEY NOT NULL
  product_id INTEGER NOT NULL
  product_name TEXT
  product_unit_price INTEGER
  quantity INTEGER NOT NULL
  sale_id TEXT NOT NULL
  status INTEGER NOT NULL DEFAULT 1
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE
  FOREIGN KEY (sale_id) REFERENCES sales (id) ON DELETE CASCADE
table sale_stock_effects
  sale_id TEXT PRIMARY KEY NOT NULL
  lines TEXT NOT NULL DEFAULT '{}'
  source TEXT NOT NULL
  deducted_at TEXT NOT NULL
  restored_at TEXT DEFAULT NULL
  outcome TEXT DEFAULT NULL
  server_ingredients TEXT NOT NULL DEFAULT '[]'
  first_sent_at TEXT DEFAULT NULL
  seq INTEGER DEFAULT NULL
  local_order INTEGER DEFAULT NULL
  occurred_at TEXT DEFAULT NULL
  counts_in_stock INTEGER NOT NULL DEFAULT 1
table sales
  id TEXT PRIMARY KEY NOT NULL
  created_at TEXT NOT NULL
  status INTEGER NOT NULL DEFAULT 1
  payment_method INTEGER DEFAULT NULL
  order_number TEXT DEFAULT NULL
  note TEXT DEFAULT NULL
  destination TEXT NOT NULL
  electronic_invoice_id TEXT DEFAULT NULL
  synced_at TEXT DEFAULT NULL
  invoiced_hint INTEGER NOT NULL DEFAULT 0
  credit_note_status TEXT DEFAULT NULL
  credit_note_error TEXT DEFAULT NULL
  created_at_utc TEXT DEFAULT NULL
  FOREIGN KEY (payment_method) REFERENCES payments_methods (id) ON DELETE SET DEFAULT
table stations
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  show_type TEXT DEFAULT NULL
  printer TEXT DEFAULT NULL
table stock_movements
  id TEXT PRIMARY KEY NOT NULL
  ingredient_id TEXT NOT NULL
  type TEXT NOT NULL
  quantity TEXT NOT NULL
  unit_cost NUMERIC DEFAULT NULL
  ref_type TEXT DEFAULT NULL
  ref_id TEXT DEFAULT NULL
  note TEXT DEFAULT NULL
  created_at TEXT NOT NULL
  sync_state TEXT NOT NULL DEFAULT 'PENDING'
  event_id TEXT DEFAULT NULL
  seq INTEGER DEFAULT NULL
  local_order INTEGER DEFAULT NULL
  set_to REAL DEFAULT NULL
  counted_at TEXT DEFAULT NULL
  effective_stock REAL DEFAULT NULL
  refused_at TEXT DEFAULT NULL
  FOREIGN KEY (ingredient_id) REFERENCES ingredients (id) ON DELETE CASCADE
table suppliers
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  phone TEXT
  supplies_note TEXT
  note TEXT
  version INTEGER DEFAULT NULL
table tables
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  zone_id TEXT NOT NULL
  version INTEGER DEFAULT NULL
  FOREIGN KEY (zone_id) REFERENCES zones (id) ON DELETE CASCADE
table zones
  id TEXT PRIMARY KEY NOT NULL
  name TEXT NOT NULL
  version INTEGER DEFAULT NULL
index idx_applied_events_applied_at ON applied_events(applied_at)
index idx_dropped_references_target ON dropped_references(target, target_id)
index idx_expenses_category ON expenses(category)
index idx_expenses_date ON expenses(date DESC, id)
index idx_expenses_supplier ON expenses(supplier_id)
index idx_order_items_order ON order_items(order_id)
index idx_orders_status_created_utc ON orders(status, created_at_utc)
index idx_outbox_entity ON outbox(entity, entity_id)
index idx_outbox_ready ON outbox(next_attempt_at, seq)
index idx_outbox_seq ON outbox(seq, id)
index idx_payments_order_order ON payments_order(order_id)
index idx_sale_items_sale ON sale_items(sale_id)
index idx_sale_stock_effects_deducted_at ON sale_stock_effects(deducted_at)
index idx_sale_stock_effects_restored_at ON sale_stock_effects(restored_at)
index idx_sale_stock_effects_seq ON sale_stock_effects(seq)
index idx_sales_created_at_utc ON sales(created_at_utc)
index idx_stock_movements_counts ON stock_movements(ingredient_id, seq)
index idx_stock_movements_created ON stock_movements(created_at DESC, id)
index idx_stock_movements_ingredient ON stock_movements(ingredient_id, created_at DESC)
index idx_stock_movements_ref ON stock_movements(ref_id)
trigger order_after_insert ON orders
row stations '1' 'Cocina' 'printer' NULL
row payments_methods 0 'Efectivo'
row payments_methods 1 'Nequi'
row payments_methods 2 'Daviplata'
row payments_methods 3 'Transferencia'
)";

// Opens an in-memory database, brings it to the current schema with run_migrations and hands it to
// the caller. SQLite gives every connection to ":memory:" a database of its own, so tests that
// call this share no rows. The checks are EXPECT because a fatal ASSERT needs a function returning
// void.
Connection fresh_memory_database() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c.has_value());
  support::CapturedOutput quiet;
  auto ok = run_migrations(*c);
  // The streamed part runs only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(ok) << ok.error().text();
  // *c is an lvalue inside the expected, so a plain return would ask for a copy; the move passes
  // the open connection on.
  return std::move(*c);
}

// The dump is compared as one string, so the order of the lines counts as much as their content:
// tables, then indexes, the trigger and the seed rows. Any change to what run_migrations builds
// needs the matching edit in kFreshSchema.
TEST(MainSchema, NewFileHoldsEveryTableIndexTriggerAndSeedRow) {
  Connection c = fresh_memory_database();
  EXPECT_EQ(dump_schema(c), kFreshSchema);
  // A file with the right tables but another version number still fails here.
  EXPECT_EQ(test::user_version(c), static_cast<std::int64_t>(MAIN_DB_VERSION));
  // Thirteen tables that must start without rows. stations and payments_methods are left out
  // because a new file already holds their seed rows.
  for (const char* table : {"sales", "orders", "outbox", "order_printed_deltas", "applied_events", "parked_events",
                            "remote_deferred", "dropped_sale_copies", "count_pending_rededucts", "dropped_references",
                            "ingredient_snapshot_reads", "own_order_sales", "sale_stock_effects"}) {
    // A table name cannot be a bound parameter in SQL, so it is joined into the text; the streamed
    // name tells which table held rows.
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

// The schema dump names the trigger and its table but not what it does, so the body is checked
// here from the CREATE text that SQLite keeps in sqlite_master.
TEST(MainSchema, TriggerBodyIsTheCountPlusOne) {
  Connection c = fresh_memory_database();
  const std::string sql = text_scalar(c, "SELECT sql FROM sqlite_master WHERE name = 'order_after_insert'");
  // Three separate searches let the trigger's name and surrounding layout vary, while the timing,
  // the row scope and the update each have to be present.
  EXPECT_NE(sql.find("AFTER INSERT ON orders"), std::string::npos) << sql;
  EXPECT_NE(sql.find("FOR EACH ROW"), std::string::npos) << sql;
  // This fragment has to match to the letter, single spaces and closing semicolon included, so
  // reformatting the trigger's SQL fails here even when it behaves the same.
  EXPECT_NE(sql.find("UPDATE orders SET order_number = (SELECT COUNT(*) + 1 FROM orders) WHERE id = NEW.id;"),
            std::string::npos)
      << sql;
}

// ---- the order-number trigger ----

TEST(OrderNumberTrigger, CountsRowsIncludingTheNewOnePlusOne) {
  Connection c = fresh_memory_database();
  // An empty optional is stored as NULL, as if the caller had given no number. A failed ASSERT
  // leaves just this lambda and not the test, so the number checks below still run and report as
  // well.
  auto insert = [&](const char* id, std::optional<std::string> given_number) {
    auto ok = c.execute_with("INSERT INTO orders (id, created_at, order_number, destination) VALUES (?, ?, ?, 'Mesa')",
                             id, "2024-01-01T00:00:00Z", given_number);
    ASSERT_TRUE(ok) << ok.error().text();
  };
  // Joins the value and its storage class, for example "2/text", so one comparison covers both.
  // COUNT(*) + 1 is an integer, but the column is declared TEXT and SQLite converts the value when
  // storing it. A failed query or a missing row gives "?", which matches no expected number.
  auto number = [&](const char* id) {
    return c.query_one("SELECT order_number, typeof(order_number) FROM orders WHERE id = ?",
                       [](const Row& r) { return r.text(0) + "/" + r.text(1); }, id)
        .value_or("?");
  };
  insert("o1", std::nullopt);
  insert("o2", "77");  // whatever the insert writes is replaced
  insert("o3", std::nullopt);
  // The trigger runs after the row is in the table, so o1 counts itself and gets 1 + 1 = 2, then
  // o2 gets 2 + 1 = 3 and o3 gets 3 + 1 = 4. The numbers therefore start at 2, and the "77" given
  // for o2 is overwritten.
  EXPECT_EQ(number("o1"), "2/text");
  EXPECT_EQ(number("o2"), "3/text");
  EXPECT_EQ(number("o3"), "4/text");

  // With o1 gone, o2 and o3 remain; o4 makes three rows and gets 3 + 1 = 4, the number o3 already
  // has. An order number therefore does not identify an order; the id does.
  ASSERT_TRUE(c.execute("DELETE FROM orders WHERE id = 'o1'"));
  insert("o4", std::nullopt);
  EXPECT_EQ(number("o4"), "4/text") << "the number repeats after a delete";
}

// ---- foreign keys and their ON DELETE actions ----

// Master rows that every case below starts from.
constexpr const char* kSeed = R"(
INSERT INTO categories (id, name) VALUES ('cat', 'Bebidas');
INSERT INTO stations (id, name) VALUES ('st', 'Barra');
INSERT INTO products (id, name, price, category, station_id) VALUES ('p1', 'Jugo', 5000, 'cat', 'st');
INSERT INTO products (id, name, price) VALUES ('p2', 'Agua', 2000);
INSERT INTO ingredients (id, name) VALUES ('i1', 'Naranja');
INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'i1', 2);
INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) VALUES ('m1', 'i1', 'in', '10', 't');
INSERT INTO zones (id, name) VALUES ('z', 'Terraza');
INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z');
INSERT INTO customers (id, name) VALUES ('c1', 'Ana');
INSERT INTO addresses (id, address, customer_id) VALUES ('c1', 'Calle 1', 'c1');
INSERT INTO customer_phones (id, phone, customer_id) VALUES ('c1', '300', 'c1');
INSERT INTO suppliers (id, name) VALUES ('s1', 'Frutas SA');
INSERT INTO expenses (id, amount, date, category, supplier_id, created_at) VALUES ('e1', 100, 'd', 'x', 's1', 't');
INSERT INTO orders (id, created_at, destination) VALUES ('o1', 't', 'Mesa');
INSERT INTO order_items (order_id, product_id, quantity, destination) VALUES ('o1', 'p1', 1, 'Mesa');
INSERT INTO order_items (order_id, product_id, quantity, destination) VALUES ('o1', 'p2', 1, 'Mesa');
INSERT INTO order_details (order_id, table_id) VALUES ('o1', 't1');
INSERT INTO payments_order (order_id, payment_method, value) VALUES ('o1', 0, 7000);
INSERT INTO order_printed_deltas (order_id, product_id, quantity) VALUES ('o1', 'p1', 1);
INSERT INTO sales (id, created_at, payment_method, destination) VALUES ('s1', 't', 1, 'Llevar');
INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('si1', 'p1', 1, 's1');
INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('si2', 'p2', 1, 's1');
INSERT INTO electronic_invoices (id, consecutive, created_at, customer_id, sale_id, cufe, cude)
  VALUES ('ei1', '1', 't', 'c1', 's1', 'x', 'y');
INSERT INTO sale_stock_effects (sale_id, source, deducted_at) VALUES ('s1', 'local', 't');
INSERT INTO own_order_sales (sale_id, created_at) VALUES ('s1', 't');
)";

// One statement to run on the kSeed rows and the state it must leave. The name goes into the
// failure trace. delete_sql need not be a DELETE: the case that marks a product deleted is an
// UPDATE, which sets off no ON DELETE action.
struct DeleteCase {
  const char* name;
  const char* delete_sql;
  // Each check is a query giving one integer, and the value it must give.
  std::vector<std::pair<const char*, std::int64_t>> checks;
};

// The expected counts follow from the rows in kSeed. Products p1 and p2 have one sale line each,
// so deleting p1 must leave 1 of 2; counts that stay above zero catch a cascade that reaches too
// far. The zone case covers two steps: the zone deletes its table, and that delete sets table_id
// to NULL in order_details. When kSeed gains rows, check the counts here too.
const std::vector<DeleteCase>& delete_cases() {
  // Built on the first call and kept for the rest of the run, so both kinds of connection read the
  // same list and the returned reference stays valid. The cases do not build on one another, since
  // the caller undoes each before the next.
  static const std::vector<DeleteCase> cases = {
      {"category sets products' category to NULL",
       "DELETE FROM categories WHERE id = 'cat'",
       {{"SELECT COUNT(*) FROM products WHERE id = 'p1' AND category IS NULL", 1}}},
      {"station sets products' station to NULL",
       "DELETE FROM stations WHERE id = 'st'",
       {{"SELECT COUNT(*) FROM products WHERE id = 'p1' AND station_id IS NULL", 1}}},
      {"product deletes its recipe rows, order lines and sale lines",
       "DELETE FROM products WHERE id = 'p1'",
       {{"SELECT COUNT(*) FROM recipes", 0},
        {"SELECT COUNT(*) FROM order_items WHERE product_id = 'p1'", 0},
        {"SELECT COUNT(*) FROM order_items WHERE product_id = 'p2'", 1},
        {"SELECT COUNT(*) FROM sale_items", 1},
        {"SELECT COUNT(*) FROM ingredients", 1}}},
      {"marking a product deleted deletes nothing",
       "UPDATE products SET deleted_at = 't' WHERE id = 'p1'",
       {{"SELECT COUNT(*) FROM recipes", 1}, {"SELECT COUNT(*) FROM sale_items", 2}}},
      {"ingredient deletes its recipe rows and stock movements",
       "DELETE FROM ingredients WHERE id = 'i1'",
       {{"SELECT COUNT(*) FROM recipes", 0},
        {"SELECT COUNT(*) FROM stock_movements", 0},
        {"SELECT COUNT(*) FROM products", 2}}},
      {"zone deletes its tables, which unsets the orders' table",
       "DELETE FROM zones WHERE id = 'z'",
       {{"SELECT COUNT(*) FROM tables", 0},
        {"SELECT COUNT(*) FROM order_details WHERE order_id = 'o1' AND table_id IS NULL", 1}}},
      {"floor table keeps the order's details row without a table",
       "DELETE FROM tables WHERE id = 't1'",
       {{"SELECT COUNT(*) FROM order_details WHERE order_id = 'o1' AND table_id IS NULL", 1}}},
      {"customer deletes its invoices, addresses and phones",
       "DELETE FROM customers WHERE id = 'c1'",
       {{"SELECT COUNT(*) FROM electronic_invoices", 0},
        {"SELECT COUNT(*) FROM addresses", 0},
        {"SELECT COUNT(*) FROM customer_phones", 0},
        {"SELECT COUNT(*) FROM sales", 1}}},
      {"supplier keeps its expenses without a supplier",
       "DELETE FROM suppliers WHERE id = 's1'",
       {{"SELECT COUNT(*) FROM expenses WHERE id = 'e1' AND supplier_id IS NULL", 1}}},
      {"order deletes its lines, details and payments, not its printed deltas",
       "DELETE FROM orders WHERE id = 'o1'",
       {{"SELECT COUNT(*) FROM order_items", 0},
        {"SELECT COUNT(*) FROM order_details", 0},
        {"SELECT COUNT(*) FROM payments_order", 0},
        {"SELECT COUNT(*) FROM order_printed_deltas", 1}}},
      {"sale deletes its lines and invoices, not its stock effect or own-order mark",
       "DELETE FROM sales WHERE id = 's1'",
       {{"SELECT COUNT(*) FROM sale_items", 0},
        {"SELECT COUNT(*) FROM electronic_invoices", 0},
        {"SELECT COUNT(*) FROM sale_stock_effects", 1},
        {"SELECT COUNT(*) FROM own_order_sales", 1}}},
      {"payment method sets its sales' method to the default NULL",
       "DELETE FROM payments_methods WHERE id = 1",
       {{"SELECT COUNT(*) FROM sales WHERE id = 's1' AND payment_method IS NULL", 1}}},
  };
  return cases;
}

// Inserts that name a missing parent row.
constexpr const char* kOrphanInserts[] = {
    "INSERT INTO addresses (id, address, customer_id) VALUES ('nobody', 'x', 'nobody')",
    "INSERT INTO customer_phones (id, phone, customer_id) VALUES ('nobody', '1', 'nobody')",
    "INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('si9', 'no-product', 1, 's1')",
    "INSERT INTO order_items (order_id, product_id, quantity, destination) VALUES ('no-order', 'p1', 1, 'x')",
};

// Synchronous stands for a connection opened directly on the file for one use, Pooled for one
// borrowed from a Pool on the same file.
enum class Kind { Synchronous, Pooled };

// Runs each foreign-key test once per kind of connection. SQLite stores the key definitions in the
// file, but whether they are enforced is a setting of each connection, so a pass on one kind
// proves nothing about the other. GoogleTest builds a new fixture for every test, so each starts
// from its own migrated file.
class ForeignKeys : public ::testing::TestWithParam<Kind> {
 protected:
  // The schema is built before any pool exists, so a lent connection meets a finished file. SetUp
  // returns void, which lets ASSERT stop here, and GoogleTest then skips the test body.
  void SetUp() override {
    path_ = (dir_.root() / "database.sqlite").string();
    Connection setup = test::open_file(path_);
    support::CapturedOutput quiet;
    auto ok = run_migrations(setup);
    ASSERT_TRUE(ok) << ok.error().text();
    // For Synchronous no pool is made and pool_ keeps its default value, so code using pool_ has
    // to test the parameter first, as with_connection does.
    if (GetParam() == Kind::Pooled) {
      auto pool = Pool::create(PoolOptions{path_});
      ASSERT_TRUE(pool) << pool.error().text();
      pool_ = *pool;
    }
  }

  // A connection of the kind under test, run on `body`.
  template <class F>
  void with_connection(F body) {
    // The connection lasts for this one call, so body must not keep the reference. A failed ASSERT
    // inside body returns from body alone; with_connection then ends normally and the caller
    // carries on, for example with the next delete case.
    if (GetParam() == Kind::Synchronous) {
      Connection c = test::open_file(path_);
      body(c);
    } else {
      // lent has to outlive the call to body, because the connection handed over belongs to it.
      auto lent = pool_->acquire();
      ASSERT_TRUE(lent) << lent.error().text();
      body(lent->connection());
    }
  }

  // Members are destroyed in reverse order, so pool_ lets go of the database before dir_ is
  // destroyed. Keep dir_ first.
  support::TempAppDir dir_;
  std::string path_;
  SharedPool pool_;
};

// All twelve cases run on the same file. Each puts in kSeed, runs its statement, counts and rolls
// back, so the fixed ids in kSeed can be inserted again for the next case without breaking a
// primary key.
TEST_P(ForeignKeys, EveryOnDeleteActionTakesEffect) {
  for (const DeleteCase& tc : delete_cases()) {
    SCOPED_TRACE(tc.name);
    with_connection([&](Connection& c) {
      // The foreign-key actions run as part of the deleting statement, so their effect can be read
      // inside the open transaction, before anything is committed.
      ASSERT_TRUE(c.execute("BEGIN"));
      // kSeed lists parents before children because the keys are checked as each statement ends.
      // Its sale uses payment method 1, which comes from the rows run_migrations adds and not from
      // kSeed. The address and the phone take 'c1' as their own id, since their foreign key is on
      // id.
      auto seeded = c.execute(kSeed);
      ASSERT_TRUE(seeded) << seeded.error().text();
      auto deleted = c.execute(tc.delete_sql);
      ASSERT_TRUE(deleted) << deleted.error().text();
      // EXPECT instead of ASSERT, so one wrong count does not hide the others and the ROLLBACK
      // below is still reached.
      for (const auto& [sql, expected] : tc.checks) EXPECT_EQ(scalar(c, sql), expected) << sql;
      // Brings back every row for the next case, including payment method 1, which kSeed could not
      // restore.
      ASSERT_TRUE(c.execute("ROLLBACK"));
    });
  }
}

// Each orphan statement gets one key wrong and the rest right: the sale line names the existing
// sale s1 but an unknown product, the order line the existing product p1 but an unknown order.
// That ties each refusal to the key meant.
TEST_P(ForeignKeys, RowsNamingAMissingParentAreRefused) {
  with_connection([&](Connection& c) {
    // No transaction is opened, so these rows stay in the file. That harms no other test, because
    // the fixture makes a new file for each.
    ASSERT_TRUE(c.execute(kSeed));
    for (const char* sql : kOrphanInserts) {
      auto result = c.execute(sql);
      // This one has to be fatal, as error() may be called only on a failed result.
      ASSERT_FALSE(result) << sql;
      // A refusal alone would not be enough: a missing NOT NULL value or a repeated id would fail
      // too. The kind of error shows that the foreign key did it.
      EXPECT_TRUE(result.error().is_foreign_key_violation()) << sql << ": " << result.error().text();
    }
  });
}

// Gives the last part of the test name, as in
// BothConnections/ForeignKeys.EveryOnDeleteActionTakesEffect/Pooled. GoogleTest wants these names
// unique and made of letters, digits or underscores. A third Kind would also come out as "Pooled"
// here, so it needs a branch of its own.
std::string kind_name(const ::testing::TestParamInfo<Kind>& param) {
  return param.param == Kind::Synchronous ? "Synchronous" : "Pooled";
}

// The parameterised tests run for the values listed here: two tests times two kinds gives four
// runs. A new Kind has to be added to this list to be covered.
INSTANTIATE_TEST_SUITE_P(BothConnections, ForeignKeys, ::testing::Values(Kind::Synchronous, Kind::Pooled), kind_name);

}  // namespace
}  // namespace belmo::db
