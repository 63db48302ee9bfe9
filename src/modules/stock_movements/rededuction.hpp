// The re-deduction after a stock read: the full resync creates, from the
// server's ingredient list, the ingredients this device lacked, with the
// stock the server read at one moment. A sale that reached the server after
// that moment is missing from that stock; for each such sale still active
// here, the quantities its recipes use are deducted from the new ingredients
// and noted in the sale's stock effect (as a local deduction, so later voids
// and counts treat them alike).
//
// Runs once per full resync, on a connection of its own to the open
// business's database.sqlite; each sale commits on its own. Reports through
// the log only.
#pragma once

#include "records/stock_quantities.hpp"
#include "util/time.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace belmo::stock_movements {

// A sale as the resync received it from the server.
struct ServerSaleRead {
  std::string id;
  std::optional<std::string> received_at;   // RFC 3339 as sent
  std::optional<std::string> committed_at;  // RFC 3339 as sent
  records::QuantityMap stock_skipped_by_count;
};

// When the server read the ingredient list: its own read time (exact), an
// estimate (approximate), or unknown.
struct IngredientReadTime {
  enum class Kind { Exact, Approximate, None };
  Kind kind = Kind::None;
  util::Instant at{};
};

// Whether the sale reached the server after the list was read. Exact: the
// read is earlier than "committedAt", or, without one, than "receivedAt".
// Approximate: "receivedAt" is at least one second after the read. None:
// never. A time that does not read as RFC 3339 counts as absent.
bool reached_server_after_read(const ServerSaleRead& sale, const IngredientReadTime& read_time);

void rededuct_sales_after_snapshot(const std::vector<ServerSaleRead>& sales, const IngredientReadTime& read_time,
                                   const std::set<std::string>& new_ingredients);

}  // namespace belmo::stock_movements
