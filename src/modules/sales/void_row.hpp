// Voiding one active sale of the hot sales table of database.sqlite: status
// 1 -> 0, the stock settled by the caller's action and the void's outbox row,
// all in one transaction. It decides nothing about whether the sale may be
// voided; its callers do. The sale repository and the void flow use it.
// The two status flips are shared with the history's copy of a sale, which
// the void flow and the reactivation of a refused void write alike.
//
// Blocking; call from a task thread. Two voids of one sale at once are safe:
// the conditional update lets only one of them go on.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "modules/sales/void_stock.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace belmo::sales {

enum class VoidRowOutcome : std::uint8_t { Voided = 0, AlreadyVoided = 1, SaleNotFound = 2 };

std::expected<VoidRowOutcome, http::CommandError> void_sale_row(const db::SharedPool& pool, std::string_view sale_id,
                                                                StockAction action, std::optional<bool> restore_stock);

}  // namespace belmo::sales
