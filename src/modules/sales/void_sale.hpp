// Carrying out a sale's void once the decision to void was taken:
// - `void_sale_locally` voids the sale in whichever sales table holds it
//   (the hot table of database.sqlite first, then the history in
//   sales.sqlite) and queues the void for the backend when it runs inside a
//   command scope of the outbox; database.sqlite is always committed first.
// - `void_sale_online` is for a sale with an electronic invoice: the backend
//   voids it first (issuing the credit note) and only then is it voided here.
//
// Blocking; call from a task thread. All database work goes through the
// given pools.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "modules/sales/void_stock.hpp"
#include "records/history_records.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::sales {

inline constexpr std::string_view kOutcomeVoided = "voided";
inline constexpr std::string_view kOutcomeAlreadyVoided = "already_voided";
inline constexpr std::string_view kOutcomeNotFoundLocally = "not_found_locally";

struct VoidPools {
  db::SharedPool main;     // database.sqlite
  db::SharedPool history;  // sales.sqlite
};

// The outcome: "voided", "already_voided" or "not_found_locally".
std::expected<std::string, http::CommandError> void_sale_locally(std::string_view sale_id, StockAction action,
                                                                 std::optional<bool> restore_stock,
                                                                 std::optional<std::string_view> created_at_hint,
                                                                 const VoidPools& pools);

// The backend's void, then the local one (which queues nothing).
std::expected<records::DeleteSaleResponse, http::CommandError> void_sale_online(
    std::string_view sale_id, bool keep_stock, std::optional<std::string_view> created_at_hint, const VoidPools& pools);

}  // namespace belmo::sales
