/*
 * Stores expenses together with the stock movements of their purchases, and reads them back with
 * the ids of those movements. A create writes the expense, its movements and its outbox row in one
 * store write, and can be repeated with the same id without raising the stock twice. Row reads and
 * the helpers that take a connection can run inside such a write; the movement ids are no column
 * of the expense and are attached by a second query.
 */
#include "modules/expenses/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/stock_ledger.hpp"
#include "http/db_failure.hpp"
#include "modules/stock_movements/kardex.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <charconv>
#include <exception>
#include <system_error>

namespace belmo::expenses {
namespace {

namespace store = modules::store;

// One failure text serves create and update alike, and `remove` passes the same entry.
constexpr store::Entity kExpense{records::kinds::expense, "No se pudo serializar el gasto para outbox: "};

// Shared by both selects, whose rows go to the same decoder; a change here has to be matched in
// `expense_from_row`.
constexpr std::string_view kExpenseColumns =
    "id, amount, date, category, payment_method, supplier_id, note, attachment_path, source, created_at, created_by";

const std::string& select_by_id_sql() {
  static const std::string sql = "SELECT " + std::string(kExpenseColumns) + " FROM expenses WHERE id = ?";
  return sql;
}

// Every filter is "no filter" when NULL; the cursor keeps the rows after
// (date, id) in the order of idx_expenses_date.
const std::string& page_sql() {
  // Numbered parameters let one bound value serve several tests. Writing dates as plain numbers, a
  // cursor (5, "b") keeps (5, "c") and (4, "a") but drops (5, "a"), since dates fall while ids
  // rise. A cursor without an id skips the rest of its date. Both date bounds are inclusive.
  static const std::string sql = "SELECT " + std::string(kExpenseColumns) +
                                 " FROM expenses"
                                 " WHERE (?1 IS NULL OR date < ?1 OR (date = ?1 AND ?2 IS NOT NULL AND id > ?2))"
                                 " AND (?3 IS NULL OR category = ?3)"
                                 " AND (?4 IS NULL OR supplier_id = ?4)"
                                 " AND (?5 IS NULL OR date >= ?5)"
                                 " AND (?6 IS NULL OR date <= ?6)"
                                 " ORDER BY date DESC, id ASC LIMIT ?7";
  return sql;
}

// The JSON text of a record for its outbox row; the writer's failure prints
// the expense's serialisation line.
template <class Record, class Write>
Result<std::string> expense_payload(const Record& record, Write write) {
  // The writers report failure by throwing; it becomes an error result here, so that the store
  // write ends with an error and not an exception.
  try {
    return write(record);
  } catch (const std::exception& e) {
    return http::db_failure(kExpense.serialize_failure, std::string_view(e.what()));
  }
}

// One entry's purchase movement; a new movement raises the stock.
Result<void> record_purchase(db::Connection& c, const std::string& expense_id, const records::InventoryEntryInput& entry,
                             const std::optional<std::string>& note, const std::string& created_at) {
  db::stock::KardexRow row;
  // The id is derived and not random: expense "e1" and ingredient "i7" always give "pur_e1_i7". A
  // create sent again thus meets its earlier movement, and an expense has at most one movement per
  // ingredient.
  row.id = "pur_" + expense_id + "_" + entry.ingredient_id;
  row.ingredient_id = entry.ingredient_id;
  row.type = "IN";
  row.quantity = purchase_quantity_text(entry.quantity);
  row.unit_cost = entry.unit_cost;
  row.ref_type = "purchase";
  row.ref_id = expense_id;
  row.note = note;
  row.created_at = created_at;
  // The number that moves the stock; `quantity` above holds the same amount as text.
  row.change = entry.quantity;
  auto inserted = db::stock::record_kardex_row(c, row);
  if (!inserted) return http::db_failure("Insert purchase movement error: ", inserted.error());
  if (!*inserted) return {};  // the movement was stored before: its stock was raised then
  // Needed only when a movement was really added, as only then did the stock change. A failure
  // here ends the whole create.
  return stock_movements::check_stock_finite(c, entry.ingredient_id);
}

}  // namespace

std::string purchase_quantity_text(double quantity) {
  // Negative zero compares equal to zero, so it takes this way too.
  if (quantity == 0) return "0";  // no "-0"
  // Fixed notation with the fewest digits that read back as the same double.
  char buffer[512];
  // 2.50 gives "2.5", and 1e21 gives a 1 with twenty-one zeros, not an exponent. The longest
  // finite double in this notation takes well under 400 characters, so the buffer is large enough.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, quantity, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(quantity);
  // `to_chars` writes no terminating null, so the end pointer sets the length.
  return std::string(buffer, end);
}

// Leaves the movement ids unfilled; callers that return the expense to the outside attach them
// afterwards.
Result<records::Expense> fetch_expense_by_id(db::Connection& connection, std::string_view id) {
  return store::row(connection, select_by_id_sql(), db::expense_from_row, id);
}

// An expense without purchases gets an empty list, not an error. The order by id makes repeated
// reads give the same list.
Result<records::Expense> attach_inventory_movement_ids(records::Expense expense, db::Connection& connection) {
  auto ids = connection.query_all(
      "SELECT id FROM stock_movements WHERE ref_type = 'purchase' AND ref_id = ? ORDER BY id",
      [](const db::Row& r) { return r.get<std::string>(0); }, expense.id);
  if (!ids) return store::unknown();
  expense.inventory_movement_ids = std::move(*ids);
  return expense;
}

Result<std::vector<records::Expense>> ExpenseRepository::get_page(const PageQuery& query) const {
  return store::read(pool_, [&](db::Connection& c) -> Result<std::vector<records::Expense>> {
    // Without a cursor both stay empty and are bound as NULL, which turns the cursor test off.
    std::optional<std::string> cursor_date;
    std::optional<std::string> cursor_id;
    if (query.cursor) {
      cursor_date = query.cursor->date;
      cursor_id = query.cursor->id;
    }
    // The arguments follow ?1 to ?7 of the page's SQL.
    auto page = c.query_all(page_sql(), db::expense_from_row, cursor_date, cursor_id, query.category,
                            query.supplier_id, query.from, query.to, static_cast<std::int64_t>(query.limit));
    if (!page) return http::db_failure("Get expenses page error: ", page.error());
    std::vector<records::Expense> out;
    out.reserve(page->size());
    for (auto& expense : *page) {
      // One more query per expense, so a page of 20 runs 21. A failure in any of them fails the
      // page instead of returning a shorter one.
      auto with_ids = TRY(attach_inventory_movement_ids(std::move(expense), c));
      out.push_back(std::move(with_ids));
    }
    return out;
  });
}

Result<records::Expense> ExpenseRepository::get_by_id(std::string_view id) const {
  return store::read(pool_, [&](db::Connection& c) -> Result<records::Expense> {
    auto found = fetch_expense_by_id(c, id);
    if (!found) return found;
    return attach_inventory_movement_ids(std::move(*found), c);
  });
}

Result<records::Expense> ExpenseRepository::create(const records::ExpenseCreate& form) const {
  const std::string id = form.id ? *form.id : util::new_uuid_v4();
  // One time serves the expense and all its movements. In a repeated create the stored expense
  // keeps its old time, and only movements added now take this one.
  const std::string created_at = util::to_rfc3339(util::now());
  bool inserted = false;
  TRY(store::write(pool_, [&](db::Connection& c) -> Result<void> {
    auto changed = TRY(store::execute(
        c, "Insert expense error: ",
        "INSERT INTO expenses (id, amount, date, category, payment_method, supplier_id, note, source, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'manual', ?) ON CONFLICT(id) DO NOTHING",
        id, form.amount, form.date, form.category, form.payment_method, form.supplier_id, form.note, created_at));
    // Zero changed rows means the id was stored before. The flag lives outside the callback
    // because the drain signal below depends on it too.
    inserted = changed > 0;
    // Entries of a create sent again are looked at too: a movement not
    // stored yet is added, one stored already changes nothing.
    for (const auto& entry : form.inventory_entries) {
      if (auto recorded = record_purchase(c, id, entry, form.note, created_at); !recorded) return recorded;
    }
    // A repeated create queues no second outbox row.
    if (!inserted) return {};
    // The form may have come without an id, so the queued copy gets the one used for the row;
    // otherwise the server would not learn it.
    records::ExpenseCreate queued = form;
    queued.id = id;
    auto payload = TRY(expense_payload(queued, records::expense_create_to_json));
    TRY(outbox::enqueue(c, {kExpense.outbox, id, "create", payload}, {.gate = outbox::QueueGate::UnlessApplying}));
    return {};
  }));
  // Comes after the write has succeeded, since `TRY` returns on failure; the drain is not woken
  // for a row that was not stored.
  if (inserted) runtime::signal_drain();
  return get_by_id(id);
}

Result<records::Expense> ExpenseRepository::update(std::string_view id, const records::ExpenseUpdate& form) const {
  auto updated = store::write(pool_, [&](db::Connection& c) -> Result<records::Expense> {
    TRY(store::execute(c, "Update expense error: ",
                                  "UPDATE expenses SET amount = ?, date = ?, category = ?, payment_method = ?, "
                                  "supplier_id = ?, note = ? WHERE id = ?",
                                  form.amount, form.date, form.category, form.payment_method, form.supplier_id,
                                  form.note, id));
    // An UPDATE that matches no row is not an SQL error. Reading the row back fails for an unknown
    // id, so no update is queued for it.
    auto stored = fetch_expense_by_id(c, id);
    if (!stored) return stored;
    // Built from the stored row and not from the form, so the queued update says what the table
    // holds.
    auto payload = TRY(expense_payload(records::update_of(*stored), records::expense_update_to_json));
    TRY(outbox::enqueue(c, {kExpense.outbox, id, "update", payload}, {.gate = outbox::QueueGate::CommandScope}));
    return stored;
  });
  if (!updated) return updated;
  // Read again because the row returned by the write has no movement ids.
  return get_by_id(id);
}

Result<void> ExpenseRepository::remove(std::string_view id) const {
  return store::delete_with_row(pool_, kExpense, id, [&](db::Connection& c) {
    // Deletes the expense's own row only; no statement here touches its purchase movements.
    return store::execute(c, "Delete expense error: ", "DELETE FROM expenses WHERE id = ?;", id);
  });
}

}  // namespace belmo::expenses
