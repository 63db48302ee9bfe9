#include "modules/sales/record_sale.hpp"

#include "db/sale_order_rows.hpp"
#include "db/sale_rows.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "json/write.hpp"
#include "modules/sales/repository.hpp"
#include "modules/sales/stock_effects.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace belmo::sales {

std::string stored_created_at(const std::optional<std::string>& given, util::Instant now) {
  return given ? *given : util::to_rfc3339(now);
}

std::uint8_t stored_payment_method(const std::optional<std::uint8_t>& given) { return given.value_or(0); }

records::Sale new_sale_record(const records::SaleCreate& sale, std::string_view sale_id, std::string_view created_at,
                              const std::vector<std::string>& item_ids) {
  records::Sale out;
  // Every stored field of a new sale: a new column of the sale's table asks
  // for its case here.
  using Field = records::SaleColumnField;
  for (const records::SaleColumn& column : records::sale_columns()) {
    switch (column.field) {
      case Field::Id: out.id = std::string(sale_id); break;
      case Field::CreatedAt: out.created_at = std::string(created_at); break;
      case Field::Status: out.status = 1; break;
      case Field::PaymentMethod: out.payment_method = stored_payment_method(sale.payment_method); break;
      case Field::Note: out.note = sale.note; break;
      case Field::Destination: out.destination = sale.destination; break;
      case Field::OrderNumber:          // none until the backend gives one
      case Field::ElectronicInvoiceId:  // none until the sale is invoiced
      case Field::CreditNoteStatus:
      case Field::CreditNoteError:
      case Field::SaleTotal:
      case Field::SyncedAt:
      case Field::InvoicedHint:
      case Field::CreatedAtUtc: break;  // written by the insert from created_at
    }
  }
  out.items.reserve(sale.items.size());
  for (std::size_t i = 0; i < sale.items.size(); ++i) {
    std::string id = i < item_ids.size() ? item_ids[i] : std::string();
    out.items.push_back(records::active_line(sale.items[i], std::move(id), sale_id));
  }
  return out;
}

namespace {

constexpr std::string_view SOURCE = "create_sale";

// The sale as a failure's report names it (made only for a report).
std::string sale_data_of(std::string_view sale_id) { return fmt::format("sale_id: {}", sale_id); }

bool is_duplicate(const db::DbError& error) {
  return error.message.find("UNIQUE constraint failed: sales.id") != std::string::npos ||
         error.extended_code == 1555 || error.extended_code == 2067;
}

// The steps of recording a sale, each on the sale's connection inside its
// transaction. A failure is reported here and comes back ready to return;
// the transaction is rolled back when the caller drops it.

// The sale's row and its lines, through the owner of the sale rows. Gives
// false for a sale whose id is stored already (nothing written).
// `created_at_utc`: the compared copy of the sale's time when the caller has
// it (empty: the insert makes it).
Result<bool> record_rows(db::Connection& c, const records::Sale& record, bool method_stated,
                         std::string_view created_at_utc) {
  auto inserted = db::sale_rows::insert(
      c, records::SaleStore::Main,
      records::StoredSale{.sale = record, .method_stated = method_stated, .created_at_utc = created_at_utc});
  if (!inserted) {
    if (!is_duplicate(inserted.error())) {
      return report_db_failure(db::ErrorOperation::Insert, "Insert sale error: ", SOURCE, "sales",
                               sale_data_of(record.id), inserted.error());
    }
    return false;
  }
  if (auto lines = db::sale_rows::insert_lines(c, record.items); !lines) {
    return report_db_failure(db::ErrorOperation::Insert, "Insert sale item error: ", SOURCE, "sale_items",
                             sale_data_of(record.id), lines.error());
  }
  return true;
}

// The recipe deduction: the sale's stock effect and the stock it moves,
// through the stock's owner. The effect carries `first_sent_at` when given
// (see stamp_first_send); gives whether it does.
Result<bool> deduct_stock(db::Connection& c, const records::SaleCreate& sale, const std::string& sale_id,
                          const std::string& created_at, bool check_ingredients,
                          const SkippedByCount& skipped_by_count, const std::string& now_text,
                          std::optional<std::string_view> first_sent_at) {
  std::vector<std::string> skipped;
  skipped.reserve(skipped_by_count.size());
  for (const auto& [ingredient, quantity] : skipped_by_count) skipped.push_back(ingredient);
  auto lines = recipe_lines(c, sale.items, skipped);
  if (!lines) {
    return report_db_failure(db::ErrorOperation::Select, "Recipe lookup error: ", SOURCE, "recipes",
                             "product_id: " + lines.error().product_id, lines.error().error);
  }
  std::set<std::string> held;
  if (check_ingredients) {
    for (const auto& [ingredient, quantity] : *lines) {
      auto found = c.query_optional("SELECT 1 FROM ingredients WHERE id = ?",
                                    [](const db::Row& r) { return r.int64(0); }, ingredient);
      if (!found) return http::db_failure("Ingredient lookup error: ", found.error());
      if (found->has_value()) held.insert(ingredient);
    }
  }
  const db::SaleStockEffect effect = db::stock_effect_source_map(*lines, check_ingredients, held);
  // The effect is written with its place in the order of the stock's rows
  // (after everything the server has placed, until it places the sale
  // itself), and its lines move the stock there.
  const std::string lines_text = db::stock_effect_lines_json(effect);
  const std::string server_text = db::stock_effect_server_ingredients_json(effect);
  auto recorded = db::stock::record_sale_effect(
      c, sale_id, db::stock::NewSaleEffect{lines_text, effect.source, now_text, server_text, created_at, first_sent_at},
      effect.lines);
  if (!recorded) {
    if (recorded.error().step == db::stock::SaleEffectFailure::Step::Insert) {
      return http::db_failure("Anular venta (anotar sale_stock_effects): ", recorded.error().error);
    }
    return report_db_failure(db::ErrorOperation::Update, "Update ingredient stock error: ", SOURCE, "ingredients",
                             sale_data_of(sale_id), recorded.error().error);
  }
  return *recorded;
}

// A sale made here from one of this till's orders: only this till uploads
// it.
Result<void> mark_own_order(db::Connection& c, const std::string& sale_id, const std::string& now_text) {
  if (sale_id.size() < 6 || !sale_id.starts_with("order-")) return {};
  auto marked = c.execute_with("INSERT OR IGNORE INTO own_order_sales (sale_id, created_at) VALUES (?, ?)", sale_id,
                               now_text);
  if (!marked) {
    return report_db_failure(db::ErrorOperation::Insert, "Insert own_order_sales error: ", SOURCE, "own_order_sales",
                             sale_data_of(sale_id), marked.error());
  }
  return {};
}

// The upload row, due at once, noted in the command scope; `payload` is
// the sale's upload JSON, `now_text` the stored form of `now`.
Result<void> queue_upload(db::Connection& c, const records::Sale& record, std::string_view payload, util::Instant now,
                          std::string_view now_text) {
  outbox::EnqueueFailure failure;
  auto queued = outbox::enqueue(c, {records::kinds::sale, record.id, "create", payload},
                                {.created_at = now, .next_attempt_at = now, .note_in_scope = true,
                                 .failure = &failure, .created_at_text = now_text});
  if (!queued) {
    const bool at_seq = failure.step == outbox::EnqueueFailure::Step::Seq;
    return report_db_failure(db::ErrorOperation::Insert, at_seq ? "Outbox seq error: " : "Insert outbox error: ",
                             SOURCE, "outbox", sale_data_of(record.id), failure.error);
  }
  return {};
}

// The first-send stamp of a sale whose own push follows goes in with the
// sale's stock effect, in the sale's own transaction, at the moment the sale
// is recorded: its commit puts the stamp on the disk with the sale, so the
// push needs no durable commit of its own before its request leaves (and
// takes no turn at the write gate for it). A stamp that could not be written
// to an effect already here is written by the push itself; a failure that
// broke the transaction fails its commit, as any of the sale's statements
// would.
bool stamp_first_send(bool is_local, DrainWake wake) { return is_local && wake == DrainWake::ByOwnPush; }

}  // namespace

Result<records::Sale> SaleRepository::insert_sale(const records::SaleCreate& sale, bool is_local,
                                                  bool check_ingredients,
                                                  const SkippedByCount& skipped_by_count, DrainWake wake,
                                                  std::optional<std::string>* text, bool* first_send_stamped) const {
  if (first_send_stamped != nullptr) *first_send_stamped = false;
  const util::Instant now = util::now();
  const std::string now_text = util::to_rfc3339(now);
  // The line ids and, when the caller gave none, the sale's own, drawn from
  // one read of the system's randomness.
  std::vector<std::string> ids = util::new_uuids_v4(sale.items.size() + (sale.id ? 0 : 1));
  std::string drawn_id;
  if (!sale.id) {
    drawn_id = std::move(ids.back());
    ids.pop_back();
  }
  const std::string sale_id = sale.id ? *sale.id : std::move(drawn_id);
  // stored_created_at, with the text of `now` made once.
  const std::string created_at = sale.created_at ? *sale.created_at : now_text;
  // The sale as it is stored and uploaded.
  records::Sale record = new_sale_record(sale, sale_id, created_at, ids);

  bool recorded = false;
  // The answer, read inside the sale's own transaction: it sees what the
  // sale wrote, and costs no read transaction of its own after the commit.
  std::optional<records::Sale> read_back;
  // The read-back found the rows as `record` wrote them: the record is the
  // answer, and nothing was decoded.
  bool read_as_written = false;
  // The upload payload; for a sale with no order id, the record's own JSON
  // text, which is then the answer's text too when the sale reads back as
  // it was written.
  std::string payload;
  // The file's writer connection, kept for the read-back: its pages are the
  // ones the sale just wrote, still cached.
  auto lease = pool_->acquire_writer();
  {
    if (!lease) {
      return report_db_failure(db::ErrorOperation::Transaction, "Transaction begin error: ", SOURCE, std::nullopt,
                               std::nullopt, lease.error());
    }
    db::Connection& c = lease->connection();
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx) {
      return report_db_failure(db::ErrorOperation::Transaction, "Transaction begin error: ", SOURCE, std::nullopt,
                               std::nullopt, tx.error());
    }

    // A sale stamped here carries the text of `now`, which is its own
    // compared copy.
    recorded = TRY(record_rows(c, record, sale.payment_method.has_value(),
                               sale.created_at ? std::string_view() : std::string_view(now_text)));
    if (!recorded) {
      util::log::warn("Insert sale skipped: sale {} already exists.", sale_id);
      if (auto rolled = tx->rollback(); !rolled) {
        return report_db_failure(db::ErrorOperation::Transaction, "Rollback after duplicate sale error: ", SOURCE,
                                 "sales", sale_data_of(sale_id), rolled.error());
      }
    } else {
      const bool to_stamp = stamp_first_send(is_local, wake);
      const bool stamped =
          TRY(deduct_stock(c, sale, sale_id, created_at, check_ingredients, skipped_by_count, now_text,
                           to_stamp ? std::optional<std::string_view>(now_text) : std::nullopt));
      if (is_local) {
        TRY(mark_own_order(c, sale_id, now_text));
        payload = records::sale_upload_json(record);
        TRY(queue_upload(c, record, payload, now, now_text));
      }
      auto same = db::sale_rows::reads_back_as(c, record);
      read_as_written = same && *same;
      if (!read_as_written) read_back = read_sale_unreported(c, sale_id);
      BELMO_KILL_POINT("sale-before-commit");
      if (auto committed = tx->commit(); !committed) {
        return report_db_failure(db::ErrorOperation::Transaction, "Transaction commit error: ", SOURCE, std::nullopt,
                                 std::nullopt, committed.error());
      }
      if (first_send_stamped != nullptr) *first_send_stamped = stamped;
    }
  }

  BELMO_KILL_POINT("sale-after-commit");
  if (recorded && is_local) {
    // A row the sale's own push is about to hold wakes no drain pass: the
    // pass would only find it in flight (or race the push for it).
    if (wake == DrainWake::AtCommit) {
      runtime::signal_drain();
    } else {
      runtime::emit_sync_queue_changed();
    }
  }
  if (read_as_written || read_back) {
    // Only the payload of a sale with no order id is its plain JSON text,
    // and only a sale stored as it was written reads back as the record.
    const bool as_written = read_as_written || *read_back == record;
    if (text != nullptr && is_local && as_written && !records::order_id_from_sale_id(sale_id) &&
        json::detail::is_utf8(payload)) {
      *text = std::move(payload);
    }
    return read_as_written ? std::move(record) : std::move(*read_back);
  }
  return get_by_id_on(lease->connection(), sale_id);
}

}  // namespace belmo::sales
