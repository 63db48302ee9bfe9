// The outbox: the upload queue of one business, the table `outbox` of its
// database.sqlite. A repository writes a change and its queue row in one
// transaction, so both are stored or lost together. Queue order is ascending
// seq, then ascending id, everywhere.
//
// This header holds the in-memory row, the one enqueue and its options, and the two
// task-local values that decide whether a write queues a row: apply
// suppression (remote data being written) and the command scope of the
// user's update and delete commands, which collects the ids it queued.
//
// Every function runs on its caller's thread. Failures are logged ("No se
// pudo {}: {}") and returned as CommandError::Unknown. The task-local values
// belong to the task that set them; spawned tasks start without them.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "runtime/task_local.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace belmo::db {
class PooledConnection;
}

namespace belmo::outbox {

using http::CommandError;

// How long a row queued by the enqueue operations waits before the drain may
// take it (the command's own direct attempt reads it at once). A row that
// waits for another queued row gives it up once that row is settled
// (outbox/row_waits.hpp): no direct attempt comes for it then.
inline constexpr std::chrono::seconds HEAD_START{20};

struct OutboxRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<util::Instant> created_at;  // absent when NULL or unreadable
  bool dead = false;                        // dead_at IS NOT NULL, where read
};

// The columns every reader of whole rows selects, in this order:
// id, seq, entity, entity_id, op, payload, attempts, last_error, created_at,
// and dead (0/1).
inline constexpr std::string_view OUTBOX_ROW_COLUMNS =
    "id, seq, entity, entity_id, op, payload, attempts, last_error, created_at, dead_at IS NOT NULL";
std::expected<OutboxRow, db::DbError> read_outbox_row(const db::Row& row);

// ---- task-local values ----

// OUTBOX_SUPPRESSED: set while data that came from the server is written.
inline runtime::TaskLocal<bool> kOutboxSuppressed;
bool outbox_suppressed();

// COMMAND_CHANGES: the ids queued inside the running command scope.
inline runtime::TaskLocal<std::vector<std::int64_t>> kCommandChanges;

// Appends the id to the command scope, when there is one.
void note_queued_row(std::int64_t row_id);

// Runs the command's service call in a fresh command scope; gives its result
// and the id of the last row queued inside it.
// (A call with no result gives only the id.)
std::optional<std::int64_t> last_command_change();
template <class F>
auto track_command_changes(F&& call) {
  runtime::TaskLocal<std::vector<std::int64_t>>::Guard scope(kCommandChanges, std::vector<std::int64_t>{});
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    call();
    return last_command_change();
  } else {
    auto result = call();
    return std::pair{std::move(result), last_command_change()};
  }
}

// Runs `work` with OUTBOX_SUPPRESSED set.
template <class F>
decltype(auto) with_outbox_suppressed(F&& work) {
  runtime::TaskLocal<bool>::Guard suppressed(kOutboxSuppressed, true);
  return std::forward<F>(work)();
}

// ---- enqueue ----

// One row to queue.
struct Change {
  std::string_view entity;
  std::string_view entity_id;
  std::string_view op;
  std::string_view payload;
};

// Whether a write queues its row at all.
enum class QueueGate : std::uint8_t {
  Always,          // every time
  UnlessApplying,  // not while OUTBOX_SUPPRESSED is set (creates of repositories)
  CommandScope,    // only inside a command scope and without suppression, the
                   // row then noted in the scope (updates and deletes)
};

// The step of an enqueue that failed and the database's error, for a caller
// that reports the failure in its own words.
struct EnqueueFailure {
  enum class Step : std::uint8_t { Seq, Insert };
  Step step = Step::Insert;
  db::DbError error;
};

struct EnqueueOptions {
  QueueGate gate = QueueGate::Always;
  // created_at; now when absent.
  std::optional<util::Instant> created_at;
  // next_attempt_at; now + HEAD_START when absent.
  std::optional<util::Instant> next_attempt_at;
  // Notes the row in the command scope even when the gate does not ask it.
  bool note_in_scope = false;
  // The insert's name in the failure line.
  std::string_view failure_label = "insertar en outbox (tx)";
  // When set, a failure is not logged: its step and error are written here
  // and the result is CommandError::Unknown.
  EnqueueFailure* failure = nullptr;
  // The seq of a row its caller places: a repair puts a missing create
  // ahead of the whole queue, the legacy move numbers its batches itself.
  // The next after the last when absent.
  std::optional<std::int64_t> seq;
  // created_at as the legacy queue stored it, kept byte for byte: a later
  // run of the move recognises a copy it already wrote by it. Wins over
  // `created_at`.
  std::optional<std::string_view> created_at_text;
};

// The one way a row enters the queue: on `connection`, inside the caller's
// transaction if it holds one (the caller signals the drain after it
// commits). Reads the next seq, inserts the row with attempts 0, and passes
// the `outbox-enqueue` kill point. Gives the row's id, or none when the gate
// kept the row out.
std::expected<std::optional<std::int64_t>, CommandError> enqueue(db::Connection& connection, const Change& change,
                                                                 const EnqueueOptions& options = {});

// The database a row is queued into when the caller holds no connection.
enum class QueueDatabase : std::uint8_t {
  // The open business's, the row waiting HEAD_START as usual.
  Open,
  // The business the task was launched for when the user switched since
  // (a yellow line says so), else the open one; the row is ready at once,
  // since no direct attempt of the command will take it.
  Origin,
};

// On a connection of its own to `where`, then signal_drain. Gated as
// `QueueGate::UnlessApplying`: none, and no database opened, when
// suppressed.
std::expected<std::optional<std::int64_t>, CommandError> enqueue(const Change& change, QueueDatabase where);

// open_database, failures logged as "abrir database.sqlite para {label}".
std::expected<db::Connection, CommandError> open_database_for(std::string_view label);

// A connection of the open business's shared pool (db::acquire_pooled), for
// the passes that run again and again (the drain, its next wake-up): a fresh
// connection costs its opening, the schema read and the migration check
// every time. Failures as for open_database_for.
std::expected<db::PooledConnection, CommandError> pooled_database_for(std::string_view label);

}  // namespace belmo::outbox
