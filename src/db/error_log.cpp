#include "db/error_log.hpp"

#include "db/business_files.hpp"
#include "db/business_folder.hpp"
#include "shell/globals.hpp"
#include "util/clock.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "errors.sqlite";

constexpr std::string_view kErrorLogSchema =
    "CREATE TABLE IF NOT EXISTS error_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamp TEXT NOT NULL,"
    " category TEXT NOT NULL,"
    " severity TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " message TEXT NOT NULL,"
    " source TEXT,"
    " entity TEXT,"
    " entity_id TEXT,"
    " http_status INTEGER,"
    " attempt INTEGER,"
    " details TEXT"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_error_log_timestamp ON error_log(timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_error_log_category  ON error_log(category, timestamp);";

constexpr std::string_view kInsert =
    "INSERT INTO error_log (timestamp, category, severity, operation, message, source, entity, entity_id,"
    " http_status, attempt, details) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kPruneOld = "DELETE FROM error_log WHERE timestamp < ?";
constexpr std::string_view kPruneExcess =
    "DELETE FROM error_log WHERE id NOT IN (SELECT id FROM error_log ORDER BY id DESC LIMIT ?)";

// The one cached connection, to the file of the business last logged to,
// with the number of entries stored in that file since it was opened.
struct CachedDb {
  fs::path path;
  Connection connection;
  std::uint64_t inserts = 0;
};

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::optional<CachedDb>& cache() {
  static std::optional<CachedDb> c;
  return c;
}

// Local wall-clock time with milliseconds and no zone:
// "2025-03-07 18:04:05.123". The fixed width makes text order time order.
std::string local_timestamp(util::Instant t) {
  const util::LocalDateTime local = util::LocalZone::local_of(t);
  using namespace std::chrono;
  const auto tod = local.time_of_day;
  const auto h = duration_cast<hours>(tod).count();
  const auto m = duration_cast<minutes>(tod).count() % 60;
  const auto s = duration_cast<seconds>(tod).count() % 60;
  const auto ms = duration_cast<milliseconds>(tod).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(local.date.year()),
                     static_cast<unsigned>(local.date.month()), static_cast<unsigned>(local.date.day()), h, m, s,
                     ms);
}

// A text longer than the limit keeps its first k bytes, k the largest index
// not above the limit at which a UTF-8 character starts, followed by
// "… [+N bytes]" with N the bytes left out. A text of exactly the limit stays
// whole.
std::string bounded(std::string text) {
  if (text.size() <= ERROR_TEXT_LIMIT) return text;
  std::size_t k = ERROR_TEXT_LIMIT;
  while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
  const std::size_t dropped = text.size() - k;
  text.resize(k);
  text += fmt::format("\u2026 [+{} bytes]", dropped);
  return text;
}

std::optional<std::string> bounded(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return bounded(std::move(*text));
}

// Deletes the rows older than fourteen days, then all but the newest ones.
// A failure is printed; rows already deleted stay deleted.
void prune(Connection& connection) {
  const std::string cutoff =
      local_timestamp(util::now() - std::chrono::seconds(ERROR_LOG_KEEP_SECONDS));
  auto old = connection.execute_with(kPruneOld, cutoff);
  if (!old) {
    util::log::warn("[log] no se pudo podar el log: {}", old.error().text());
    return;
  }
  auto excess = connection.execute_with(kPruneExcess, ERROR_LOG_KEEP_ROWS);
  if (!excess) util::log::warn("[log] no se pudo podar el log: {}", excess.error().text());
}

// The cached connection to the open business's file, opening that file when the cache holds another one or none. None when there is no
// file to write to; the cache then keeps what it held. Under cache_mutex().
CachedDb* current_db() {
  auto path = errors_db_path();
  if (!path) return nullptr;
  auto& cached = cache();
  if (cached && cached->path == *path) return &*cached;
  auto connection = open_errors_db(*path);
  if (!connection) return nullptr;
  cached.reset();  // closes the previous business's connection
  cached.emplace(CachedDb{std::move(*path), std::move(*connection), 0});
  return &*cached;
}

void store(const std::string& timestamp, ErrorCategory category, ErrorSeverity severity, ErrorOperation operation,
           const std::string& message, const ErrorContext& context) {
  std::lock_guard lock(cache_mutex());
  CachedDb* db = current_db();
  if (db == nullptr) return;
  auto inserted = db->connection.execute_with(
      kInsert, timestamp, error_category_text(category), error_severity_text(severity),
      error_operation_text(operation), message, context.source, context.entity, context.entity_id,
      context.http_status, context.attempt, context.details);
  if (!inserted) {
    util::log::error("[log] no se pudo escribir la entrada: {}", inserted.error().text());
    return;
  }
  // The count belongs to the file, so every file is pruned after each
  // hundred of its own entries, whichever businesses were open in between.
  // The first entry after the file was opened prunes too: the file may have
  // grown in an earlier run or while another business was open.
  ++db->inserts;
  if (db->inserts == 1 || db->inserts % ERROR_LOG_PRUNE_EVERY == 0) prune(db->connection);
}

}  // namespace

std::string_view error_category_text(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Sync: return "sync";
    case ErrorCategory::Outbox: return "outbox";
    case ErrorCategory::Database: return "database";
    case ErrorCategory::Network: return "network";
    case ErrorCategory::Authentication: return "authentication";
    case ErrorCategory::Printer: return "printer";
    case ErrorCategory::Archive: return "archive";
    case ErrorCategory::Application: return "application";
    case ErrorCategory::System: return "system";
  }
  return "system";
}

std::string_view error_severity_text(ErrorSeverity severity) {
  switch (severity) {
    case ErrorSeverity::Info: return "info";
    case ErrorSeverity::Warning: return "warning";
    case ErrorSeverity::Error: return "error";
    case ErrorSeverity::Critical: return "critical";
  }
  return "error";
}

std::string_view error_operation_text(ErrorOperation operation) {
  switch (operation) {
    case ErrorOperation::Insert: return "insert";
    case ErrorOperation::Update: return "update";
    case ErrorOperation::Delete: return "delete";
    case ErrorOperation::Select: return "select";
    case ErrorOperation::Transaction: return "transaction";
    case ErrorOperation::Validation: return "validation";
    case ErrorOperation::Connection: return "connection";
    case ErrorOperation::Parse: return "parse";
    case ErrorOperation::Upload: return "upload";
    case ErrorOperation::Download: return "download";
    case ErrorOperation::Print: return "print";
  }
  return "insert";
}

// 1. the timestamp, taken first; 2. the red echo with the whole message and
// details; 3. the context texts bounded (never the message); 4-5. the insert into the open
// business's file under the cache lock; 6-8. the prune of that file after
// every hundredth entry stored in it.
void log_error(ErrorCategory category, ErrorSeverity severity, ErrorOperation operation, std::string message,
               ErrorContext context) {
  try {
    const std::string timestamp = local_timestamp(util::now());

    std::string echo = fmt::format("[{}/{}] {}", error_category_text(category), error_severity_text(severity),
                                   message);
    if (context.details) {
      echo += " \u2014 ";
      echo += *context.details;
    }
    util::log::error(std::string_view(echo));

    // The message is stored whole; only the context texts have a limit.
    context.source = bounded(std::move(context.source));
    context.entity = bounded(std::move(context.entity));
    context.entity_id = bounded(std::move(context.entity_id));
    context.details = bounded(std::move(context.details));

    store(timestamp, category, severity, operation, message, context);
  } catch (...) {
    // Logging never fails its caller (an allocation failure is all that can
    // reach here).
  }
}

std::optional<fs::path> errors_db_path() {
  if (shell::try_app_dir() == nullptr) return std::nullopt;
  const fs::path folder = business_dir(current_business_id());
  if (const std::error_code ec = util::create_private_directories(folder); ec) {
    util::log::error("[log] no se pudo crear la carpeta de logs {}: {}", folder.string(), ec.message());
    return std::nullopt;
  }
  return folder / kFileName;
}

std::optional<Connection> open_errors_db(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    util::log::error("[log] no se pudo abrir {}, los errores no se van a registrar: {}", path.string(),
                     "the path contains a NUL character");
    return std::nullopt;
  }
  auto connection = Connection::open(text);
  if (!connection) {
    util::log::error("[log] no se pudo abrir {}, los errores no se van a registrar: {}", path.string(),
                     connection.error().text());
    return std::nullopt;
  }
  // Connection::open has set WAL; a file that refuses NORMAL keeps its mode.
  (void)connection->execute("PRAGMA synchronous = NORMAL");
  if (auto schema = connection->execute(kErrorLogSchema); !schema) {
    util::log::error("[log] no se pudo preparar la tabla de errores: {}", schema.error().text());
    return std::nullopt;
  }
  return std::move(*connection);
}

namespace testing {

void reset_error_log() {
  std::lock_guard lock(cache_mutex());
  cache().reset();
}

std::optional<fs::path> cached_errors_db_path() {
  std::lock_guard lock(cache_mutex());
  if (!cache()) return std::nullopt;
  return cache()->path;
}

}  // namespace testing

}  // namespace belmo::db
