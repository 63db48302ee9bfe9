#include "sync/apply/element.hpp"

#include "business/company.hpp"
#include "records/company_config.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <optional>
#include <string>

namespace belmo::sync {

using namespace apply_detail;

// The server owns the company's identity (name, address, phone, nit); the
// printers, the PIN, the product order, the ticket and the last sync time
// stay as this till has them.
ApplyResult apply_company_event(const records::Event& event) {
  if (event.type != records::SyncEventType::UPDATE) {
    print_unhandled(records::path_of(records::SyncModule::Company));
    return {};
  }
  auto remote = TRY(read_record<records::CompanyConfig>(event.data));
  const records::CompanyConfig merged = business::merge_server_company(remote, business::company_from_settings());
  (void)business::save_company_to_settings(remote.id.value_or("default"), merged);
  return {};
}

}  // namespace belmo::sync
