#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/row_queries.hpp"
#include "records/entity_kind.hpp"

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
    // unique pair with.
    EXPECT_EQ(!kind.held_in.empty(), kind.adopts_server_ids);
    for (const records::HeldIn& held : kind.held_in) {
      EXPECT_TRUE(has_column(*c, held.table, held.column)) << held.table << "." << held.column;
      if (!held.unique_with.empty()) {
        EXPECT_TRUE(has_column(*c, held.table, held.unique_with)) << held.table << "." << held.unique_with;
      }
    }
  }
}

TEST(DbKindTables, PrunableKindsAreTheTablesPrunableKinds) {
  std::set<std::string_view> pruned;
  for (PrunableKind kind : {PrunableKind::Product, PrunableKind::Category, PrunableKind::Zone, PrunableKind::Table,
                            PrunableKind::Customer, PrunableKind::Supplier}) {
    const records::EntityKind* entry = records::entity_kind_by_entity(outbox_entity_of(kind));
    ASSERT_NE(entry, nullptr) << outbox_entity_of(kind);
    EXPECT_TRUE(entry->prunable) << entry->entity;
    pruned.insert(entry->entity);
  }
  std::set<std::string_view> flagged;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.prunable) flagged.insert(kind.entity);
  }
  EXPECT_EQ(pruned, flagged);
}

}  // namespace
}  // namespace belmo::db
