#include "sync/resync/stock_steps.hpp"

#include "sync/resync/run.hpp"

namespace belmo::sync::resync {

bool run_sales_and_stock_steps(const std::string& business, bool) { return business_check(business); }

}  // namespace belmo::sync::resync
