#include "outbox/legacy_rows.hpp"

#include "db/legacy_queue_move.hpp"
#include "json/bounded.hpp"
#include "records/entity_kind.hpp"
#include "records/queue_status.hpp"
#include "records/sync_enums.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace belmo::outbox {
namespace {

using records::SyncModule;

constexpr std::string_view kFinishUrl = "orders/sync/finish";

// The kinds the legacy queue held, each under its resource's url (an order's
// finish under its own).
constexpr std::array<SyncModule, 8> kLegacyKinds{SyncModule::Sale,    SyncModule::Zone,     SyncModule::Order,
                                                 SyncModule::Table,   SyncModule::Company,  SyncModule::Product,
                                                 SyncModule::Customer, SyncModule::Category};

// The outbox step of the schema ladder drops the queued creates of sales
// made from orders (ids "order-…", matched as SQL's LIKE does: ASCII letters
// in any case); the move must not bring them back.
bool is_order_sale_create(std::string_view entity, std::string_view op, std::string_view entity_id) {
  constexpr std::string_view prefix = "order-";
  if (entity != records::kinds::sale || op != "create" || entity_id.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = entity_id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> entity_for_url(std::string_view url) {
  if (url == kFinishUrl) return std::string(records::kinds::order);
  for (const SyncModule kind : kLegacyKinds) {
    if (url == records::path_of(kind)) return std::string(records::entity_of(kind));
  }
  return std::nullopt;
}

std::optional<std::string> entity_id_for(std::string_view action, std::string_view url, std::string_view data) {
  if (action == "delete" || url == kFinishUrl) {
    // The body is the id itself, possibly quoted; it is not read as JSON.
    std::string id = util::trim_white_space(data);
    const auto first = id.find_first_not_of('"');
    if (first == std::string::npos) return std::nullopt;
    const auto last = id.find_last_not_of('"');
    id = id.substr(first, last - first + 1);
    if (id.empty()) return std::nullopt;
    return id;
  }
  const auto parsed = json::parse_bounded(data);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string op_for(std::string_view action, std::string_view url) {
  if (url == kFinishUrl) return "finish";
  return std::string(action);
}

records::PendingSyncItem map_legacy_row(const db::LegacySyncRow& row) {
  records::PendingSyncItem item;
  item.pending_sync_id = row.id;
  item.action = row.action;
  item.url = row.url;
  item.created_at = row.created_at;
  item.entity = entity_for_url(row.url);
  item.entity_id = entity_id_for(row.action, row.url, row.data);
  if (!item.entity) {
    item.reason = records::unmapped_url_reason(row.url);
    return item;
  }
  item.op = op_for(row.action, row.url);
  if (!item.entity_id) {
    item.reason = std::string(records::kReasonNoEntityId);
    return item;
  }
  if (is_order_sale_create(*item.entity, *item.op, *item.entity_id)) {
    item.reason = "venta creada desde un pedido: la sube el pedido, no se lleva a outbox";
    return item;
  }
  item.mappable = true;
  return item;
}

}  // namespace belmo::outbox
