// The orders of the open business in database.sqlite (orders, order_items,
// payments_order, order_details) and the outbox rows of every local change
// of an order, each stored in the transaction of the change: "create" with
// the stored order, "update" with the order after the edit and its base,
// "delete" with the bare id, "finish" with the payload its caller built.
// An order keeps the id it was given: no server id is ever adopted.
//
// Failures print a fixed label and the database's text in red and give
// CommandError::Unknown (the database's text reaches only the console);
// a missing order read by id is NotFound, an edit of a charged order
// ApiError. The update, delete and finish rows are queued only inside
// `track_command_changes` and never while remote changes are applied; the
// create row is queued unless remote changes are applied.
//
// Blocking; any thread (each call takes a pooled connection of its own).
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/order_create.hpp"
#include "records/order_record.hpp"
#include "util/time.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {
class Connection;
}

namespace belmo::orders {

template <class T>
using Result = std::expected<T, http::CommandError>;

class OrderRepository {
 public:
  explicit OrderRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // The pending orders of the current business day, newest first.
  Result<std::vector<records::Order>> list_orders() const;
  // A stored id answers the stored order and queues nothing.
  Result<records::Order> insert_order(const records::OrderCreate& order) const;
  // Queues the delete even when no order had the id.
  Result<void> delete_order(std::string_view id) const;
  // Replaces customer, kitchen note, destination, items and payments.
  Result<records::Order> update_order(std::string_view id, const records::OrderCreate& data) const;
  // Whatever its status.
  Result<records::Order> get_order(std::string_view id) const;
  // Sets "finished"; with a payload, queues the "finish" row.
  Result<void> finish_order(std::string_view id, const std::optional<std::string>& payload) const;
  // Closed orders of earlier business days with no outbox row left.
  Result<void> purge_old_orders() const;

 private:
  db::SharedPool pool_;
};

// One order with its items, payments (always a list) and table, on the
// given connection (a transaction's included). NotFound without a row.
Result<records::Order> load_order(db::Connection& connection, std::string_view id);

// The start of the business day that holds `now` (03:00 local time, a time
// before 03:00 belonging to the day before), and its text as the listing
// and the purge compare it with created_at: UTC to the second, "+00:00".
util::Instant business_day_start_utc(util::Instant now);
std::string business_day_cutoff_text(util::Instant now);

}  // namespace belmo::orders
