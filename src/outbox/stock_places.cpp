/*
 * Gives the local stock rows settled by an upload their place at the server's sequence number.
 * place_uploaded_rows picks the work from the entity and op, taking ids from the queue row or its
 * payload, and does nothing for pairs it does not handle. It and place_uploaded_sales get a writer
 * and a transaction of their own through in_transaction, while place_uploaded_sales_in works
 * inside the caller's transaction behind a savepoint. Database failures are logged, and only the
 * savepoint variant also tells its caller, by returning false.
 */
#include "outbox/stock_places.hpp"

#include "db/pool.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "json/bounded.hpp"
#include "json/read.hpp"
#include "records/entity_kind.hpp"
#include "records/inventory.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace belmo::outbox {
namespace {

using PlaceRows = std::function<std::expected<void, db::DbError>(db::Connection&)>;

void report_unplaced(std::string_view what, std::string_view id, std::string_view error) {
  util::log::error("No se pudo ubicar el stock de {} {} en el orden del servidor: {}", what, id, error);
}

// One transaction on a writer of the business's database.
void in_transaction(std::string_view what, std::string_view id, const PlaceRows& place) {
  // The lambda returns nothing, so each `return fail(...)` logs and leaves; the commit is reached
  // only after place succeeded.
  auto fail = [&](const std::string& error) { report_unplaced(what, id, error); };
  auto lease = db::acquire_pooled_writer();
  if (!lease) return fail(lease.error());
  db::Connection& connection = lease->connection();
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return fail(tx.error().text());
  if (auto placed = place(connection); !placed) return fail(placed.error().text());
  if (auto done = tx->commit(); !done) return fail(done.error().text());
}

// The ids of the movements a queued batch of manual movements carries.
std::vector<std::string> movement_ids(std::string_view payload) {
  std::vector<std::string> ids;
  const nlohmann::json body = json::parse_bounded(payload);
  if (!body.is_object()) return ids;
  auto movements = body.find("movements");
  if (movements == body.end() || !movements->is_array()) return ids;
  for (const nlohmann::json& movement : *movements) {
    // An entry without a string id is passed over and the rest are still collected; a payload of
    // another shape gives an empty list.
    if (!movement.is_object()) continue;
    auto id = movement.find("id");
    if (id != movement.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

bool must_read_back(std::string_view entity, std::string_view op) {
  return (entity == records::kinds::sale && op == "delete") ||
         (entity == records::kinds::stock_movement && op == "create");
}

void place_uploaded_rows(std::string_view entity, std::string_view entity_id, std::string_view op,
                         std::string_view payload, std::int64_t seq) {
  if (entity == records::kinds::sale && op == "create") return place_uploaded_sales({std::string(entity_id)}, seq);
  if (entity == records::kinds::sale && op == "delete") {
    return in_transaction(entity, entity_id, [&](db::Connection& c) {
      return db::stock::place_kardex_rows_of(c, "sale_void", entity_id, seq);
    });
  }
  if (entity == records::kinds::stock_movement && op == "create") {
    const std::vector<std::string> ids = movement_ids(payload);
    // Leaves before a writer is taken when there is nothing to place.
    if (ids.empty()) return;
    return in_transaction(entity, entity_id, [&](db::Connection& c) -> std::expected<void, db::DbError> {
      // All ids share one seq and one transaction: TRY leaves the lambda at the first error, so
      // the commit is skipped for the whole batch.
      for (const std::string& id : ids) TRY(db::stock::place_kardex_rows_of(c, "manual", id, seq));
      return {};
    });
  }
  if (entity == records::kinds::recipe && (op == "update" || op == "delete")) {
    // The recipe the sales after it in the server's order deduct by.
    std::string product(entity_id);
    // For a delete these stay empty and the product is the entity id, so the version noted at seq
    // has no components. An update takes both from the payload.
    db::stock::RecipeComponents components;
    if (op == "update") {
      auto recipe = json::deserialize_from_value<records::RemoteRecipe>(json::parse_bounded(payload));
      if (!recipe) return;
      product = recipe->product_id;
      components = records::recipe_quantities(recipe->components);
    }
    return in_transaction(entity, product, [&](db::Connection& c) {
      return db::stock::note_recipe_version(c, product, seq, components);
    });
  }
  if (entity == records::kinds::expense && (op == "create" || op == "update")) {
    return in_transaction(entity, entity_id, [&](db::Connection& c) {
      return db::stock::place_kardex_rows_of(c, "purchase", entity_id, seq);
    });
  }
}

void place_uploaded_sales(const std::vector<std::string>& sale_ids, std::int64_t seq) {
  if (sale_ids.empty()) return;
  // The first id stands for the whole batch in a failure message.
  in_transaction(records::kinds::sale, sale_ids.front(),
                 [&](db::Connection& c) { return db::stock::place_sales(c, sale_ids, seq); });
}

bool place_uploaded_sales_in(db::Connection& connection, const std::vector<std::string>& sale_ids, std::int64_t seq) {
  if (sale_ids.empty()) return true;
  auto savepoint = db::Savepoint::begin(connection);
  if (!savepoint) {
    report_unplaced_sales(sale_ids, savepoint.error().text());
    return false;
  }
  // Rolling back to the savepoint spares what the caller wrote earlier in the transaction, so a
  // false result need not make the caller abandon it.
  if (auto placed = db::stock::place_sales(connection, sale_ids, seq); !placed) {
    // What the placement wrote before it failed goes with it.
    (void)savepoint->rollback();
    report_unplaced_sales(sale_ids, placed.error().text());
    return false;
  }
  if (auto kept = savepoint->release(); !kept) {
    report_unplaced_sales(sale_ids, kept.error().text());
    return false;
  }
  return true;
}

void report_unplaced_sales(const std::vector<std::string>& sale_ids, std::string_view error) {
  // Calling front() on an empty vector is undefined, hence the check.
  if (!sale_ids.empty()) report_unplaced(records::kinds::sale, sale_ids.front(), error);
}

}  // namespace belmo::outbox
