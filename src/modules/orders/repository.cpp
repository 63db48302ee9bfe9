/*
 * Stores orders in SQLite with their lines, payments and table, and queues outbox rows for their
 * changes. Creating and editing each run in one write transaction: change the tables, read the
 * order back with load_order, make the payload from that reading and enqueue it, so the order and
 * its row are kept or lost together. An error returned from the transaction's callback rolls it
 * back. Listing and purging share the business day's cutoff, compared as text with created_at_utc.
 */
#include "modules/orders/repository.hpp"

#include "db/sale_order_rows.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "json/dump.hpp"
#include "modules/sales/record_sale.hpp"
#include "modules/sales/repository.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/order_payload.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

namespace belmo::orders {
namespace {

namespace store = modules::store;

constexpr store::Entity kOrder{records::kinds::order, "No se pudo serializar la orden para outbox: "};

// Ends without a WHERE so that the single read and the listing can share it. The columns and their
// order are what db::order_from_row reads, so the two change together.
constexpr std::string_view kHeaderColumns =
    "SELECT id, created_at, order_number, destination, note, customer_id, kitchen_note FROM orders";

// The order id is selected so the listing can sort one result into the orders it belongs to.
constexpr std::string_view kPaymentColumns = "SELECT order_id, payment_method, value, origen FROM payments_order";

// Left joins keep a line whose product or station no longer exists; the joined columns are then
// NULL.
constexpr std::string_view kItemsOfOrder =
    "SELECT order_items.order_id, order_items.product_id, order_items.quantity, order_items.destination, "
    "products.name as product_name, products.price as product_price, stations.id as station_id, "
    "stations.name as station_name, stations.show_type as station_type, stations.printer "
    "FROM order_items LEFT JOIN products ON products.id = order_items.product_id "
    "LEFT JOIN stations ON stations.id = products.station_id WHERE order_id = ?";

records::Order order_of(db::OrderRow&& head) {
  records::Order order;
  order.id = std::move(head.id);
  order.created_at = std::move(head.created_at);
  order.order_number = std::move(head.order_number);
  order.destination = head.destination;
  order.note = std::move(head.note);
  order.customer_id = std::move(head.customer_id);
  order.kitchen_note = std::move(head.kitchen_note);
  return order;
}

// The lines of one order, with their product's name and price and its
// station; a failed read prints nothing and is Unknown.
Result<std::vector<records::OrderItem>> load_items(db::Connection& c, std::string_view id) {
  return store::rows(c, kItemsOfOrder, db::order_item_from_row, id);
}

// The lines of the new content, in its order, under `order_id`.
Result<void> insert_items(db::Connection& c, std::string_view order_id,
                          const std::vector<records::OrderItemCreate>& items) {
  // The first failed insert ends the loop, and the caller's transaction then drops the lines
  // already written.
  for (const auto& item : items) {
    TRY(store::execute(c, "Insert order item error: ",
                               "INSERT INTO order_items ( order_id, product_id, quantity, destination ) "
                               "VALUES (?, ?, ?, ?)",
                               order_id, item.product_id, static_cast<std::int64_t>(item.quantity),
                               records::destination_text(item.destination)));
  }
  return {};
}

// The payments of the new content, in its order; none and [] insert nothing.
Result<void> insert_payments(db::Connection& c, std::string_view order_id,
                             const std::optional<std::vector<records::OrderPaymentsCreate>>& payments) {
  if (!payments) return {};
  for (const auto& payment : *payments) {
    // Stays empty when the payment has no value, so the column gets NULL and not 0.
    std::optional<std::int64_t> value;
    if (payment.value) value = static_cast<std::int64_t>(*payment.value);
    TRY(store::execute(c, "Insert payment error: ",
                               "INSERT INTO payments_order ( order_id, payment_method, value, origen ) "
                               "VALUES ( ?, ?, ?, ? )",
                               order_id, static_cast<std::int64_t>(payment.payment_method), value, payment.origen));
  }
  return {};
}

// The failure of the header insert that means the id is stored already.
bool is_duplicate_order(const db::DbError& error) {
  // Either sign is enough: the constraint's text in the message or one of the two codes.
  return error.is_sqlite() && (error.message.find("UNIQUE constraint failed: orders.id") != std::string::npos ||
                               error.code_text() == "1555" || error.code_text() == "2067");
}

}  // namespace

// Works on the caller's connection, so inside a write it sees that transaction's own uncommitted
// changes. This is why the payload can be made before the commit.
Result<records::Order> load_order(db::Connection& connection, std::string_view id) {
  auto head = connection.query_optional(std::string(kHeaderColumns) + " WHERE id = ?;", db::order_from_row, id);
  if (!head) return store::unknown();
  // A failed read is Unknown, a read without a row is not found, so callers can tell the two
  // apart.
  if (!*head) return std::unexpected(http::CommandError::not_found());
  records::Order order = order_of(std::move(**head));

  auto payments = connection.query_all(std::string(kPaymentColumns) + " WHERE order_id = ?",
                                       db::order_payments_from_row, id);
  if (!payments) return http::db_failure("Error fetching payments: ", payments.error());
  order.payments = std::move(*payments);

  auto items = TRY(load_items(connection, id));
  order.items = std::move(items);

  auto details = connection.query_optional("SELECT order_id, table_id FROM order_details WHERE order_id = ?",
                                           db::order_details_from_row, id);
  if (!details) return http::db_failure("Error fetching order details: ", details.error());
  // No row leaves the details unset, while a row with a NULL table gives details without a table
  // id.
  if (*details) order.details = records::OrderDetails{std::move((*details)->table_id)};
  return order;
}

util::Instant business_day_start_utc(util::Instant now) {
  // The text is canonical, so it reads back as the same instant.
  auto start = util::parse_rfc3339(sales::business_day_start_text(now));
  // Should the text not parse, the day starts at `now`, so the result is a valid instant either
  // way.
  return start ? *start : now;
}

std::string business_day_cutoff_text(util::Instant now) { return sales::business_day_start_text(now); }

Result<std::vector<records::Order>> OrderRepository::list_orders() const {
  // Taken once for both queries that use it, so headers and tables agree even if the business day
  // turns during the read.
  const std::string cutoff = business_day_cutoff_text(util::now());
  util::log::plain("Normalized date for fetching orders: {}", cutoff);
  return store::read(pool_, [&](db::Connection& c) -> Result<std::vector<records::Order>> {
    // Text order equals time order here because insert_order stores created_at_utc in comparable
    // form. The newest order comes first, and the loop below keeps that order.
    auto heads = TRY(store::rows(c,
                             std::string(kHeaderColumns) +
                                 " WHERE status = 'pending' AND created_at_utc >= ? ORDER BY created_at_utc DESC;",
                             db::order_from_row, cutoff));

    // Every pending order's payments, of any day; those of earlier days are
    // dropped below.
    auto payment_rows = c.query_all(std::string(kPaymentColumns) +
                                        " WHERE order_id IN ( SELECT id FROM orders WHERE status = 'pending' )",
                                    db::order_payments_from_row);
    if (!payment_rows) return http::db_failure("Error fetching payments: ", payment_rows.error());
    std::unordered_map<std::string, std::vector<records::OrderPayments>> payments;
    for (auto& payment : *payment_rows) payments[payment.order_id].push_back(std::move(payment));

    auto detail_rows = c.query_all(
        "SELECT order_details.order_id, order_details.table_id FROM order_details "
        "INNER JOIN orders ON orders.id = order_details.order_id "
        "WHERE orders.status = 'pending' AND orders.created_at_utc >= ?",
        db::order_details_from_row, cutoff);
    if (!detail_rows) return http::db_failure("Error fetching order details: ", detail_rows.error());
    std::unordered_map<std::string, std::optional<std::string>> tables;
    for (auto& row : *detail_rows) tables.emplace(std::move(row.order_id), std::move(row.table_id));

    std::vector<records::Order> orders;
    orders.reserve(heads.size());
    for (auto& head : heads) {
      records::Order order = order_of(std::move(head));
      // One query for each order, unlike payments and tables, which were read in bulk. A failure
      // here fails the whole listing.
      auto items = TRY(load_items(c, order.id));
      order.items = std::move(items);
      if (auto found = payments.find(order.id); found != payments.end()) {
        order.payments = std::move(found->second);
        payments.erase(found);
      }
      if (auto found = tables.find(order.id); found != tables.end()) {
        order.details = records::OrderDetails{std::move(found->second)};
        tables.erase(found);
      }
      orders.push_back(std::move(order));
    }
    return orders;
  });
}

Result<records::Order> OrderRepository::insert_order(const records::OrderCreate& data) const {
  util::log::plain("ESrtamos creando {}", records::order_create_debug_fmt(data));
  // A caller that sends its own id can repeat a create: the second one meets the duplicate path
  // below. Without an id each call makes a new order.
  const std::string id = data.id ? *data.id : util::new_uuid_v4();
  const std::string created_at = sales::stored_created_at(data.created_at, util::now());
  // The same moment as created_at, in the form the listing and the purge compare with their
  // cutoff.
  const std::string created_at_utc = util::comparable_rfc3339(created_at);

  // Carries the reason out of the callback, whose error alone could not be told from another
  // Unknown.
  bool duplicate = false;
  auto stored = store::write(pool_, [&](db::Connection& c) -> Result<records::Order> {
    auto head = c.execute_with(
        "INSERT INTO orders ( id, created_at, destination, note, customer_id, kitchen_note, created_at_utc ) "
        "VALUES ( ?, ?, ?, ?, ?, ?, ? );",
        id, created_at, records::destination_text(data.destination), data.note, data.customer_id, data.kitchen_note,
        created_at_utc);
    if (!head) {
      if (is_duplicate_order(head.error())) {
        duplicate = true;
        return store::unknown();  // rolls back; answered below
      }
      return http::db_failure("Insert order error: ", head.error());
    }
    TRY(insert_items(c, id, data.items));
    TRY(insert_payments(c, id, data.payments));
    if (data.details) {
      TRY(store::execute(c, "Insert order details error: ",
                                 "INSERT INTO order_details ( order_id, table_id ) VALUES ( ?, ? )", id,
                                 data.details->table_id));
    }
    // Read back rather than built from `data`: the order number, product names and prices come
    // from the database.
    auto order = load_order(c, id);
    if (!order) return order;
    auto payload = TRY(store::payload_of(kOrder, *order));
    // Same transaction as the order, so no stored order lacks its row where the gate lets one be
    // queued.
    TRY(outbox::enqueue(c, {kOrder.outbox, id, "create", payload}, {.gate = outbox::QueueGate::UnlessApplying}));
    return order;
  });
  // Tested before `stored`, which holds Unknown in this case. The answer is the order already in
  // the database: the new content is dropped and no row is queued.
  if (duplicate) {
    util::log::warn("Insert order skipped: order {} already exists.", id);
    return get_order(id);
  }
  // Comes after the commit, so that the drain finds the row.
  if (stored) runtime::signal_drain();
  return stored;
}

Result<void> OrderRepository::delete_order(std::string_view id) const {
  return store::delete_with_row(pool_, kOrder, id, [&](db::Connection& c) -> Result<void> {
    TRY(store::execute(c, "Delete order error: ", "DELETE FROM orders WHERE id = ?;", id));
    TRY(store::execute(c, "Delete order error: ", "DELETE FROM order_items WHERE order_id = ?;", id));
    return {};
  });
}

// Replaces the lines and payments instead of matching them: the old ones are deleted and those of
// `data` inserted, so a line missing from `data` is gone. With two lines before and three in
// `data`, three remain.
Result<records::Order> OrderRepository::update_order(std::string_view id, const records::OrderCreate& data) const {
  return store::write(pool_, [&](db::Connection& c) -> Result<records::Order> {
    // The order as it was is the base of the edit; one that cannot be read
    // gives none and the edit goes on. Its text is written whatever bytes
    // it holds, so a readable order always gives its base.
    std::string base;
    // Must be read before the first statement changes the order.
    if (auto before = load_order(c, id)) base = json::dump_compact(outbox::order_update_payload(*before));

    // A charged order is closed to the till's edits, not to the server's.
    if (!outbox::outbox_suppressed()) {
      auto status = c.query_optional("SELECT status FROM orders WHERE id = ?",
                                     [](const db::Row& r) { return r.get<std::optional<std::string>>(0); }, id);
      if (!status) return http::db_failure("No se pudo leer el estado de la orden: ", status.error());
      // A missing row and a NULL status both pass this test; only a failed read or the exact text
      // stops the edit.
      if (*status && **status == "finished") {
        return std::unexpected(http::CommandError::api_error("La orden ya fue cobrada y no se puede editar."));
      }
    }

    TRY(store::execute(c, "udpate order error: ",
                       "UPDATE orders SET customer_id = ?, kitchen_note = ?, destination = ? WHERE id = ?",
                       data.customer_id, data.kitchen_note, records::destination_text(data.destination), id));
    TRY(store::execute(c, "Delete order items to update order, error: ", "DELETE FROM order_items WHERE order_id = ?",
                       id));
    TRY(store::execute(c, "Delete payments_order to update order, error: ",
                       "DELETE FROM payments_order WHERE order_id = ?", id));
    TRY(insert_items(c, id, data.items));
    TRY(insert_payments(c, id, data.payments));

    auto after = load_order(c, id);
    // An id that does not exist gets this far at most: the read gives not found and the
    // transaction is undone.
    if (!after) return after;
    auto payload = TRY(store::payload_of(kOrder, *after));
    TRY(outbox::enqueue_update_with_base(c, kOrder.outbox, id, payload, base));
    return after;
  });
}

Result<records::Order> OrderRepository::get_order(std::string_view id) const {
  // Takes a connection of its own, so insert_order calls it only after its write has ended.
  auto lease = pool_->acquire();
  if (!lease) return http::db_failure("No se pudo tomar una conexión para leer la orden: ", lease.error());
  return load_order(lease->connection(), id);
}

Result<void> OrderRepository::finish_order(std::string_view id, const std::optional<std::string>& payload) const {
  return store::write(pool_, [&](db::Connection& c) -> Result<void> {
    TRY(store::execute(c, "Finish order error: ", "UPDATE orders SET status = ? WHERE id = ?", "finished", id));
    // Without a payload the order is closed locally and nothing is queued.
    if (!payload) return {};
    // If queueing fails, the status change is undone with it, and the order can be finished again.
    TRY(outbox::enqueue(c, {kOrder.outbox, id, "finish", *payload}, {.gate = outbox::QueueGate::CommandScope}));
    return {};
  });
}

Result<void> OrderRepository::purge_old_orders() const {
  const std::string cutoff = business_day_cutoff_text(util::now());
  constexpr std::string_view kWords = "Clear old orders error: ";
  auto lease = pool_->acquire();
  if (!lease) return http::db_failure(kWords, lease.error());
  db::Connection& c = lease->connection();
  // A closed order of an earlier day goes once no outbox row of it is left,
  // waiting, in flight or dead; its lines, payments and table go with it.
  // The queue is asked inside the write transaction of the delete, so an
  // order finished and queued meanwhile is never purged without its row.
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure(kWords, tx.error());
  // The ids are read in full before the deletions start. Pending orders are not selected, however
  // old they are.
  auto closed = c.query_all(
      "SELECT id FROM orders WHERE created_at_utc < ? AND status IN ('finished', 'cancelled', 'canceled')",
      [](const db::Row& r) { return r.get<std::string>(0); }, cutoff);
  if (!closed) return http::db_failure(kWords, closed.error());
  std::int64_t deleted = 0;
  for (const std::string& id : *closed) {
    auto queued = outbox::entity_rows(c, kOrder.outbox, id);
    // A failure on one order returns before the commit, so the deletions made before it are not
    // kept.
    if (!queued) return http::db_failure(kWords, queued.error());
    // Kept for now; a later purge takes it once its rows are gone.
    if (queued->any()) continue;
    deleted += TRY(store::execute(c, kWords, "DELETE FROM orders WHERE id = ?", id));
  }
  if (auto done = tx->commit(); !done) return http::db_failure(kWords, done.error());
  if (deleted > 0) util::log::plain("Órdenes: {} orden(es) cerradas de días anteriores se limpian", deleted);
  return {};
}

}  // namespace belmo::orders
