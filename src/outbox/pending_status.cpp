/*
 * Gathers what the user is told about uploads still waiting. pending_sync_status adds the legacy
 * queue in sync.sqlite to the live outbox rows of the main database, and when anything waits it
 * asks uploads_paused_reason why it might not be going up. That check compares the business in the
 * session token with the configured one. The text about a failing first download comes from the
 * configuration alone and is added whether or not anything waits.
 */
#include "outbox/pending_status.hpp"

#include "config/store.hpp"
#include "db/main_database.hpp"
#include "db/sync_database.hpp"
#include "http/business_identity.hpp"
#include "http/db_failure.hpp"
#include "http/session.hpp"
#include "http/session_refresh.hpp"
#include "http/token_claims.hpp"
#include "outbox/neighbours.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace belmo::outbox {

namespace {

using http::CommandError;

bool blank(const std::optional<std::string>& text) {
  return !text || util::trim_white_space(*text).empty();
}

std::optional<std::string> optional_text(db::Connection& c, std::string_view sql) {
  auto value = c.query_optional(sql, [](const db::Row& r) { return r.get<std::string>(0); });
  // A failed query and an empty result look the same to the caller, so this suits only values the
  // status can do without.
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

std::expected<std::int64_t, db::DbError> count(db::Connection& c, std::string_view sql) {
  return c.query_one(sql, [](const db::Row& r) { return r.get<std::int64_t>(0); });
}

std::string local_hour_minute(std::string_view rfc3339) {
  auto t = util::parse_rfc3339(rfc3339);
  if (!t) return {};
  const auto local = util::LocalZone::local_of(*t);
  // Whole minutes since local midnight, seconds dropped: 13:05:40 gives 785, printed as 13:05.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local.time_of_day).count();
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

}  // namespace

std::optional<std::string> uploads_paused_reason() {
  const std::optional<http::User> user = http::current_user();
  if (!user || user->token.empty()) {
    return std::string(http::rejected_refresh_token() ? records::kPausedSessionExpired : records::kPausedLoggedOut);
  }
  const std::optional<std::string> bid = http::token_business_id(user->token);
  const std::optional<std::string> business = config::config_business_id();
  if (http::same_business(bid, business)) return std::nullopt;
  // The token names no business although one is open. A recorded confirmation failure is more
  // precise than "pending" and takes its place; a token naming a different business falls through
  // to the mismatch below.
  if (blank(bid) && !blank(business)) {
    if (auto recorded = hooks::recorded_business_confirmation_failure()) return recorded;
    return std::string(records::kPausedBusinessPending);
  }
  return std::string(records::kPausedBusinessMismatch);
}

std::optional<std::string> bootstrap_issue_text() {
  const config::Config settings = config::config_snapshot();
  if (!settings.business_id || !settings.bootstrap_backoff) return std::nullopt;
  const config::BootstrapBackoff& backoff = *settings.bootstrap_backoff;
  // A backoff recorded for another business says nothing about the one open now.
  if (backoff.business_id != *settings.business_id) return std::nullopt;
  return fmt::format("La descarga inicial de ventas está fallando ({} intento{}): {}. Se reintenta a las {}.",
                     backoff.failures, backoff.failures == 1 ? "" : "s", backoff.last_error,
                     local_hour_minute(backoff.next_attempt_at));
}

std::expected<records::PendingSyncStatus, CommandError> pending_sync_status() {
  auto sync = db::open_sync_db();
  if (!sync) {
    return http::db_failure("No se pudo abrir sync.sqlite (pending_sync): ", sync.error(), http::DbText::Plain);
  }
  auto legacy = count(*sync, "SELECT COUNT(*) FROM pending_sync");
  if (!legacy) return std::unexpected(CommandError::unknown());
  const std::optional<std::string> legacy_oldest =
      optional_text(*sync, "SELECT created_at FROM pending_sync ORDER BY id ASC LIMIT 1");

  auto main = db::open_database();
  if (!main) return std::unexpected(CommandError::unknown());
  auto live = count(*main, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL");
  if (!live) return std::unexpected(CommandError::unknown());

  records::PendingSyncStatus status;
  status.oldest_created_at =
      optional_text(*main, "SELECT created_at FROM outbox WHERE dead_at IS NULL ORDER BY seq ASC LIMIT 1");
  // The outbox date wins whenever there is one; the legacy date only fills the gap and the two are
  // not compared.
  if (!status.oldest_created_at) status.oldest_created_at = legacy_oldest;
  // Unlike the two counts above, a failure here does not fail the status but reads as 0.
  status.dead_creates =
      count(*main, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL AND op = 'create'").value_or(0);
  // Dead rows are left out: 2 legacy rows, 3 live and 4 dead give 5.
  status.count = *legacy + *live;
  if (status.count > 0) {
    status.uploads_paused_reason = uploads_paused_reason();
    // Only the pending reason starts a confirmation. A recorded failure is returned in its place,
    // so polling the status does not start another one after a failure.
    if (status.uploads_paused_reason == records::kPausedBusinessPending) hooks::request_business_confirmation();
  }
  status.bootstrap_issue = bootstrap_issue_text();
  return status;
}

}  // namespace belmo::outbox
