// The error log: a small diagnostic database, errors.sqlite, in the folder of
// the business that is open when an entry is logged. `log_error` echoes the
// entry at once to standard error as one red line and then stores it as one
// row of `error_log`; nothing in the back end reads the rows back.
//
// Logging never fails its caller: a failure inside it is printed (or, while
// the application folder is not set yet, skipped without a word) and the
// entry is then not stored.
//
// Callable from any thread, at any time. The one cached connection is used
// under this layer's own lock; reading the open business takes the settings
// lock inside it (this lock first, then the settings lock), so a caller must
// not hold the settings lock while it logs.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::db {

enum class ErrorCategory { Sync, Outbox, Database, Network, Authentication, Printer, Archive, Application, System };
enum class ErrorSeverity { Info, Warning, Error, Critical };
enum class ErrorOperation {
  Insert,
  Update,
  Delete,
  Select,
  Transaction,
  Validation,
  Connection,
  Parse,
  Upload,
  Download,
  Print,
};

// The stored texts: "sync", "outbox", ...; "info", "warning", ...;
// "insert", "update", ...
std::string_view error_category_text(ErrorCategory category);
std::string_view error_severity_text(ErrorSeverity severity);
std::string_view error_operation_text(ErrorOperation operation);

// The optional part of an entry; an absent field is stored as NULL.
struct ErrorContext {
  std::optional<std::string> source;  // the reporting component, "sincronizer::apply"
  std::optional<std::string> entity;  // the kind of record concerned, "sale"
  std::optional<std::string> entity_id;
  std::optional<std::int64_t> http_status;
  std::optional<std::int64_t> attempt;
  std::optional<std::string> details;
};

// The longest stored context text (source, entity, entity_id, details) in
// bytes before the cut marker "… [+N bytes]"; the message is never cut.
inline constexpr std::size_t ERROR_TEXT_LIMIT = 4000;
// What a prune keeps of a file: its newest rows, and none older than this.
inline constexpr std::int64_t ERROR_LOG_KEEP_ROWS = 5000;
inline constexpr std::int64_t ERROR_LOG_KEEP_SECONDS = 14 * 24 * 60 * 60;
// A file is pruned after the first entry stored in it since it was opened,
// and after every this many entries stored in it.
inline constexpr std::uint64_t ERROR_LOG_PRUNE_EVERY = 100;

// Echoes and stores one entry (see the .cpp for the exact steps).
void log_error(ErrorCategory category, ErrorSeverity severity, ErrorOperation operation, std::string message,
               ErrorContext context = {});

// The errors.sqlite of the open business ("_default" when none), creating
// its folder; none while the application folder is not set, or when the
// folder cannot be created (printed). Used by log_error.
std::optional<std::filesystem::path> errors_db_path();

// Opens the file with WAL and synchronous NORMAL and lays the table and its
// indexes; none on failure (printed). Used by log_error.
std::optional<Connection> open_errors_db(const std::filesystem::path& path);

namespace testing {
// Closes the cached connection and forgets the counts, as at process start.
// Tests only; never while another thread logs.
void reset_error_log();
// The path of the cached connection, if any.
std::optional<std::filesystem::path> cached_errors_db_path();
}  // namespace testing

}  // namespace belmo::db
