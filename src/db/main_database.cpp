#include "db/main_database.hpp"

#include "db/business_files.hpp"
#include "db/compared_times.hpp"
#include "db/row_queries.hpp"
#include "db/run_mode.hpp"
#include "db/schema_catalog.hpp"
#include "db/schema_sales.hpp"
#include "db/schema_sync.hpp"
#include "db/transaction.hpp"
#include "records/entity_kind.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <cctype>
#include <initializer_list>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace belmo::db {
namespace {

using Result = std::expected<void, DbError>;

// ---- small helpers ----

Result run_all(Connection& c, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    if (auto ok = c.execute(sql); !ok) return ok;
  }
  return {};
}

std::expected<std::int64_t, DbError> count(Connection& c, std::string_view sql) {
  return c.query_one(sql, [](const Row& r) { return r.int64(0); });
}

template <class... A>
std::expected<std::int64_t, DbError> count_with(Connection& c, std::string_view sql, const A&... values) {
  return c.query_one(sql, [](const Row& r) { return r.int64(0); }, values...);
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name.front());
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// A column declaration is one definition: no statement separator, no
// comment, no quote left open.
bool is_plain_declaration(std::string_view declaration) {
  if (declaration.empty()) return false;
  if (declaration.find(';') != std::string_view::npos) return false;
  if (declaration.find("--") != std::string_view::npos) return false;
  if (declaration.find("/*") != std::string_view::npos) return false;
  std::size_t quotes = 0;
  for (char ch : declaration) {
    if (ch == '\'') ++quotes;
    if (ch == '\0') return false;
  }
  return quotes % 2 == 0;
}

std::expected<std::uint32_t, DbError> read_version(Connection& c) {
  return c.query_one("PRAGMA user_version", [](const Row& r) { return r.get<std::uint32_t>(0); });
}

// ---- the steps ----

Result step_0(Connection& c) {
  using namespace schema;
  return run_all(c, {
                        CREATE_PRODUCTS,
                        CREATE_INGREDIENTS,
                        CREATE_RECIPES,
                        CREATE_STOCK_MOVEMENTS,
                        CREATE_IDX_STOCK_MOVEMENTS_INGREDIENT,
                        CREATE_IDX_STOCK_MOVEMENTS_CREATED,
                        CREATE_SALES,
                        CREATE_ELECTRONIC_INVOICES,
                        CREATE_SALE_ITEMS,
                        CREATE_CATEGORIES,
                        CREATE_PAYMENTS_METHODS,
                        SEED_PAYMENTS_METHODS,
                        CREATE_ORDERS,
                        CREATE_ORDER_ITEMS,
                        CREATE_TRIGGER_ORDER_AFTER_INSERT,
                        CREATE_PAYMENTS_ORDER,
                        CREATE_STATIONS,
                        SEED_STATIONS,
                        CREATE_CUSTOMERS,
                        CREATE_SUPPLIERS,
                        CREATE_EXPENSES,
                        CREATE_IDX_EXPENSES_DATE,
                        CREATE_IDX_EXPENSES_CATEGORY,
                        CREATE_IDX_EXPENSES_SUPPLIER,
                        CREATE_ADDRESSES,
                        CREATE_CUSTOMER_PHONES,
                        CREATE_ZONES,
                        CREATE_TABLES,
                        CREATE_ORDER_DETAILS,
                        CREATE_OUTBOX,
                        CREATE_IDX_OUTBOX_READY,
                        CREATE_IDX_SALE_ITEMS_SALE,
                        CREATE_IDX_SALES_CREATED_AT,
                        CREATE_IDX_ORDER_ITEMS_ORDER,
                        CREATE_IDX_PAYMENTS_ORDER_ORDER,
                        CREATE_IDX_ORDERS_STATUS_CREATED,
                        CREATE_IDX_OUTBOX_ENTITY,
                    });
}

Result step_1(Connection& c) {
  using namespace schema;
  return run_all(c, {CREATE_INGREDIENTS_WITHOUT_COST, CREATE_PRODUCTS_INGREDIENTS, CREATE_INGREDIENTS_CHANGES});
}

Result step_19(Connection& c) {
  return run_all(c, {
                        "ALTER TABLE history ADD COLUMN order_number TEXT DEFAULT NULL;",
                        "CREATE TRIGGER IF NOT EXISTS history_after_insert AFTER INSERT ON history FOR EACH ROW "
                        "BEGIN UPDATE history SET order_number = (SELECT COUNT(*) + 1 FROM history WHERE type = "
                        "'sale') WHERE id = NEW.id; END;",
                    });
}

Result step_21(Connection& c) {
  using namespace schema;
  return run_all(c, {
                        CREATE_ORDERS_FIRST_FORM,
                        CREATE_ORDER_ITEMS,
                        CREATE_TRIGGER_ORDER_AFTER_INSERT,
                        CREATE_STATIONS,
                        SEED_STATIONS,
                        "ALTER TABLE products ADD COLUMN station_id TEXT DEFAULT NULL;",
                    });
}

Result step_23(Connection& c) {
  using namespace schema;
  return run_all(c, {CREATE_CUSTOMERS_WITHOUT_CONTACT, CREATE_ADDRESSES, CREATE_CUSTOMER_PHONES});
}

// The old history / sales pair becomes sales / sale_items.
Result step_24(Connection& c) {
  using namespace schema;
  return run_all(c, {
                        "ALTER TABLE sales RENAME TO sales_old;",
                        "DROP TRIGGER IF EXISTS history_after_insert;",
                        CREATE_SALES_FIRST_FORM,
                        CREATE_SALE_ITEMS,
                        "INSERT INTO sales (id, created_at, payment_method, order_number, destination) "
                        "SELECT h.id, strftime('%Y-%m-%dT%H:%M:%SZ', h.created_at), h.payment_method, "
                        "h.order_number, 'Llevar' FROM history h;",
                        "INSERT INTO sale_items ( id, product_id, product_name, product_unit_price, quantity, "
                        "sale_id, status ) SELECT s.id, s.product_id, s.product_name, CAST(s.price AS INTEGER), "
                        "s.quantity, s.history_id, 1 FROM sales_old s;",
                        "DROP TABLE sales_old;",
                        "DROP TABLE history;",
                        "ALTER TABLE orders ADD COLUMN kitchen_note TEXT DEFAULT NULL;",
                        "ALTER TABLE orders ADD COLUMN customer_id TEXT DEFAULT NULL;",
                    });
}

Result step_25(Connection& c) {
  return run_all(c, {
                        "ALTER TABLE customers ADD COLUMN phone TEXT;",
                        "ALTER TABLE customers ADD COLUMN address TEXT;",
                        "ALTER TABLE customers ADD COLUMN note TEXT;",
                    });
}

Result step_26(Connection& c) { return c.execute(schema::CREATE_PAYMENTS_ORDER_FIRST_FORM); }

Result step_27(Connection& c) {
  return run_all(c, {schema::CREATE_ELECTRONIC_INVOICES,
                     "ALTER TABLE sales ADD COLUMN electronic_invoice_id TEXT DEFAULT NULL;"});
}

Result step_28(Connection& c) {
  return run_all(c, {schema::CREATE_ZONES, schema::CREATE_TABLES, schema::CREATE_ORDER_DETAILS});
}

Result step_29(Connection& c) { return c.execute("ALTER TABLE sales ADD COLUMN synced_at TEXT DEFAULT NULL;"); }

Result step_30(Connection& c) {
  return run_all(c, {schema::CREATE_OUTBOX_WITHOUT_DEAD_AT, schema::CREATE_IDX_OUTBOX_READY});
}

Result step_31(Connection& c) {
  auto dead_at = TRY(has_row(c, "SELECT 1 FROM pragma_table_info('outbox') WHERE name = 'dead_at'"));
  if (!dead_at) {
    if (auto ok = c.execute("ALTER TABLE outbox ADD COLUMN dead_at TEXT DEFAULT NULL;"); !ok) return ok;
  }
  auto cost = TRY(has_row(c, "SELECT 1 FROM pragma_table_info('ingredients') WHERE name = 'cost'"));
  auto recipes = TRY(has_row(c, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'recipes'"));
  auto old_recipes = TRY(has_row(c, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'products_ingredients'"));
  if (!cost) {
    if (auto ok = c.execute("ALTER TABLE ingredients ADD COLUMN cost NUMERIC DEFAULT NULL;"); !ok) return ok;
  }
  if (!recipes && old_recipes) {
    if (auto ok = c.execute("ALTER TABLE products_ingredients RENAME TO recipes;"); !ok) return ok;
  }
  return run_all(c, {
                        "DROP TABLE IF EXISTS ingredients_changes;",
                        schema::CREATE_STOCK_MOVEMENTS,
                        schema::CREATE_IDX_STOCK_MOVEMENTS_INGREDIENT,
                        schema::CREATE_IDX_STOCK_MOVEMENTS_CREATED,
                    });
}

// The indexes of the hot paths.
Result step_32(Connection& c) {
  using namespace schema;
  return run_all(c, {CREATE_IDX_SALE_ITEMS_SALE, CREATE_IDX_SALES_CREATED_AT, CREATE_IDX_ORDER_ITEMS_ORDER,
                     CREATE_IDX_PAYMENTS_ORDER_ORDER, CREATE_IDX_ORDERS_STATUS_CREATED, CREATE_IDX_OUTBOX_ENTITY});
}

Result step_33(Connection& c) { return c.execute(schema::CREATE_SUPPLIERS); }

Result step_34(Connection& c) {
  using namespace schema;
  return run_all(c, {CREATE_EXPENSES, CREATE_IDX_EXPENSES_DATE, CREATE_IDX_EXPENSES_CATEGORY,
                     CREATE_IDX_EXPENSES_SUPPLIER});
}

// Sales made by charging an order are uploaded with the order from now on;
// their queued plain-sale uploads go.
Result step_35(Connection& c) {
  return run_all(c, {schema::CREATE_OWN_ORDER_SALES,
                     "DELETE FROM outbox WHERE entity = 'sale' AND op = 'create' AND entity_id LIKE 'order-%';"});
}

Result step_36(Connection& c) {
  using namespace schema;
  return run_all(c, {CREATE_APPLIED_EVENTS, CREATE_IDX_APPLIED_EVENTS_APPLIED_AT, CREATE_PARKED_EVENTS});
}

Result step_37(Connection& c) {
  if (auto ok = run_all(c, {schema::CREATE_REMOTE_DEFERRED, schema::CREATE_ORDER_PRINTED_DELTAS_FIRST_FORM}); !ok) {
    return ok;
  }
  auto column = TRY(count(c, "SELECT COUNT(*) FROM pragma_table_info('products') WHERE name = 'deleted_at'"));
  auto table = TRY(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'products'"));
  if (table > 0 && column == 0) return c.execute("ALTER TABLE products ADD COLUMN deleted_at TEXT DEFAULT NULL;");
  return {};
}

Result step_38(Connection& c) {
  if (auto ok = run_all(c, {"DROP TABLE IF EXISTS order_printed_deltas;", schema::CREATE_ORDER_PRINTED_DELTAS});
      !ok) {
    return ok;
  }
  // Every versioned kind's table (a missing table is passed over: a kind whose
  // table comes in a later step creates it with the column).
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (!kind.versioned) continue;
    if (auto ok = add_column_if_missing(c, kind.table, "version", "INTEGER DEFAULT NULL"); !ok) return ok;
  }
  return {};
}

Result step_39(Connection& c) {
  return run_all(c, {schema::CREATE_SALE_STOCK_EFFECTS, schema::CREATE_IDX_SALE_STOCK_EFFECTS_DEDUCTED_AT});
}

Result step_40(Connection& c) {
  return add_column_if_missing(c, "sale_stock_effects", "server_ingredients", "TEXT NOT NULL DEFAULT '[]'");
}

Result step_41(Connection& c) { return add_column_if_missing(c, "sales", "invoiced_hint", "INTEGER NOT NULL DEFAULT 0"); }

Result step_42(Connection& c) { return c.execute(schema::CREATE_IDX_OUTBOX_SEQ); }

Result step_43(Connection& c) {
  if (auto ok = add_column_if_missing(c, "sales", "credit_note_status", "TEXT DEFAULT NULL"); !ok) return ok;
  return add_column_if_missing(c, "sales", "credit_note_error", "TEXT DEFAULT NULL");
}

Result step_44(Connection& c) { return c.execute(schema::CREATE_DROPPED_SALE_COPIES); }

Result step_45(Connection& c) {
  if (auto ok = add_column_if_missing(c, "sale_stock_effects", "first_sent_at", "TEXT DEFAULT NULL"); !ok) return ok;
  return run_all(c, {schema::CREATE_COUNT_PENDING_REDEDUCTS, schema::CREATE_INGREDIENT_SNAPSHOT_READS});
}

// The notes of the remote changes applied, and the event each kardex row
// written from a remote event comes from.
Result step_46(Connection& c) {
  if (auto ok = c.execute(schema::CREATE_REMOTE_CHANGE_NOTES); !ok) return ok;
  return add_column_if_missing(c, "stock_movements", "event_id", "TEXT DEFAULT NULL");
}

// The place of every row that moves the stock in the server's order (see
// db/stock_ledger.hpp), and what a count needs to be stated from its rows.
// The rows already here stand first, in the order they were written: their
// stock is already in the running figure.
Result step_47(Connection& c) {
  for (const auto& [table, column, type] :
       {std::tuple{"stock_movements", "seq", "INTEGER DEFAULT NULL"},
        std::tuple{"stock_movements", "local_order", "INTEGER DEFAULT NULL"},
        std::tuple{"stock_movements", "set_to", "REAL DEFAULT NULL"},
        std::tuple{"stock_movements", "counted_at", "TEXT DEFAULT NULL"},
        std::tuple{"stock_movements", "effective_stock", "REAL DEFAULT NULL"},
        std::tuple{"sale_stock_effects", "seq", "INTEGER DEFAULT NULL"},
        std::tuple{"sale_stock_effects", "local_order", "INTEGER DEFAULT NULL"},
        std::tuple{"sale_stock_effects", "occurred_at", "TEXT DEFAULT NULL"},
        std::tuple{"sale_stock_effects", "counts_in_stock", "INTEGER NOT NULL DEFAULT 1"}}) {
    if (auto ok = add_column_if_missing(c, table, column, type); !ok) return ok;
  }
  return run_all(c, {"UPDATE stock_movements SET seq = 0, local_order = rowid WHERE seq IS NULL;",
                     "UPDATE sale_stock_effects SET seq = 0, local_order = rowid WHERE seq IS NULL;",
                     schema::CREATE_IDX_STOCK_MOVEMENTS_COUNTS, schema::CREATE_IDX_STOCK_MOVEMENTS_REF,
                     schema::CREATE_IDX_SALE_STOCK_EFFECTS_UNPLACED});
}

// The recipes in force at each place of the server's order. The recipes
// already here stand from the start: the sales placed before the upgrade
// keep their lines.
Result step_48(Connection& c) {
  return run_all(c, {schema::CREATE_RECIPE_VERSIONS,
                     "INSERT OR IGNORE INTO recipe_versions (product_id, seq, ingredient_id, quantity) "
                     "SELECT product_id, 0, ingredient_id, CAST(quantity AS REAL) FROM recipes;"});
}

// The restored effects by their time: the prune of old ones searches them.
Result step_49(Connection& c) { return run_all(c, {schema::CREATE_IDX_SALE_STOCK_EFFECTS_RESTORED_AT}); }

// What a till charged for a copy of an order another till charged first
// (see outbox/dropped_copies.hpp), kept once the sale takes the server's
// items.
Result step_50(Connection& c) {
  if (auto ok = add_column_if_missing(c, "dropped_sale_copies", "charged_items", "TEXT DEFAULT NULL"); !ok) return ok;
  return add_column_if_missing(c, "dropped_sale_copies", "charged_total", "INTEGER DEFAULT NULL");
}

// When a parked event's next counted attempt is due, and whether a record
// it may have failed for has arrived since. The events parked already are
// due at once.
Result step_51(Connection& c) {
  if (auto ok = add_column_if_missing(c, "parked_events", "next_retry_at", "TEXT DEFAULT NULL"); !ok) return ok;
  return add_column_if_missing(c, "parked_events", "woken", "INTEGER NOT NULL DEFAULT 0");
}

// The references a remote record named before the record arrived.
Result step_52(Connection& c) {
  return run_all(c, {schema::CREATE_DROPPED_REFERENCES, schema::CREATE_IDX_DROPPED_REFERENCES_TARGET});
}

// A kardex row whose upload the server refused for good is kept, marked
// with the moment it was refused, and moves no stock (see
// db/stock_ledger.hpp). The rows already here were all on their way.
Result step_53(Connection& c) {
  return add_column_if_missing(c, "stock_movements", "refused_at", "TEXT DEFAULT NULL");
}

// The compared copy of a sale's and an order's creation time: created_at
// keeps the text it was given, of any offset, and the windows of days
// compare this copy, the canonical UTC form of its instant. The rows stored
// before get theirs here, and the indexes of the copies take the places of
// those of created_at.
Result step_54(Connection& c) {
  if (auto ok = add_column_if_missing(c, "sales", "created_at_utc", "TEXT DEFAULT NULL"); !ok) return ok;
  if (auto ok = add_column_if_missing(c, "orders", "created_at_utc", "TEXT DEFAULT NULL"); !ok) return ok;
  const ComparableTimeFunction comparable(c);
  if (!comparable.registered()) return comparable.registered();
  return run_all(c, {"UPDATE sales SET created_at_utc = comparable_rfc3339(created_at);",
                     "UPDATE orders SET created_at_utc = comparable_rfc3339(created_at);",
                     "DROP INDEX IF EXISTS idx_sales_created_at;", schema::CREATE_IDX_SALES_CREATED_AT_UTC,
                     "DROP INDEX IF EXISTS idx_orders_status_created;",
                     schema::CREATE_IDX_ORDERS_STATUS_CREATED_UTC});
}

struct LadderStep {
  int number;
  std::uint32_t first_version;  // the stored versions that enter here
  std::uint32_t last_version;
  Result (*run)(Connection&);
};

// In table order; from the entry step every later step runs, except that
// step 0 (the full schema) goes on at step 35.
constexpr LadderStep kLadder[] = {
    {0, 0, 0, step_0},     {1, 1, 18, step_1},    {19, 19, 20, step_19}, {21, 21, 22, step_21},
    {23, 23, 23, step_23}, {24, 24, 24, step_24}, {25, 25, 25, step_25}, {26, 26, 26, step_26},
    {27, 27, 27, step_27}, {28, 28, 28, step_28}, {29, 29, 29, step_29}, {30, 30, 30, step_30},
    {31, 31, 31, step_31}, {32, 32, 32, step_32}, {33, 33, 33, step_33}, {34, 34, 34, step_34},
    {35, 35, 35, step_35}, {36, 36, 36, step_36}, {37, 37, 37, step_37}, {38, 38, 38, step_38},
    {39, 39, 39, step_39}, {40, 40, 40, step_40}, {41, 41, 41, step_41}, {42, 42, 42, step_42},
    {43, 43, 43, step_43}, {44, 44, 44, step_44}, {45, 45, 45, step_45},
    {46, 46, 46, step_46}, {47, 47, 47, step_47}, {48, 48, 48, step_48}, {49, 49, 49, step_49},
    {50, 50, 50, step_50},
    {51, 51, 51, step_51},
    {52, 52, 52, step_52},
    {53, 53, 53, step_53},
    {54, 54, 54, step_54},
};
constexpr std::size_t kLadderSize = sizeof(kLadder) / sizeof(kLadder[0]);
constexpr int kFullSchemaContinuesAt = 35;
static_assert(kLadder[kLadderSize - 1].last_version + 1 == MAIN_DB_VERSION);

std::size_t index_of_step(int number) {
  for (std::size_t i = 0; i < kLadderSize; ++i) {
    if (kLadder[i].number == number) return i;
  }
  return kLadderSize;
}

std::size_t entry_index(std::uint32_t version) {
  for (std::size_t i = 0; i < kLadderSize; ++i) {
    if (version >= kLadder[i].first_version && version <= kLadder[i].last_version) return i;
  }
  return kLadderSize;
}

std::mutex step_hook_mutex;
testing::StepHook step_hook;

Result call_hook(int step) {
  testing::StepHook hook;
  {
    std::lock_guard lock(step_hook_mutex);
    hook = step_hook;
  }
  return hook ? hook(step) : Result{};
}

// The steps from the entry step of `version` through `through_step`.
Result run_ladder(Connection& c, std::uint32_t version, int through_step, bool with_hook) {
  std::size_t i = entry_index(version);
  while (i < kLadderSize && kLadder[i].number <= through_step) {
    const LadderStep& step = kLadder[i];
    if (with_hook) {
      if (auto ok = call_hook(step.number); !ok) return ok;
    }
    if (auto ok = step.run(c); !ok) return ok;
    i = step.number == 0 ? index_of_step(kFullSchemaContinuesAt) : i + 1;
  }
  return {};
}

// Outside any transaction, on every open: sales.synced_at must exist.
Result repair(Connection& c) {
  auto sales = TRY(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sales'"));
  if (sales == 0) return {};
  auto column = TRY(count(c, "SELECT COUNT(*) FROM pragma_table_info('sales') WHERE name = 'synced_at'"));
  if (column > 0) return {};
  if (auto ok = c.execute("ALTER TABLE sales ADD COLUMN synced_at TEXT DEFAULT NULL;"); !ok) return ok;
  util::log::plain("Reparada columna faltante sales.synced_at");
  return {};
}

// The path as SQLite takes it: the file's own bytes, so that the file opened
// is exactly the one named (a relative name starting with "file:" would be
// read as a URI, and is kept from it).
std::string sqlite_path(const std::filesystem::path& path) {
  std::string text = path.native();
  if (text.starts_with("file:")) text.insert(0, "./");
  return text;
}

}  // namespace

std::expected<void, DbError> add_column_if_missing(Connection& c, std::string_view table, std::string_view column,
                                                   std::string_view declaration) {
  if (!is_plain_identifier(table) || !is_plain_identifier(column) || !is_plain_declaration(declaration)) {
    return std::unexpected(DbError::layer(ErrorKind::Misuse, "add_column_if_missing takes only fixed names"));
  }
  auto tables = TRY(count_with(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table));
  if (tables == 0) return {};
  auto columns = TRY(count_with(c, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column));
  if (columns > 0) return {};
  return c.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, column, declaration));
}

std::expected<void, DbError> run_migrations(Connection& c) {
  if (auto ok = c.execute("PRAGMA busy_timeout = 5000;"); !ok) return ok;
  if (!c.is_in_memory() && !c.is_read_only()) {
    if (auto ok = c.execute("PRAGMA journal_mode = WAL;"); !ok) return ok;
  }
  auto version = TRY(read_version(c));
  util::log::plain("Database version: {}", version);

  if (version < MAIN_DB_VERSION) {
    // The write lock is taken before the version is read again, so of two
    // connections migrating at once the second waits and then finds the
    // file already upgraded instead of running the same steps twice.
    auto tx = TRY(Transaction::begin(c, TransactionKind::Immediate));
    auto locked_version = TRY(read_version(c));
    if (locked_version < MAIN_DB_VERSION) {
      if (auto ok = c.execute(fmt::format("PRAGMA user_version = {};", MAIN_DB_VERSION)); !ok) return ok;
      util::log::plain("Upgraded database to version {}", MAIN_DB_VERSION);
      if (auto ok = run_ladder(c, locked_version, static_cast<int>(MAIN_DB_VERSION) - 1, true); !ok) {
        (void)tx.rollback();
        return ok;
      }
      if (auto ok = tx.commit(); !ok) return ok;
    } else {
      (void)tx.rollback();
    }
  }
  return repair(c);
}

std::expected<Connection, DbError> open_database() {
  std::string path;
  if (is_test_mode()) {
    path = test_database_uri();
  } else {
    auto resolved = resolve_business_db_path("database.sqlite");
    if (!resolved) return std::unexpected(DbError::from_sqlite(SQLITE_CANTOPEN, resolved.error().c_str()));
    path = sqlite_path(*resolved);
  }
  auto connection = TRY(Connection::open(path));
  if (auto ok = run_migrations(connection); !ok) {
    (void)connection.close();
    return std::unexpected(std::move(ok.error()));
  }
  return connection;
}

namespace testing {

std::expected<void, DbError> run_ladder_steps(Connection& connection, std::uint32_t from_version, int through_step) {
  return run_ladder(connection, from_version, through_step, false);
}

void set_step_hook(StepHook hook) {
  std::lock_guard lock(step_hook_mutex);
  step_hook = std::move(hook);
}

}  // namespace testing

}  // namespace belmo::db
