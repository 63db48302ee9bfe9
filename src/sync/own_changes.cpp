#include "sync/own_changes.hpp"

#include "config/store.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/base.hpp"
#include "outbox/direct.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_event.hpp"
#include "records/whole_value.hpp"
#include "sync/ledger.hpp"
#include "sync/shared.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace belmo::sync {
namespace {

using records::SyncEventType;
using records::SyncModule;

// The seq an own event without one stands at: last, so that the question
// errs towards applying the own change again.
constexpr std::int64_t kNoSeqOwn = std::numeric_limits<std::int64_t>::max();

// The notes a pass may let go, taken at its start, for the business open
// then.
struct PassNotes {
  std::mutex mutex;
  std::optional<std::string> business;
  std::vector<std::pair<std::string, std::int64_t>> may_go;
};

PassNotes& pass_notes() {
  static PassNotes n;
  return n;
}

// The key of the entity whose whole value the event states; none when it
// states none.
std::optional<std::string> whole_value_key(const records::Event& event) {
  auto id = records::whole_value_entity_id(event);
  if (!id) return std::nullopt;
  return fmt::format("{}:{}", records::debug_name(event.module), *id);
}

std::string stock_key(std::string_view ingredient) { return fmt::format("stock:{}", ingredient); }
constexpr std::string_view kStockPrefix = "stock:";
// The outbox's entity of the till's stock movements (counts among them).
constexpr std::string_view kStockMovementEntity = records::kinds::stock_movement;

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
      auto recipe = TRY(connection.query_all("SELECT DISTINCT ingredient_id FROM recipes WHERE product_id = ?",
                                         [](const db::Row& row) { return row.text(0); }, product));
      out.insert(out.end(), recipe.begin(), recipe.end());
    }
    return {};
  });
  return out;
}

// Whether a live outbox row may still carry a change of the entity that
// is newer than what the feed holds, asked on `connection` (on a lease of
// its own for each question when none). True also when it cannot be told.
bool queued_for_upload(std::string_view key, db::Connection* connection = nullptr) {
  // A queued movement of any ingredient may be a count or an entry of this
  // one: its rows are keyed by the movement, not the ingredient.
  if (key.starts_with(kStockPrefix)) {
    return connection != nullptr ? outbox::pending_local_changes_of_kind_in(*connection, kStockMovementEntity)
                                 : outbox::has_pending_local_changes_of_kind(kStockMovementEntity);
  }
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.whole_value == records::WholeValue::None || key.substr(0, colon) != kind.debug) continue;
    if (kind.entity.empty()) return false;
    const std::string_view id = key.substr(colon + 1);
    return connection != nullptr ? outbox::pending_local_changes_in(*connection, kind.entity, id, false)
                                 : outbox::has_pending_local_changes(kind.entity, id);
  }
  return false;
}

// Whether a live outbox row of the entity holds a change the server has not
// taken yet, so that its own later event states it: for the own event the
// pull reads now. The row whose upload is under way does not count: the
// server may have taken it already (it has when the event read is its
// write), and its reply may come before or after the pull; a pull that
// skipped that event would leave nothing to state the value again. Any
// other row is newer than what the server holds. The attempt is asked
// before the rows: an upload settled in between leaves no row. True when it
// cannot be told.
bool newer_change_queued(std::string_view key) {
  if (key.starts_with(kStockPrefix)) return queued_for_upload(key);
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return false;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.whole_value == records::WholeValue::None || key.substr(0, colon) != kind.debug) continue;
    if (kind.entity.empty()) return false;
    const std::string id(key.substr(colon + 1));
    const bool under_way = outbox::direct_attempt_in_flight(kind.entity, id);
    auto lease = outbox::read_lease_for("mirar si hay cambios locales pendientes");
    if (!lease) return true;
    auto rows = lease->connection().query_optional(
        "SELECT COUNT(*) FROM outbox WHERE entity = ? AND entity_id = ? AND dead_at IS NULL",
        [](const db::Row& row) { return row.int64(0); }, kind.entity, id);
    if (!rows || !rows->has_value()) return true;
    return **rows > (under_way ? 1 : 0);
  }
  return false;
}

}  // namespace

std::vector<std::string> remote_change_entities(const records::Event& event) {
  std::vector<std::string> keys;
  if (auto key = whole_value_key(event)) {
    keys.push_back(std::move(*key));
    // An ingredient's record may carry its stock.
    if (event.module == SyncModule::Ingredient) {
      if (auto id = records::whole_value_entity_id(event)) keys.push_back(stock_key(*id));
    }
  } else if (event.module == SyncModule::StockMovement && event.type == SyncEventType::CREATE) {
    if (auto ingredient = text_member(event.data, "ingredientId")) keys.push_back(stock_key(*ingredient));
  } else if (event.module == SyncModule::Sale && event.type == SyncEventType::CREATE) {
    for (std::string& ingredient : sale_ingredients(event.data)) keys.push_back(stock_key(ingredient));
  }
  return keys;
}

bool own_event_needs_reassert(EventLedger& ledger, const records::Event& event) {
  std::optional<std::string> key = whole_value_key(event);
  if (!key && event.module == SyncModule::StockMovement && event.type == SyncEventType::CREATE) {
    const auto set_to = event.data.is_object() ? event.data.find("setTo") : event.data.end();
    const bool count = event.data.is_object() && set_to != event.data.end() && set_to->is_number();
    auto ingredient = text_member(event.data, "ingredientId");
    if (count && ingredient) key = stock_key(*ingredient);
  }
  if (!key) return false;
  const std::int64_t seq = event.seq.value_or(kNoSeqOwn);
  const std::optional<std::int64_t> noted = ledger_noted_seq(ledger, *key);
  return noted && *noted < seq && !newer_change_queued(*key);
}

bool remote_changes_noted() {
  // A write's reply told after its settlement comes with what the
  // settlement read of the notes.
  if (const std::optional<bool> told = outbox::remote_changes_noted_told()) return *told;
  auto pool = db::get_pool();
  if (!pool) return false;  // no business open: no events of it to read
  auto lease = (*pool)->acquire();
  // When it cannot be told, a pull reads the events.
  return !lease || outbox::remote_changes_noted_in(lease->connection());
}

void begin_own_changes_pass() {
  if (!db::get_pool()) return;  // no business open: nothing to take
  EventLedger ledger;
  std::vector<std::pair<std::string, std::int64_t>> may_go;
  auto notes = ledger_notes(ledger);
  if (!notes.empty()) {
    // A pull that read thousands of events leaves as many notes: their
    // questions share one reader and one read transaction, not a lease and
    // a snapshot each. A note whose question cannot be asked stays.
    auto lease = outbox::read_lease_for("mirar si hay cambios locales pendientes");
    std::optional<db::Transaction> snapshot;
    if (lease) {
      if (auto begun = db::Transaction::begin(lease->connection(), db::TransactionKind::Deferred)) {
        snapshot.emplace(std::move(*begun));
      }
    }
    if (snapshot) {
      for (auto& note : notes) {
        if (!queued_for_upload(note.first, &lease->connection())) may_go.push_back(std::move(note));
      }
      (void)snapshot->commit();
    }
  }
  PassNotes& n = pass_notes();
  std::lock_guard lock(n.mutex);
  n.business = config::config_business_id();
  n.may_go = std::move(may_go);
}

void end_own_changes_pass(bool read_to_end) {
  std::vector<std::pair<std::string, std::int64_t>> may_go;
  {
    PassNotes& n = pass_notes();
    std::lock_guard lock(n.mutex);
    // Notes taken for another business stay where they are.
    if (read_to_end && n.business == config::config_business_id()) may_go = std::move(n.may_go);
    n.may_go.clear();
    n.business.reset();
  }
  if (may_go.empty() || !db::get_pool()) return;
  EventLedger ledger;
  ledger_forget_notes(ledger, may_go);
}

}  // namespace belmo::sync
