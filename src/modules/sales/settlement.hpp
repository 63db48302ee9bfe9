// Settling a sale once the backend has it, and the error-log entry of a
// failed backend lookup of the sales history.
//
// `mark_sale_uploaded` is called by the sale push after the backend accepted
// a sale; it blocks its task thread on a pooled connection of the open
// business's database.sqlite. `log_history_error` may be called from any
// thread.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/row.hpp"
#include "records/conversions.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace belmo::sales {

// Stamps the sale as synced and removes its queued create rows (dead ones
// too) in one transaction, so a sale is never left unsynced with nothing
// left to upload it. Never fails: a failure is printed and leaves both as
// they were, and the drain sends the row again.
void mark_sale_uploaded(std::string_view sale_id);

// An error-log entry: category "network", severity "error", operation
// "connection", the message and the details.
void log_history_error(std::string_view message, std::string_view details);

// The lines of one entry of the legacy history (a database.sqlite that still
// holds the old history / sales pair), in the order the rows come. Any
// failure abandons the whole list.
std::expected<std::vector<records::LegacySaleLine>, db::DbError> find_sales_by_history_id(db::Connection& c,
                                                                                       std::string_view history_id);

// One row of the legacy lines table read by position: id, history_id,
// product_id, product_name, quantity, price, total, discount.
std::expected<records::LegacySaleLine, db::DbError> history_sale_from_row(const db::Row& row);

}  // namespace belmo::sales
