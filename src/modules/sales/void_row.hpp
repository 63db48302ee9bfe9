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

// A void on either sales table: only an active sale turns voided here, so a
// sale voided by the backend (2) keeps its status.
inline constexpr std::string_view VOID_ACTIVE_SALE_SQL = "UPDATE sales SET status = 0 WHERE id = ? AND status = 1";
// A refused void undone on either sales table: only a sale voided here
// becomes active again.
inline constexpr std::string_view REACTIVATE_SALE_SQL = "UPDATE sales SET status = 1 WHERE id = ? AND status = 0";

enum class VoidRowOutcome : std::uint8_t { Voided = 0, AlreadyVoided = 1, SaleNotFound = 2 };

std::expected<VoidRowOutcome, http::CommandError> void_sale_row(const db::SharedPool& pool, std::string_view sale_id,
                                                                StockAction action, std::optional<bool> restore_stock);

}  // namespace belmo::sales
