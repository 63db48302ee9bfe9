#include "outbox/sale_batch.hpp"

#include "db/sale_rows.hpp"

#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "db/relaxed_durability.hpp"
#include "db/transaction.hpp"
#include "http/reply_reader.hpp"
#include "http/business_identity.hpp"
#include "http/typed_requests.hpp"
#include "json/dump.hpp"
#include "outbox/batch_body.hpp"
#include "outbox/classify.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/sale_bookkeeping.hpp"
#include "outbox/stock_places.hpp"
#include "records/entity_kind.hpp"
#include "scope/switch_lock.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace belmo::outbox {
namespace {

using Json = nlohmann::json;
using Kind = CommandError::Kind;

constexpr std::string_view kSource = "outbox::drain_sale_batch";

void record_failure_or_log(db::Connection& connection, const OutboxRow& row, std::string_view text) {
  if (auto done = record_failure(connection, row.id, row.attempts + 1, text); !done) {
    util::log::error("No se pudo registrar el fallo de outbox #{}: {}", row.id, done.error().text());
  }
}

// add_order_id_from_id_prefix on the parsed payload: an order's sale whose
// object names no "orderId" gets the order its id names.
void add_order_id_to_parsed(Json& value) {
  if (!value.is_object()) return;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return;
  auto order_id = order_id_of_sale(id->get_ref<const std::string&>());
  if (!order_id || value.contains("orderId")) return;
  value["orderId"] = std::move(*order_id);
}

bool is_not_found(const CommandError& error) {
  return error.is(Kind::NotFound) || (error.is(Kind::HttpStatus) && error.status() == 404);
}

std::vector<OutboxRow> rows_from(const std::vector<OutboxRow>& rows, std::size_t first) {
  return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(first, rows.size())), rows.end()};
}

// The sales of `sale_ids` that wait for a count re-deduction; when the read
// fails, all of them (each is then settled on its own, as it would be
// without the read).
std::vector<std::string> sales_with_pending_rededucts(db::Connection& connection,
                                                      const std::vector<std::string>& sale_ids) {
  if (sale_ids.empty()) return {};
  Json ids = Json::array();
  for (const auto& id : sale_ids) ids.push_back(id);
  auto pending = connection.query_all(
      "SELECT DISTINCT sale_id FROM count_pending_rededucts WHERE sale_id IN (SELECT value FROM json_each(?))",
      [](const db::Row& row) { return row.text(0); }, json::dump_compact(ids));
  if (!pending) return sale_ids;
  std::vector<std::string> ordered;
  for (const auto& id : sale_ids) {
    if (std::find(pending->begin(), pending->end(), id) != pending->end()) ordered.push_back(id);
  }
  return ordered;
}

// The batch's lease trades the writer for an ordinary connection of the same
// file and back (see SaleBatchContext); a failed trade is reported and the
// batch goes on with what the lease holds.
void leave_batch_writer(SaleBatchContext& context) {
  if (context.lease == nullptr) return;
  if (auto left = context.lease->leave_writer(); !left) {
    util::log::error("Outbox: no se pudo cambiar de conexión para el lote: {}", left.error().text());
  }
}

void take_batch_writer(SaleBatchContext& context) {
  if (context.lease == nullptr) return;
  if (auto back = context.lease->take_writer(); !back) {
    util::log::error("Outbox: no se pudo cambiar de conexión para el lote: {}", back.error().text());
  }
}

// Between two slices of the batch's own writes: a writer that waits (a sale
// being recorded) goes in before the next one.
void make_way_between_slices(SaleBatchContext& context) {
  if (context.lease == nullptr || !context.connection.writers_waiting()) return;
  leave_batch_writer(context);
  context.connection.let_waiting_writers_in();
  take_batch_writer(context);
}

constexpr std::string_view DELETE_SETTLED_ROWS_SQL =
    "DELETE FROM outbox WHERE id IN (SELECT value FROM json_each(?))";

// What a run of sliced writes is (write_in_slices).
enum class SlicedWrites { Stamps, Failures, Settlement };

// Runs `write(first, end)` over [0, count) slice by slice (SETTLE_SLICE
// sales) in one write transaction for as long as no other writer waits: when
// one waits at the end of a slice, what is written so far commits, the
// writers waiting go in, and the next slice begins a new transaction. A sale
// recorded meanwhile so waits behind at most one slice and one commit, and
// with nobody waiting the run costs a single commit. `failed(first, end,
// text, begun)` is told of a transaction whose commit failed (`begun`: its
// slices [first, end) are undone) or that could not begin (the slices from
// `first` on are then written all the same, each statement committing on
// its own). A settlement's commits wait for no disk write
// (db/relaxed_durability.hpp), the level switched for each transaction
// alone, since letting the writers in trades the lease's connection.
void write_in_slices(SaleBatchContext& context, SlicedWrites what, std::size_t count,
                     const std::function<void(std::size_t, std::size_t)>& write,
                     const std::function<void(std::size_t, std::size_t, std::string_view, bool)>& failed) {
  const bool relaxed = what == SlicedWrites::Settlement;
  db::Connection& connection = context.connection;
  std::optional<db::RelaxedDurability> relaxing;
  std::optional<db::Transaction> open;
  std::size_t begun_at = 0;
  auto begin = [&](std::size_t first) {
    begun_at = first;
    if (relaxed) relaxing.emplace(connection);
    auto begun = db::Transaction::begin(connection, db::TransactionKind::Immediate);
    if (!begun) {
      relaxing.reset();
      failed(first, count, begun.error().text(), false);
      return;
    }
    open.emplace(std::move(*begun));
  };
  auto commit = [&](std::size_t end) {
    if (!open) return;
    if (what == SlicedWrites::Settlement) BELMO_KILL_POINT("batch-before-settle-commit");
    auto committed = open->commit();
    open.reset();
    relaxing.reset();
    if (!committed) failed(begun_at, end, committed.error().text(), true);
  };
  begin(0);
  for (std::size_t first = 0; first < count; first += SETTLE_SLICE) {
    if (first > 0 && open && context.lease != nullptr && connection.writers_waiting()) {
      commit(first);
      make_way_between_slices(context);
      begin(first);
    }
    write(first, std::min(count, first + SETTLE_SLICE));
  }
  commit(count);
}

// A failed chunk's rows each spend an attempt, in slices (write_in_slices).
// One commit for each row would make a sale recorded meanwhile wait behind a
// chunk's worth of disk syncs.
void record_chunk_failures(SaleBatchContext& context, const std::vector<OutboxRow>& chunk, std::string_view text) {
  db::Connection& connection = context.connection;
  write_in_slices(
      context, SlicedWrites::Failures, chunk.size(),
      [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) record_failure_or_log(connection, chunk[i], text);
      },
      [&](std::size_t first, std::size_t end, std::string_view error, bool begun) {
        if (!begun) return;  // each row then commits on its own, as slowly as before
        for (std::size_t i = first; i < end; ++i) {
          util::log::error("No se pudo registrar el fallo de outbox #{}: {}", chunk[i].id, error);
        }
      });
}

// The first-send stamp of the chunk's sales, in slices (write_in_slices),
// made durable before the request leaves.
void stamp_chunk(SaleBatchContext& context, const std::vector<std::string>& sale_ids, util::Instant sent_at) {
  const std::span<const std::string> ids(sale_ids);
  write_in_slices(
      context, SlicedWrites::Stamps, ids.size(),
      [&](std::size_t first, std::size_t end) {
        const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end));
        if (auto stamped = set_first_sent_at(context.connection, slice, sent_at); !stamped) {
          util::log::error("Outbox: no se pudo anotar la hora de envío del lote: {}", stamped.error().text());
        }
      },
      [&](std::size_t, std::size_t, std::string_view error, bool begun) {
        if (begun) util::log::error("Outbox: no se pudo anotar la hora de envío del lote: {}", error);
      });
}

// Marks the chunk's synced sales, places the ones the server took now (with
// `place_at`) and removes their outbox rows, slice by slice in write
// transactions (write_in_slices): a sale is placed, marked and unqueued in
// the same transaction, so that an uploaded sale is never left synced with
// its row still queued, nor the other way round, and a till that ends before
// a commit finds those sales as they were sent. A statement that fails
// leaves its rows as they were (the row is sent again later and the server
// answers it as a duplicate); the others still commit.
//
// The commits wait for no disk write (see relaxed_durability.hpp): a
// settlement lost only with the system itself leaves its rows queued, the
// drain sends them again and the server answers them as this till's own,
// and a sale's place then comes from its event, which the pull reads. So the
// drain's hold of the write turn is its own work, not the disk's.
void mark_synced_and_delete(SaleBatchContext& context, const std::vector<OutboxRow>& sent,
                            const BatchReplyMatch& match, std::optional<std::int64_t> place_at) {
  db::Connection& connection = context.connection;
  // The two lists go together, one sale for each row (match_batch_reply).
  const std::span<const std::string> sales(match.synced_sales);
  const std::span<const std::int64_t> rows(match.rows_to_delete);
  if (rows.empty()) return;
  const std::unordered_set<std::string_view> accepted(match.accepted_sales.begin(), match.accepted_sales.end());

  // Each slice's lists, written before the turn is taken.
  struct Slice {
    std::string sale_ids;
    std::string row_ids;
    std::vector<std::string> placing;  // the slice's sales the server took now
  };
  std::vector<Slice> slices;
  for (std::size_t first = 0; first < rows.size(); first += SETTLE_SLICE) {
    const std::size_t count = std::min(SETTLE_SLICE, rows.size() - first);
    Slice slice;
    Json ids = Json::array();
    for (const auto& id : sales.subspan(first, count)) {
      ids.push_back(id);
      if (place_at && accepted.contains(id)) slice.placing.push_back(id);
    }
    slice.sale_ids = json::dump_compact(ids);
    Json row_ids = Json::array();
    for (const auto row_id : rows.subspan(first, count)) row_ids.push_back(row_id);
    slice.row_ids = json::dump_compact(row_ids);
    slices.push_back(std::move(slice));
  }
  const std::string synced_at = util::to_rfc3339(util::now());
  // The rows whose removal was written (and is kept unless its commit fails).
  std::vector<bool> deleted(rows.size(), false);
  // Whether the slices are written in a transaction: a sale is placed in its
  // settlement's, or in one of its own when none could begin.
  bool in_transaction = true;

  take_batch_writer(context);
  write_in_slices(
      context, SlicedWrites::Settlement, rows.size(),
      [&](std::size_t first, std::size_t end) {
        const Slice& slice = slices[first / SETTLE_SLICE];
        const std::size_t count = end - first;
        if (!slice.placing.empty()) {
          if (in_transaction) {
            (void)place_uploaded_sales_in(connection, slice.placing, *place_at);
          } else {
            place_uploaded_sales(slice.placing, *place_at);
          }
        }
        auto marked = db::sale_rows::mark_synced_json(connection, slice.sale_ids, synced_at);
        if (!marked) {
          for (const auto& sale_id : sales.subspan(first, count)) {
            util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, marked.error().text());
          }
        }
        // The slice's rows leave the queue in one statement.
        auto done = connection.execute_with(DELETE_SETTLED_ROWS_SQL, slice.row_ids);
        for (std::size_t i = first; i < end; ++i) {
          if (!done) {
            util::log::error("Outbox #{}: {} pero no se pudo borrar de la cola: {}", rows[i], "subió en lote",
                             done.error().text());
          } else {
            deleted[i] = true;
          }
        }
      },
      [&](std::size_t first, std::size_t end, std::string_view error, bool begun) {
        if (!begun) {
          util::log::error(
              "Outbox: no se pudo abrir la transacción del lote subido ({}); las filas se asientan una a una", error);
          in_transaction = false;
          return;
        }
        for (std::size_t s = first; s < end; s += SETTLE_SLICE) report_unplaced_sales(slices[s / SETTLE_SLICE].placing, error);
        for (const auto& sale_id : sales.subspan(first, end - first)) {
          util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, error);
        }
        for (std::size_t i = first; i < end; ++i) {
          if (!deleted[i]) continue;
          deleted[i] = false;
          util::log::error("Outbox #{}: {} pero no se pudo borrar de la cola: {}", rows[i], "subió en lote", error);
        }
      });
  for (const auto& row : sent) {
    if (std::find(rows.begin(), rows.end(), row.id) != rows.end()) forget_queued_row(context.index, row);
  }
}

// Settles the rows of one answered chunk: what the server did not deduct
// and the pending re-deductions of its sales first, then the placement of
// the sales it took, the synced marks and the removal of the rows together,
// then the dropped copies, the rejected and the missing sales.
void settle_reply(SaleBatchContext& context, const std::vector<OutboxRow>& sent,
                  const records::BatchIngestResponse& reply, util::Instant sent_at,
                  std::optional<std::int64_t> placed_at) {
  db::Connection& connection = context.connection;
  BatchReplyMatch match = match_batch_reply(sent, reply);
  const auto skipped = stock_skipped_by_sale(reply);
  const bool skips = std::any_of(match.synced_sales.begin(), match.synced_sales.end(),
                                 [&](const std::string& sale_id) { return skipped.contains(sale_id); });
  // Read before the sales are placed, which writes none of them.
  const std::vector<std::string> rededucting = sales_with_pending_rededucts(connection, match.synced_sales);
  // The sales the server took now stand where it put them. What the server
  // did not deduct and the pending re-deductions are settled on the placed
  // sales, each in a transaction of its own: a chunk that has any is placed
  // first, on its own; any other is placed in its settlement's transaction.
  if (placed_at && (skips || !rededucting.empty())) {
    place_uploaded_sales(match.accepted_sales, *placed_at);
    placed_at.reset();
  }

  for (const auto& sale_id : match.synced_sales) {
    if (auto it = skipped.find(sale_id); it != skipped.end()) note_stock_skipped_by_count(sale_id, it->second);
  }

  for (const auto& sale_id : rededucting) {
    const bool accepted =
        std::find(match.accepted_sales.begin(), match.accepted_sales.end(), sale_id) != match.accepted_sales.end();
    auto deducted = apply_count_rededucts(connection, sale_id, accepted ? std::optional(sent_at) : std::nullopt,
                                          util::clock_skew());
    if (!deducted) {
      util::log::error("[conteo] no se pudo resolver el conteo pendiente de la venta {}: {}", sale_id,
                       deducted.error().text());
    } else if (*deducted != 0) {
      util::log::notice("[conteo] venta {}: el servidor la recibió después del conteo; se descuenta {}", sale_id,
                        *deducted);
    }
  }

  mark_synced_and_delete(context, sent, match, placed_at);

  for (const auto& [sale_id, order_id] : match.dropped_copies) {
    std::optional<std::string_view> order;
    if (order_id) order = *order_id;
    record_dropped_sale_copy(connection, sale_id, order);
    notify_sale_duplicate_dropped(&connection, sale_id, order, DuplicateOrigin::OtherTill);
  }

  for (const auto& [row, message] : match.rejected) {
    const ClassifyFacts facts =
        check_rejection_dependencies(context.index, row, CommandError::api_error(message), connection);
    (void)settle_rejected_sale(connection, row, message, facts);
  }

  for (std::size_t i = 0; i < match.missing_rows.size(); ++i) {
    util::log::warn("Outbox: la venta {} no apareció en la respuesta de /sales/batch, se reintenta",
                    match.missing_sales[i]);
    for (const auto& row : sent) {
      if (row.id == match.missing_rows[i]) {
        record_failure_or_log(connection, row, "La venta no apareció en la respuesta de /sales/batch");
      }
    }
  }
}

}  // namespace

bool pass_business_current(std::string_view business) {
  if (scope::switch_waiting()) return false;
  return http::same_business(http::session_business_for_open(), std::string(business)).has_value();
}

std::optional<std::int64_t> error_http_status(const CommandError& error) {
  switch (error.kind()) {
    case Kind::NotFound:
      return 404;
    case Kind::Unauthorized:
      return 401;
    case Kind::Forbidden:
    case Kind::ForbiddenBecause:
      return 403;
    case Kind::Conflict:
      return 409;
    case Kind::HttpStatus:
      return error.status();
    default:
      return std::nullopt;
  }
}

bool is_connectivity_error(const CommandError& error) {
  if (error.is(Kind::Network) || error.is(Kind::Timeout)) return true;
  return error.is(Kind::HttpStatus) && (error.status() == 429 || error.status() == 502 || error.status() == 504);
}

void forget_queued_row(QueueIndex& index, const OutboxRow& row) {
  auto entry = index.entities.find(EntityKey{row.entity, row.entity_id});
  if (entry == index.entities.end()) return;
  entry->second.erase(QueuePosition{row.seq, row.id});
}

void mark_uploaded_sale_synced(std::string_view sale_id) {
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, pool.error());
    return;
  }
  if (auto done = mark_sale_synced(*pool, sale_id); !done) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, done.error());
  }
}

BatchReplyMatch match_batch_reply(const std::vector<OutboxRow>& sent, const records::BatchIngestResponse& reply) {
  BatchReplyMatch match;
  std::unordered_map<std::string, const OutboxRow*> open;
  open.reserve(sent.size());
  for (const auto& row : sent) open.emplace(row.entity_id, &row);

  for (const auto& rejected : reply.rejected) {
    auto it = open.find(rejected.id);
    if (it == open.end()) continue;
    std::string message = rejected.reason;
    if (rejected.code && *rejected.code == "ORDER_ALREADY_CHARGED") message = *rejected.code + ": " + rejected.reason;
    match.rejected.emplace_back(*it->second, std::move(message));
    open.erase(it);
  }
  auto settle = [&](const std::string& id, bool duplicated) {
    auto it = open.find(id);
    if (it == open.end()) return;
    match.rows_to_delete.push_back(it->second->id);
    match.synced_sales.push_back(id);
    if (!duplicated) match.accepted_sales.push_back(id);
    if (duplicated) {
      for (const auto& detail : reply.duplicated_details) {
        if (detail.id != id) continue;
        // Only a named order says another till charged it; a bare duplicate
        // is this till's own earlier upload of the same sale.
        if (detail.order_id && !detail.order_id->empty()) match.dropped_copies.emplace_back(id, detail.order_id);
        break;
      }
    }
    open.erase(it);
  };
  for (const auto& id : reply.accepted) settle(id, false);
  for (const auto& id : reply.duplicated) settle(id, true);

  std::vector<const OutboxRow*> missing;
  for (const auto& [id, row] : open) missing.push_back(row);
  std::sort(missing.begin(), missing.end(), [](const OutboxRow* a, const OutboxRow* b) {
    return QueuePosition{a->seq, a->id} < QueuePosition{b->seq, b->id};
  });
  for (const OutboxRow* row : missing) {
    match.missing_sales.push_back(row->entity_id);
    match.missing_rows.push_back(row->id);
  }
  return match;
}

std::map<std::string, Json> stock_skipped_by_sale(const records::BatchIngestResponse& reply) {
  std::map<std::string, Json> out;
  if (!reply.stock_skipped_by_count || !reply.stock_skipped_by_count->is_object()) return out;
  for (const auto& [id, value] : reply.stock_skipped_by_count->items()) out.emplace(id, value);
  return out;
}

BatchClaims claim_batch_rows(db::Connection& connection, std::vector<OutboxRow> candidates) {
  BatchClaims out;
  // The claimed rows and their claims, side by side.
  std::vector<OutboxRow> claimed;
  std::vector<DirectAttempt> held;
  Json ids = Json::array();
  for (auto& row : candidates) {
    if (auto claim = try_claim_entity(row.entity, row.entity_id, row.op, row.id)) {
      held.push_back(std::move(*claim));
      ids.push_back(row.id);
      claimed.push_back(std::move(row));
    } else {
      out.waiting.push_back(std::move(row));
    }
  }
  if (claimed.empty()) return out;
  // Checked once the claims are held: from here on no direct attempt can
  // settle these sales, so what is still queued now stays until the batch
  // settles it.
  // Looked up by id (`+entity` keeps the planner off the entity index, which
  // would walk every queued sale for each chunk).
  auto live = connection.query_all(
      "SELECT id, entity_id FROM outbox WHERE id IN (SELECT value FROM json_each(?)) "
      "AND dead_at IS NULL AND +entity = 'sale' AND op = 'create'",
      [](const db::Row& r) { return std::pair{r.int64(0), r.text(1)}; }, json::dump_compact(ids));
  if (!live) {
    // The claims go with `held`: the sales wait for the next pass.
    util::log::error("Outbox: no se pudo releer las ventas del lote ({}); esperan a la próxima vuelta",
                     live.error().text());
    return out;
  }
  const std::unordered_map<std::int64_t, std::string> queued(live->begin(), live->end());
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    auto it = queued.find(claimed[i].id);
    if (it != queued.end() && it->second == claimed[i].entity_id) {
      out.rows.push_back(std::move(claimed[i]));
      out.claims.push_back(std::move(held[i]));
    } else {
      out.gone.push_back(std::move(claimed[i]));  // its claim goes with `held`
    }
  }
  return out;
}

SaleBatchOutcome drain_sale_batch(SaleBatchContext& context, std::vector<OutboxRow> candidates) {
  SaleBatchOutcome outcome;
  db::Connection& connection = context.connection;
  // The candidates not yet claimed start at `next`.
  std::size_t next = 0;
  auto rest = [&] { return rows_from(candidates, next); };
  for (bool first = true; next < candidates.size(); first = false) {
    if (!pass_business_current(context.business)) {
      util::log::plain("Outbox: la sesión cambió de negocio a mitad del lote de ventas, se corta la vuelta");
      outcome.kind = SaleBatchOutcome::Kind::Stop;
      return outcome;
    }
    // After the first chunk the writer is held only for the chunk's writes
    // (its stamp and its settlement), not while its rows are claimed and its
    // payloads read.
    if (!first) leave_batch_writer(context);
    // The chunk's sales are claimed as it is made, up to the limit: a sale a
    // direct attempt is sending waits, one settled since the queue was read
    // is left out, and the sales of later chunks stay free meanwhile.
    std::vector<OutboxRow> chunk;
    std::vector<DirectAttempt> claims;
    // Given back together when the chunk is done with, however it ends.
    struct GiveBackClaims {
      std::vector<DirectAttempt>& claims;
      ~GiveBackClaims() { release_claims(claims); }
    } give_back{claims};
    while (chunk.size() < SALE_BATCH_LIMIT && next < candidates.size()) {
      const std::size_t take = std::min(SALE_BATCH_LIMIT - chunk.size(), candidates.size() - next);
      std::vector<OutboxRow> some(std::make_move_iterator(candidates.begin() + static_cast<std::ptrdiff_t>(next)),
                                  std::make_move_iterator(candidates.begin() + static_cast<std::ptrdiff_t>(next + take)));
      next += take;
      BatchClaims claimed = claim_batch_rows(connection, std::move(some));
      for (const auto& row : claimed.waiting) {
        if (context.wait_for_direct_attempt) context.wait_for_direct_attempt(row);
      }
      for (const auto& row : claimed.gone) forget_queued_row(context.index, row);
      chunk.insert(chunk.end(), std::make_move_iterator(claimed.rows.begin()),
                   std::make_move_iterator(claimed.rows.end()));
      claims.insert(claims.end(), std::make_move_iterator(claimed.claims.begin()),
                    std::make_move_iterator(claimed.claims.end()));
    }
    if (chunk.empty()) continue;
    // The body is written from the stored payloads (batch_body.hpp); one this
    // cannot vouch for is parsed and written back, as every payload once was.
    std::string body = "{\"sales\":[";
    std::vector<OutboxRow> sent;
    std::vector<std::string> sale_ids;
    for (const auto& row : chunk) {
      const std::size_t before = body.size();
      if (!sent.empty()) body += ',';
      if (auto spliced = append_sorted_payload(body, row.payload)) {
        const bool gains_order_id =
            !spliced->has_order_id && (spliced->id_escaped || (spliced->id && order_id_of_sale(*spliced->id)));
        if (!gains_order_id) {
          sent.push_back(row);
          sale_ids.push_back(row.entity_id);
          continue;
        }
        body.resize(before);
        if (!sent.empty()) body += ',';
      }
      Json value;
      std::optional<std::string> unreadable;
      try {
        value = Json::parse(row.payload);
      } catch (const Json::exception& e) {
        unreadable = e.what();
      }
      if (!unreadable) add_order_id_to_parsed(value);
      if (unreadable) {
        body.resize(before);
        const std::string detail = *unreadable;
        db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Parse,
                      fmt::format("Outbox #{}: payload de venta ilegible, se deja en la cola", row.id),
                      db::ErrorContext{.source = std::string(kSource),
                                       .entity = std::string(records::kinds::sale),
                                       .entity_id = row.entity_id,
                                       .http_status = std::nullopt,
                                       .attempt = std::nullopt,
                                       .details = detail});
        record_failure_or_log(connection, row, "Payload de venta ilegible");
        continue;
      }
      body += json::dump_compact(value);
      sent.push_back(row);
      sale_ids.push_back(row.entity_id);
    }
    if (sent.empty()) continue;

    BELMO_KILL_POINT("batch-before-request");
    take_batch_writer(context);
    const util::Instant sent_at = util::now();
    stamp_chunk(context, sale_ids, sent_at);
    body += "]}";
    // No writer waits for the network: the writer is given back for the
    // time of the request.
    leave_batch_writer(context);
    std::optional<std::int64_t> placed_at;
    auto reply = http::request_placed(placed_at, [&] {
      return http::api_post<records::BatchIngestResponse>(context.base_url, "sales/batch", body, true);
    });
    BELMO_KILL_POINT("batch-after-answer");
    if (reply) {
      // The writer is taken once the reply is matched and its reads made.
      settle_reply(context, sent, *reply, sent_at, placed_at);
      continue;
    }
    take_batch_writer(context);
    const CommandError& error = reply.error();
    if (is_not_found(error)) {
      util::log::warn("POST /sales/batch no existe en este backend (404), las ventas suben de a una");
      // The claims go first: each row is claimed again when it is sent.
      claims.clear();
      outcome.one_by_one = std::move(chunk);
      for (std::size_t i = next; i < candidates.size(); ++i) outcome.one_by_one.push_back(std::move(candidates[i]));
      return outcome;
    }
    switch (classify_sync_error(records::kinds::sale, "create", error, ClassifyFacts{})) {
      case SyncErrorClass::Retry: {
        db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Warning, db::ErrorOperation::Upload,
                      fmt::format("POST /sales/batch falló para {} venta(s), se reintentan con backoff", chunk.size()),
                      db::ErrorContext{.source = std::string(kSource),
                                       .entity = std::string(records::kinds::sale),
                                       .entity_id = std::nullopt,
                                       .http_status = error_http_status(error),
                                       .attempt = std::nullopt,
                                       .details = http::command_error_debug_fmt(error)});
        record_chunk_failures(context, chunk, sent_row_error_text(error));
        const bool stop = is_connectivity_error(error);
        if (stop) postpone_rows_without_attempt(connection, rest(), error, [&] { make_way_between_slices(context); });
        catch_up_network_waits_written_late(connection, error);
        if (stop) {
          outcome.kind = SaleBatchOutcome::Kind::Failed;
          outcome.failure = error;
          return outcome;
        }
        break;
      }
      case SyncErrorClass::PauseForSession: {
        util::log::warn("POST /sales/batch: sesión rechazada ({}), {} venta(s) esperan al próximo inicio de sesión",
                        http::command_error_debug_fmt(error), chunk.size());
        const std::string text = outbox_error_text(error);
        for (const auto& row : chunk) {
          if (auto done = postpone_row_with_error(connection, row.id, text); !done) {
            util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row.id, done.error().text());
          }
        }
        outcome.kind = SaleBatchOutcome::Kind::Stop;
        return outcome;
      }
      default:
        util::log::warn("POST /sales/batch rechazó el lote ({}), {} venta(s) suben de a una",
                        http::command_error_debug_fmt(error), chunk.size());
        outcome.one_by_one.insert(outcome.one_by_one.end(), chunk.begin(), chunk.end());
        break;
    }
  }
  return outcome;
}

}  // namespace belmo::outbox
