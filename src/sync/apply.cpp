#include "sync/apply.hpp"

#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "outbox/base.hpp"
#include "outbox/queue.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/sync_event.hpp"
#include "records/whole_value.hpp"
#include "runtime/connectivity.hpp"
#include "sync/deferred.hpp"
#include "sync/ledger.hpp"
#include "sync/apply/sale_events.hpp"
#include "sync/missing_entity.hpp"
#include "sync/own_changes.hpp"
#include "sync/rewind.hpp"
#include "sync/shared.hpp"
#include "sync/versions.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace belmo::sync {

namespace {

using http::CommandError;
using records::Event;
using records::SyncEventType;
using records::SyncModule;

constexpr std::string_view SOURCE = "sincronizer::apply";

std::mutex& applier_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<ApplyResult(const Event&)>& test_applier() {
  static std::function<ApplyResult(const Event&)> applier;
  return applier;
}

// The version-guarded application (or the tests' stand-in), with outbox
// writes suppressed.
ApplyResult guarded_apply(const Event& event) {
  std::function<ApplyResult(const Event&)> replaced;
  {
    std::lock_guard lock(applier_mutex());
    replaced = test_applier();
  }
  if (replaced) return outbox::with_outbox_suppressed([&] { return replaced(event); });
  return apply_with_version_guard(event);
}

bool handled(const Event& event) {
  return event.type != SyncEventType::Unknown && event.module != SyncModule::IngredientYield &&
         event.module != SyncModule::Unknown;
}

// What a change that took effect notes with its ledger row: the entities
// of a remote one, so that a later own change of the same entity is stated
// again rather than skipped; nothing for an own one.
std::vector<std::string> noted_by(const Event& event, const ApplyContext& context) {
  if (own_event(event, context)) return {};
  return remote_change_entities(event);
}

bool edits_or_removes(SyncEventType type) { return type == SyncEventType::UPDATE || type == SyncEventType::DELETE; }

// Whether a remote change waits while this till's own changes of the entity
// stand. A sale's void waits for nothing: the one change a till makes to a
// sale once it is made is its void, and two voids agree. Held back, the
// server's void would be lost when this till's void of a sale it had not
// pulled yet went up, for that void found no sale here to void.
bool waits_for_local_edits(const Event& event) {
  if (event.module == SyncModule::Sale && event.type == SyncEventType::DELETE) return false;
  return edits_or_removes(event.type);
}
bool updates_or_finishes(SyncEventType type) { return type == SyncEventType::UPDATE || type == SyncEventType::EXTRA; }

std::string debug(const CommandError& error) { return http::command_error_debug_fmt(error); }

// The outbox entity name and id of the event, when it has both.
std::optional<std::pair<std::string_view, std::string>> local_entity(const Event& event) {
  auto entity = module_entity_name(event.module);
  if (!entity) return std::nullopt;
  auto id = records::queued_entity_id(event);
  if (!id) return std::nullopt;
  return std::pair<std::string_view, std::string>(*entity, std::move(*id));
}

// Parks the event after a failed application and writes its error-log entry.
ApplyOutcome park_failed(EventLedger& ledger, const Event& event, const std::string& text, bool network_failure) {
  if (!ledger_park(ledger, event, text, !network_failure)) return ApplyOutcome::NotParked;
  std::string message = fmt::format("Evento {} ({} {}) no se pudo aplicar: queda aparcado y se reintenta en cada pasada",
                                    event.id, records::debug_name(event.module), records::debug_name(event.type));
  db::ErrorContext context;
  context.source = std::string(SOURCE);
  context.entity = std::string(records::debug_name(event.module));
  context.entity_id = event.id;
  context.details = text;
  db::log_error(db::ErrorCategory::Sync, db::ErrorSeverity::Error, db::ErrorOperation::Download, std::move(message),
                std::move(context));
  return ApplyOutcome::Parked;
}

// Step 5: a failed application of an UPDATE or EXTRA whose entity is
// missing here, or any other failure; ends recorded or parked.
ApplyOutcome classify_failure(const Event& event, EventLedger& ledger, bool in_window, const CommandError& error,
                              const ApplyContext& context) {
  const bool missing = updates_or_finishes(event.type) && error.is(CommandError::Kind::NotFound);
  if (!missing) {
    const bool network = error.is(CommandError::Kind::Network) || error.is(CommandError::Kind::Timeout);
    return park_failed(ledger, event, debug(error), network);
  }
  if (in_window) {
    ledger_mark_applied(ledger, event);
    return ApplyOutcome::Skipped;
  }
  if (event_has_local_pending(event)) {
    // The local copy is still on its way to the server.
    ledger_mark_applied(ledger, event);
    return ApplyOutcome::Skipped;
  }
  if (runtime::is_offline()) {
    return park_failed(ledger, event, fmt::format("{} (sin red para auto-sanar; se reintenta)", debug(error)), true);
  }

  const MissingEntityOutcome healed = outbox::with_outbox_suppressed(
      [&] { return with_prints_suppressed(true, [&] { return fetch_and_apply_missing_entity(event); }); });
  switch (healed.kind) {
    case MissingEntityOutcome::Kind::Gone:
      util::log::warn("[sync] evento {} ({}): la entidad ya no existe en el servidor, se da por aplicado", event.id,
                      records::debug_name(event.module));
      ledger_mark_applied(ledger, event);
      return ApplyOutcome::Skipped;
    case MissingEntityOutcome::Kind::Failed:
      return park_failed(ledger, event, fmt::format("{} (sin auto-sanación: {})", debug(error), healed.text), false);
    case MissingEntityOutcome::Kind::NoNetwork:
      return park_failed(ledger, event,
                         fmt::format("{} (sin red para auto-sanar: {}; se reintenta)", debug(error), healed.text), true);
    case MissingEntityOutcome::Kind::Created: break;
  }
  auto again = with_prints_suppressed(true, [&] { return guarded_apply(event); });
  if (!again) {
    return park_failed(ledger, event, fmt::format("{} (tras auto-sanar: {})", debug(error), debug(again.error())),
                       false);
  }
  util::log::success("[sync] evento {} ({}): la entidad faltaba local, se trajo del servidor y se aplicó", event.id,
                     records::debug_name(event.module));
  ledger_mark_applied(ledger, event, noted_by(event, context));
  return ApplyOutcome::Applied;
}

}  // namespace

ApplyOutcome apply(const Event& event, EventLedger& ledger, const ApplyContext& context) {
  if (!handled(event)) {
    util::log::warn("[sync] evento {} ({}/{}) de un tipo o módulo que este cliente no maneja: se da por aplicado",
                    event.id, records::debug_name(event.module), records::debug_name(event.type));
    ledger_mark_applied(ledger, event);
    return ApplyOutcome::Skipped;
  }

  // The rewound window. An event held in parked_events failed before and
  // never took effect, so it is applied normally even at or below the
  // ceiling (which stays stored after the rewind); otherwise the retry would
  // record it applied without it ever taking effect.
  const bool in_window = context.rewind_ceiling && event.seq && *event.seq <= *context.rewind_ceiling &&
                         !ledger_is_parked(ledger, event.id);
  std::optional<Event> replacement;
  if (in_window) {
    if (event.module == SyncModule::StockMovement) {
      // A stock movement inside the window is never applied a second time.
      ledger_mark_applied(ledger, event);
      return ApplyOutcome::Skipped;
    }
    RewindDecision decision = confirm_rewound_create(event);
    switch (decision.kind) {
      case RewindDecision::Kind::SkipAsApplied: ledger_mark_applied(ledger, event); return ApplyOutcome::Skipped;
      case RewindDecision::Kind::LeaveUnapplied: return ApplyOutcome::Skipped;
      case RewindDecision::Kind::ApplyReplacement: replacement = std::move(decision.replacement); break;
    }
  }

  if (waits_for_local_edits(event) && event_has_local_edits(event)) {
    auto deferred = with_prints_suppressed(in_window, [&] { return defer_remote_change(event); });
    if (deferred) {
      util::log::warn("[sync] evento {} ({} {}): la entidad tiene cambios locales sin subir; se difiere", event.id,
                      records::debug_name(event.module), records::debug_name(event.type));
      ledger_mark_applied(ledger, event);
      return ApplyOutcome::Deferred;
    }
    const std::string text = fmt::format("{} (al diferir)", debug(deferred.error()));
    return ledger_park(ledger, event, text, true) ? ApplyOutcome::Parked : ApplyOutcome::NotParked;
  }

  const Event& target = replacement ? *replacement : event;
  // This till's own count is stated again as it was counted; it never adds
  // a second kardex row.
  const bool own = own_event(event, context);
  const bool own_count = own && event.module == SyncModule::StockMovement;
  // An own change stated again prints nothing: its tickets went out when it
  // was made here.
  auto applied = with_prints_suppressed(in_window || own, [&] {
    return own_count ? outbox::with_outbox_suppressed([&] { return reassert_own_stock_count(target); })
                     : guarded_apply(target);
  });
  if (applied) {
    BELMO_KILL_POINT("pull-after-apply");
    ledger_mark_applied(ledger, event, noted_by(event, context));
    return ApplyOutcome::Applied;
  }
  if (own && !own_count && !applied.error().is(CommandError::Kind::NotFound)) {
    // This till refuses to state its own change again (an order charged
    // here since keeps the lines of its sale): it stands as it was made.
    util::log::warn("[sync] evento {} ({} {}) propio: no se pudo volver a aplicar ({}); queda como se hizo aquí",
                    event.id, records::debug_name(event.module), records::debug_name(event.type),
                    debug(applied.error()));
    ledger_mark_applied(ledger, event);
    return ApplyOutcome::Skipped;
  }
  return classify_failure(event, ledger, in_window, applied.error(), context);
}

PageApplication apply_in_page(const Event& event, EventLedger& ledger, const ApplyContext& context,
                              db::Connection& page) {
  PageApplication full;
  if (!handled(event) || !applies_on_connection(event.module)) return full;
  {
    std::lock_guard lock(applier_mutex());
    if (test_applier()) return full;
  }
  // The rewound window asks the server or the ledger's parked rows first.
  if (context.rewind_ceiling && event.seq && *event.seq <= *context.rewind_ceiling) return full;
  if (waits_for_local_edits(event)) {
    auto entity = local_entity(event);
    if (entity && outbox::pending_local_changes_in(page, entity->first, entity->second, true)) return full;
  }

  // Each write of an applier on a connection is a savepoint of its own, and
  // a failed application has made none: nothing needs undoing here.
  auto applied = apply_with_version_guard_on(page, event);
  if (!applied) return PageApplication{.kind = PageApplication::Kind::Failed, .error = std::move(applied.error())};
  BELMO_KILL_POINT("pull-after-apply");
  ledger_mark_applied(ledger, event, noted_by(event, context));
  return PageApplication{.kind = PageApplication::Kind::Applied, .error = std::nullopt};
}

ApplyOutcome settle_failed_application(const Event& event, EventLedger& ledger, const CommandError& error,
                                       const ApplyContext& context) {
  return classify_failure(event, ledger, false, error, context);
}

bool own_event(const Event& event, const ApplyContext& context) {
  return context.device_id && !context.device_id->empty() && event.created_by &&
         *event.created_by == *context.device_id;
}

bool event_has_local_edits(const Event& event) {
  auto entity = local_entity(event);
  if (!entity) return false;
  if (event.module == SyncModule::Order && outbox::sequence_capability() != outbox::SequenceCapability::Supported) {
    return false;
  }
  // On a connection of the business's pool: opening one per event cost more
  // than applying the event.
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error("No se pudo mirar si hay cambios locales pendientes: {}", pool.error());
    return true;
  }
  auto pending = db::with_connection(*pool, [&](db::Connection& connection) -> std::expected<bool, db::DbError> {
    return outbox::pending_local_changes_in(connection, entity->first, entity->second, true);
  });
  if (!pending) {
    util::log::error("No se pudo mirar si hay cambios locales pendientes: {}", pending.error().text());
    return true;
  }
  return *pending;
}

bool event_has_local_pending(const Event& event) {
  auto entity = local_entity(event);
  if (!entity) return false;
  return outbox::has_pending_local_changes(entity->first, entity->second);
}

namespace testing {

void set_element_applier_for_tests(std::function<ApplyResult(const Event&)> applier) {
  std::lock_guard lock(applier_mutex());
  test_applier() = std::move(applier);
}

}  // namespace testing

}  // namespace belmo::sync
