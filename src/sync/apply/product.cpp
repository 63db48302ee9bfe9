#include "sync/apply/element.hpp"

#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "modules/factories.hpp"
#include "modules/products/repository.hpp"
#include "modules/products/services.hpp"
#include "records/catalog.hpp"
#include "records/sync_event.hpp"
#include "sync/apply/dropped_references.hpp"
#include "sync/apply/entity_applier.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using namespace apply_detail;

// An UPDATE whose "deleted" member is the boolean true is a delete; its
// other members are not read.
bool flagged_deleted(const nlohmann::json& data) {
  if (!data.is_object()) return false;
  const auto it = data.find("deleted");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The product branches over `writes`: create(form), update(id, product)
// and remove(id), on the pool or on the page's connection.
template <class Writes>
ApplyResult apply_product_branches(const records::Event& event, const Writes& writes) {
  return apply_entity_branches<records::Product, nlohmann::json>(
      event.data, event.type, records::path_of(records::SyncModule::Product),
      [&](const records::Product& product) -> ApplyResult {
        TRY(done(writes.create(records::creation_of(product))));
        return writes.note_category(product);
      },
      [&](const nlohmann::json& data) -> ApplyResult {
        if (flagged_deleted(data)) {
          const auto id = data.find("id");
          // Without a text id there is nothing this till could delete.
          if (id == data.end() || !id->is_string()) return {};
          return writes.remove(id->get<std::string>());
        }
        auto product = TRY(read_record<records::Product>(data));
        auto updated = writes.update(product.id, product);
        if (!updated) {
          // A product this till never had arrives as an update: store it.
          if (updated.error().kind() != http::CommandError::Kind::NotFound) return std::unexpected(updated.error());
          TRY(done(writes.create(records::creation_of(product))));
        }
        return writes.note_category(product);
      },
      [&](const std::string& id) { return writes.remove(id); });
}

constexpr std::string_view kReferenceLead = "[sync] no se pudo anotar la categoría que nombra el producto: ";
constexpr std::string_view kSavepointLead = "[sync] no se pudo aplicar el producto: ";

// On the pool, after the product's own transaction: a failure leaves the
// event to be tried again, and a second run notes the same.
struct ControllerWrites {
  const products::ProductController& c;
  auto create(const records::ProductCreate& form) const { return products::services::create(c, form); }
  auto update(std::string_view id, const records::Product& p) const { return products::services::update(c, id, p); }
  ApplyResult remove(std::string_view id) const {
    TRY(products::services::delete_(c, id));
    return forget_product_references(id);
  }
  ApplyResult note_category(const records::Product& p) const { return note_product_category(p.id, p.category); }
};

// In the savepoint of the event on the page's connection, with the write.
struct ConnectionWrites {
  db::Connection& connection;
  auto create(const records::ProductCreate& form) const { return products::create_on(connection, form); }
  auto update(std::string_view id, const records::Product& p) const { return products::update_on(connection, id, p); }
  ApplyResult remove(std::string_view id) const {
    TRY(products::delete_on(connection, id));
    return noted(forget_product_references(connection, id));
  }
  ApplyResult note_category(const records::Product& p) const {
    return noted(note_product_category(connection, p.id, p.category));
  }
  static ApplyResult noted(const ReferenceNote& note) {
    if (!note) return http::db_failure(kReferenceLead, note.error());
    return {};
  }
};

}  // namespace

ApplyResult apply_product_event(const records::Event& event) {
  auto controller = TRY(modules::build_product_controller());
  return apply_product_branches(event, ControllerWrites{controller});
}

ApplyResult apply_product_event_on(db::Connection& connection, const records::Event& event) {
  // The product's write and what is kept of its category stand or fall
  // together: a failed application leaves nothing written.
  auto savepoint = db::Savepoint::begin(connection);
  if (!savepoint) return http::db_failure(kSavepointLead, savepoint.error());
  TRY(apply_product_branches(event, ConnectionWrites{connection}));
  if (auto kept = savepoint->release(); !kept) return http::db_failure(kSavepointLead, kept.error());
  return {};
}

}  // namespace belmo::sync
