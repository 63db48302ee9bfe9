// The rows an upload settles take their place in the server's order of the
// stock's rows (db/stock_ledger.hpp): a sale's deductions, a void's returns,
// a batch of manual movements, an expense's purchases, a recipe the later
// sales deduct by, each at the seq the server gave the request's events.
//
// Blocking; runs on the thread that read the reply, on a writer of its own
// (or, for a chunk of sales settled together, inside the settlement's own
// transaction).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace belmo::db {
class Connection;
}

namespace belmo::outbox {

// Whether the events of an upload hold what only the server decides (a
// count's effective stock, a void's stock return), so that this till reads
// them back from the feed instead of stepping its cursor over them.
bool must_read_back(std::string_view entity, std::string_view op);

// Places the rows of an uploaded queue row (its entity, id, op and stored
// payload) at `seq`; a failure is printed and left for the pull, which
// places them when it meets the row's own events.
void place_uploaded_rows(std::string_view entity, std::string_view entity_id, std::string_view op,
                         std::string_view payload, std::int64_t seq);

// The same for sales uploaded together.
void place_uploaded_sales(const std::vector<std::string>& sale_ids, std::int64_t seq);

// The same inside the transaction open on `connection`, under a savepoint:
// a placement that fails is undone on its own and printed, and the rest of
// the transaction stands. Whether the sales were placed (none given: true).
bool place_uploaded_sales_in(db::Connection& connection, const std::vector<std::string>& sale_ids, std::int64_t seq);

// Prints that the sales were not placed (the transaction that placed them
// did not commit); the pull places them when it meets their events.
void report_unplaced_sales(const std::vector<std::string>& sale_ids, std::string_view error);

}  // namespace belmo::outbox
