/*
 * Keeps the local sales data in step with what the server did to each sale, and builds what a void
 * or an order finish sends. On the upload side it writes the synced time and the first send time,
 * then corrects stock around a count: skipped ingredients leave the sale's effect, and pending
 * re-deductions are applied or dropped. Both corrections read their rows inside an immediate
 * transaction and write before its commit, so two runs for one sale cannot work from the same old
 * state. Void and finish lookups ask the open database first and the sales history second.
 */
#include "outbox/sale_bookkeeping.hpp"

#include "db/sale_effects.hpp"
#include "db/sale_rows.hpp"

#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/dump.hpp"
#include "records/stock_quantities.hpp"
#include "util/text.hpp"

#include "db/transaction.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "db/stock_ledger.hpp"
#include "http/db_failure.hpp"
#include "outbox/queue.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/url.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <set>

namespace belmo::outbox {
namespace {

using Json = nlohmann::json;

// Text that cannot be parsed is not reported here. Callers test the type of the value they get
// before using it.
Json parse_or_discarded(std::string_view text) { return json::parse_bounded(text); }

// Rounds away binary noise left by summing: 0.1 + 0.2 is 0.30000000000000004 and comes back as
// 0.3.
double round6(double value) { return std::round(value * 1e6) / 1e6; }

// Both a pool that did not open and a failed read are logged and become an empty result, which
// lets the caller go on to the next file. An empty result therefore does not prove that the sale
// is absent.
std::optional<SaleForVoid> lookup_in(const std::expected<db::SharedPool, std::string>& pool, std::string_view sale_id,
                                     std::string_view label) {
  if (!pool) {
    util::log::error("Anular venta ({}): {}", label, pool.error());
    return std::nullopt;
  }
  auto sale = find_sale_for_void(*pool, sale_id);
  if (!sale) {
    util::log::error("Anular venta ({}): {}", label, sale.error().text());
    return std::nullopt;
  }
  return std::move(*sale);
}

}  // namespace

std::expected<void, http::CommandError> mark_sale_synced(const db::SharedPool& pool, std::string_view sale_id) {
  if (!pool) return http::db_step_failure("marcar la venta como sincronizada", "sin pool de la base de datos");
  auto lease = pool->acquire();
  if (!lease) return http::db_step_failure("marcar la venta como sincronizada", lease.error());
  return mark_sale_synced(lease->connection(), sale_id);
}

std::expected<void, http::CommandError> mark_sale_synced(db::Connection& connection, std::string_view sale_id) {
  auto done = db::sale_rows::mark_synced(connection, sale_id, util::to_rfc3339(util::now()));
  if (!done) return http::db_step_failure("marcar la venta como sincronizada", done.error());
  return {};
}

// The ids travel as one JSON array, so one call stamps the whole list with the same instant. An
// empty list returns before touching the database.
std::expected<void, db::DbError> set_first_sent_at(db::Connection& connection, const std::vector<std::string>& sale_ids,
                                                   util::Instant at) {
  if (sale_ids.empty()) return {};
  Json ids = Json::array();
  const json::DisposeAtExit dispose_ids(ids);  // freed without allocating, also when memory ran out
  for (const auto& id : sale_ids) ids.push_back(id);
  TRY(db::sale_effects::stamp_first_sent_of(connection, json::dump_compact(ids), util::to_rfc3339(at)));
  return {};
}

std::optional<Json> stock_skipped_by_count_of(const Json& reply) {
  const Json* holder = &reply;
  // A "result" object replaces the reply as the place to look, even when it lacks the key:
  // {"stockSkippedByCount": {"a": 1}, "result": {}} gives nothing. A "result" that is null or of
  // another type leaves the search on the reply itself.
  if (reply.is_object()) {
    if (auto result = reply.find("result"); result != reply.end() && result->is_object()) holder = &*result;
  }
  if (!holder->is_object()) return std::nullopt;
  auto skipped = holder->find("stockSkippedByCount");
  if (skipped == holder->end() || !skipped->is_object()) return std::nullopt;
  return *skipped;
}

// Example: lines {"a": 2, "b": 1}, no server ingredients and skipped {"a": 5} end as lines {"b":
// 1} and server ingredients ["a"], with -2 for "a" handed to the stock ledger. The amount comes
// from the stored line, not from the 5 in the reply. Repeating the call with the same reply finds
// "a" already among the server ingredients and changes nothing, so stock is not moved twice.
void note_stock_skipped_by_count(std::string_view sale_id, const Json& skipped) {
  if (!skipped.is_object() || skipped.empty()) return;
  auto fail = [&](const std::string& error) {
    util::log::error("[conteo] no se pudo anotar lo que el servidor saltó en la venta {}: {}", sale_id, error);
  };
  auto lease = db::acquire_pooled_writer();
  if (!lease) return fail(lease.error());
  db::Connection* connection = &lease->connection();
  // Immediate takes the write lock before the effect is read. With a later lock, another writer
  // could change the lines between this read and the update, and that change would be overwritten.
  auto tx = db::Transaction::begin(*connection, db::TransactionKind::Immediate);
  if (!tx) return fail(tx.error().text());
  auto effect = connection->query_optional(
      "SELECT lines, server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
      [](const db::Row& row) { return std::pair{row.text(0), row.text(1)}; }, sale_id);
  if (!effect) return fail(effect.error().text());
  if (!*effect) return;  // no stock effect stored for this sale: nothing to move
  Json lines = parse_or_discarded((*effect)->first);
  // Searching and erasing by key below need an object; erasing by key on another JSON type throws.
  if (!lines.is_object()) lines = Json::object();
  Json server = parse_or_discarded((*effect)->second);
  std::set<std::string> server_ids;
  if (server.is_array()) {
    for (const auto& id : server) {
      if (id.is_string()) server_ids.insert(id.get<std::string>());
    }
  }
  std::vector<std::string> moved;
  std::map<std::string, double> given_back;  // what the sale no longer deducts
  // Only what the server really skipped counts: positive quantities.
  for (const auto& [ingredient, quantity] : records::quantity_map_from_json(skipped)) {
    (void)quantity;
    bool was_line = false;
    if (auto line = lines.find(ingredient); line != lines.end() && line->is_number()) {
      // Negated, because the ledger is told how the sale's deduction changes: the whole line goes
      // away. A line that is not a number is still erased below but moves no stock.
      given_back[ingredient] -= line->get<double>();
      was_line = true;
    }
    // An ingredient with no line is still recorded when the server list lacks it. The insert
    // result keeps ids that were already listed out of `moved`.
    if (lines.erase(ingredient) > 0 || was_line || !server_ids.contains(ingredient)) {
      if (server_ids.insert(ingredient).second) moved.push_back(ingredient);
    }
  }
  // Leaves without a commit, as there is nothing to store.
  if (moved.empty()) return;
  Json server_out = Json::array();
  for (const auto& id : server_ids) server_out.push_back(id);
  auto done = db::sale_effects::set_lines_and_server_ingredients(*connection, sale_id, json::dump_compact(lines),
                                                                 json::dump_compact(server_out));
  if (!done) return fail(done.error().text());
  // Shares the transaction with the new lines: if the stock move fails, the function returns
  // before the commit, so the effect cannot lose a line while the stock keeps its deduction.
  if (auto given = db::stock::move_by_sale_lines(*connection, sale_id, given_back); !given) {
    return fail(given.error().text());
  }
  if (auto ok = tx->commit(); !ok) return fail(ok.error().text());
  std::string list;
  for (const auto& id : moved) list += (list.empty() ? "" : ", ") + id;
  util::log::plain("[conteo] venta {}: el servidor no descontó {} (anterior al conteo); anularla no los devuelve",
                   sale_id, list);
}

std::expected<double, db::DbError> apply_count_rededucts(db::Connection& connection, std::string_view sale_id,
                                                         std::optional<util::Instant> received_at,
                                                         std::chrono::milliseconds skew) {
  // Most sales wait for no count: a plain read settles them without a write.
  auto any_pending = TRY(connection.query_one(
      "SELECT EXISTS(SELECT 1 FROM count_pending_rededucts WHERE sale_id = ?)",
      [](const db::Row& row) { return row.int64(0) != 0; }, sale_id));
  if (!any_pending) return 0.0;
  // The rows are read again under the write lock, since the check above ran outside it. If another
  // run settled the sale in between, the list is empty and the result is 0.
  auto tx = TRY(db::Transaction::begin(connection, db::TransactionKind::Immediate));
  struct Pending {
    std::string ingredient_id;
    double quantity = 0;
    std::string count_received_at;
  };
  auto rows = TRY(connection.query_all(
      "SELECT ingredient_id, quantity, count_received_at FROM count_pending_rededucts WHERE sale_id = ? "
      "ORDER BY ingredient_id",
      [](const db::Row& row) { return Pending{row.text(0), row.real(1), row.text(2)}; },
      sale_id));
  double total = 0;
  if (received_at) {
    const util::Instant reference = util::shifted(*received_at, skew);
    for (const auto& line : rows) {
      // The comparison is strict. With no skew and a receipt at 10:00:00, a count received at
      // 09:59:59 is deducted and one at 10:00:00 is not.
      auto counted = util::parse_rfc3339(line.count_received_at);
      // A count whose time cannot be read is not deducted: the sale may
      // predate it, and deducting twice is worse than not at all.
      if (!counted || !(*counted < reference) || line.quantity == 0) continue;
      TRY(db::stock::change_now(connection, line.ingredient_id, -line.quantity));
      total += line.quantity;
    }
  }
  if (!rows.empty()) {
    // Deletes the skipped lines too, including those with an unreadable time, so a later call
    // finds nothing pending and cannot deduct again. Being in the same transaction as the stock
    // changes, the deletion and the deductions take effect together.
    TRY(db::sale_effects::forget_pending_rededucts_of_sale(connection, sale_id));
  }
  TRY(tx.commit());
  // Only the returned total is rounded; the stock changes above used the stored quantities as they
  // are.
  return round6(total);
}

void resolve_count_rededucts(std::string_view sale_id) {
  auto fail = [&](const std::string& error) {
    util::log::error("[conteo] no se pudo resolver el conteo pendiente de la venta {}: {}", sale_id, error);
  };
  auto lease = db::acquire_pooled();
  if (!lease) return fail(lease.error());
  // The current time stands for the receipt time, so this must run soon after the server accepts
  // the sale. A long delay would let a count made after the real receipt pass as an earlier one
  // and be deducted.
  auto deducted = apply_count_rededucts(lease->connection(), sale_id, util::now(), util::clock_skew());
  if (!deducted) return fail(deducted.error().text());
  if (*deducted != 0) {
    util::log::notice("[conteo] venta {}: el servidor la recibió después del conteo; se descuenta {}", sale_id,
                      *deducted);
  }
}

// `pool` is used without a null check, so the caller must pass one that is open. A missing invoice
// hint reads as not invoiced.
std::expected<std::optional<SaleForVoid>, db::DbError> find_sale_for_void(const db::SharedPool& pool,
                                                                         std::string_view sale_id) {
  auto lease = TRY(pool->acquire());
  auto facts = TRY(db::sale_rows::void_facts(*lease, sale_id));
  if (!facts) return std::nullopt;
  return SaleForVoid{facts->status.value_or(1), std::move(facts->created_at), std::move(facts->electronic_invoice_id),
                     facts->invoiced_hint.value_or(0) != 0};
}

std::optional<SaleForVoid> lookup_sale_for_void(std::string_view sale_id) {
  // A failed read of the hot table also falls through to the history, so a sale held only in the
  // hot table then comes back as not found.
  if (auto hot = lookup_in(db::get_pool(), sale_id, "buscar en la tabla caliente")) return hot;
  return lookup_in(db::get_sales_pool(), sale_id, "buscar en el histórico");
}

// With restoreStock true and voidedAt " 10:00 ", the query is
// "?restoreStock=true&voidedAt=10%3A00" and the body holds the trimmed, unencoded "10:00". With
// voidedAt alone there is a query but no body. Fields of the wrong type count as absent, and the
// time's format is not checked.
SaleVoidRequest sale_void_request(const Json& payload) {
  SaleVoidRequest request;
  std::optional<bool> restore;
  std::optional<std::string> voided_at;
  if (payload.is_object()) {
    if (auto it = payload.find("restoreStock"); it != payload.end() && it->is_boolean()) restore = it->get<bool>();
    // A blank void time is left out, as if none was given.
    if (auto it = payload.find("voidedAt"); it != payload.end() && it->is_string()) {
      std::string text = util::trim_white_space(it->get<std::string>());
      if (!text.empty()) voided_at = std::move(text);
    }
  }
  std::vector<std::string> parts;
  if (restore) parts.push_back(fmt::format("restoreStock={}", *restore));
  if (voided_at) parts.push_back(fmt::format("voidedAt={}", util::percent_encode_unreserved(*voided_at)));
  for (std::size_t i = 0; i < parts.size(); ++i) request.query += (i == 0 ? "?" : "&") + parts[i];
  if (restore) {
    Json body = Json::object();
    body["restoreStock"] = *restore;
    if (voided_at) body["voidedAt"] = *voided_at;
    request.body = json::dump_compact(body);
  }
  return request;
}

std::expected<Json, db::DbError> sale_payment_and_origin(std::string_view order_id, const Json& payload,
                                                         db::Connection& connection) {
  if (payload.is_object()) {
    if (auto it = payload.find("saleId"); it != payload.end() && it->is_string() && !it->get<std::string>().empty()) {
      return payload;
    }
  }
  // The order's own sale is found by this id alone: order "42" is looked up as "order-42" in all
  // the places below.
  const std::string sale_id = "order-" + std::string(order_id);
  auto finish_body = [&](std::int64_t method) {
    Json body = Json::object();
    body["paymentMethod"] = method;
    body["saleId"] = sale_id;
    return body;
  };
  // A method the server could not read as one byte (NULL, or out of range)
  // goes as 0, the same as a sale recorded without one.
  auto method_in = [&](db::Connection& c) -> std::expected<std::optional<std::int64_t>, db::DbError> {
    auto stored = TRY(db::sale_rows::payment_method_of(c, sale_id));
    if (!stored) return std::nullopt;
    const std::int64_t value = stored->value_or(0);
    return value >= 0 && value <= 255 ? value : std::int64_t{0};
  };
  auto method = TRY(method_in(connection));
  if (method) return finish_body(*method);
  // The sale may have been archived while its order's finish waited: the
  // history holds its method. One that cannot be asked fails the body, so
  // the finish waits rather than go without the sale.
  auto history = db::get_sales_pool();
  if (!history) return std::unexpected(db::DbError::layer(db::ErrorKind::Misuse, history.error()));
  method = TRY(db::with_connection(*history, method_in));
  if (method) return finish_body(*method);
  // Asked last, because this table can only confirm that the sale is ours: a method stored in
  // either file must win over the 0 sent here.
  auto own = TRY(connection.query_one(
      "SELECT EXISTS(SELECT 1 FROM own_order_sales WHERE sale_id = ?1)",
      [](const db::Row& row) { return row.int64(0) != 0; }, sale_id));
  if (own) return finish_body(0);
  return Json::object();
}

}  // namespace belmo::outbox
