/*
 * Runs one prepared SQLite statement and turns SQLite's result codes into std::expected values
 * carrying a DbError. Values are bound by index, step() then yields Row until Done, and reset()
 * makes the statement ready to bind and run again. The object owns its sqlite3_stmt and finalizes
 * it once; with no statement, calls that can fail report Misuse and the others do nothing or
 * return an empty or zero result. The lent_ flag decides whether SQLite copies bound text and
 * blobs.
 */
#include "db/statement.hpp"

#include <fmt/format.h>

#include <string>

namespace belmo::db {

namespace {

std::expected<void, DbError> check_rc(sqlite3_stmt* stmt, int rc) {
  // The error is read from the statement's connection, so no other call on that connection may
  // come between the failing one and this.
  if (rc == SQLITE_OK) return {};
  return std::unexpected(DbError::from_connection(sqlite3_db_handle(stmt), rc));
}

}  // namespace

DbError no_rows_error() { return DbError::layer(ErrorKind::NoRows, "Query returned no rows"); }

Statement& Statement::operator=(Statement&& other) noexcept {
  // A lent statement may not be moved from or replaced.
  assert(!lent_ && !other.lent_);
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The view points into memory of the statement and ends with it.
std::string_view Statement::sql() const {
  const char* text = stmt_ != nullptr ? sqlite3_sql(stmt_) : nullptr;
  return text != nullptr ? std::string_view(text) : std::string_view();
}

int Statement::parameter_count() const { return stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0; }

DbError Statement::misuse_no_statement() const {
  return DbError::layer(ErrorKind::Misuse, "statement is not prepared");
}

std::expected<void, DbError> Statement::check_count(int given) const {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  // SQLite gives the largest parameter index, not the number of placeholders: a text using only ?1
  // and ?3 needs 3 values.
  const int wanted = sqlite3_bind_parameter_count(stmt_);
  if (given == wanted) return {};
  return std::unexpected(DbError::layer(
      ErrorKind::ParameterCount,
      fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, wanted)));
}

std::expected<int, DbError> Statement::parameter_index(std::string_view name) const {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  // The view need not end in a zero byte, which SQLite requires. The name includes its prefix, as
  // in ":id".
  const std::string key(name);
  const int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  // Indexes start at 1, so 0 can only mean no such name.
  if (index == 0) {
    return std::unexpected(DbError::layer(ErrorKind::ParameterName, fmt::format("Invalid parameter name: {}", name)));
  }
  return index;
}

std::expected<void, DbError> Statement::bind_null(int index) {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  return check_rc(stmt_, sqlite3_bind_null(stmt_, index));
}

std::expected<void, DbError> Statement::bind_int64(int index, std::int64_t value) {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  return check_rc(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, DbError> Statement::bind_double(int index, double value) {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  return check_rc(stmt_, sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, DbError> Statement::bind_text(int index, std::string_view value) {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  // While lent, SQLite keeps only the pointer: the caller's bytes must stay unchanged until the
  // parameter is bound again or the statement is finalized.
  return check_rc(stmt_, sqlite3_bind_text64(stmt_, index, data, value.size(), lent_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                             SQLITE_UTF8));
}

std::expected<void, DbError> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  // A null data pointer would bind NULL; this keeps an empty blob a blob of length 0.
  if (value.empty()) return check_rc(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_rc(stmt_,
                  sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), lent_ ? SQLITE_STATIC : SQLITE_TRANSIENT));
}

std::expected<Step, DbError> Statement::step() {
  if (stmt_ == nullptr) return std::unexpected(misuse_no_statement());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return std::unexpected(DbError::from_connection(sqlite3_db_handle(stmt_), rc));
}

void Statement::reset() {
  // The result is dropped because it only repeats the failure of the last step. Bindings survive a
  // reset, and binding a statement that is mid-run fails until it is reset.
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  // Every parameter becomes NULL, which also lets go of pointers to lent bytes.
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

}  // namespace belmo::db
