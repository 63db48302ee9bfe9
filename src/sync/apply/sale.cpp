// Remote sale events. A CREATE brings the backend's sales (other tills'
// sales and the echoes of this till's own) into database.sqlite once each,
// with their recipe deduction. The server keeps one sale per order: when
// its sale of an order this till charged too is another till's (the local
// one is a dropped copy, or the event names another device), the local sale
// becomes the server's (active, its payment, its items) and its deduction
// moves to theirs at the server's place, while the copy's row keeps what
// this till charged. An UPDATE rewrites a stored sale's header and
// carries its credit-note and invoice state to both sales tables; a DELETE
// voids the sale here. The pipeline runs it with outbox writes suppressed,
// so nothing written here is queued for upload.
//
// Every step is safe to run twice: a stored sale is not inserted again, a
// marker whose items already match is left alone, a sale already void stays
// void. An event that fails half way keeps what it wrote and its retry runs
// every step again.
#include "sync/apply/sale_events.hpp"

#include "db/sale_rows.hpp"

#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "db/sale_effects.hpp"
#include "db/sales_database.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "json/debug.hpp"
#include "modules/sales/credit_note.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/remote_update.hpp"
#include "modules/sales/stock_effects.hpp"
#include "modules/sales/void_sale.hpp"
#include "modules/sales/void_server_return.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/rows.hpp"
#include "outbox/sale_bookkeeping.hpp"
#include "records/entity_kind.hpp"
#include "records/sale_record.hpp"
#include "records/sync_event.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

namespace belmo::sync {
namespace {

using http::CommandError;
using util::log::Color;
using util::log::Stream;

std::unexpected<CommandError> unknown() { return std::unexpected(CommandError::unknown()); }

// A pool the event cannot do without; its failure is printed and fails the
// event, to be retried by a later pass.
std::expected<db::SharedPool, CommandError> required_pool(std::expected<db::SharedPool, std::string> pool,
                                                          std::string_view file) {
  if (!pool) {
    util::log::error("[sync] no se pudo abrir {}: {}", file, pool.error());
    return unknown();
  }
  return std::move(*pool);
}

double round_to_millionths(double value) {
  const double rounded = std::round(value * 1'000'000.0) / 1'000'000.0;
  return rounded == 0 ? 0.0 : rounded;  // never "-0" in the stored lines
}

// The sale's deductions take their place in the server's order.
ApplyResult place_sale_at(const db::SharedPool& pool, const std::string& sale_id, std::int64_t seq) {
  constexpr std::string_view kLead = "No se pudo ubicar la venta en el orden del servidor: ";
  auto lease = pool->acquire_writer();
  if (!lease) return http::db_failure(kLead, lease.error());
  db::Connection& c = lease->connection();
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure(kLead, tx.error());
  if (auto placed = db::stock::place_sale(c, sale_id, seq); !placed) return http::db_failure(kLead, placed.error());
  if (auto done = tx->commit(); !done) return http::db_failure(kLead, done.error());
  return {};
}

// Whether the event was written by another till than this one; false when
// either is not known.
bool written_elsewhere(const std::optional<std::string>& created_by) {
  if (!created_by || created_by->empty()) return false;
  const std::optional<std::string> device = config::config_snapshot().device_id;
  return device && !device->empty() && *device != *created_by;
}

// Whether the event says which till wrote it: it names a device, and this
// till knows its own.
bool writer_known(const std::optional<std::string>& created_by) {
  if (!created_by || created_by->empty()) return false;
  const std::optional<std::string> device = config::config_snapshot().device_id;
  return device && !device->empty();
}

// The sale's lines become `items` and its payment method `payment_method`
// (none given keeps the stored one), on the caller's transaction.
std::expected<void, db::DbError> rewrite_lines(db::Connection& c, std::string_view sale_id,
                                               const std::vector<records::SaleItemCreate>& items,
                                               std::optional<std::uint8_t> payment_method) {
  TRY(db::sale_rows::remove_lines(c, sale_id));
  std::vector<records::SaleItem> lines;
  lines.reserve(items.size());
  for (const auto& item : items) lines.push_back(records::active_line(item, util::new_uuid_v4(), sale_id));
  TRY(db::sale_rows::insert_lines(c, lines));
  std::optional<std::int64_t> method;
  if (payment_method) method = *payment_method;
  TRY(db::sale_rows::set_payment_method_if_given(c, sale_id, method));
  return {};
}

// This till's sale of an order, when the server's sale of it is another
// till's: the copy is recorded with what was charged here (once), and the
// sale becomes the server's whole: active (a void of the copy made here
// never reaches the server, so it is undone here as a refused void is), its
// payment method, and its items, with the deduction moved through the stock
// ledger to theirs at the server's place. True when the sale changed.
//
// While this till's own upload of the sale is unanswered and the event
// names no device, nobody here can tell whose the server's sale is: it may
// be this till's own, read back before the reply. The event then fails and
// is parked, nothing written: the "duplicated" answer wakes it
// (outbox/dropped_copies.hpp) and the next pull applies it, as a copy's
// server sale or as this till's own.
std::expected<bool, CommandError> take_server_sale(const db::SharedPool& pool, const std::string& sale_id,
                                                   const records::SaleCreateEvent& incoming,
                                                   std::optional<std::int64_t> seq, bool elsewhere,
                                                   bool writer_named) {
  constexpr std::string_view kLead = "No se pudo tomar la venta del servidor para la copia descartada: ";
  auto lease = pool->acquire_writer();
  if (!lease) return http::db_failure(kLead, lease.error());
  db::Connection& c = lease->connection();
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure(kLead, tx.error());
  if (!elsewhere && !outbox::dropped_sale_ids(c).contains(sale_id)) {
    if (writer_named) return false;  // ours on the server
    auto on_its_way = outbox::has_live_row_of(c, records::kinds::sale, sale_id, "create");
    if (!on_its_way) return http::db_failure(kLead, on_its_way.error());
    if (!*on_its_way) return false;  // answered as ours, or refused for good
    return std::unexpected(CommandError::api_error(
        fmt::format("la venta {} ya está en el servidor y su subida desde esta caja aún no tiene respuesta: se "
                    "aplica cuando la tenga",
                    sale_id)));
  }
  const std::optional<std::string> order_id = outbox::order_id_of_sale(sale_id);
  if (auto kept = outbox::keep_charged_copy(c, sale_id, order_id); !kept) return http::db_failure(kLead, kept.error());

  // The server holds its sale active: a void of the copy made here is
  // undone, its kept stock open again for the move below.
  auto reactivated = db::sale_rows::reactivate(c, sale_id);
  if (!reactivated) return http::db_failure(kLead, reactivated.error());
  if (*reactivated > 0) {
    if (auto reopened = db::sale_effects::reopen_kept_local(c, sale_id); !reopened) {
      return http::db_failure(kLead, reopened.error());
    }
  }
  std::int64_t method_changed = 0;
  if (incoming.sale.payment_method) {
    auto method = db::sale_rows::payment_method_of(c, sale_id);
    if (!method) return http::db_failure(kLead, method.error());
    const std::optional<std::int64_t> server_method = std::int64_t{*incoming.sale.payment_method};
    if (!*method || **method != server_method) {
      auto set = db::sale_rows::set_payment_method_if_given(c, sale_id, server_method);
      if (!set) return http::db_failure(kLead, set.error());
      method_changed = *set;
    }
  }
  const bool header_changed = *reactivated > 0 || method_changed > 0;

  auto old_lines = db::sale_rows::line_keys(c, sale_id);
  if (!old_lines) return http::db_failure(kLead, old_lines.error());
  const std::vector<records::SaleItemCreate>& items = incoming.sale.items;
  std::vector<db::sale_rows::LineKey> new_lines;
  new_lines.reserve(items.size());
  for (const auto& item : items) {
    new_lines.emplace_back(item.product_id, std::int64_t{item.quantity}, std::int64_t{item.product_unit_price});
  }
  std::sort(old_lines->begin(), old_lines->end());
  std::sort(new_lines.begin(), new_lines.end());
  if (*old_lines == new_lines) {
    if (auto committed = tx->commit(); !committed) return http::db_failure(kLead, committed.error());
    return header_changed;
  }

  if (auto rewritten = rewrite_lines(c, sale_id, items, incoming.sale.payment_method); !rewritten) {
    return http::db_failure(kLead, rewritten.error());
  }

  std::vector<std::string> skipped;
  if (incoming.stock_skipped_by_count) {
    for (const auto& [ingredient, quantity] : *incoming.stock_skipped_by_count) skipped.push_back(ingredient);
  }
  auto taken = sales::recipe_lines(c, items, skipped);
  if (!taken) return http::db_failure(kLead, taken.error().error);
  if (auto moved = db::stock::replace_sale_lines(c, sale_id, *taken, seq); !moved) {
    return http::db_failure(kLead, moved.error());
  }
  if (auto committed = tx->commit(); !committed) return http::db_failure(kLead, committed.error());
  return true;
}

// ---- CREATE ----

ApplyResult apply_sale_create(const nlohmann::json& data, const db::SharedPool& pool,
                              const sales::SaleRepository& repository, std::optional<std::int64_t> seq,
                              const std::optional<std::string>& created_by) {
  auto parsed = records::sale_create_or_many_from_json_value(data);
  if (!parsed) {
    // Not a sale anyone can store: counted as applied, never retried.
    util::log::line(Stream::Err, Color::None,
                    fmt::format("Failed to deserialize sale for CREATE sync event: {}", parsed.error().message));
    return {};
  }
  for (const records::SaleCreateEvent& incoming : records::sale_create_events(std::move(*parsed))) {
    const sales::SkippedByCount skipped = sale_event_skipped_by_count(incoming);
    const std::optional<std::string>& id = incoming.sale.id;
    if (!id || id->empty()) {
      util::log::error("Evento CREATE de venta sin id, se omite (no se puede deduplicar): {}",
                       json::debug_text(incoming));
      continue;
    }

    // An archived sale never comes back into database.sqlite: storing it
    // again would deduct its stock a second time. A history that cannot be
    // asked is no proof of absence, so the event fails and is retried.
    auto history = TRY(required_pool(db::get_sales_pool(), db::SALES_DB_FILE));
    auto archived = TRY(sales::sale_exists(history, *id));
    if (archived) continue;

    if (id->starts_with(kOrderSalePrefix)) {
      auto exists = TRY(sales::sale_exists(pool, *id));
      if (exists) {
        auto own = TRY(sales::own_order_sale_ids(pool));
        if (!own.contains(*id)) {
          // The marker this till wrote when another till closed the order.
          auto replaced = TRY(replace_sale_marker(pool, *id, incoming.sale.items, incoming.sale.payment_method));
          if (replaced) {
            util::log::line(Stream::Out, Color::Yellow,
                            fmt::format("[sync] venta {}: el marcador del cierre se reemplazó por la venta real", *id));
          }
        } else {
          auto taken = TRY(take_server_sale(pool, *id, incoming, seq, written_elsewhere(created_by),
                                            writer_known(created_by)));
          if (taken) {
            util::log::line(Stream::Out, Color::Yellow,
                            fmt::format("[sync] venta {}: la orden se cobró antes en otra caja; la venta toma los "
                                        "productos del servidor",
                                        *id));
          }
        }
      }
    }

    auto stored = TRY(sales::store_sale(repository, incoming.sale, false, false, skipped));

    if (!skipped.empty()) {
      nlohmann::json skipped_json = nlohmann::json::object();
      for (const auto& [ingredient, quantity] : skipped) skipped_json[ingredient] = quantity;
      outbox::note_stock_skipped_by_count(stored.id, skipped_json);
    }

    if (auto marked = sales::mark_sale_synced(repository, *id); !marked) {
      util::log::warn("Venta {} recibida por sync pero no se pudo marcar synced_at: {:?}", *id, marked.error());
    }
    if (seq) TRY(place_sale_at(pool, *id, *seq));
  }
  return {};
}

// ---- UPDATE ----

ApplyResult apply_sale_update(const nlohmann::json& data, const sales::SaleRepository& repository) {
  const std::optional<sales::CreditNoteState> credit_note = sales::credit_note_fields(data);
  auto sale = records::sale_from_json_value(data);
  if (!sale) return std::unexpected(CommandError::parse_error());

  TRY(sales::write_remote_sale_update(repository, *sale, credit_note));
  if (sale->electronic_invoice_id) config::mark_invoicing_business();
  return {};
}

// ---- DELETE ----

ApplyResult apply_sale_delete(const nlohmann::json& data, const db::SharedPool& pool) {
  if (!data.is_string()) return std::unexpected(CommandError::parse_error());
  const std::string id = data.get<std::string>();
  auto history = TRY(required_pool(db::get_sales_pool(), db::SALES_DB_FILE));

  // No stock choice: the backend's own stock return settles the stock.
  auto outcome = TRY(sales::void_sale_locally(id, sales::StockAction::Leave, std::nullopt, std::nullopt,
                                              sales::VoidPools{pool, history}));
  if (outcome == sales::kOutcomeVoided) {
    util::log::notice("Venta {} anulada por sync", id);
  } else if (outcome == sales::kOutcomeNotFoundLocally) {
    util::log::line(Stream::Out, Color::Yellow,
                    fmt::format("Venta {} anulada por sync: no existe localmente, nada que hacer", id));
  }
  return {};
}

}  // namespace

sales::SkippedByCount sale_event_skipped_by_count(const records::SaleCreateEvent& sale) {
  sales::SkippedByCount out;
  if (!sale.stock_skipped_by_count) return out;
  for (const auto& [ingredient, quantity] : *sale.stock_skipped_by_count) out.emplace(ingredient, quantity);
  return out;
}

std::expected<bool, CommandError> replace_sale_marker(const db::SharedPool& pool, std::string_view sale_id,
                                                      const std::vector<records::SaleItemCreate>& items,
                                                      std::optional<std::uint8_t> payment_method) {
  constexpr std::string_view kLead = "No se pudo reemplazar el marcador de venta: ";
  auto lease = pool->acquire();
  if (!lease) return http::db_failure(kLead, lease.error());
  db::Connection& c = lease->connection();
  // Dropped (rolled back) on every early return.
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure(kLead, tx.error());

  using Line = db::sale_rows::LineKey;  // product, quantity, unit price
  auto old_lines = db::sale_rows::line_keys(c, sale_id);
  if (!old_lines) return http::db_failure(kLead, old_lines.error());
  std::vector<Line> new_lines;
  new_lines.reserve(items.size());
  for (const auto& item : items) {
    new_lines.emplace_back(item.product_id, std::int64_t{item.quantity}, std::int64_t{item.product_unit_price});
  }
  std::vector<Line> old_sorted = *old_lines;
  std::vector<Line> new_sorted = new_lines;
  std::sort(old_sorted.begin(), old_sorted.end());
  std::sort(new_sorted.begin(), new_sorted.end());
  if (old_sorted == new_sorted) return false;  // names are not compared

  // The open local stock effect follows the stock.
  auto stored_lines = sales::read_open_local_effect_lines(c, sale_id);
  if (!stored_lines) return http::db_failure(kLead, stored_lines.error());
  const bool loaded = stored_lines->has_value();
  std::map<std::string, double> effect;
  if (loaded) effect = sales::parse_effect_lines(**stored_lines).value_or(std::map<std::string, double>{});

  // The old items give their stock back, the new ones take theirs; the
  // stock follows where the sale stands in the order of the stock's rows.
  std::map<std::string, double> taken;
  auto move_stock = [&](const std::vector<Line>& lines, double sign) -> std::expected<void, db::DbError> {
    for (const auto& [product_id, quantity, price] : lines) {
      (void)price;
      auto recipe = TRY(sales::product_recipe(c, product_id));
      for (const auto& [ingredient, per_unit] : recipe) {
        const double delta = static_cast<double>(quantity) * (per_unit * sign);
        taken[ingredient] -= delta;
        if (loaded) effect[ingredient] = round_to_millionths(effect[ingredient] - delta);
      }
    }
    return {};
  };
  if (auto moved = move_stock(*old_lines, 1.0); !moved) return http::db_failure(kLead, moved.error());
  if (auto moved = move_stock(new_lines, -1.0); !moved) return http::db_failure(kLead, moved.error());

  if (loaded) {
    auto written = sales::write_effect_lines(c, sale_id, sales::effect_lines_json(effect));
    if (!written) return http::db_failure(kLead, written.error());
  }
  if (auto moved = db::stock::move_by_sale_lines(c, sale_id, taken); !moved) {
    return http::db_failure(kLead, moved.error());
  }
  if (auto rewritten = rewrite_lines(c, sale_id, items, payment_method); !rewritten) {
    return http::db_failure(kLead, rewritten.error());
  }
  if (auto committed = tx->commit(); !committed) return http::db_failure(kLead, committed.error());
  return true;
}

ApplyResult apply_sale_event(const records::Event& event) {
  auto pool = TRY(required_pool(db::get_pool(), "database.sqlite"));
  const sales::SaleRepository repository(pool);
  switch (event.type) {
    case records::SyncEventType::CREATE:
      return apply_sale_create(event.data, pool, repository, event.seq, event.created_by);
    case records::SyncEventType::UPDATE: return apply_sale_update(event.data, repository);
    case records::SyncEventType::DELETE:
      return apply_sale_delete(event.data, pool);
    case records::SyncEventType::EXTRA:
    case records::SyncEventType::Unknown: break;
  }
  util::log::plain("Evento no manejado en sales");
  return {};
}

}  // namespace belmo::sync
