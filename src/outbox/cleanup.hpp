// The clean-up of the queue before a drain pass sends anything: the rows that
// must never reach the server (an entity created and deleted before its
// create was ever attempted, voids of sale copies the server refused as
// charged elsewhere), the order sales of other tills, the hold-back of order
// sales while this till's own order sales are unknown, and the batch bound
// that keeps sales behind an earlier change of another entity.
//
// The rules are pure functions of the queue as the pass read it (every row,
// live and dead, in queue order); the two readers and the discard of foreign
// sales run on the pass's connection, on the pass's thread.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "outbox/direct.hpp"
#include "outbox/queue.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

// How recent a create must be for its run to be kept even when its entity
// was deleted (the user may still be working on it).
inline constexpr std::chrono::seconds RECENT_CREATE{120};

// entity "sale", op "create", id starting with "order-".
bool is_order_sale(const OutboxRow& row);

// The ids of the runs (create and the rows after it, not the delete) of
// entities created and deleted whose create was never attempted and is not
// recent, plus the voids that follow a dead order-sale copy refused with
// ORDER_ALREADY_CHARGED. Entities another queued row points to are kept.
std::vector<std::int64_t> unsent_create_delete_rows(const std::vector<OutboxRow>& queue, util::Instant now);

// The sale voids whose sale is among the dropped copies.
std::vector<std::int64_t> dropped_copy_voids(const std::vector<OutboxRow>& queue,
                                             const std::set<std::string, std::less<>>& dropped_sale_ids);

// "SELECT sale_id FROM own_order_sales".
std::expected<std::set<std::string, std::less<>>, db::DbError> own_order_sale_ids(db::Connection& connection);

// The order sales whose id is not among this till's own order sales, in
// queue order. An empty list of own sales gives none: it cannot tell a
// foreign sale from one of ours (see hold_back_order_sales).
std::vector<OutboxRow> foreign_order_sales(const std::vector<OutboxRow>& queue,
                                           const std::set<std::string, std::less<>>& own_order_sale_ids);

// Logs and deletes each foreign sale ("Outbox #{}: venta {} de una orden
// cobrada en otra caja, se descarta sin subir"); a failing delete is printed
// and the rest go on. Gives the number deleted.
std::size_t discard_foreign_order_sales(db::Connection& connection, const std::vector<OutboxRow>& foreign);

// The ready rows without the order sales when this till's own order sales
// are not known (unreadable, or an empty list); unchanged otherwise.
std::vector<OutboxRow> hold_back_order_sales(std::vector<OutboxRow> ready, bool own_order_sales_known);

// The least (seq, id) of the rows that are not sale creates and are live, or
// are dead creates; none when no row blocks. Rows of entities that have no
// resource on the server never block.
std::optional<QueuePosition> batch_bound(const std::vector<OutboxRow>& queue);

}  // namespace belmo::outbox
