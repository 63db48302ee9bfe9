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

Built<categories::CategoryController> build_category_controller() {
  return on_main_pool<categories::CategoryRepository>();
}
Built<products::ProductController> build_product_controller() { return on_main_pool<products::ProductRepository>(); }
Built<zones::ZoneController> build_zone_controller() { return on_main_pool<const zones::ZoneRepository>(); }
Built<tables::TableController> build_table_controller() { return on_main_pool<const tables::TableRepository>(); }
Built<customers::CustomerController> build_customer_controller() {
  return on_main_pool<const customers::CustomerRepository>();
}
Built<suppliers::SupplierController> build_supplier_controller() {
  return on_main_pool<const suppliers::SupplierRepository>();
}
Built<expenses::ExpenseController> build_expense_controller() {
  return on_main_pool<const expenses::ExpenseRepository>();
}
Built<orders::OrderController> build_order_controller() { return on_main_pool<const orders::OrderRepository>(); }
Built<std::shared_ptr<sales::SaleRepository>> build_sale_controller() { return on_main_pool<sales::SaleRepository>(); }

Built<std::shared_ptr<history::SaleHistoryRepository>> build_sale_history_controller() {
  auto pool = TRY(opened(db::get_sales_pool()));
  return history::make_sale_history_repository(std::move(pool));
}

}  // namespace belmo::modules
