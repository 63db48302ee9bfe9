#include "sync/resync/run.hpp"

#include "http/business_identity.hpp"
#include "scope/switch_lock.hpp"
#include "sync/resync/stock_steps.hpp"

namespace belmo::sync::resync {

std::atomic<bool>& sales_bootstrap_failed() {
  static std::atomic<bool> failed{false};
  return failed;
}

bool business_check(const std::string& business) {
  const std::optional<std::string> session = http::session_business_for_open();
  return session && *session == business && !scope::switch_waiting();
}

bool run_full_resync(const std::string& business, bool prune) {
  if (!business_check(business)) return false;
  return run_sales_and_stock_steps(business, prune);
}

}  // namespace belmo::sync::resync
