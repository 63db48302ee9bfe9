// The bodies of the queue commands, the front end's handle on the upload
// queues: upload now, probe the backend, look at and retry the dead letters,
// queue the references the server misses, discard the server changes that
// failed to apply, and move the legacy pending_sync queue into the outbox
// (with a dry run first). None takes arguments; each gives its reply as JSON
// (keys in the order the front end reads them) or the CommandError the
// command layer sends back ("Unknown" for every failure of its own).
//
// Each body runs on the calling task from start to end and may block on the
// network or the database; "sync" takes no lock of its own (the two drains
// take theirs). The command layer registers them by name.
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace belmo::outbox {

using CommandReply = std::expected<nlohmann::ordered_json, http::CommandError>;

// How long "probe_backend" waits for any answer.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{3};

CommandReply sync_command();                           // "sync": true, always
CommandReply probe_backend_command();                  // "probe_backend": true or false
CommandReply retry_dead_letters_command();             // "retry_dead_letters": rows revived
CommandReply discard_failed_server_changes_command();  // "discard_failed_server_changes": events discarded
CommandReply enqueue_missing_references_command();     // "enqueue_missing_references": rows queued
CommandReply run_outbox_migration_command();           // "run_outbox_migration": the mapping
CommandReply get_outbox_migration_dry_run_command();   // "get_outbox_migration_dry_run": the mapping
CommandReply get_dead_letter_items_command();          // "get_dead_letter_items": the items
CommandReply get_dead_letter_summary_command();        // "get_dead_letter_summary": count and last error
CommandReply get_pending_sync_status_command();        // "get_pending_sync_status": the status

struct QueueCommand {
  std::string_view name;
  CommandReply (*body)();
};

// The queue's commands with their names, for the command layer to register.
const std::vector<QueueCommand>& queue_commands();
std::optional<QueueCommand> find_queue_command(std::string_view name);

}  // namespace belmo::outbox
