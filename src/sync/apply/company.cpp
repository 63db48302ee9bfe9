#include "sync/apply/element.hpp"

#include "business/company.hpp"
#include "records/company_config.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"

#include <optional>
#include <string>

namespace belmo::sync {
namespace {

using namespace apply_detail;

// The server's value of an identity field, else this till's, else "".
std::optional<std::string> identity_field(const std::optional<std::string>& remote,
                                          const std::optional<std::string>& local) {
  return remote ? *remote : local.value_or("");
}

}  // namespace

// The server owns the company's identity (name, address, phone, nit); the
// printers, the PIN, the product order, the ticket and the last sync time
// stay as this till has them.
ApplyResult apply_company_event(const records::Event& event) {
  if (event.type != records::SyncEventType::UPDATE) {
    print_unhandled("company");
    return {};
  }
  auto remote = read_record<records::CompanyConfig>(event.data);
  if (!remote) return std::unexpected(remote.error());
  const records::CompanyConfig local = business::company_from_settings();
  records::CompanyConfig merged = local;
  merged.id = remote->id;
  merged.name = identity_field(remote->name, local.name);
  merged.address = identity_field(remote->address, local.address);
  merged.phone = identity_field(remote->phone, local.phone);
  merged.nit = identity_field(remote->nit, local.nit);
  (void)business::save_company_to_settings(remote->id.value_or("default"), merged);
  return {};
}

}  // namespace belmo::sync
