// Redundant updates: the drain pass collapses each run of clean queued
// updates of one entity into its last row, which takes the base of the
// first. Also the local marking of a product that the server says was
// deleted.
//
// Called by the drain pass (one at a time in the process) and the outcome
// handling of uploads, on their own thread and connection. Rows in
// IN_FLIGHT_OUTBOX_ROWS, or already shown to the server, are never deleted
// or rewritten.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

// One clean update of a run.
struct MergeRunRow {
  std::int64_t id = 0;
  std::string payload;
};

// Collapses every run over the live queue; the number of rows removed.
std::expected<std::int64_t, db::DbError> merge_redundant_updates(db::Connection& connection);

// Collapses one run (all rows but the last deleted, the last taking the
// first's base) in one transaction; adds the rows removed to `count` and
// empties the run. A run whose rows are no longer all clean is left alone.
std::expected<void, db::DbError> collapse_update_run(db::Connection& connection, std::string_view entity,
                                                     std::vector<MergeRunRow>& run, std::int64_t& count);

// For a product refused with 409 "PRODUCT_DELETED": sets its deleted_at
// (once). Anything else: nothing. Logs its own failure.
void mark_product_deleted_on_server(db::Connection& connection, std::string_view entity,
                                    std::string_view entity_id, const http::CommandError& error);

}  // namespace belmo::outbox
