#include "db/legacy_queue_move.hpp"

#include "json/bounded.hpp"
#include "json/write.hpp"

#include "db/business_files.hpp"
#include "db/main_database.hpp"
#include "db/sync_database.hpp"
#include "db/transaction.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace belmo::db {
namespace {

constexpr std::string_view kFinishUrl = "orders/sync/finish";

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kUrlEntities{{
    {"sales", "sale"},
    {"zones", "zone"},
    {"orders", "order"},
    {"tables", "table"},
    {"company", "company"},
    {"products", "product"},
    {"customers", "customer"},
    {"categories", "category"},
    {kFinishUrl, "order"},
}};


// The outbox step of the schema ladder drops the queued creates of sales
// made from orders (ids "order-…", matched as SQL's LIKE does: ASCII letters
// in any case); the move must not bring them back.
bool is_order_sale_create(std::string_view entity, std::string_view op, std::string_view entity_id) {
  constexpr std::string_view prefix = "order-";
  if (entity != "sale" || op != "create" || entity_id.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = entity_id[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const PendingSyncItem& item) {
  return nlohmann::ordered_json::parse(json::to_json_text(item));
}

nlohmann::ordered_json to_json(const PendingSyncMapping& mapping) {
  return nlohmann::ordered_json::parse(records::pending_sync_mapping_to_json(mapping));
}

std::optional<std::string> entity_for_url(std::string_view url) {
  for (const auto& [path, entity] : kUrlEntities) {
    if (url == path) return std::string(entity);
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

PendingSyncItem map_legacy_row(const LegacySyncRow& row) {
  PendingSyncItem item;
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

std::expected<std::vector<LegacySyncRow>, DbError> read_pending_sync_rows(Connection& sync) {
  return sync.query_all("SELECT id, action, url, data, created_at FROM pending_sync ORDER BY id ASC",
                        [](const Row& r) -> std::expected<LegacySyncRow, DbError> {
                          LegacySyncRow row;
                          auto id = r.get<std::int64_t>(0);
                          if (!id) return std::unexpected(std::move(id.error()));
                          row.id = *id;
                          std::string* texts[] = {&row.action, &row.url, &row.data, &row.created_at};
                          for (int i = 0; i < 4; ++i) {
                            auto text = r.get<std::string>(i + 1);
                            if (!text) return std::unexpected(std::move(text.error()));
                            *texts[i] = std::move(*text);
                          }
                          return row;
                        });
}

std::expected<PendingSyncMapping, std::string> dry_run_outbox_migration() {
  auto fail = [](std::string text) -> std::expected<PendingSyncMapping, std::string> {
    util::log::error(std::string_view(text));
    return std::unexpected(std::move(text));
  };
  auto sync = open_sync_db();
  if (!sync) return fail("No se pudo abrir sync.sqlite para el dry-run: " + sync.error().text());
  auto rows = read_pending_sync_rows(*sync);
  if (!rows) return fail("No se pudo leer pending_sync para el dry-run: " + rows.error().text());

  PendingSyncMapping result;
  for (const LegacySyncRow& row : *rows) {
    PendingSyncItem item = map_legacy_row(row);
    if (item.mappable) {
      ++result.mappable;
    } else {
      ++result.unmappable;
    }
    result.items.push_back(std::move(item));
  }
  result.total = result.items.size();
  return result;
}

}  // namespace belmo::db
