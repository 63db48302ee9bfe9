#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "sync/reconcile/after_upload.hpp"
#include "sync/resync/run.hpp"
#include "sync/shared.hpp"
#include "sync/versions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace belmo::sync {
namespace {

std::optional<std::string_view> present_if(bool flag, std::string_view name) {
  if (!flag) return std::nullopt;
  return name;
}

// The sync layer's questions about a kind are answered by the table for
// every kind, and the catch-all has no answer.
TEST(SyncKindTables, EveryKindAnswersFromTheTable) {
  for (const records::EntityKind& kind : records::entity_kinds()) {
    SCOPED_TRACE(std::string(kind.debug));
    EXPECT_EQ(module_entity_name(kind.module), present_if(kind.queue_matched, kind.entity));
    if (kind.queue_matched) {
      EXPECT_EQ(outbox_entity_to_module(kind.entity), kind.module);
    }
    EXPECT_EQ(versioned_table(kind.module), present_if(kind.versioned, kind.table));
    EXPECT_EQ(refetch_resource(kind.module), present_if(kind.fetched, kind.path));
  }
  EXPECT_EQ(module_entity_name(records::SyncModule::Unknown), std::nullopt);
  EXPECT_EQ(versioned_table(records::SyncModule::Unknown), std::nullopt);
  EXPECT_EQ(refetch_resource(records::SyncModule::Unknown), std::nullopt);
}

// The full resync's first half reads a kind after the kinds whose ids its
// rows hold (a table after its zone, an order after its products and
// table), so that what a record names is here before the record is written.
TEST(SyncKindTables, TheFirstHalfReadsAKindAfterTheKindsItsRowsName) {
  const auto order = resync::testing::first_half_order();
  ASSERT_FALSE(order.empty());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const records::EntityKind* kind = records::entity_kind(order[i]);
    ASSERT_NE(kind, nullptr);
    for (const records::HoldsId& hold : kind->holds) {
      const auto at = std::find(order.begin(), order.end(), hold.target);
      if (at == order.end()) continue;  // read by the second half, or not at all
      EXPECT_LT(static_cast<std::size_t>(at - order.begin()), i)
          << kind->debug << " is read before " << records::entity_kind(hold.target)->debug;
    }
  }
}

}  // namespace
}  // namespace belmo::sync
