#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/row_queries.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace belmo::db {
namespace {

bool has_column(Connection& c, std::string_view table, std::string_view column) {
  auto found = c.query_one(
      "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", [](const Row& row) { return row.int64(0); },
      std::string(table), std::string(column));
  return found && *found == 1;
}

// The SQL built from the table of kinds names tables and columns a migrated
// database has: each kind's table and id column, `version` where versioned,
// `deleted_at` where deletes keep the row.
TEST(DbKindTables, EveryKindsTableAndColumnsExistAfterTheMigrations) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(run_migrations(*c));
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.table.empty()) continue;
    SCOPED_TRACE(std::string(kind.debug));
    EXPECT_TRUE(has_column(*c, kind.table, kind.id_column));
    EXPECT_EQ(has_column(*c, kind.table, "version"), kind.versioned);
    EXPECT_EQ(has_column(*c, kind.table, "deleted_at"), kind.soft_deleted);
    // The columns an adopted id is written into, and the one each makes a
    // unique pair with: only an adopting kind has any, and one whose id no
    // other table holds (a reservation) has none. That no column is left
    // out is checked from the schema's side below.
    if (!kind.adopts_server_ids) {
      EXPECT_TRUE(records::held_in(kind.module).empty());
    }
    for (const records::HeldIn& held : records::held_in(kind.module)) {
      EXPECT_TRUE(has_column(*c, held.table, held.column)) << held.table << "." << held.column;
      if (!held.unique_with.empty()) {
        EXPECT_TRUE(has_column(*c, held.table, held.unique_with)) << held.table << "." << held.unique_with;
      }
    }
  }
}

// The columns that keep a pruned record are columns of the migrated schema,
// and only a kind pruned by deleting its row has them; one that nothing
// points at (a reservation) has none. That no column naming a pruned kind is
// left out is checked from the schema's side below.
TEST(DbKindTables, EveryPrunedKindIsKeptByColumnsThatExist) {
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(run_migrations(*c));
  for (const records::EntityKind& kind : records::entity_kinds()) {
    SCOPED_TRACE(std::string(kind.debug));
    const auto keeping = records::kept_by(kind.module);
    if (kind.prunable) {
      EXPECT_FALSE(kind.entity.empty() || kind.table.empty());
    }
    if (!kind.prunable || kind.soft_deleted) {
      EXPECT_TRUE(keeping.empty());
    }
    for (const records::HeldIn& held : keeping) {
      EXPECT_TRUE(has_column(*c, held.table, held.column)) << held.table << "." << held.column;
    }
  }
}

// Every column of the migrated schema named for the id of a kind whose id is
// followed (one that adopts the server's ids, or one whose pruned records
// lose their row) is declared by the kind whose table holds it, so that it
// is renamed with the record and keeps it from being pruned; or it is one of
// the columns below, which name the record without either. A table added for
// a new kind that points at another (a reservation's table) fails here until
// its kind declares the column.
TEST(DbKindTables, EveryColumnNamingAFollowedKindIsDeclared) {
  struct Column {
    std::string table;
    std::string column;
    auto operator<=>(const Column&) const = default;
  };
  const std::set<Column> undeclared_on_purpose = {
      // What an order's kitchen tickets printed, under the ids they printed.
      {"order_printed_deltas", "product_id"},
      // An expense's category is its own text, not a product category.
      {"expenses", "category"},
      // A customer's own rows, which go with it.
      {"addresses", "customer_id"},
      {"customer_phones", "customer_id"},
      // The pull's bookkeeping of the server's ingredients.
      {"count_pending_rededucts", "ingredient_id"},
      {"ingredient_snapshot_reads", "ingredient_id"},
  };
  auto c = Connection::open(":memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE(run_migrations(*c));
  auto tables = c->query_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                             [](const Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(tables);
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (!kind.adopts_server_ids && !(kind.prunable && !kind.soft_deleted)) continue;
    std::set<Column> declared;
    for (const records::HeldIn& held : records::held_in(kind.module)) declared.insert({std::string(held.table), std::string(held.column)});
    for (const records::HeldIn& held : records::kept_by(kind.module)) declared.insert({std::string(held.table), std::string(held.column)});
    // "product_id", and the one older spelling, a product's "category".
    const std::string named = kind.module == records::SyncModule::Category ? "category" : std::string(kind.entity) + "_id";
    for (const std::string& table : *tables) {
      if (table == kind.table || !has_column(*c, table, named)) continue;
      const Column found{table, named};
      EXPECT_TRUE(declared.contains(found) || undeclared_on_purpose.contains(found))
          << kind.debug << ": " << table << "." << named << " is not declared by the kind that holds it";
    }
  }
}

}  // namespace
}  // namespace belmo::db
