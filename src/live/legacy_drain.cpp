#include "live/legacy_drain.hpp"

#include "db/error_log.hpp"
#include "db/sync_database.hpp"
#include "http/api_path.hpp"
#include "http/db_failure.hpp"
#include "http/typed_requests.hpp"
#include "outbox/classify.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/sale_batch.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace belmo::live {
namespace {

using http::CommandError;

constexpr std::string_view kSelectRows = "SELECT id, action, url, data, created_at FROM pending_sync ORDER BY id ASC";
constexpr std::string_view kDeleteRow = "DELETE FROM pending_sync WHERE id = ?";

struct RetryEntry {
  MonotonicTime next_attempt;
  std::uint32_t attempts = 0;
  bool blocked = false;
};

struct Retries {
  std::mutex mutex;
  std::map<std::int64_t, RetryEntry> entries;  // PENDING_SYNC_RETRIES
  std::function<MonotonicTime()> clock;
};

Retries& retries() {
  static Retries r;
  return r;
}

MonotonicTime monotonic_now() {
  std::function<MonotonicTime()> clock;
  {
    std::lock_guard lock(retries().mutex);
    clock = retries().clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Held for a whole pass; a pass that cannot take it skips.
std::mutex& pass_mutex() {
  static std::mutex m;
  return m;
}

// The id as an integer and the four other columns as texts (a NULL fails).
std::expected<PendingSyncRow, db::DbError> row_of(const db::Row& r) {
  auto cells = TRY(r.get_all<std::int64_t, std::string, std::string, std::string, std::string>());
  auto& [id, action, url, data, created_at] = cells;
  return PendingSyncRow{id, std::move(action), std::move(url), std::move(data), std::move(created_at)};
}

// Sent, or the error the request failed with, or a refusal decided here.
struct Refused {
  CommandError error;
};
using Replay = std::variant<std::monostate, CommandError, Refused>;

template <class T>
Replay replayed(const std::expected<T, CommandError>& reply) {
  if (reply) return std::monostate{};
  return reply.error();
}

Replay replay(const PendingSyncRow& row, const std::string& base_url) {
  // The stored path is checked like any path that did not come from this
  // code: one that could leave the API root is refused for good.
  auto path = http::checked_api_path(row.url);
  if (!path) return Refused{path.error()};
  if (row.action == "create") {
    const std::string body = row.url == "sales" ? outbox::add_order_id_from_id_prefix(row.data) : row.data;
    return replayed(http::api_post<nlohmann::json>(base_url, *path, body, true));
  }
  if (row.action == "update") return replayed(http::api_put<nlohmann::json>(base_url, *path, row.data));
  // delete: the resource id stays one path segment whatever it holds.
  auto target = http::api_path({*path, http::PathPart::id(row.data)});
  if (!target) return Refused{target.error()};
  return replayed(http::api_delete<nlohmann::json>(base_url, *target));
}

PendingSyncOutcome outcome_of(const PendingSyncRow& row, const CommandError& error) {
  switch (outbox::classify_sync_error(row.url, row.action, error, {})) {
    case outbox::SyncErrorClass::Succeeded: return PendingSyncOutcome::AlreadyDone;
    case outbox::SyncErrorClass::Retry: return PendingSyncOutcome::Transient;
    case outbox::SyncErrorClass::PauseForSession: return PendingSyncOutcome::Session;
    case outbox::SyncErrorClass::DeadNow:
    case outbox::SyncErrorClass::Blocked: break;
  }
  return PendingSyncOutcome::Rejected;
}

void log_rejected(const PendingSyncRow& row, const CommandError& error) {
  db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Upload,
                fmt::format("pending_sync #{} ({} {}) rechazado por el servidor; queda en la tabla y no se reintenta "
                            "hasta reiniciar",
                            row.id, row.action, row.url),
                {.source = "synchronizer::updated_server",
                 .entity = std::nullopt,
                 .entity_id = std::nullopt,
                 .http_status = outbox::error_http_status(error),
                 .attempt = std::nullopt,
                 .details = http::command_error_debug_fmt(error)});
}

}  // namespace

std::chrono::seconds pending_sync_retry_delay(std::uint32_t attempts) {
  // The first attempt (and a row never tried) waits the first delay.
  return util::backoff_delay({.first = std::chrono::seconds(30), .longest = std::chrono::seconds(300)},
                             std::int64_t{attempts} - 1);
}

bool pending_sync_row_ready(std::int64_t row_id, MonotonicTime now) {
  std::lock_guard lock(retries().mutex);
  const auto it = retries().entries.find(row_id);
  if (it == retries().entries.end()) return true;
  return !it->second.blocked && it->second.next_attempt <= now;
}

void record_pending_sync_outcome(std::int64_t row_id, PendingSyncOutcome outcome, MonotonicTime now) {
  std::lock_guard lock(retries().mutex);
  auto& entries = retries().entries;
  switch (outcome) {
    case PendingSyncOutcome::Sent:
    case PendingSyncOutcome::AlreadyDone:
      entries.erase(row_id);
      return;
    case PendingSyncOutcome::Session:
      return;
    case PendingSyncOutcome::Rejected:
    case PendingSyncOutcome::Transient: {
      RetryEntry& entry = entries[row_id];
      if (entry.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry.attempts;
      entry.blocked = outcome == PendingSyncOutcome::Rejected;
      if (!entry.blocked) entry.next_attempt = now + pending_sync_retry_delay(entry.attempts);
      return;
    }
  }
}

namespace {

// Every readable row of the table on `sync`, as read_pending_sync_rows;
// none when the table could not be read at all.
std::optional<std::vector<PendingSyncRow>> read_rows(db::Connection& sync) {
  auto statement = sync.prepare(kSelectRows);
  if (!statement) {
    util::log::error("No se pudo preparar la lectura de pending_sync: {}", statement.error().text());
    return std::nullopt;
  }
  std::vector<PendingSyncRow> rows;
  bool first = true;
  for (;;) {
    auto step = statement->step();
    if (!step) {
      // A failing step cannot be stepped past: the rows read so far stand.
      if (first) {
        util::log::error("No se pudo leer pending_sync: {}", step.error().text());
        return std::nullopt;
      }
      util::log::error("Fila ilegible en pending_sync, se omite: {}", step.error().text());
      break;
    }
    first = false;
    if (*step == db::Step::Done) break;
    auto row = row_of(statement->row());
    if (!row) {
      util::log::error("Fila ilegible en pending_sync, se omite: {}", row.error().text());
      continue;
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

// What the files of sync.sqlite looked like when a pass last found
// pending_sync empty. Nothing adds rows to the table any more, so while the
// database file and its WAL are as they were the table is still empty and
// the pass does not open it (an open applies the connection's settings,
// which cost more than the rest of an empty pass).
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return FileStamp{true, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct EmptyTable {
  std::filesystem::path path;
  FileStamp database;
  FileStamp wal;
  bool operator==(const EmptyTable&) const = default;
};

EmptyTable stamp_files(const std::filesystem::path& path) {
  std::filesystem::path wal = path;
  wal += "-wal";
  return EmptyTable{path, stamp_of(path), stamp_of(wal)};
}

// Touched only with pass_mutex held.
std::optional<EmptyTable>& seen_empty() {
  static std::optional<EmptyTable> seen;
  return seen;
}

}  // namespace

std::vector<PendingSyncRow> read_pending_sync_rows() {
  auto sync = db::open_sync_db();
  if (!sync) {
    util::log::error("No se pudo abrir sync.sqlite (pending_sync): {}", sync.error().text());
    return {};
  }
  return read_rows(*sync).value_or(std::vector<PendingSyncRow>{});
}

namespace {

// Replays the rows in order, deleting each one the server took.
std::expected<void, CommandError> replay_rows(const std::string& business, const std::string& base_url,
                                              const std::vector<PendingSyncRow>& rows, db::Connection& deletions) {
  for (const PendingSyncRow& row : rows) {
    if (!outbox::pass_business_current(business)) {
      util::log::plain("pending_sync: la sesión cambió de negocio a mitad de la vuelta, se corta");
      return {};
    }
    const MonotonicTime now = monotonic_now();
    if (!pending_sync_row_ready(row.id, now)) continue;
    util::log::plain("Sync action: {}", row.action);

    PendingSyncOutcome outcome = PendingSyncOutcome::Sent;
    std::optional<CommandError> error;
    if (row.action != "create" && row.action != "update" && row.action != "delete") {
      util::log::warn("pending_sync #{}: acción desconocida '{}', se descarta", row.id, row.action);
    } else {
      const Replay replay_result = replay(row, base_url);
      if (const auto* failed = std::get_if<CommandError>(&replay_result)) {
        error = *failed;
        outcome = outcome_of(row, *failed);
      } else if (const auto* refused = std::get_if<Refused>(&replay_result)) {
        error = refused->error;
        outcome = PendingSyncOutcome::Rejected;
      }
    }

    record_pending_sync_outcome(row.id, outcome, now);
    switch (outcome) {
      case PendingSyncOutcome::Sent:
      case PendingSyncOutcome::AlreadyDone:
        if (auto deleted = deletions.execute_with(kDeleteRow, row.id); !deleted) {
          util::log::error("pending_sync #{} subió pero no se pudo borrar de la cola: {}", row.id,
                           deleted.error().text());
        }
        break;
      case PendingSyncOutcome::Transient:
        util::log::warn("pending_sync #{} ({}) falló, se reintenta con backoff: {:?}", row.id, row.action, *error);
        break;
      case PendingSyncOutcome::Rejected:
        log_rejected(row, *error);
        break;
      case PendingSyncOutcome::Session:
        util::log::warn("pending_sync #{}: sesión rechazada ({:?}), se espera al próximo inicio de sesión", row.id,
                        *error);
        return {};
    }
  }
  return {};
}

}  // namespace

std::expected<void, CommandError> drain_pending_sync(const std::string& business, const std::string& base_url) {
  std::unique_lock pass(pass_mutex(), std::try_to_lock);
  if (!pass.owns_lock()) return {};

  auto path = db::sync_db_path();
  if (path && seen_empty() && *seen_empty() == stamp_files(*path)) return {};
  seen_empty().reset();

  // One connection reads the rows and deletes the ones sent.
  auto deletions = db::open_sync_db();
  if (!deletions) {
    return http::db_failure("No se pudo abrir sync.sqlite (pending_sync): ", deletions.error(), http::DbText::Plain);
  }
  const auto rows = read_rows(*deletions);
  if (rows && rows->empty()) {
    // Stamped once the connection is closed: closing can remove the WAL.
    (void)deletions->close();
    if (path) seen_empty() = stamp_files(*path);
    return {};
  }
  return replay_rows(business, base_url, rows.value_or(std::vector<PendingSyncRow>{}), *deletions);
}

namespace testing {

void set_pending_sync_clock(std::function<MonotonicTime()> clock) {
  std::lock_guard lock(retries().mutex);
  retries().clock = std::move(clock);
}

void reset_pending_sync_retries() {
  std::lock_guard lock(retries().mutex);
  retries().entries.clear();
}

}  // namespace testing
}  // namespace belmo::live
