/*
 * Logs a database error's detail and returns CommandError's Unknown, so the caller's result
 * carries none of that detail. The DbError overloads only choose the text and forward to the
 * string_view ones.
 */
#include "http/db_failure.hpp"

#include "db/db_error.hpp"
#include "util/log.hpp"

namespace belmo::http {

std::unexpected<CommandError> db_failure(std::string_view lead, std::string_view error) {
  util::log::error("{}{}", lead, error);
  return std::unexpected(CommandError::unknown());
}

std::unexpected<CommandError> db_failure(std::string_view lead, const db::DbError& error, DbText text) {
  // `text` selects which of the error's two wordings is logged; the returned error is the same
  // either way.
  return db_failure(lead, text == DbText::Pooled ? error.pool_text() : error.text());
}

std::unexpected<CommandError> db_step_failure(std::string_view step, std::string_view error) {
  util::log::error("No se pudo {}: {}", step, error);
  return std::unexpected(CommandError::unknown());
}

std::unexpected<CommandError> db_step_failure(std::string_view step, const db::DbError& error) {
  return db_step_failure(step, error.text());
}

}  // namespace belmo::http
