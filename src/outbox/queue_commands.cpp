/*
 * Carries out the queue commands and shapes their replies. Each body calls the module that does
 * the work and turns the result into ordered JSON, or passes on or builds a CommandError. The
 * bodies that change the queues also send the signals that follow from it, to the drain or to the
 * front end. The command layer reaches them through one table of names and function pointers, so a
 * new command needs an entry there.
 */
#include "outbox/queue_commands.hpp"

#include "config/api_base_url.hpp"
#include "db/legacy_queue_move.hpp"
#include "db/main_database.hpp"
#include "http/api_client.hpp"
#include "http/db_failure.hpp"
#include "json/bounded.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/diagnosis.hpp"
#include "outbox/drain.hpp"
#include "outbox/legacy_queue_move.hpp"
#include "outbox/legacy_rows.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/parked_events.hpp"
#include "outbox/pending_status.hpp"
#include "outbox/repair.hpp"
#include "records/queue_status.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/scoped_passes.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace belmo::outbox {

namespace {

using http::CommandError;

// The records write valid JSON; a parse failure would give a discarded value, never a throw.
nlohmann::ordered_json parsed(const std::string& text) {
  // The ordered type keeps the keys as the records wrote them; plain nlohmann::json would sort
  // them by name.
  return json::parse_ordered_bounded(text);
}

}  // namespace

CommandReply sync_command() {
  util::log::plain("Syncing with server...");
  // Comes before both drains, so neither starts until this wait has returned.
  runtime::wait_for_outbox_migration();
  const auto replacement = hooks::testing::legacy_drain_replacement();
  const std::string base_url = config::api_base_url();
  // The legacy queue goes first, through the replacement when a test has set one. Its failure is
  // only logged, so the outbox drain below still runs.
  if (auto legacy = replacement ? replacement(base_url) : scope::drain_pending_sync_entry(base_url); !legacy) {
    util::log::error("sync_with_server falló: {}", legacy.error());
  }
  if (auto drained = drain(); !drained) {
    util::log::error("outbox::drain falló: {}", http::command_error_debug_fmt(drained.error()));
  }
  // The reply says that the attempt ended, not that anything was uploaded; failures show only in
  // the log.
  return true;
}

// A failed send gives false, not a CommandError. The response itself is not examined, so its
// status plays no part in the reply.
CommandReply probe_backend_command() {
  http::HttpRequest request;
  request.method = http::Method::Get;
  request.url = config::api_base_url();
  request.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIMEOUT);
  // Connecting may use up the whole 3000 ms, but the probe as a whole gets no more than that.
  request.connect_limit = request.total_limit;
  return http::api_client().send(request).has_value();
}

CommandReply retry_dead_letters_command() {
  auto revived = TRY(revive_dead_queue());
  if (revived > 0) runtime::signal_drain();
  // Set before the signal below, so that a pass woken by it finds the request. Both happen even
  // when no row was revived: a reply of 0 still asks for a pull.
  pull_requested().store(true);
  runtime::signal_drain();
  return revived;
}

CommandReply discard_failed_server_changes_command() {
  auto connection = db::open_database();
  if (!connection) {
    return http::db_failure("No se pudo abrir la base para descartar aparcados: ", connection.error(),
                            http::DbText::Plain);
  }
  auto discarded = discard_parked_events(*connection);
  if (!discarded) {
    return http::db_failure("No se pudieron descartar los aparcados: ", discarded.error(), http::DbText::Plain);
  }
  // Discarding nothing changes no count, so the front end is told only when at least one event
  // went.
  if (*discarded > 0) runtime::emit_sync_queue_changed();
  return *discarded;
}

CommandReply enqueue_missing_references_command() {
  auto queued = enqueue_missing_references();
  // The cause is dropped here; the front end sees only Unknown.
  if (!queued) return std::unexpected(CommandError::unknown());
  return *queued;
}

CommandReply run_outbox_migration_command() {
  auto mapping = migrate_pending_sync_to_outbox();
  if (!mapping) return std::unexpected(CommandError::unknown());
  return db::to_json(*mapping);
}

CommandReply get_outbox_migration_dry_run_command() {
  // Takes the outbox's row mapping as a function, and replies through the same db::to_json as the
  // real move, so the front end can read both alike.
  auto mapping = db::dry_run_outbox_migration(outbox::map_legacy_row);
  if (!mapping) return std::unexpected(CommandError::unknown());
  return db::to_json(*mapping);
}

CommandReply get_dead_letter_items_command() {
  auto items = TRY(list_dead_items());
  return parsed(records::dead_items_to_json(items));
}

CommandReply get_dead_letter_summary_command() {
  auto summary = TRY(dead_letter_summary());
  return parsed(records::outbox_count_status_to_json(summary));
}

CommandReply get_pending_sync_status_command() {
  auto status = TRY(pending_sync_status());
  return parsed(records::pending_sync_status_to_json(status));
}

// Built once, on the first call, and kept until the program ends, so the reference stays valid for
// callers that hold it.
const std::vector<QueueCommand>& queue_commands() {
  static const std::vector<QueueCommand> COMMANDS{
      {"sync", &sync_command},
      {"probe_backend", &probe_backend_command},
      {"retry_dead_letters", &retry_dead_letters_command},
      {"discard_failed_server_changes", &discard_failed_server_changes_command},
      {"enqueue_missing_references", &enqueue_missing_references_command},
      {"run_outbox_migration", &run_outbox_migration_command},
      {"get_outbox_migration_dry_run", &get_outbox_migration_dry_run_command},
      {"get_dead_letter_items", &get_dead_letter_items_command},
      {"get_dead_letter_summary", &get_dead_letter_summary_command},
      {"get_pending_sync_status", &get_pending_sync_status_command},
  };
  return COMMANDS;
}

// The name must match exactly, case included; an unknown one gives none. The entry is returned as
// a copy, which is cheap: a view of a literal and a function pointer.
std::optional<QueueCommand> find_queue_command(std::string_view name) {
  const auto& commands = queue_commands();
  auto it = std::find_if(commands.begin(), commands.end(), [name](const QueueCommand& c) { return c.name == name; });
  if (it == commands.end()) return std::nullopt;
  return *it;
}

}  // namespace belmo::outbox
