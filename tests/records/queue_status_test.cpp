/*
 * Pins the exact JSON written for dead queue items, outbox and pending-sync status, and the
 * mapping of pending items. Records are built in place, passed to a writer and compared with a
 * full literal, so a changed key name, key order or null is noticed. The mapping has one more
 * step: its counts are first derived from the items and then written.
 */
#include "records/queue_status.hpp"

#include <gtest/gtest.h>

namespace belmo::records {
namespace {

// {} builds default records, which gives zero counts and empty optionals. Those optionals are
// still written as null, so the set of keys does not depend on the state.
TEST(QueueStatus, EmptyQueues) {
  EXPECT_EQ(dead_items_to_json({}), "[]");
  EXPECT_EQ(outbox_count_status_to_json({}), R"({"count":0,"lastError":null})");
  EXPECT_EQ(pending_sync_status_to_json({}),
            R"({"count":0,"oldestCreatedAt":null,"bootstrapIssue":null,"uploadsPausedReason":null,"deadCreates":0})");
  EXPECT_EQ(pending_sync_mapping_to_json(pending_sync_mapping_of({})),
            R"({"total":0,"mappable":0,"unmappable":0,"items":[]})");
}

TEST(QueueStatus, DeadItemsInTheGivenOrderWithNullsKept) {
  // Id 7 stands before id 3 to show that the writer does not sort. The second item leaves out its
  // date, error and diagnosis, which must come out as null.
  const std::vector<DeadItem> items{
      {.id = 7, .entity = "sale", .entity_id = "s-1", .op = "create", .dead_at = "2025-03-07T10:00:00Z",
       .attempts = 5, .last_error = R"(HttpStatus(422, Some("precio \"inválido\"")))",
       .diagnosis = "Datos inválidos", .kind = DiagnosisKind::InvalidData},
      {.id = 3, .entity = "product", .entity_id = "p-9", .op = "update", .attempts = 0,
       .kind = DiagnosisKind::ServerChangeNotApplied},
  };
  // The stored error already holds a backslash before a quote, and both get escaped, giving three
  // backslashes and a quote. Accented letters pass through unchanged. The second literal needs the
  // j delimiter because its text contains a closing parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(dead_items_to_json(items),
            R"([{"id":7,"entity":"sale","entityId":"s-1","op":"create","deadAt":"2025-03-07T10:00:00Z","attempts":5,)"
            R"j("lastError":"HttpStatus(422, Some(\"precio \\\"inválido\\\"\"))","diagnosis":"Datos inválidos","kind":"invalid_data"},)j"
            R"({"id":3,"entity":"product","entityId":"p-9","op":"update","deadAt":null,"attempts":0,)"
            R"("lastError":null,"diagnosis":null,"kind":"server_change_not_applied"}])");
}

TEST(QueueStatus, DiagnosisKindTexts) {
  // A new kind has to be added by hand, since nothing here notices one that is absent from the
  // table.
  const std::pair<DiagnosisKind, std::string_view> cases[] = {
      {DiagnosisKind::MissingReference, "missing_reference"},
      {DiagnosisKind::InvalidData, "invalid_data"},
      {DiagnosisKind::Auth, "auth"},
      {DiagnosisKind::Transient, "transient"},
      {DiagnosisKind::Unknown, "unknown"},
      {DiagnosisKind::Stuck, "stuck"},
      {DiagnosisKind::ServerChangeNotApplied, "server_change_not_applied"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(diagnosis_kind_text(kind), text);
    DeadItem item;
    item.kind = kind;
    const std::string written = dead_items_to_json({item});
    // The search includes the key and both quotes, so a text that merely begins with the expected
    // one does not match.
    EXPECT_NE(written.find(std::string("\"kind\":\"") + std::string(text) + "\""), std::string::npos) << written;
  }
}

TEST(QueueStatus, PendingStatusWhilePaused) {
  // bootstrap_issue is skipped and must be written as null. The counts 2 and 1 differ, so swapping
  // them would show.
  const PendingSyncStatus status{.count = 2,
                                 .oldest_created_at = "2025-03-07T09:00:00Z",
                                 .uploads_paused_reason = std::string(kPausedSessionExpired),
                                 .dead_creates = 1};
  EXPECT_EQ(pending_sync_status_to_json(status),
            R"({"count":2,"oldestCreatedAt":"2025-03-07T09:00:00Z","bootstrapIssue":null,)"
            R"("uploadsPausedReason":"session_expired","deadCreates":1})");
}

TEST(QueueStatus, MappingCountsComeFromTheItems) {
  // The third item has an entity and an operation but no entity id, and is still not mappable. The
  // counts therefore follow the mappable flag, not the presence of an entity: 1 mappable plus 2
  // unmappable makes 3.
  std::vector<PendingSyncItem> items{
      {.pending_sync_id = 1, .action = "POST", .url = "/sales", .entity = "sale", .entity_id = "s-1", .op = "create",
       .mappable = true, .created_at = "2025-01-01T00:00:00Z"},
      {.pending_sync_id = 2, .action = "POST", .url = "/weird", .mappable = false,
       .reason = unmapped_url_reason("/weird"), .created_at = "2025-01-02T00:00:00Z"},
      {.pending_sync_id = 3, .action = "PUT", .url = "/products", .entity = "product", .op = "update",
       .mappable = false, .reason = std::string(kReasonNoEntityId), .created_at = "2025-01-03T00:00:00Z"},
  };
  // items is not moved in, because it is compared with the result below.
  const PendingSyncMapping m = pending_sync_mapping_of(items);
  EXPECT_EQ(m.total, 3u);
  EXPECT_EQ(m.mappable, 1u);
  EXPECT_EQ(m.unmappable, 2u);
  EXPECT_EQ(m.items, items);
  // The reasons are spelled out here although the input takes them from the shared helper and
  // constant, so a change in their wording fails this check.
  EXPECT_EQ(pending_sync_mapping_to_json(m),
            R"({"total":3,"mappable":1,"unmappable":2,"items":[)"
            R"({"pendingSyncId":1,"action":"POST","url":"/sales","entity":"sale","entityId":"s-1","op":"create","mappable":true,"reason":null,"createdAt":"2025-01-01T00:00:00Z"},)"
            R"({"pendingSyncId":2,"action":"POST","url":"/weird","entity":null,"entityId":null,"op":null,"mappable":false,"reason":"url sin mapeo conocido: /weird","createdAt":"2025-01-02T00:00:00Z"},)"
            R"({"pendingSyncId":3,"action":"PUT","url":"/products","entity":"product","entityId":null,"op":"update","mappable":false,"reason":"no se pudo extraer el id desde `data`","createdAt":"2025-01-03T00:00:00Z"}]})");
}

}  // namespace
}  // namespace belmo::records
