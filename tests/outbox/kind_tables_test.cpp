#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "outbox/diagnosis.hpp"
#include "outbox/direct.hpp"
#include "outbox/update_push.hpp"
#include "outbox/upload.hpp"
#include "records/entity_kind.hpp"
#include "support/captured_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace belmo::outbox {
namespace {

// Every kind the till queues is uploaded to its resource and named in the
// queue's messages by its label; the direct push takes exactly the kinds
// marked for it, under the same resource.
TEST(OutboxKindTables, EveryQueuedKindHasItsPathLabelAndDirectPush) {
  int queued = 0;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.entity.empty()) continue;
    ++queued;
    SCOPED_TRACE(std::string(kind.entity));
    EXPECT_EQ(entity_path(kind.entity), kind.path);
    EXPECT_EQ(entity_label(kind.entity), kind.label);
    const auto direct = direct_update_path(kind.entity, "id-1");
    if (kind.direct_update) {
      EXPECT_EQ(direct, std::string(kind.path) + "/id-1");
    } else {
      EXPECT_EQ(direct, std::nullopt);
    }
  }
  EXPECT_GT(queued, 0);
  // A name outside the table: no resource, no direct push, shown as it is
  // (stations keep their label).
  EXPECT_EQ(entity_path("widget"), std::nullopt);
  EXPECT_EQ(direct_update_path("widget", "w1"), std::nullopt);
  EXPECT_EQ(entity_label("widget"), "widget");
  EXPECT_EQ(entity_label("station"), "la estación");
  EXPECT_EQ(entity_label(""), "");
}

// A queued kind's own row that names a record of another queued kind (a
// column its kind declares, or a foreign key of its table in a new file)
// goes up only after that record's queued create, read from where the
// kind's payload holds it: a row sent first leaves the server holding a
// name the other tills cannot write.
TEST(OutboxKindTables, EveryRecordAKindsRowNamesIsWaitedForAtItsPayloadMember) {
  auto connection = db::Connection::open(":memory:");
  ASSERT_TRUE(connection);
  {
    support::CapturedOutput quiet;
    ASSERT_TRUE(db::run_migrations(*connection));
  }
  const auto queued_kind_of_table = [](std::string_view table) -> const records::EntityKind* {
    for (const records::EntityKind& kind : records::entity_kinds()) {
      if (!kind.entity.empty() && kind.table == table && !kind.keyed_by) return &kind;
    }
    return nullptr;
  };
  int checked = 0;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.entity.empty() || kind.table.empty()) continue;
    SCOPED_TRACE(std::string(kind.debug));
    std::vector<std::pair<records::SyncModule, std::string>> named;  // target, column
    for (const records::HoldsId& hold : kind.holds) {
      if (hold.column.table == kind.table) named.emplace_back(hold.target, std::string(hold.column.column));
    }
    auto keys = connection->query_all(
        "SELECT \"table\", \"from\" FROM pragma_foreign_key_list(?)",
        [](const db::Row& r) { return std::pair{r.text(0), r.text(1)}; }, kind.table);
    ASSERT_TRUE(keys) << keys.error().text();
    for (const auto& [target_table, column] : *keys) {
      const records::EntityKind* target = queued_kind_of_table(target_table);
      if (target != nullptr && target != &kind) named.emplace_back(target->module, column);
    }
    for (const auto& [target_module, column] : named) {
      const records::EntityKind* target = records::entity_kind(target_module);
      ASSERT_NE(target, nullptr);
      if (target->entity.empty()) continue;
      ++checked;
      SCOPED_TRACE(std::string(kind.table) + "." + column + " names " + std::string(target->debug));
      const records::KindWait* wait = nullptr;
      for (const records::KindWait& w : kind.waits_for) {
        if (w.target == target_module) wait = &w;
      }
      ASSERT_NE(wait, nullptr) << "no wait for its queued create";
      // A payload holding the id where the wait reads it names the record.
      nlohmann::json payload = nlohmann::json::object();
      const nlohmann::json holder = {{std::string(wait->key), "named-1"}};
      switch (wait->within) {
        case records::KindWait::Within::Top: payload = holder; break;
        case records::KindWait::Within::Object: payload[std::string(wait->member)] = holder; break;
        case records::KindWait::Within::EachOf:
          payload[std::string(wait->member)] = nlohmann::json::array({holder});
          break;
      }
      const std::vector<EntityRef> refs = payload_references(kind.entity, "create", payload.dump());
      EXPECT_EQ(refs, (std::vector<EntityRef>{{std::string(target->entity), "named-1"}}));
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace belmo::outbox
