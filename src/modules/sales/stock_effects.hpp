// The stock effect of a sale: one row of sale_stock_effects per sale, the
// record of what this till did to the ingredients' stock on the sale's
// account (which ingredients it lowered and by how much, which it left to
// the server) and whether a void has since closed the matter.
//
// The row is first written when the sale is recorded (`recipe_lines` and
// db::stock_effect_source_map build it, db::insert_sale_stock_effect stores
// it); the voids, the server's stock returns, the undo of a rejected void and
// the stock-count rules change it only through the functions below and
// db/sale_effects.hpp (the one writer of the table), each run inside the
// caller's transaction on the caller's connection and thread.
// An effect is open exactly while restored_at and outcome are NULL.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "records/sale_create.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::sales {

// Values of `source` (besides db::STOCK_SOURCE_LOCAL / STOCK_SOURCE_SERVER):
// stored rows may carry these two; nothing here writes them.
inline constexpr std::string_view STOCK_SOURCE_AWAITING_SERVER = "awaiting_server";
inline constexpr std::string_view STOCK_SOURCE_LEGACY = "legacy";
// Values of `outcome`.
inline constexpr std::string_view STOCK_OUTCOME_RESTORED = "restored";
inline constexpr std::string_view STOCK_OUTCOME_KEPT = "kept";

// How long closed rows and any rows are kept by the pruning.
inline constexpr std::chrono::seconds STOCK_EFFECT_CLOSED_KEEP{5'184'000};  // 60 days
inline constexpr std::chrono::seconds STOCK_EFFECT_ANY_KEEP{15'552'000};    // 180 days

// The deduction of a sale's items: for every item and every recipe row of
// its product, item quantity × recipe quantity summed per ingredient (no
// rounding; sums of 0 stay), the skipped ingredients left out.
struct RecipeLookupError {
  std::string product_id;  // the item whose recipe could not be read
  db::DbError error;
};
std::expected<std::map<std::string, double>, RecipeLookupError> recipe_lines(
    db::Connection& connection, const std::vector<records::SaleItemCreate>& items,
    const std::vector<std::string>& skipped_ingredients);

// Closes an open local effect as given back ('restored' at `at`); gives the
// rows changed (0: nothing to give back).
std::expected<std::int64_t, db::DbError> close_effect_restored(db::Connection& connection, std::string_view sale_id,
                                                               util::Instant at);
// Closes an open effect of any source as 'kept' at `at`.
std::expected<std::int64_t, db::DbError> close_effect_kept(db::Connection& connection, std::string_view sale_id,
                                                           util::Instant at);
// Reopens a kept local effect, then forgets an 'awaiting_server' row (the
// undo of a void the server rejected); gives the rows reopened.
std::expected<std::int64_t, db::DbError> reopen_kept_effect(db::Connection& connection, std::string_view sale_id);
// An 'awaiting_server' row becomes 'server', closed as 'restored' at `at`.
std::expected<std::int64_t, db::DbError> close_awaiting_server_restored(db::Connection& connection,
                                                                        std::string_view sale_id, util::Instant at);
// The stored lines text of the sale's effect; none without a row.
std::expected<std::optional<std::string>, db::DbError> read_effect_lines(db::Connection& connection,
                                                                         std::string_view sale_id);
// The lines text of the sale's open local effect (not given back); none
// without one.
std::expected<std::optional<std::string>, db::DbError> read_open_local_effect_lines(db::Connection& connection,
                                                                                    std::string_view sale_id);
// Replaces the lines text of the sale's effect; gives the rows changed.
std::expected<std::int64_t, db::DbError> write_effect_lines(db::Connection& connection, std::string_view sale_id,
                                                            std::string_view lines);
// The recipe of a product as stored here: ingredient id and quantity per
// unit, in the rows' order.
std::expected<std::vector<std::pair<std::string, double>>, db::DbError> product_recipe(db::Connection& connection,
                                                                                       std::string_view product_id);
// Reads a lines text (any JSON numbers); none when it is not a JSON object of
// numbers.
std::optional<std::map<std::string, double>> parse_effect_lines(std::string_view text);
// Deletes rows closed more than 60 days before `now` and rows written more
// than 180 days before it; gives the rows deleted. Commits at most
// STOCK_EFFECT_PRUNE_SLICE effects looked at a transaction, letting the writers
// that wait in between; not for a connection inside a transaction.
inline constexpr std::int64_t STOCK_EFFECT_PRUNE_SLICE = 500;
std::expected<std::int64_t, db::DbError> prune_stock_effects(db::Connection& connection, util::Instant now);

// The report of a stock count that could not be applied to the local sales:
// the red line, and Unknown for the caller to return.
http::CommandError log_count_apply_failure(std::string_view ingredient_id, std::string_view error);

}  // namespace belmo::sales
