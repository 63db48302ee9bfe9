/*
 * Applies one remote supplier event by routing it to the matching supplier service.
 * apply_supplier_event builds the controller, passes it to write with the event, and tells the
 * front end only after a success. A payload that gives no id or no record ends the event before a
 * service is called.
 */
#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "modules/suppliers/services.hpp"
#include "records/supplier.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

namespace belmo::sync {
namespace {

using namespace apply_detail;

constexpr std::string_view kSuppliersChanged = "sync:suppliers";

ApplyResult write(const suppliers::SupplierController& c, const records::Event& event) {
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = TRY(delete_id(event.data));
      return suppliers::services::delete_(c, id);
    }
    case SyncEventType::CREATE: {
      auto s = TRY(read_record<records::Supplier>(event.data));
      return done(suppliers::services::create(c, records::creation_of(s)));
    }
    case SyncEventType::UPDATE: {
      auto s = TRY(read_record<records::Supplier>(event.data));
      // The record's own id picks the supplier to update; the event's id plays no part.
      return done(suppliers::services::update(c, s.id, s));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  // An unhandled type is reported and still ends as success, so the caller sees no error to act
  // on.
  print_unhandled(records::path_of(records::SyncModule::Supplier));
  return {};
}

}  // namespace

ApplyResult apply_supplier_event(const records::Event& event) {
  auto controller = TRY(modules::build_supplier_controller());
  auto written = write(controller, event);
  if (written) notify_front_end(kSuppliersChanged);
  return written;
}

}  // namespace belmo::sync
