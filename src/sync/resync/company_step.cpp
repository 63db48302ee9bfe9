#include "sync/resync/company_step.hpp"

#include "business/company.hpp"
#include "config/business_settings.hpp"

namespace belmo::sync::resync {

std::expected<void, http::CommandError> sync_company_identity() {
  auto fetched = business::fetch_company();
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // An update field without a value leaves its key as it is, which is the
  // merge: the server's value when it sent one, the local one otherwise.
  config::ConfigUpdate update;
  update.enterprise_name = fetched->name;
  update.enterprise_address = fetched->address;
  update.enterprise_phone = fetched->phone;
  update.enterprise_nit = fetched->nit;
  config::apply_settings_update(update);
  return {};
}

}  // namespace belmo::sync::resync
