#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "modules/customers/services.hpp"
#include "records/customer.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

namespace belmo::sync {
namespace {

using namespace apply_detail;

constexpr std::string_view kCustomersChanged = "sync:customers";

records::CustomerCreate creation_form(const records::Customer& c) {
  return {.id = c.id,
          .name = c.name,
          .identification_number = c.identification_number,
          .dv = c.dv,
          .email = c.email,
          .document_type_id = c.document_type_id,
          .organization_type_id = c.organization_type_id,
          .type_liability_id = c.type_liability_id,
          .municipality_id = c.municipality_id,
          .municipality_code = c.municipality_code,
          .regime_type_id = c.regime_type_id,
          .missing_fields = c.missing_fields,
          .invoice_available = c.invoice_available,
          .phone = c.phone,
          .address = c.address,
          .note = c.note};
}

ApplyResult write(const customers::CustomerController& c, const records::Event& event) {
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = TRY(delete_id(event.data));
      return customers::services::delete_(c, id);
    }
    case SyncEventType::CREATE: {
      auto customer = TRY(read_record<records::Customer>(event.data));
      return done(customers::services::create(c, creation_form(customer)));
    }
    case SyncEventType::UPDATE: {
      auto customer = TRY(read_record<records::Customer>(event.data));
      return done(customers::services::update(c, customer.id, customer));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled(records::path_of(records::SyncModule::Customer));
  return {};
}

}  // namespace

ApplyResult apply_customer_event(const records::Event& event) {
  auto controller = TRY(modules::build_customer_controller());
  auto written = write(controller, event);
  if (written) notify_front_end(kCustomersChanged);
  return written;
}

}  // namespace belmo::sync
