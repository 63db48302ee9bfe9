/*
 * Brings ingredient data from the server into the local table by two routes. A single event goes
 * through the create or update, where keep_stock decides whether the server's stock replaces the
 * local one. The full resync only inserts what is missing and answers the new ids; once the time
 * of the server's read is recorded for them, a later question can tell whether a given moment
 * falls within that read. No function here begins a transaction itself, so grouping the statements
 * of one apply is up to the caller.
 */
#include "modules/ingredients/remote.hpp"

#include "db/main_database.hpp"
#include "db/stock_ledger.hpp"
#include "json/debug.hpp"
#include "json/dump.hpp"
#include "modules/ingredients/repository.hpp"
#include "outbox/sequence_capability.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

namespace belmo::ingredients {
namespace {


// SELECT EXISTS gives one row even for an unknown id, so a missing ingredient is the value false
// and an error means that the query itself failed.
std::expected<bool, std::string> stored(db::Connection& connection, std::string_view id) {
  auto exists = connection.query_one("SELECT EXISTS(SELECT 1 FROM ingredients WHERE id = ?)",
                                     [](const db::Row& row) { return row.get<bool>(0); }, id);
  if (!exists) return std::unexpected(exists.error().text());
  return *exists;
}

void resync_line(std::string_view message) {
  util::log::line(util::log::Stream::Err, util::log::Color::None, fmt::format("sync_ingredients: {}", message));
}

std::string optional_id_debug(const std::optional<std::string>& id) {
  return id ? fmt::format("Some({})", json::debug_quoted(*id)) : std::string("None");
}

}  // namespace

bool server_seq_capable() { return outbox::sequence_capability() == outbox::SequenceCapability::Supported; }
void raise_server_seq_capable() { outbox::mark_sequence_supported(); }

namespace testing {
void lower_server_seq_capable() { outbox::testing::reset_capabilities(); }
}  // namespace testing

// The capability is asked first, and once it is known the payload is not looked at. Before that,
// {"version": 3} gives true, while {"version": "3"} and {} give false.
bool remote_record_versioned(const nlohmann::json& payload) {
  if (server_seq_capable()) return true;
  if (!payload.is_object()) return false;
  auto version = payload.find("version");
  return version != payload.end() && version->is_number();
}

std::expected<void, std::string> apply_remote_ingredient_create(db::Connection& connection,
                                                                const records::Ingredient& ingredient, bool keep_stock) {
  // Looking first turns a repeated create into an update, where a plain insert of a stored id
  // would fail. A record without an id skips the lookup and gets a new UUID from the insert.
  if (ingredient.id) {
    auto exists = TRY(stored(connection, *ingredient.id));
    if (exists) return apply_remote_ingredient_update(connection, *ingredient.id, ingredient, keep_stock);
  }
  // keep_stock plays no part here: a new row has no local stock to keep, so it starts from the
  // record's figure.
  TRY(insert_ingredient_row(connection, ingredient));
  return {};
}

std::expected<void, std::string> apply_remote_ingredient_update(db::Connection& connection, std::string_view id,
                                                                const records::Ingredient& ingredient, bool keep_stock) {
  if (keep_stock) {
    // update_ingredient_row reports an unknown id as an error; checking first makes such an event
    // a success that changes nothing.
    auto exists = TRY(stored(connection, id));
    if (!exists) return {};
    TRY(update_ingredient_row(connection, id, ingredient));
    return {};
  }
  auto changed = connection.execute_with(
      "UPDATE ingredients SET name = ?, critical_stock = ?, stokeable = ?, unit = ? WHERE id = ?", ingredient.name,
      ingredient.critical_stock, std::int64_t{ingredient.stokeable ? 1 : 0}, ingredient.unit, id);
  if (!changed) return std::unexpected(changed.error().text());
  // The server's figure, as it stood when it sent the record.
  auto stock = db::stock::set_starting_stock(connection, id, ingredient.stock);
  if (!stock) return std::unexpected(stock.error().text());
  return {};
}

bool ingredient_snapshot_read_at(db::Connection& connection, std::string_view ingredient_id, std::string_view time) {
  auto read_at = connection.query_optional("SELECT read_at FROM ingredient_snapshot_reads WHERE ingredient_id = ?",
                                           [](const db::Row& row) { return row.get<std::string>(0); }, ingredient_id);
  // A failed query counts the same as a missing record.
  if (!read_at || !*read_at) return false;
  auto snapshot = util::parse_rfc3339(util::trim_white_space(**read_at));
  auto moment = util::parse_rfc3339(util::trim_white_space(time));
  if (!snapshot || !moment) return false;
  // Instants are compared, not texts, and equality counts: against a snapshot at 10:00:00Z,
  // 12:00:00+02:00 gives true and 10:00:01Z gives false.
  return *moment <= *snapshot;
}

void record_ingredient_snapshot_reads(const std::set<std::string>& ids, std::optional<util::Instant> read_time) {
  auto connection = db::open_database();
  if (!connection) {
    util::log::error("Full resync: no se pudo anotar la lectura de los insumos: {}", connection.error().text());
    return;
  }
  if (!read_time || ids.empty()) return;
  // The ids travel as one JSON array that json_each expands into rows, so a single statement gives
  // them all the same time, however many there are.
  const std::string array = json::dump_compact(nlohmann::json(ids));
  auto done = connection->execute_with(
      "INSERT OR REPLACE INTO ingredient_snapshot_reads (ingredient_id, read_at) SELECT value, ? FROM json_each(?)",
      util::to_rfc3339_micros_z(*read_time), array);
  if (!done) util::log::error("Full resync: no se pudo anotar la lectura de los insumos: {}", done.error().text());
}

std::optional<std::set<std::string>> resync_ingredients(const std::vector<records::Ingredient>& remote) {
  auto connection = db::open_database();
  if (!connection) {
    resync_line(fmt::format("no se pudo abrir la base local: {}", connection.error().text()));
    return std::nullopt;
  }
  auto local = read_ingredient_rows(*connection);
  if (!local) {
    resync_line(fmt::format("no se pudieron leer los insumos locales: {}", local.error()));
    return std::nullopt;
  }
  // An ingredient without an id takes part in no comparison.
  std::set<std::string> local_ids;
  for (const records::Ingredient& ingredient : *local) {
    if (ingredient.id) local_ids.insert(*ingredient.id);
  }
  // Collects only ids whose stock now comes from the server's list; ingredients already stored
  // keep their own stock and stay out.
  std::set<std::string> created;
  for (const records::Ingredient& ingredient : remote) {
    if (!ingredient.id || local_ids.contains(*ingredient.id)) continue;
    auto inserted = insert_ingredient_row(*connection, ingredient);
    if (!inserted) {
      resync_line(fmt::format("no se pudo insertar el insumo {} ({}): {}", optional_id_debug(ingredient.id),
                              ingredient.name, inserted.error()));
      // No value marks a failed step, unlike an empty set, which means that nothing had to be
      // inserted.
      return std::nullopt;
    }
    created.insert(*ingredient.id);
  }
  return created;
}

}  // namespace belmo::ingredients
