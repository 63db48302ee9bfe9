// The dead-letter view: what the upload queue has not delivered and why.
// Lists the dead rows of the outbox with a Spanish explanation and a kind,
// then the live rows that are stuck (ten attempts or a day in the queue with
// an error that is not a matter of session or network), then the server
// changes parked on this device; and the summary behind the badge.
//
// It only reads. The bodies run on the calling thread, each on one
// connection of its own to the open business's database.sqlite; the pure
// helpers may be called from any thread. Failures are logged
// ("No se pudo {}: {}") and come back as CommandError::Unknown.
#pragma once

#include "db/connection.hpp"
#include "http/command_error.hpp"
#include "outbox/parked_events.hpp"
#include "records/queue_status.hpp"
#include "records/sync_enums.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

using http::CommandError;

// "la venta", "el producto", ...; an entity outside the table unchanged.
std::string entity_label(std::string_view entity);
// "crear", "actualizar", "eliminar", "cerrar"; any other op unchanged.
std::string op_verb(std::string_view op);
// The first character upper-cased with the full Unicode mapping.
std::string capitalize_first(std::string_view text);
// The message inside a stored error: the text of HttpStatus(…, Some("…"))
// or ApiError("…"); any other text unchanged.
std::string error_display_message(std::string_view stored);
// The JSON name ("STOCK_MOVEMENT", "CREATE").
std::string enum_wire_name(records::SyncModule module);
std::string enum_wire_name(records::SyncEventType type);

// The kind a refusal with this HTTP status gets.
records::DiagnosisKind kind_for_status(std::uint16_t status);

struct Diagnosis {
  std::optional<std::string> text;
  records::DiagnosisKind kind = records::DiagnosisKind::Unknown;
};

// The explanation of a dead row from its stored error. Reads the product a
// missing-product refusal names on `connection` (a failed read falls back to
// the payload).
Diagnosis diagnose_dead_row(const std::optional<std::string>& last_error, std::string_view op,
                            std::string_view entity, std::string_view payload, db::Connection& connection);

// A live row that keeps failing for a reason the user may have to act on.
bool is_stuck_row(std::int64_t attempts, const std::optional<std::string>& created_at,
                  const std::optional<std::string>& last_error, util::Instant now);

struct StuckRow {
  std::int64_t id = 0;
  std::optional<std::string> last_error;
};

// The stuck live rows in queue order.
std::expected<std::vector<StuckRow>, CommandError> find_stuck_rows(db::Connection& connection);

// The item shown for one parked server change ("id" is the negated row id).
records::DeadItem parked_event_item(const ParkedEvent& parked, util::Instant now);

// The body of "get_dead_letter_items": dead rows (newest first), stuck rows,
// parked changes.
std::expected<std::vector<records::DeadItem>, CommandError> list_dead_items(db::Connection& connection);
std::expected<std::vector<records::DeadItem>, CommandError> list_dead_items();

// The body of "get_dead_letter_summary".
std::expected<records::OutboxCountStatus, CommandError> dead_letter_summary(db::Connection& connection);
std::expected<records::OutboxCountStatus, CommandError> dead_letter_summary();

}  // namespace belmo::outbox
