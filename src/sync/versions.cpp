/*
 * Keeps remote events from overwriting newer local records. An event's version is read from its
 * JSON and compared with the stored one; a stale UPDATE ends there, anything else goes to the
 * applier, and the stored version is raised afterwards. That order matters: the save is an UPDATE
 * that needs the row to exist, and a failed application must leave the old version in place. The
 * guard comes in two forms, one that opens a connection for each version read or write and one
 * that stays on the caller's connection throughout.
 */
#include "sync/versions.hpp"

#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_event.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace belmo::sync {

namespace {

using records::SyncEventType;
using records::SyncModule;

// A decimal signed 64-bit integer with one optional leading sign and nothing
// else.
std::optional<std::int64_t> read_decimal(std::string_view text) {
  bool negative = false;
  // Only one sign is removed; a second one, as in "+-5", is refused by the digit check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as the negative magnitude so that the lowest value fits too.
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact limit: with value -922337203685477580, a digit of 8 passes and
    // yields the lowest 64-bit value, while a digit of 9 is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The lowest value has no positive counterpart, so 9223372036854775808 without a minus sign is
  // refused here instead of overflowing in the negation.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace

std::optional<std::string_view> versioned_table(SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  if (!kind || !kind->versioned) return std::nullopt;
  return kind->table;
}

std::optional<std::int64_t> payload_version(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto member = data.find("version");
  if (member == data.end()) return std::nullopt;
  if (member->is_number_integer()) {
    // The JSON library keeps non-negative parsed integers as unsigned, so one above the signed
    // maximum has to be refused before the cast, which would turn it negative.
    if (member->is_number_unsigned()) {
      const auto value = member->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    return member->get<std::int64_t>();
  }
  if (member->is_string()) return read_decimal(util::trim_white_space(member->get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<std::int64_t> read_entity_version_on(db::Connection& connection, SyncModule module,
                                                   std::string_view entity_id) {
  const auto table = versioned_table(module);
  if (!table) return std::nullopt;
  const std::string sql = "SELECT version FROM " + std::string(*table) + " WHERE id = ?";
  // The column is read as an optional so that NULL comes out as no version, not as 0; the guard
  // then lets the event through.
  auto stored = connection.query_optional(
      sql, [](const db::Row& row) { return row.get<std::optional<std::int64_t>>(0); }, std::string(entity_id));
  if (!stored || !*stored) return std::nullopt;
  return **stored;
}

std::optional<std::int64_t> read_entity_version(SyncModule module, std::string_view entity_id) {
  // Checked before opening, so a module without versions costs no database connection.
  if (!versioned_table(module)) return std::nullopt;
  auto connection = db::open_database();
  if (!connection) return std::nullopt;
  return read_entity_version_on(*connection, module, entity_id);
}

void save_entity_version_on(db::Connection& connection, SyncModule module, std::string_view entity_id,
                            const nlohmann::json& data) {
  const auto table = versioned_table(module);
  if (!table) return;
  const auto version = payload_version(data);
  if (!version) return;
  // COALESCE is needed because the two-argument MAX yields NULL when either argument is NULL, and
  // an unset version would then stay unset. Stored 7 with incoming 5 stays 7; NULL with incoming 5
  // becomes 5.
  const std::string sql = "UPDATE " + std::string(*table) + " SET version = MAX(COALESCE(version, 0), ?) WHERE id = ?";
  // A failure is only logged: the event's data is already applied, and its result is not turned
  // into an error.
  if (auto saved = connection.execute_with(sql, *version, std::string(entity_id)); !saved) {
    util::log::warn("[sync] no se pudo guardar la versión de {} {}: {}", *table, entity_id, saved.error().text());
  }
}

void save_entity_version(SyncModule module, std::string_view entity_id, const nlohmann::json& data) {
  if (!versioned_table(module) || !payload_version(data)) return;
  auto connection = db::open_database();
  if (!connection) return;
  save_entity_version_on(*connection, module, entity_id, data);
}

ApplyResult apply_element_event_in_scope(const records::Event& event) {
  return outbox::with_outbox_suppressed([&] { return apply_element_event(event); });
}

namespace {

// A stale UPDATE: its data carries a lower version than the stored one
// (read by `stored_version`).
template <class StoredVersion>
bool stale_update(const records::Event& event, const std::optional<std::string>& entity_id,
                  StoredVersion stored_version) {
  // Other event types pass whatever version they carry.
  if (event.type != SyncEventType::UPDATE || !entity_id) return false;
  const auto incoming = payload_version(event.data);
  if (!incoming) return false;
  // The lookup is a callable so that it runs only once the event proves to have an id and a
  // version, and so that each caller chooses the connection it uses.
  const auto stored = stored_version(*entity_id);
  // An equal version is not stale: with 4 stored, an incoming 4 is applied again and an incoming 3
  // is ignored.
  if (!stored || !(*incoming < *stored)) return false;
  util::log::idle("[sync] evento {} ({}): versión {} más vieja que la local; se ignora", event.id,
                  records::debug_name(event.module), *incoming);
  return true;
}

bool raises_version(const records::Event& event) {
  return event.type == SyncEventType::CREATE || event.type == SyncEventType::UPDATE;
}

}  // namespace

ApplyResult apply_with_version_guard(const records::Event& event) {
  const auto entity_id = records::json_entity_id(event);
  if (stale_update(event, entity_id, [&](const std::string& id) { return read_entity_version(event.module, id); })) {
    return {};
  }
  auto applied = apply_element_event_in_scope(event);
  // The version is written separately from the applier's own writes. If only this write is lost,
  // the stored version stays lower or unset, and the same UPDATE would still pass the guard.
  if (applied && entity_id && raises_version(event)) save_entity_version(event.module, *entity_id, event.data);
  return applied;
}

// Must agree with the switch in `apply_with_version_guard_on`: a module accepted here needs a case
// there that calls its applier.
bool applies_on_connection(SyncModule module) { return module == SyncModule::Product; }

ApplyResult apply_with_version_guard_on(db::Connection& connection, const records::Event& event) {
  const auto entity_id = records::json_entity_id(event);
  // Reading on the caller's connection also sees versions raised earlier in the same open
  // transaction: after version 6 of a product, a version 5 in the same page is ignored.
  auto stored_version = [&](const std::string& id) { return read_entity_version_on(connection, event.module, id); };
  if (stale_update(event, entity_id, stored_version)) return {};
  auto applied = outbox::with_outbox_suppressed([&]() -> ApplyResult {
    switch (event.module) {
      case SyncModule::Product: return apply_product_event_on(connection, event);
      // The other appliers write on connections of their own, which would
      // wait behind the caller's transaction: they run through `apply`.
      case SyncModule::Category:
      case SyncModule::Sale:
      case SyncModule::Customer:
      case SyncModule::Order:
      case SyncModule::Company:
      case SyncModule::Zone:
      case SyncModule::Table:
      case SyncModule::Ingredient:
      case SyncModule::StockMovement:
      case SyncModule::Recipe:
      case SyncModule::Supplier:
      case SyncModule::Expense:
      case SyncModule::IngredientYield:
      case SyncModule::Unknown: break;
    }
    // An error rather than an empty success, so an event that no applier handled is not taken for
    // applied and its version is not stored.
    return std::unexpected(http::CommandError::unknown());
  });
  if (applied && entity_id && raises_version(event)) {
    save_entity_version_on(connection, event.module, *entity_id, event.data);
  }
  return applied;
}

}  // namespace belmo::sync
