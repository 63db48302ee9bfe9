/*
 * Sorts the outbox rows read for one drain pass into those to drop, those to hold back and a
 * position that limits the sales sent. The decisions are made in memory and come back as ids,
 * copied rows or a position for the caller to act on; only own_order_sale_ids and
 * discard_foreign_order_sales use the database. The set of own sale ids has to be read first,
 * since foreign_order_sales compares against it and its result is what the discard deletes.
 */
#include "outbox/cleanup.hpp"

#include "db/error_log.hpp"
#include "outbox/upload.hpp"
#include "records/entity_kind.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace belmo::outbox {
namespace {

bool starts_with_order(std::string_view id) { return id.starts_with("order-"); }

// Does not look at op: the caller asks only about creates. The dead test matters because
// revive_dead_queue leaves this error text on a row it makes live again, and a live copy must not
// cost its voids.
bool is_charged_elsewhere_copy(const OutboxRow& row) {
  return row.entity == records::kinds::sale && row.dead && starts_with_order(row.entity_id) && row.last_error &&
         row.last_error->find("ORDER_ALREADY_CHARGED") != std::string::npos;
}

// A create the server may already have seen: it was attempted (sent, failed
// or killed) at least once.
bool create_was_attempted(const OutboxRow& row) {
  return row.attempts > 0 || row.last_error.has_value() || row.dead;
}

}  // namespace

bool is_order_sale(const OutboxRow& row) {
  return row.entity == records::kinds::sale && row.op == "create" && starts_with_order(row.entity_id);
}

// Each group is walked as a small state machine. Create 5 (no attempts, ten minutes old), update 6
// and delete 7 of one expense give 5 and 6; the delete is left out of the result. Sales never lose
// a run this way, since a live sale create opens none and a dead one counts as attempted; they
// only lose voids. Ids come out group by group in key order, not in queue order.
std::vector<std::int64_t> unsent_create_delete_rows(const std::vector<OutboxRow>& queue, util::Instant now) {
  // The groups keep the queue order the rows came in.
  std::map<EntityKey, std::vector<const OutboxRow*>> groups;
  for (const auto& row : queue) groups[{row.entity, row.entity_id}].push_back(&row);

  // What each group would drop; a group that another row's payload names
  // drops nothing, which is only looked into (every payload read) when some
  // group has something to drop.
  std::vector<std::pair<const EntityKey*, std::vector<std::int64_t>>> drops;
  for (const auto& [key, rows] : groups) {
    std::vector<std::int64_t> out;
    std::vector<std::int64_t> run;
    bool open = false;
    bool keep = false;  // the run's create must stay (recent or already attempted)
    bool drop_voids = false;
    for (const OutboxRow* row : rows) {
      if (row->op == "create") {
        run.clear();
        open = false;
        if (row->entity == records::kinds::sale && is_charged_elsewhere_copy(*row)) {
          drop_voids = true;
        } else if (row->entity == records::kinds::sale && !row->dead) {
          drop_voids = false;  // a live sale create never opens a run
        } else {
          run.push_back(row->id);
          open = true;
          // A create without created_at is not recent. At 119 seconds old the run is still kept,
          // at 120 it may go.
          const bool recent = !row->dead && row->created_at && (now - *row->created_at) < RECENT_CREATE;
          keep = recent || create_was_attempted(*row);
        }
      } else if (row->op == "delete") {
        if (drop_voids) {
          out.push_back(row->id);
          // drop_voids stays set, so further voids of the same copy go too, until a live create of
          // that sale clears it.
          continue;
        }
        if (open && !keep) out.insert(out.end(), run.begin(), run.end());
        run.clear();
        open = false;
        drop_voids = false;
      } else if (open) {
        run.push_back(row->id);
      }
    }
    // The key pointers stay valid because groups is not changed after it was filled.
    if (!out.empty()) drops.emplace_back(&key, std::move(out));
  }
  std::vector<std::int64_t> out;
  if (drops.empty()) return out;
  std::set<EntityRef> referenced;
  for (const auto& row : queue) {
    // Rows about to be dropped are read as well: an entity named only by the payload of a dropped
    // row is still kept this time.
    for (auto& ref : payload_references(row.entity, row.op, row.payload)) referenced.insert(std::move(ref));
  }
  for (const auto& [key, ids] : drops) {
    if (referenced.contains(EntityRef{key->first, key->second})) continue;
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

std::vector<std::int64_t> dropped_copy_voids(const std::vector<OutboxRow>& queue,
                                             const std::set<std::string, std::less<>>& dropped_sale_ids) {
  std::vector<std::int64_t> out;
  for (const auto& row : queue) {
    if (row.entity == records::kinds::sale && row.op == "delete" && dropped_sale_ids.contains(row.entity_id)) {
      out.push_back(row.id);
    }
  }
  return out;
}

std::expected<std::set<std::string, std::less<>>, db::DbError> own_order_sale_ids(db::Connection& connection) {
  auto ids = TRY(connection.query_all("SELECT sale_id FROM own_order_sales", [](const db::Row& row) { return row.text(0); }));
  return std::set<std::string, std::less<>>(ids.begin(), ids.end());
}

std::vector<OutboxRow> foreign_order_sales(const std::vector<OutboxRow>& queue,
                                           const std::set<std::string, std::less<>>& own_order_sale_ids) {
  std::vector<OutboxRow> out;
  if (own_order_sale_ids.empty()) return out;
  for (const auto& row : queue) {
    if (is_order_sale(row) && !own_order_sale_ids.contains(row.entity_id)) out.push_back(row);
  }
  return out;
}

std::size_t discard_foreign_order_sales(db::Connection& connection, const std::vector<OutboxRow>& foreign) {
  std::size_t deleted = 0;
  for (const auto& row : foreign) {
    db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Warning, db::ErrorOperation::Upload,
                  fmt::format("Outbox #{}: venta {} de una orden cobrada en otra caja, se descarta sin subir", row.id,
                              row.entity_id),
                  db::ErrorContext{.source = "outbox::drain",
                                   .entity = std::string(records::kinds::sale),
                                   .entity_id = row.entity_id});
    auto done = connection.execute_with("DELETE FROM outbox WHERE id = ?", row.id);
    if (!done) {
      util::log::error("Outbox #{}: {} pero no se pudo borrar de la cola: {}", row.id, "venta ajena descartada",
                       done.error().text());
      continue;
    }
    ++deleted;
  }
  return deleted;
}

std::vector<OutboxRow> hold_back_order_sales(std::vector<OutboxRow> ready, bool own_order_sales_known) {
  if (own_order_sales_known) return ready;
  std::erase_if(ready, [](const OutboxRow& row) { return is_order_sale(row); });
  return ready;
}

std::optional<QueuePosition> batch_bound(const std::vector<OutboxRow>& queue) {
  std::optional<QueuePosition> bound;
  for (const auto& row : queue) {
    const bool sale_create = row.entity == records::kinds::sale && row.op == "create";
    if (sale_create) continue;
    // A dead create still counts: its entity may be missing on the server, so later sales wait
    // behind it. Other dead rows are passed over.
    if (row.dead && row.op != "create") continue;
    // A row of an entity that has no resource is never sent (it becomes a
    // dead letter): nothing can depend on it, so it holds no sale back.
    if (!entity_path(row.entity)) continue;
    const QueuePosition position{row.seq, row.id};
    // Compares each blocking row with the least so far, so the queue need not be sorted: rows at
    // (4, 12) and (4, 9) give (4, 9).
    if (!bound || position < *bound) bound = position;
  }
  return bound;
}

}  // namespace belmo::outbox
