// The one step from a failed local-database call to a command's error. A
// command whose storage step fails answers Unknown (the front end shows its
// generic text; what failed stays in the log): the step writes the red line
// "<lead><error>" and gives that error, ready to return from a function
// that answers std::expected<T, CommandError>.
//
// `lead` carries the whole wording before the database's text ("Resumen del
// periodo — ventas: "), so each caller keeps its own console line; the
// wording the outbox's steps share, "No se pudo <step>: <error>", has its own
// call. After a lead a DbError shows in the pooled code's
// form (DbError::pool_text(), "error returned from database: (code: 2067)
// ...") unless the caller asks for DbText::Plain (DbError::text()). Any
// thread.
#pragma once

#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace belmo::db {
struct DbError;
}

namespace belmo::http {

// How the red line renders a DbError.
enum class DbText : std::uint8_t { Plain, Pooled };

std::unexpected<CommandError> db_failure(std::string_view lead, std::string_view error);
std::unexpected<CommandError> db_failure(std::string_view lead, const db::DbError& error,
                                         DbText text = DbText::Pooled);

// "No se pudo <step>: <error>", the error as DbError::text().
std::unexpected<CommandError> db_step_failure(std::string_view step, std::string_view error);
std::unexpected<CommandError> db_step_failure(std::string_view step, const db::DbError& error);

}  // namespace belmo::http
