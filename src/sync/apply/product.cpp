#include "sync/apply/element.hpp"

#include "modules/factories.hpp"
#include "modules/products/repository.hpp"
#include "modules/products/services.hpp"
#include "records/catalog.hpp"
#include "records/sync_event.hpp"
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
      [&](const records::Product& product) { return done(writes.create(records::creation_of(product))); },
      [&](const nlohmann::json& data) -> ApplyResult {
        if (flagged_deleted(data)) {
          const auto id = data.find("id");
          // Without a text id there is nothing this till could delete.
          if (id == data.end() || !id->is_string()) return {};
          return writes.remove(id->get<std::string>());
        }
        auto product = TRY(read_record<records::Product>(data));
        auto updated = writes.update(product.id, product);
        if (updated) return {};
        // A product this till never had arrives as an update: store it.
        if (updated.error().kind() != http::CommandError::Kind::NotFound) return std::unexpected(updated.error());
        return done(writes.create(records::creation_of(product)));
      },
      [&](const std::string& id) { return writes.remove(id); });
}

struct ControllerWrites {
  const products::ProductController& c;
  auto create(const records::ProductCreate& form) const { return products::services::create(c, form); }
  auto update(std::string_view id, const records::Product& p) const { return products::services::update(c, id, p); }
  auto remove(std::string_view id) const { return products::services::delete_(c, id); }
};

struct ConnectionWrites {
  db::Connection& connection;
  auto create(const records::ProductCreate& form) const { return products::create_on(connection, form); }
  auto update(std::string_view id, const records::Product& p) const { return products::update_on(connection, id, p); }
  auto remove(std::string_view id) const { return products::delete_on(connection, id); }
};

}  // namespace

ApplyResult apply_product_event(const records::Event& event) {
  auto controller = TRY(modules::build_product_controller());
  return apply_product_branches(event, ControllerWrites{controller});
}

ApplyResult apply_product_event_on(db::Connection& connection, const records::Event& event) {
  return apply_product_branches(event, ConnectionWrites{connection});
}

}  // namespace belmo::sync
