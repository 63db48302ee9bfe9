/*
 * Answers what this till may do with a sale made from an order, from two facts: whether the sale
 * is stored, and whether own_order_sales marks it. The queries borrow a pooled connection for one
 * statement, and a failed one is logged and returned as Unknown, so a caller can tell it from a
 * plain no. The predicates on ids touch no database: they work on a set the caller has read
 * beforehand, and see no mark added since.
 */
#include "modules/sales/order_sales.hpp"

#include "db/sale_rows.hpp"

#include "db/sales_database.hpp"
#include "http/db_failure.hpp"
#include "outbox/cleanup.hpp"
#include "outbox/dropped_copies.hpp"
#include "records/entity_kind.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace belmo::sales {

namespace {

std::expected<std::int64_t, db::DbError> count_sale(const db::SharedPool& pool, std::string_view sale_id) {
  return db::with_connection(pool, [&](db::Connection& c) {
    return db::sale_rows::count(c, sale_id);
  });
}

}  // namespace

std::expected<bool, http::CommandError> is_own_order_sale(const db::SharedPool& pool, std::string_view sale_id) {
  auto found = db::with_connection(pool, [&](db::Connection& c) {
    // EXISTS yields one row even for an unmarked sale, so "not ours" arrives as 0 and an error
    // means the query itself failed.
    return c.query_one("SELECT EXISTS(SELECT 1 FROM own_order_sales WHERE sale_id = ?)",
                       [](const db::Row& r) { return r.int64(0) != 0; }, sale_id);
  });
  if (!found) {
    util::log::error("No se pudo leer own_order_sales: {}", found.error().pool_text());
    return std::unexpected(http::CommandError::unknown());
  }
  return *found;
}

std::expected<OwnOrderSales, http::CommandError> own_order_sale_ids(const db::SharedPool& pool) {
  auto ids = db::with_connection(pool, [](db::Connection& c) { return outbox::own_order_sale_ids(c); });
  if (!ids) {
    util::log::error("No se pudo leer own_order_sales: {}", ids.error().pool_text());
    return std::unexpected(http::CommandError::unknown());
  }
  return std::move(*ids);
}

std::expected<bool, http::CommandError> sale_exists(const db::SharedPool& pool, std::string_view sale_id) {
  auto count = count_sale(pool, sale_id);
  if (!count) {
    util::log::error("No se pudo consultar si existe la venta {}: {}", sale_id, count.error().pool_text());
    return std::unexpected(http::CommandError::unknown());
  }
  return *count > 0;
}

std::expected<bool, http::CommandError> sale_exists_anywhere(const db::SharedPool& main, std::string_view sale_id) {
  auto hot = sale_exists(main, sale_id);
  // Returns on a failure as well as on a hit; the history is opened only after the hot table has
  // clearly said no.
  if (!hot || *hot) return hot;
  // A history that cannot be asked is not "absent": an archived sale taken
  // for a missing one would be stored again and take its stock twice.
  auto history = db::get_sales_pool();
  if (!history) {
    return http::db_failure(fmt::format("No se pudo consultar si existe la venta {}: ", sale_id), history.error());
  }
  return sale_exists(*history, sale_id);
}

std::expected<OrderChargeDecision, http::CommandError> order_charge_decision(const db::SharedPool& main,
                                                                           std::string_view sale_id) {
  auto exists = TRY(sale_exists_anywhere(main, sale_id));
  // A sale stored nowhere needs no look at the mark.
  if (!exists) return OrderChargeDecision::CreateSale;
  // The mark is read from `main` even when the sale itself was found in the history.
  auto own = TRY(is_own_order_sale(main, sale_id));
  return own ? OrderChargeDecision::CloseOnly : OrderChargeDecision::ChargedElsewhere;
}

bool is_foreign_order_sale(std::string_view sale_id, const OwnOrderSales& own) {
  // With own holding only "order-7", "order-8" is foreign, while "order-7" and an id without the
  // prefix are not.
  return sale_id.starts_with(outbox::ORDER_SALE_PREFIX) && (own.empty() || !own.contains(sale_id));
}

bool is_foreign_order_sale_create(std::string_view entity, std::string_view op, std::string_view entity_id,
                                  const OwnOrderSales& own) {
  // Only a create counts: a queued "delete" of the same foreign sale gives false.
  return entity == records::kinds::sale && op == "create" && is_foreign_order_sale(entity_id, own);
}

std::string patch_order_id(std::string_view entity, std::string_view payload) {
  if (entity == records::kinds::sale) return outbox::add_order_id_from_id_prefix(payload);
  return std::string(payload);
}

}  // namespace belmo::sales
