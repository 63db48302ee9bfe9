// The direct pushes of orders: right after an order command stores a change
// and queues its outbox row, the push started in the background uploads it
// once instead of waiting for the drain, and settles the row.
//
// - `create`: POST "orders" with the stored order, under the outbox's
//   create ticket (the drain never sends it meanwhile); the server's copy in
//   the reply is printed and dropped: an order keeps its local id.
// - `update`: PUT "orders/{id}" of the queued row's own payload.
// - `delete_`: DELETE "orders/{id}".
// - `finish`: PUT "orders/sync/finish/{id}" of the charge's finish payload,
//   byte for byte.
//
// Ids are sent as one encoded path segment. Run on a background task inside
// the origin business's scope; nobody waits for them and they report
// nothing: what cannot be settled stays queued for the drain.
#pragma once

#include "records/order_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::orders::try_sync {

void create(records::Order order);
void update(std::optional<std::int64_t> row_id, records::Order order);
void delete_(std::optional<std::int64_t> row_id, std::string id);
void finish(std::optional<std::int64_t> row_id, std::string id, std::string payload);

}  // namespace belmo::orders::try_sync
