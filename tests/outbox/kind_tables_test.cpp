#include "outbox/diagnosis.hpp"
#include "outbox/update_push.hpp"
#include "outbox/upload.hpp"
#include "records/entity_kind.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace belmo::outbox
