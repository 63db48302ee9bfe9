// The pieces of the sale and stock-movement appliers that tests and the
// rest of the sync layer reach directly, beside `apply_sale_event` and
// `apply_stock_movement_event` (sync/apply/element.hpp):
// - `sale_event_skipped_by_count`: the ingredients the backend left out of a
//   remote sale's deduction because of a stock count;
// - `replace_sale_marker`: the closing marker of an order sale (the sale this
//   till wrote when another till closed the order) takes the items of the
//   real sale, with the stock and the stock effect moved to match, in one
//   transaction;
// - the stock-movement applier on a connection the caller opened: the kardex
//   row, the stock change and the event's applied_events row in one
//   transaction of that connection, so a movement moves the stock once.
//
// Blocking; called in the task of a sync pass with outbox writes
// suppressed. The connection form uses the caller's connection on the
// caller's thread and must not be called inside a transaction the caller
// keeps open.
#pragma once

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "modules/sales/repository.hpp"
#include "records/sale_create.hpp"
#include "sync/apply/element.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sync {

// The sale's stockSkippedByCount keyed by ingredient id; empty when absent.
sales::SkippedByCount sale_event_skipped_by_count(const records::SaleCreateEvent& sale);

// Replaces the stored items of the marker `sale_id` by `items` (and its
// payment method by `payment_method` when given), giving back the old items'
// recipe stock and taking the new ones'. False when the items are already
// the same (compared by product, quantity and unit price, in any order);
// Unknown after a red line when the database fails (nothing is written).
std::expected<bool, http::CommandError> replace_sale_marker(const db::SharedPool& pool, std::string_view sale_id,
                                                            const std::vector<records::SaleItemCreate>& items,
                                                            std::optional<std::uint8_t> payment_method);

// One remote stock movement (the data of a STOCK_MOVEMENT CREATE) applied on
// `connection`: skipped when the ingredient's resync snapshot already holds
// it, applied once per `event_id` otherwise. `skew` is the server clock
// offset (util::clock_skew); `noted`, the entities noted with the event's
// applied_events row (remote_change_notes).
ApplyResult apply_stock_movement_event(db::Connection& connection, const nlohmann::json& data,
                                       std::string_view event_id, std::optional<std::int64_t> seq,
                                       std::chrono::milliseconds skew, std::vector<std::string> noted = {});

// This till's own count (a STOCK_MOVEMENT CREATE with "setTo" written by
// this installation) stated again: the stock set as the count set it and
// the local sales re-evaluated, once per event id, no kardex row written.
ApplyResult reassert_own_stock_count(const records::Event& event);

}  // namespace belmo::sync
