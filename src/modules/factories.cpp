/*
 * Obtains the shared pools and builds the sale controllers around them. Sales go through the
 * generic builder on the main pool, while their history takes the sales pool and its own maker
 * function.
 */
#include "modules/factories.hpp"

#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "http/db_failure.hpp"
#include "modules/history/repository.hpp"
#include "modules/sales/repository.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <memory>

namespace belmo::modules {
namespace {

// Turns the plain error text of a pool into a CommandError, so both databases report failures
// alike.
Built<db::SharedPool> opened(std::expected<db::SharedPool, std::string> pool) {
  if (!pool) return http::db_failure("", pool.error());
  return std::move(*pool);
}

template <class R>
Built<std::shared_ptr<R>> on_main_pool() {
  return build_on_main_pool<R>();
}

}  // namespace

Built<std::shared_ptr<db::Pool>> main_pool() { return opened(db::get_pool()); }

Built<std::shared_ptr<sales::SaleRepository>> build_sale_controller() { return on_main_pool<sales::SaleRepository>(); }

Built<std::shared_ptr<history::SaleHistoryRepository>> build_sale_history_controller() {
  auto pool = TRY(opened(db::get_sales_pool()));
  return history::make_sale_history_repository(std::move(pool));
}

}  // namespace belmo::modules
