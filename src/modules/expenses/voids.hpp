// Expense voids: an expense is voided, not deleted; `expenses`.`voided_at`
// holds the void time (NULL: in force). The column is added to a database
// the first time it is needed, by `ensure_expenses_voided_at`, which every
// reader or writer of the column calls first (the period summaries too).
// A void stays in this database: nothing is queued, pushed or signalled.
//
// Every statement runs on the pool on its own, with no transaction and no
// lock: two callers may both add the column, the later one's "duplicate
// column name" counting as success. Blocking; any thread. Failures print
// their red line and are CommandError::Unknown.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::expenses {

// Success when the column exists afterwards, or when there is no `expenses`
// table at all. Runs its checks again on every call.
std::expected<void, http::CommandError> ensure_expenses_voided_at(const db::SharedPool& pool);

// Writes the void time of the expense (none: NULL, the expense counts
// again). An unknown id changes nothing and is a success.
std::expected<void, http::CommandError> set_expense_voided_at(const db::SharedPool& pool, std::string_view expense_id,
                                                              const std::optional<std::string>& voided_at);

// The front end's void: `voided_at` when it is a non-empty text, kept as
// received, else the current UTC time ("…+00:00").
std::expected<void, http::CommandError> mark_expense_voided(const db::SharedPool& pool, std::string_view expense_id,
                                                            const std::optional<std::string>& voided_at);

}  // namespace belmo::expenses
