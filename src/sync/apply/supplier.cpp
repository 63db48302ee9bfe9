#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "records/supplier.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/entity_applier.hpp"

namespace belmo::sync {
namespace {

using namespace apply_detail;

constexpr std::string_view kSuppliersChanged = "sync:suppliers";

ApplyResult write(const suppliers::SupplierController& c, const records::Event& event) {
  using records::SyncEventType;
  switch (event.type) {
    case SyncEventType::DELETE: {
      auto id = delete_id(event.data);
      if (!id) return std::unexpected(id.error());
      return suppliers::services::delete_(c, *id);
    }
    case SyncEventType::CREATE: {
      auto s = read_record<records::Supplier>(event.data);
      if (!s) return std::unexpected(s.error());
      const records::SupplierCreate form{
          .id = s->id, .name = s->name, .phone = s->phone, .supplies_note = s->supplies_note, .note = s->note};
      return done(suppliers::services::create(c, form));
    }
    case SyncEventType::UPDATE: {
      auto s = read_record<records::Supplier>(event.data);
      if (!s) return std::unexpected(s.error());
      return done(suppliers::services::update(c, s->id, *s));
    }
    case SyncEventType::EXTRA:
    case SyncEventType::Unknown: break;
  }
  print_unhandled("suppliers");
  return {};
}

}  // namespace

ApplyResult apply_supplier_event(const records::Event& event) {
  auto controller = modules::build_supplier_controller();
  if (!controller) return std::unexpected(controller.error());
  auto written = write(*controller, event);
  if (written) notify_front_end(kSuppliersChanged);
  return written;
}

}  // namespace belmo::sync
