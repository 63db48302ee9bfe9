// The backend's stock return of a voided sale (a stock movement of reference
// type "sale_void"): each line gives its ingredient back so that every
// ingredient of the sale comes back exactly once, whichever side returned it
// first. Also the writer of a snapshot's lines.
//
// Synchronous, on the caller's connection inside the caller's transaction
// (the stock-movement applier commits or abandons the whole movement).
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"

#include <expected>
#include <map>
#include <string>
#include <optional>
#include <string_view>

namespace belmo::sales {

std::expected<void, db::DbError> apply_void_stock_line(db::Connection& tx, std::string_view sale_id,
                                                       std::string_view ingredient_id, double quantity,
                                                       std::string_view now, bool sale_known,
                                                       std::optional<std::int64_t> seq = std::nullopt);

// {"a":0.5,"b":2.0}: keys in byte order, shortest round-trip numbers, a
// non-finite quantity as null; "{}" when it cannot be written.
std::string effect_lines_json(const std::map<std::string, double>& lines);

}  // namespace belmo::sales
