/*
 * Lends a connection a one-argument SQL function that passes its text to util::comparable_rfc3339,
 * from construction until destruction, so the connection must outlive the object.
 */
#include "db/compared_times.hpp"

#include "db/connection.hpp"
#include "util/time.hpp"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace belmo::db {
namespace {

constexpr const char* kComparableName = "comparable_rfc3339";

void comparable_rfc3339_sql(sqlite3_context* context, int, sqlite3_value** values) {
  const unsigned char* text = sqlite3_value_text(values[0]);
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  // The length is read after sqlite3_value_text, which may convert the value, so it counts the
  // UTF-8 bytes that `text` points to.
  const std::string_view given(reinterpret_cast<const char*>(text),
                               static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
  const std::string out = util::comparable_rfc3339(given);
  // SQLITE_TRANSIENT has SQLite copy the bytes before `out` is destroyed on return.
  sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

ComparableTimeFunction::ComparableTimeFunction(Connection& c) : c_(c) {
  const int rc = sqlite3_create_function_v2(c.handle(), kComparableName, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, comparable_rfc3339_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) registered_ = std::unexpected(DbError::from_connection(c.handle(), rc));
}

ComparableTimeFunction::~ComparableTimeFunction() {
  if (registered_) {
    // Null callbacks delete the function; name, argument count and encoding must match the
    // registration.
    sqlite3_create_function_v2(c_.handle(), kComparableName, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace belmo::db
