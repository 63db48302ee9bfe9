#include "sync/own_changes.hpp"

#include "config/store.hpp"
#include "db/pool.hpp"
#include "outbox/base.hpp"
#include "records/sync_event.hpp"
#include "sync/shared.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace belmo::sync {
namespace {

using records::SyncEventType;
using records::SyncModule;

// The seq a note or an own event stands at; an event without one stands
// first (a note) or last (an own event), so that the question errs towards
// applying the own change again.
constexpr std::int64_t kNoSeqNote = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoSeqOwn = std::numeric_limits<std::int64_t>::max();

struct Notes {
  std::mutex mutex;
  std::optional<std::string> business;
  std::map<std::string, std::int64_t, std::less<>> seq_by_entity;  // the highest remote seq applied
  std::map<std::string, std::int64_t, std::less<>> may_go;         // taken at the start of a pass
};

Notes& notes() {
  static Notes n;
  return n;
}

// The notes of the open business (those of another are dropped first).
template <class F>
auto with_notes(F&& work) {
  const std::optional<std::string> business = config::config_business_id();
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  if (n.business != business) {
    n.business = business;
    n.seq_by_entity.clear();
    n.may_go.clear();
  }
  return work(n);
}

bool record_kind(SyncModule module) {
  switch (module) {
    case SyncModule::Product:
    case SyncModule::Category:
    case SyncModule::Customer:
    case SyncModule::Zone:
    case SyncModule::Table:
    case SyncModule::Ingredient:
    case SyncModule::Supplier:
    case SyncModule::Expense: return true;
    default: return false;
  }
}

bool states_whole_record(SyncEventType type) {
  return type == SyncEventType::CREATE || type == SyncEventType::UPDATE || type == SyncEventType::DELETE;
}

std::string record_key(SyncModule module, std::string_view id) {
  return fmt::format("{}:{}", records::debug_name(module), id);
}

std::string stock_key(std::string_view ingredient) { return fmt::format("stock:{}", ingredient); }
constexpr std::string_view kStockPrefix = "stock:";

std::optional<std::string> text_member(const nlohmann::json& data, const char* name) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The ingredients whose stock the remote sale's recipes deduct.
std::vector<std::string> sale_ingredients(const nlohmann::json& data) {
  std::set<std::string> products;
  auto take = [&](const nlohmann::json& sale) {
    if (!sale.is_object()) return;
    const auto items = sale.find("items");
    if (items == sale.end() || !items->is_array()) return;
    for (const nlohmann::json& item : *items) {
      if (auto product = text_member(item, "productId")) products.insert(*product);
    }
  };
  if (data.is_array()) {
    for (const nlohmann::json& sale : data) take(sale);
  } else {
    take(data);
  }
  std::vector<std::string> out;
  if (products.empty()) return out;
  auto pool = db::get_pool();
  if (!pool) return out;
  (void)db::with_connection(*pool, [&](db::Connection& connection) -> std::expected<void, db::DbError> {
    for (const std::string& product : products) {
      auto recipe = connection.query_all("SELECT DISTINCT ingredient_id FROM recipes WHERE product_id = ?",
                                         [](const db::Row& row) { return row.text(0); }, product);
      if (!recipe) return std::unexpected(std::move(recipe.error()));
      out.insert(out.end(), recipe->begin(), recipe->end());
    }
    return {};
  });
  return out;
}

// Whether a live outbox row may still carry a change of the entity that
// is newer than what the feed holds. True also when it cannot be told.
bool queued_for_upload(std::string_view key) {
  if (key.starts_with(kStockPrefix)) {
    auto pool = db::get_pool();
    if (!pool) return true;
    auto queued = db::with_connection(*pool, [](db::Connection& connection) -> std::expected<bool, db::DbError> {
      auto row = connection.query_optional(
          "SELECT 1 FROM outbox WHERE entity = 'stock_movement' AND dead_at IS NULL LIMIT 1",
          [](const db::Row&) { return true; });
      if (!row) return std::unexpected(std::move(row.error()));
      return row->has_value();
    });
    return !queued || *queued;
  }
  const std::size_t colon = key.find(':');
  for (SyncModule module : {SyncModule::Product, SyncModule::Category, SyncModule::Customer, SyncModule::Zone,
                            SyncModule::Table, SyncModule::Ingredient, SyncModule::Supplier, SyncModule::Expense}) {
    if (key.substr(0, colon) != records::debug_name(module)) continue;
    const auto entity = module_entity_name(module);
    if (!entity) return false;
    return outbox::has_pending_local_changes(*entity, key.substr(colon + 1));
  }
  return false;
}

}  // namespace

void note_remote_application(const records::Event& event) {
  std::vector<std::string> keys;
  if (record_kind(event.module) && states_whole_record(event.type)) {
    if (auto id = records::json_entity_id(event)) {
      keys.push_back(record_key(event.module, *id));
      // An ingredient's record may carry its stock.
      if (event.module == SyncModule::Ingredient) keys.push_back(stock_key(*id));
    }
  } else if (event.module == SyncModule::StockMovement && event.type == SyncEventType::CREATE) {
    if (auto ingredient = text_member(event.data, "ingredientId")) keys.push_back(stock_key(*ingredient));
  } else if (event.module == SyncModule::Sale && event.type == SyncEventType::CREATE) {
    for (std::string& ingredient : sale_ingredients(event.data)) keys.push_back(stock_key(ingredient));
  }
  if (keys.empty()) return;
  const std::int64_t seq = event.seq.value_or(kNoSeqNote);
  with_notes([&](Notes& n) {
    for (const std::string& key : keys) {
      auto [it, fresh] = n.seq_by_entity.emplace(key, seq);
      if (!fresh && it->second < seq) it->second = seq;
    }
  });
}

bool own_event_needs_reassert(const records::Event& event) {
  std::optional<std::string> key;
  if (record_kind(event.module) && states_whole_record(event.type)) {
    if (auto id = records::json_entity_id(event)) key = record_key(event.module, *id);
  } else if (event.module == SyncModule::StockMovement && event.type == SyncEventType::CREATE) {
    const auto set_to = event.data.is_object() ? event.data.find("setTo") : event.data.end();
    const bool count = event.data.is_object() && set_to != event.data.end() && set_to->is_number();
    auto ingredient = text_member(event.data, "ingredientId");
    if (count && ingredient) key = stock_key(*ingredient);
  }
  if (!key) return false;
  const std::int64_t seq = event.seq.value_or(kNoSeqOwn);
  const bool after_remote = with_notes([&](Notes& n) {
    const auto it = n.seq_by_entity.find(*key);
    return it != n.seq_by_entity.end() && it->second < seq;
  });
  return after_remote && !queued_for_upload(*key);
}

void begin_own_changes_pass() {
  std::map<std::string, std::int64_t, std::less<>> noted = with_notes([](Notes& n) { return n.seq_by_entity; });
  std::map<std::string, std::int64_t, std::less<>> may_go;
  for (const auto& [key, seq] : noted) {
    if (!queued_for_upload(key)) may_go.emplace(key, seq);
  }
  with_notes([&](Notes& n) { n.may_go = std::move(may_go); });
}

void end_own_changes_pass(bool read_to_end) {
  with_notes([&](Notes& n) {
    if (read_to_end) {
      for (const auto& [key, seq] : n.may_go) {
        const auto it = n.seq_by_entity.find(key);
        if (it != n.seq_by_entity.end() && it->second == seq) n.seq_by_entity.erase(it);
      }
    }
    n.may_go.clear();
  });
}

namespace testing {
void forget_remote_applications() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  n.business.reset();
  n.seq_by_entity.clear();
  n.may_go.clear();
}
}  // namespace testing

}  // namespace belmo::sync
