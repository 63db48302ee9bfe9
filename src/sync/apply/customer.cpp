/*
 * Applies a synced customer change through the customer services, then signals the front end if
 * that succeeded. The event type picks the service call, and a payload that cannot be read returns
 * its error before any service is called.
 */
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

ApplyResult write(const customers::CustomerController& c, const records::Event& event) {
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = TRY(delete_id(event.data));
      return customers::services::delete_(c, id);
    }
    case SyncEventType::CREATE: {
      auto customer = TRY(read_record<records::Customer>(event.data));
      return done(customers::services::create(c, records::creation_of(customer)));
    }
    case SyncEventType::UPDATE: {
      auto customer = TRY(read_record<records::Customer>(event.data));
      return done(customers::services::update(c, customer.id, customer));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  // EXTRA and Unknown end here with a printed notice and a success result, so they do not count as
  // a failed application.
  print_unhandled(records::path_of(records::SyncModule::Customer));
  return {};
}

}  // namespace

ApplyResult apply_customer_event(const records::Event& event) {
  auto controller = TRY(modules::build_customer_controller());
  auto written = write(controller, event);
  // Sent only after the write returns without error; a failure goes back to the caller with no
  // signal.
  if (written) notify_front_end(kCustomersChanged);
  return written;
}

}  // namespace belmo::sync
