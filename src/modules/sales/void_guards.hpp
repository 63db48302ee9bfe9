// The small rules a sale's void applies before and while it talks to the
// backend: the age rule on business days, the 3-second limit on the
// questions a void asks while the user waits (and the 20-second pause after
// one ran out), the backend's credit-note capability, the user texts of
// failed voids, and two helpers of the void module (is a sale known here,
// the lines of a stock-effect snapshot).
//
// Any thread. The time-out record lives behind one mutex held only to copy
// it; the capability is the outbox's process-wide cache.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "util/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::sales {

using http::CommandError;

inline constexpr std::string_view kVoidAgeText =
    "Esta venta tiene más de 7 días: ya no se puede anular. Si hace falta corregirla, registra un ajuste.";
inline constexpr std::string_view kInvoiceNeedsConnectionText =
    "Esta venta tiene factura electrónica: anularla genera una nota crédito y para eso se necesita conexión a "
    "internet. Conéctate e intenta de nuevo.";
inline constexpr std::int64_t kVoidAgeLimitDays = 7;
inline constexpr std::chrono::seconds kSalesRequestLimit{3};
inline constexpr std::chrono::seconds kRecentTimeoutWindow{20};

// ---- business days and the age rule ----

// The business day ("%Y-%m-%d", 03:00 local cut) of an RFC 3339 time with
// any offset; none when it does not parse.
std::optional<std::string> sale_business_day(std::string_view created_at);

// Business days from the sale's to now's (0 today, negative in the future);
// none when the creation time does not parse.
std::optional<std::int64_t> sale_age_days(std::string_view created_at, util::Instant now);

// ApiError with the age text for a sale 8 or more business days old; a time
// that does not parse passes.
std::expected<void, CommandError> check_void_age(std::string_view created_at, util::Instant now);

// ---- time-limited questions ----

// The result of a time-limited GET: none when the limit passed first.
using TimedReply = std::optional<std::expected<nlohmann::json, CommandError>>;

// Runs `request` on a thread of its own and waits at most `limit`. When the
// limit passes first the request is abandoned (its result dropped), a network
// failure is counted, the connectivity goes offline and the time-out is
// remembered for server_recently_unreachable.
TimedReply timed_sales_request(std::function<std::expected<nlohmann::json, CommandError>()> request,
                               std::chrono::milliseconds limit = kSalesRequestLimit);

// Offline, and either for a reason other than the last timed-out question
// (or after a newer failure), or within 20 s of that time-out.
bool server_recently_unreachable();

// ---- the credit-note capability ----

enum class CreditNoteCapability : std::uint8_t { Undetermined = 0, Unsupported = 1, Supported = 2 };

void set_void_credit_note_capability(CreditNoteCapability capability);

// The cached capability while fresh (unsupported: under 600 s; supported:
// under 3600 s); else, unless server_recently_unreachable, asks
// "sync/health" through timed_sales_request and stores its answer. Without
// an answer, the cached value as it was (maybe undetermined).
CreditNoteCapability check_credit_note_capability();

// ---- user texts ----

// What the user reads for a failed void.
std::string void_error_text(const CommandError& error);

// What the user reads for a failed void of an invoiced sale.
std::string credit_note_void_error_text(const CommandError& error);

// ---- helpers of the void module ----

// Whether the sale has a row in database.sqlite (on `connection`) or in the
// open business's sales.sqlite (opened read-only when the file exists). Any
// failure answers false.
bool sale_known_locally(db::Connection& connection, std::string_view sale_id);

// The diagnostic form of a database error in the void's console lines:
// Sqlite { code: 2067, message: "..." }, or the layer kind with its text.
std::string db_error_diagnostic(const db::DbError& error);

// The shared database step with the void's wording: prints
// "Anular venta ({label}): {diagnostic}" in red and gives Unknown, ready to
// return.
std::unexpected<CommandError> void_step_failure(std::string_view label, const db::DbError& error);

namespace testing {
// Forgets the last time-out. Tests only.
void reset_void_guards();
// Replaces the monotonic clock of the time-out record; empty restores it.
void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testing

}  // namespace belmo::sales
