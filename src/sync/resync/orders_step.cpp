/*
 * Copies the server's missing orders into the local database and prints their kitchen tickets. The
 * server's list is compared by id with the local one, and each order found only there is looked
 * up, created and then printed, one after another.
 */
#include "sync/resync/orders_step.hpp"

#include "config/api_base_url.hpp"
#include "http/typed_requests.hpp"
#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "records/order_create.hpp"
#include "records/order_record.hpp"
#include "records/compare.hpp"
#include "sync/order_diff.hpp"
#include "sync/order_tickets.hpp"
#include "util/log.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

namespace belmo::sync::resync {

std::expected<void, http::CommandError> sync_orders() {
  auto reply = TRY(http::api_get<records::OrderList>(config::api_base_url(), records::path_of(records::SyncModule::Order), std::nullopt, true,
                                                        http::ReplySize::List));
  const std::vector<records::Order>& remote = reply.result;

  auto controller = TRY(modules::build_order_controller());
  auto local = TRY(orders::services::get_all(controller));

  // Only `only_remote` is acted on; `changed` and `only_local` serve just for their counts.
  const records::RemoteLocalDiff<records::Order> diff = records::diff_id_sets(local, remote);
  util::log::plain("sync_orders: {} remotas, {} locales, {} a crear ({} update / {} delete ignorados a propósito)",
                   remote.size(), local.size(), diff.only_remote.size(), diff.changed.size(),
                   diff.only_local.size());

  for (const records::Order& order : diff.only_remote) {
    // Looked up before the creation, so an order an earlier run created (or
    // one finished here since) is never printed twice.
    const bool already_here = orders::services::get_by_id(controller, order.id).has_value();
    // Creation comes before printing, so an order that could not be stored sends nothing to the
    // kitchen. It is also called for an order already here; the earlier lookup holds back only the
    // ticket.
    TRY(orders::services::create(controller, order_header_copy(order)));
    if (!already_here && order_prints_today(order)) print_kitchen_delta(order, "bootstrap");
  }
  return {};
}

}  // namespace belmo::sync::resync
