/*
 * Settles a sale that the server answered as a duplicate. handle_duplicated_sale splits on the
 * origin: our own earlier upload only gets a log line, while another till's sale is first recorded
 * and then announced to the cashier. Recording is a row of separate statements on the caller's
 * connection, and the table dropped_sale_copies is what later calls look up. The row must be
 * inserted before the charged lines are kept, because those are written by an UPDATE of that row.
 * The remaining functions read order ids out of sale ids, payloads and replies.
 */
#include "outbox/dropped_copies.hpp"

#include "config/store.hpp"
#include "db/sale_rows.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "shell/globals.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "records/entity_kind.hpp"
#include "records/sale_record.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::outbox {

namespace {

// Only 'delete' rows match, so other operations queued for the same sale stay in the outbox.
constexpr std::string_view DROP_VOIDS_SQL =
    "DELETE FROM outbox WHERE entity = ? AND entity_id = ? AND op = 'delete'";
// OR IGNORE lets a copy be recorded again without touching the order id and time of its first row.
constexpr std::string_view RECORD_SQL =
    "INSERT OR IGNORE INTO dropped_sale_copies (sale_id, order_id, dropped_at) VALUES (?, ?, ?)";
// The sale's CREATE events parked while its upload was unanswered.
constexpr std::string_view WAKE_PARKED_SQL =
    "UPDATE parked_events SET woken = 1 WHERE woken = 0 AND module = 'SALE' AND type = 'CREATE' "
    "AND instr(payload, ?) > 0";
// The NULL test makes this a write-once update: a later call, when the sale may already hold the
// server's items, changes no row.
constexpr std::string_view KEEP_CHARGED_SQL =
    "UPDATE dropped_sale_copies SET charged_items = ?, charged_total = ? WHERE sale_id = ? AND charged_items IS NULL";

// Folds absent and empty into one case. duplicated_order_id gives an empty text for a duplicate
// without an order id, and that must be bound as NULL, not as ''.
std::optional<std::string> non_empty(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// "#" + the trimmed order number when the order has a non-blank one, else
// the order id.
std::string order_label(db::Connection* connection, const std::string& order_id) {
  // Without a connection the label falls back to the bare id, so the cashier's message can still
  // be built.
  if (connection == nullptr) return order_id;
  auto number = connection->query_optional(
      "SELECT order_number FROM orders WHERE id = ?",
      [](const db::Row& r) -> std::optional<std::string> {
        if (r.is_null(0)) return std::nullopt;
        return r.text(0);
      },
      order_id);
  // Three layers are peeled in order: the query failed, no such order, the number is NULL. Each of
  // them falls back to the id, and only then is the text itself read with the triple dereference.
  if (!number || !*number || !**number) return order_id;
  const std::string trimmed = util::trim_white_space(***number);
  if (trimmed.empty()) return order_id;
  return "#" + trimmed;
}

// The lines the sale holds now, written on its copy's row once: what this
// till charged, before the sale takes the server's items.
std::expected<void, db::DbError> keep_charged_lines(db::Connection& connection, std::string_view sale_id) {
  const auto lines = TRY(db::sale_rows::lines_of(connection, sale_id));
  // Nothing is written for a sale without lines, so charged_items stays NULL and a later call can
  // still fill it.
  if (lines.empty()) return {};
  nlohmann::json items = nlohmann::json::array();
  std::int64_t total = 0;
  for (const db::SaleItemRow& line : lines) {
    // The same figure goes into the item's JSON and into the sum, so charged_total equals the sum
    // of the totalPrice values. The sum is 64 bits wide because many 32-bit line totals may not
    // fit in 32.
    const std::uint32_t line_total = records::line_total(line.product_unit_price, line.quantity);
    items.push_back({{"productId", line.product_id},
                     {"productName", line.product_name},
                     {"productUnitPrice", line.product_unit_price},
                     {"quantity", line.quantity},
                     {"totalPrice", line_total}});
    total += line_total;
  }
  TRY(connection.execute_with(KEEP_CHARGED_SQL, json::dump_compact(items), total, sale_id));
  return {};
}

}  // namespace

// For example "order-42" gives "42", while "order-" alone is no longer than the prefix and gives
// none.
std::optional<std::string> order_id_of_sale(std::string_view sale_id) {
  if (sale_id.size() <= ORDER_SALE_PREFIX.size() || !sale_id.starts_with(ORDER_SALE_PREFIX)) return std::nullopt;
  return std::string(sale_id.substr(ORDER_SALE_PREFIX.size()));
}

// For example {"id":"order-7","note":"x"} becomes {"id":"order-7","note":"x","orderId":"7"}. Text
// that does not parse to an object with a string id is returned untouched, not reported as an
// error.
std::string add_order_id_from_id_prefix(std::string_view payload) {
  nlohmann::json value = json::parse_bounded(payload);
  if (value.is_discarded() || !value.is_object()) return std::string(payload);
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::string(payload);
  const auto order_id = order_id_of_sale(id->get_ref<const std::string&>());
  // An "orderId" key that is already there wins whatever its value, null included.
  if (!order_id || value.contains("orderId")) return std::string(payload);
  value["orderId"] = *order_id;
  return json::dump_compact(value);
}

// Callers must test the optional, not the text: an empty string still means "duplicated", only
// without a usable order id.
std::optional<std::string> duplicated_order_id(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // When "result" is an object it alone is read, and an "outcome" beside it at the top level is
  // ignored.
  const bool nested = reply.contains("result") && reply["result"].is_object();
  const nlohmann::json& target = nested ? reply["result"] : reply;
  // The key is tested first because reading a missing key of a const object is undefined.
  // Comparing as JSON values lets an outcome that is not a string simply differ instead of
  // throwing.
  if (!target.contains("outcome") || target["outcome"] != nlohmann::json("duplicated")) return std::nullopt;
  if (target.contains("orderId") && target["orderId"].is_string()) return target["orderId"].get<std::string>();
  return std::string();
}

// Can be repeated for the same sale: each call removes voids queued since the last one and wakes
// newly parked events, while the recorded row keeps its first values.
void record_dropped_sale_copy(db::Connection& connection, std::string_view sale_id,
                              std::optional<std::string_view> order_id) {
  if (!sale_id.starts_with(ORDER_SALE_PREFIX)) return;
  // The copy's void must never reach the server.
  if (auto removed = connection.execute_with(DROP_VOIDS_SQL, records::kinds::sale, sale_id); !removed) {
    util::log::error("No se pudo quitar la anulación de la copia descartada {}: {}", sale_id, removed.error().text());
  } else if (*removed > 0) {
    util::log::line(util::log::Stream::Out, util::log::Color::Yellow,
                    fmt::format("Venta {}: copia descartada por el servidor, su anulación no se sube ({} fila(s))",
                                sale_id, *removed));
  }
  // If the row cannot be written the function stops here: the charged lines would have no row to
  // go on, and the parked events stay asleep.
  if (auto recorded = connection.execute_with(RECORD_SQL, sale_id, non_empty(order_id), util::to_rfc3339(util::now()));
      !recorded) {
    util::log::error("No se pudo anotar la copia descartada {}: {}", sale_id, recorded.error().text());
    return;
  }
  // A failure here is only logged, so the server's sale is still woken below.
  if (auto kept = keep_charged_lines(connection, sale_id); !kept) {
    util::log::error("No se pudo anotar lo cobrado en la copia descartada {}: {}", sale_id, kept.error().text());
  }
  // The server's sale read before this answer waits parked: the next pull
  // takes it.
  const std::string needle = json::dump_compact(nlohmann::json(std::string(sale_id)));
  // The needle is the id dumped as JSON, quotes included, so "order-4" does not match a payload
  // that holds "order-42".
  if (auto woken = connection.execute_with(WAKE_PARKED_SQL, needle); !woken) {
    util::log::error("No se pudo despertar la venta del servidor de la copia descartada {}: {}", sale_id,
                     woken.error().text());
  } else if (*woken > 0) {
    request_pull();
  }
}

// Opens no transaction and leaves queued voids and parked events alone. An error after the insert
// is returned with the row still pending in the caller's transaction, which decides whether to
// roll it back.
std::expected<void, db::DbError> keep_charged_copy(db::Connection& connection, std::string_view sale_id,
                                                   std::optional<std::string_view> order_id) {
  if (!sale_id.starts_with(ORDER_SALE_PREFIX)) return {};
  TRY(connection.execute_with(RECORD_SQL, sale_id, non_empty(order_id), util::to_rfc3339(util::now())));
  return keep_charged_lines(connection, sale_id);
}

std::unordered_set<std::string> dropped_sale_ids(db::Connection& connection) {
  auto ids = connection.query_all("SELECT sale_id FROM dropped_sale_copies",
                                  [](const db::Row& r) { return r.get<std::string>(0); });
  // A failed read looks like an empty table, so is_dropped_sale_copy then answers false.
  if (!ids) return {};
  return std::unordered_set<std::string>(ids->begin(), ids->end());
}

bool is_dropped_sale_copy(std::string_view sale_id) {
  auto connection = open_database_for("mirar las copias descartadas");
  if (!connection) return false;
  if (!dropped_sale_ids(*connection).contains(std::string(sale_id))) return false;
  // The lookup also repeats the clean-up for a known copy. Passing no order id loses nothing,
  // since the existing row is not rewritten.
  record_dropped_sale_copy(*connection, sale_id, std::nullopt);
  return true;
}

// ordered_json keeps the keys in the order they are added here.
nlohmann::ordered_json sale_duplicate_dropped_event_json(const SaleDuplicateDroppedEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["saleId"] = event.sale_id;
  out["orderId"] = event.order_id;
  out["message"] = event.message;
  out["businessId"] = event.business_id ? nlohmann::ordered_json(*event.business_id) : nlohmann::ordered_json(nullptr);
  return out;
}

void notify_sale_duplicate_dropped(db::Connection* connection, std::string_view sale_id,
                                   std::optional<std::string_view> order_id, DuplicateOrigin origin) {
  if (origin == DuplicateOrigin::OwnEarlierUpload) return;
  const auto own_order = order_id_of_sale(sale_id);
  if (!own_order) return;
  // The order named by the server is preferred; the one cut from the sale id stands in when the
  // reply named none.
  const std::string order = (order_id && !order_id->empty()) ? std::string(*order_id) : *own_order;
  const std::string message = fmt::format(
      "La orden {} ya había sido cobrada en otra caja; esta venta no se registró en el servidor. Revisa el dinero "
      "recibido.",
      order_label(connection, order));
  // Logged before the handle is looked up, so the warning is in the log even when there is no
  // application to receive the event.
  util::log::warn("[ventas] {}", message);
  const auto handle = shell::try_app_handle();
  if (!handle) return;
  const SaleDuplicateDroppedEvent event{std::string(sale_id), order, message, config::config_business_id()};
  const nlohmann::ordered_json payload = sale_duplicate_dropped_event_json(event);
  // A front end that cannot be told is no reason to fail the upload.
  (void)handle->emit("sale-duplicate-dropped", payload);
}

void handle_duplicated_sale(db::Connection& connection, std::string_view sale_id,
                            std::optional<std::string_view> order_id, DuplicateOrigin origin) {
  if (origin == DuplicateOrigin::OwnEarlierUpload) {
    if (order_id_of_sale(sale_id)) {
      util::log::idle("Venta {}: el servidor ya la tenía de esta misma caja; no es una copia descartada", sale_id);
    }
    return;
  }
  // The row is written before the event goes out, so a listener that reads the table finds it. A
  // failed record does not silence the warning, since record_dropped_sale_copy reports nothing
  // back.
  record_dropped_sale_copy(connection, sale_id, order_id);
  notify_sale_duplicate_dropped(&connection, sale_id, order_id, origin);
}

}  // namespace belmo::outbox
