#include "records/entity_kind.hpp"

#include "records/sync_enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>
#include <string>
#include <string_view>

namespace belmo::records {
namespace {

// Every value the protocol names, the catch-all left out.
std::vector<SyncModule> protocol_kinds() {
  std::vector<SyncModule> out;
  for (int i = 0; i < static_cast<int>(SyncModule::Unknown); ++i) out.push_back(static_cast<SyncModule>(i));
  return out;
}

TEST(EntityKindTable, EveryProtocolKindIsRegisteredOnceAndLooksUpBothWays) {
  const auto registered = entity_kinds();
  ASSERT_EQ(registered.size(), protocol_kinds().size());
  std::set<std::string_view> wires;
  std::set<std::string_view> entities;
  for (SyncModule module : protocol_kinds()) {
    const EntityKind* kind = entity_kind(module);
    ASSERT_NE(kind, nullptr) << static_cast<int>(module);
    EXPECT_EQ(kind->module, module);
    EXPECT_TRUE(wires.insert(kind->wire).second) << kind->wire;
    EXPECT_EQ(entity_kind_by_wire(kind->wire), kind);
    // The enumeration's names are the table's.
    EXPECT_EQ(wire_text(module), kind->wire);
    EXPECT_EQ(debug_name(module), kind->debug);
    EXPECT_EQ(sync_module_from_wire(kind->wire), module);
    if (!kind->entity.empty()) {
      EXPECT_TRUE(entities.insert(kind->entity).second) << kind->entity;
      EXPECT_EQ(entity_kind_by_entity(kind->entity), kind);
    }
  }
  EXPECT_EQ(entity_kind(SyncModule::Unknown), nullptr);
  EXPECT_EQ(wire_text(SyncModule::Unknown), "UNKNOWN");
  for (std::string_view name : {"", "UNKNOWN", "Sale", "SALE ", "sale"}) {
    EXPECT_EQ(entity_kind_by_wire(name), nullptr) << name;
  }
  for (std::string_view name : {"", "Sale", "SALE", "sales", "station", "stock movement"}) {
    EXPECT_EQ(entity_kind_by_entity(name), nullptr) << name;
  }
}

TEST(EntityKindTable, NameConstantsAreTheRegisteredEntityNames) {
  const std::string_view constants[] = {kinds::product,    kinds::category,       kinds::sale,   kinds::customer,
                                         kinds::order,      kinds::company,        kinds::zone,   kinds::table,
                                         kinds::ingredient, kinds::stock_movement, kinds::recipe, kinds::supplier,
                                         kinds::expense};
  std::set<std::string_view> named;
  for (std::string_view name : constants) {
    ASSERT_NE(entity_kind_by_entity(name), nullptr) << name;
    named.insert(name);
  }
  for (const EntityKind& kind : entity_kinds()) {
    if (!kind.entity.empty()) {
      EXPECT_TRUE(named.contains(kind.entity)) << kind.entity << " has no constant";
    }
  }
}

// Each flag needs the names its readers build with: a table for the SQL, a
// path for the requests, a label for the queue's messages.
TEST(EntityKindTable, FlagsHaveTheNamesTheirReadersNeed) {
  for (const EntityKind& kind : entity_kinds()) {
    SCOPED_TRACE(std::string(kind.debug));
    const bool stored = kind.queue_matched || kind.versioned || kind.soft_deleted || kind.adopts_server_ids ||
                        kind.prunable;
    if (stored) {
      EXPECT_FALSE(kind.table.empty());
      EXPECT_FALSE(kind.entity.empty());
    }
    EXPECT_EQ(kind.table.empty(), kind.id_column.empty());
    if (kind.fetched || kind.direct_update || kind.heal == HealPath::Fetch) {
      EXPECT_FALSE(kind.path.empty());
    }
    // Whatever the till queues has somewhere to go and a name in the messages.
    if (!kind.entity.empty()) {
      EXPECT_FALSE(kind.path.empty());
      EXPECT_FALSE(kind.label.empty());
    }
    if (kind.keyed_by) {
      const EntityKind* owner = entity_kind(*kind.keyed_by);
      ASSERT_NE(owner, nullptr);
      EXPECT_NE(owner, &kind);
      EXPECT_FALSE(owner->entity.empty());
    }
    for (const KindReference& ref : kind.references) {
      EXPECT_FALSE(kind.entity.empty());
      const EntityKind* target = entity_kind(ref.target);
      ASSERT_NE(target, nullptr);
      EXPECT_FALSE(target->table.empty()) << target->debug;
      EXPECT_FALSE(ref.keys.empty()) << target->debug;
    }
    // A kind whose rows hold the id of a kind that adopts the server's ids
    // names it in its queued payloads too, so that the queued rows take the
    // adopted id along with the local columns.
    for (const HoldsId& hold : kind.holds) {
      const EntityKind* target = entity_kind(hold.target);
      ASSERT_NE(target, nullptr);
      EXPECT_FALSE(target->table.empty()) << target->debug;
      EXPECT_FALSE(hold.column.table.empty() || hold.column.column.empty()) << target->debug;
      if (!target->adopts_server_ids || kind.entity.empty()) continue;
      bool named = false;
      for (const KindReference& ref : kind.references) named = named || ref.target == hold.target;
      EXPECT_TRUE(named) << kind.debug << " holds " << target->debug << " in " << hold.column.table;
    }
    // A row waits only for a queued create of a kind whose adopted id the
    // rewrite then writes into it, at the very member it waited on.
    for (const KindWait& wait : kind.waits_for) {
      const EntityKind* target = entity_kind(wait.target);
      ASSERT_NE(target, nullptr);
      EXPECT_FALSE(target->entity.empty()) << target->debug;
      EXPECT_EQ(wait.within == KindWait::Within::Top, wait.member.empty()) << target->debug;
      bool rewritten = false;
      for (const KindReference& ref : kind.references) {
        if (ref.target != wait.target) continue;
        for (std::string_view key : ref.keys) rewritten = rewritten || key == wait.key;
      }
      EXPECT_TRUE(rewritten) << target->debug << "." << wait.key;
    }
    // A kind whose events state whole values has queued rows to tell its
    // pending changes by, and a way to name the entity an event states.
    if (kind.whole_value != WholeValue::None) {
      EXPECT_FALSE(kind.entity.empty()) << kind.debug;
    }
    if (kind.whole_value == WholeValue::Records) {
      EXPECT_FALSE(kind.table.empty()) << kind.debug;
    }
    EXPECT_EQ(kind.whole_value == WholeValue::Keyed, kind.keyed_by.has_value()) << kind.debug;
    EXPECT_EQ(kind.whole_value == WholeValue::Single, !kind.single_id.empty()) << kind.debug;
  }
}

}  // namespace
}  // namespace belmo::records
