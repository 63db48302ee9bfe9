#include "db/sale_rows.hpp"

#include "db/connection.hpp"
#include "records/entity_kind.hpp"
#include "records/conversions.hpp"
#include "records/destination.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <mutex>
#include <chrono>
#include <utility>

namespace belmo::db::sale_rows {
namespace {

using records::SaleColumn;
using records::SaleStore;

std::span<const SaleColumn> columns() { return records::sale_columns(); }

// ":name" of every column, in the table's order: the parameters are named
// once, so binding a row builds no text.
const std::vector<std::string>& parameter_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const SaleColumn& column : columns()) out.push_back(fmt::format(":{}", column.name));
    return out;
  }();
  return names;
}

bool written_by_insert(const SaleColumn& column, SaleStore store) {
  if (!column.in(store)) return false;
  return store == SaleStore::Main ? column.recorded : column.decoded || column.recorded;
}

std::string make_insert(SaleStore store) {
  std::string names;
  std::string values;
  const auto& params = parameter_names();
  for (std::size_t i = 0; i < columns().size(); ++i) {
    if (!written_by_insert(columns()[i], store)) continue;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += columns()[i].name;
    values += params[i];
  }
  return fmt::format("{} INTO sales ({}) VALUES ({})", store == SaleStore::Main ? "INSERT" : "INSERT OR IGNORE",
                     names, values);
}

std::string make_remote_update() {
  std::string sets;
  const auto& params = parameter_names();
  for (std::size_t i = 0; i < columns().size(); ++i) {
    const SaleColumn& column = columns()[i];
    if (!column.in_main) continue;
    switch (column.remote) {
      case records::RemoteUpdate::No: continue;
      case records::RemoteUpdate::Set:
        sets += fmt::format("{}{} = {}", sets.empty() ? "" : ", ", column.name, params[i]);
        break;
      case records::RemoteUpdate::UnlessVoided:
        sets += fmt::format("{}{} = CASE WHEN {} IN (0, 2) THEN {} ELSE {} END", sets.empty() ? "" : ", ",
                            column.name, column.name, column.name, params[i]);
        break;
    }
  }
  return fmt::format("UPDATE sales SET {} WHERE id = :id", sets);
}

// The columns a statement binds and the position of each one's parameter,
// found once for each statement text: a statement prepared again from the
// same text numbers its parameters the same, so binding a row looks up no
// name.
struct BoundColumn {
  const SaleColumn* column;
  int index;
};

std::vector<BoundColumn> find_bound_columns(sqlite3_stmt* stmt) {
  std::vector<BoundColumn> out;
  const auto& params = parameter_names();
  for (std::size_t i = 0; i < columns().size(); ++i) {
    const int index = sqlite3_bind_parameter_index(stmt, params[i].c_str());
    if (index != 0) out.push_back({&columns()[i], index});
  }
  return out;
}

struct BoundColumnsSlot {
  std::once_flag once;
  std::vector<BoundColumn> columns;
};

// Those of the three statements that bind a whole sale, each found once;
// another text's are found into `other`.
const std::vector<BoundColumn>& bound_columns(std::string_view sql, sqlite3_stmt* stmt,
                                              std::vector<BoundColumn>& other) {
  static BoundColumnsSlot slots[3];
  const std::string_view texts[3] = {insert_sql(SaleStore::Main), insert_sql(SaleStore::Archive),
                                     remote_update_sql()};
  for (std::size_t i = 0; i < 3; ++i) {
    if (sql != texts[i]) continue;
    std::call_once(slots[i].once, [&] { slots[i].columns = find_bound_columns(stmt); });
    return slots[i].columns;
  }
  other = find_bound_columns(stmt);
  return other;
}

Result<void> bind_value_at(Statement& stmt, int index, const records::SaleColumnValue& value) {
  using Kind = records::SaleColumnValue::Kind;
  switch (value.kind) {
    case Kind::Null: return stmt.bind_null(index);
    case Kind::Integer: return stmt.bind_int64(index, value.integer);
    case Kind::Text: return stmt.bind_text(index, value.text);
  }
  return stmt.bind_null(index);
}

// Binds every parameter of the statement that names a column, with the value
// the column table takes from the sale.
Result<void> bind_sale(Statement& stmt, const records::StoredSale& sale) {
  stmt.reset();
  stmt.clear_bindings();
  std::vector<BoundColumn> other;
  for (const BoundColumn& bound : bound_columns(stmt.sql(), stmt.handle(), other)) {
    if (bound.column->value == nullptr) {
      return std::unexpected(DbError::layer(
          ErrorKind::Misuse, fmt::format("column \"{}\" has no value to bind", bound.column->name)));
    }
    TRY(bind_value_at(stmt, bound.index, bound.column->value(sale)));
  }
  return {};
}

// Runs a bound statement to its end and gives the rows it changed.
Result<std::int64_t> run(Statement& stmt) {
  for (;;) {
    auto step = stmt.step();
    if (!step) {
      stmt.reset();
      return std::unexpected(std::move(step.error()));
    }
    if (*step == Step::Done) break;
  }
  stmt.reset();
  return sqlite3_changes64(sqlite3_db_handle(stmt.handle()));
}

std::string placeholders(std::size_t n, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += '?';
  }
  return out;
}

// Binds `count` ids from `first` in order and maps every row.
template <class F>
auto query_ids(Connection& c, const std::string& sql, const std::vector<std::string>& ids, std::size_t first,
               std::size_t count, F&& mapper) -> Result<std::vector<typename detail::MappedType<F>::type>> {
  using T = typename detail::MappedType<F>::type;
  auto stmt = TRY(c.prepare(sql));
  for (std::size_t i = 0; i < count; ++i) TRY(stmt.bind(static_cast<int>(i + 1), ids[first + i]));
  std::vector<T> out;
  for (;;) {
    auto step = TRY(stmt.step());
    if (step == Step::Done) break;
    auto mapped = TRY(mapper(stmt.row()));
    out.push_back(std::move(mapped));
  }
  return out;
}

// product_id is read as text: the column's INTEGER affinity stores an id
// made only of digits as a number, which would otherwise fail the whole read.
constexpr std::string_view kLineColumns =
    "SELECT sale_items.id as id, CAST(product_id AS TEXT) AS product_id, product_name, product_unit_price, quantity, "
    "sale_id, status FROM sale_items";

constexpr std::string_view kInsertLine =
    "INSERT INTO sale_items (id, product_id, product_unit_price, product_name, quantity, sale_id) "
    "VALUES (:id, :product_id, :product_unit_price, :product_name, :quantity, :sale_id)";

constexpr std::string_view kInsertArchivedLine =
    "INSERT INTO sale_items (id, product_id, product_name, product_unit_price, total_price, quantity, sale_id) "
    "VALUES (:id, :product_id, :product_name, :product_unit_price, :total_price, :quantity, :sale_id)";

// The position of a named parameter of `stmt`, as Statement::bind finds it.
Result<int> parameter_at(const Statement& stmt, const char* name) {
  const int index = sqlite3_bind_parameter_index(stmt.handle(), name);
  if (index == 0) {
    return std::unexpected(DbError::layer(ErrorKind::ParameterName, fmt::format("Invalid parameter name: {}", name)));
  }
  return index;
}

// The positions of a line insert's parameters.
struct LineParameters {
  int id = 0;
  int product_id = 0;
  int product_name = 0;
  int unit_price = 0;
  int total_price = 0;
  int quantity = 0;
  int sale_id = 0;
};

Result<LineParameters> find_line_parameters(const Statement& stmt, bool with_total) {
  LineParameters p;
  p.id = TRY(parameter_at(stmt, ":id"));
  p.product_id = TRY(parameter_at(stmt, ":product_id"));
  p.product_name = TRY(parameter_at(stmt, ":product_name"));
  p.unit_price = TRY(parameter_at(stmt, ":product_unit_price"));
  if (with_total) p.total_price = TRY(parameter_at(stmt, ":total_price"));
  p.quantity = TRY(parameter_at(stmt, ":quantity"));
  p.sale_id = TRY(parameter_at(stmt, ":sale_id"));
  return p;
}

// Found by name once for each of the two statements, which number their
// parameters the same every time they are prepared.
Result<LineParameters> line_parameters(const Statement& stmt, bool with_total) {
  if (with_total) {
    static const Result<LineParameters> archived = find_line_parameters(stmt, true);
    return archived;
  }
  static const Result<LineParameters> active = find_line_parameters(stmt, false);
  return active;
}

Result<void> insert_lines_with(Connection& c, std::string_view sql, const std::vector<records::SaleItem>& items,
                               bool with_total) {
  if (items.empty()) return {};
  auto stmt = TRY(c.cached(sql));
  const LineParameters at = TRY(line_parameters(*stmt, with_total));
  const Statement::Lending lent(*stmt);  // the lines outlive their runs
  // Every parameter is bound for each line: no binding is left over from
  // the line before.
  for (const records::SaleItem& item : items) {
    stmt->reset();
    TRY(stmt->bind(at.id, item.id));
    TRY(stmt->bind(at.product_id, item.product_id));
    TRY(stmt->bind(at.product_name, item.product_name));
    TRY(stmt->bind(at.unit_price, std::int64_t{item.product_unit_price}));
    if (with_total) TRY(stmt->bind(at.total_price, std::int64_t{item.total_price}));
    TRY(stmt->bind(at.quantity, std::int64_t{item.quantity}));
    TRY(stmt->bind(at.sale_id, item.sale_id));
    TRY(run(*stmt));
  }
  return {};
}

}  // namespace

// ---- statements ----

std::string select_sales_sql(SaleStore store, std::string_view rest) {
  return fmt::format("SELECT {} FROM sales {}", sale_select_columns(store), rest);
}

std::string_view insert_sql(SaleStore store) {
  static const std::string main = make_insert(SaleStore::Main);
  static const std::string archive = make_insert(SaleStore::Archive);
  return store == SaleStore::Main ? main : archive;
}

std::string_view remote_update_sql() {
  static const std::string sql = make_remote_update();
  return sql;
}

// ---- writes of both files ----

Result<std::int64_t> insert(Connection& c, SaleStore store, const records::StoredSale& sale) {
  auto stmt = TRY(c.cached(insert_sql(store)));
  // A compared copy the caller gives is the one this would make.
  assert(sale.created_at_utc.empty() || sale.created_at_utc == util::comparable_rfc3339(sale.sale.created_at));
  const std::string created_at_utc =
      sale.created_at_utc.empty() ? util::comparable_rfc3339(sale.sale.created_at) : std::string();
  records::StoredSale stored = sale;
  if (sale.created_at_utc.empty()) stored.created_at_utc = created_at_utc;
  // The sale's texts and the stamp above outlive the run.
  const Statement::Lending lent(*stmt);
  TRY(bind_sale(*stmt, stored));
  return run(*stmt);
}

Result<void> insert_lines(Connection& c, const std::vector<records::SaleItem>& items) {
  return insert_lines_with(c, kInsertLine, items, false);
}

Result<void> insert_archived_lines(Connection& c, const std::vector<records::SaleItem>& items) {
  return insert_lines_with(c, kInsertArchivedLine, items, true);
}

// ---- database.sqlite ----

Result<std::vector<records::Sale>> sales_since(Connection& c, std::string_view bound) {
  static const std::string sql =
      select_sales_sql(SaleStore::Main, "WHERE created_at_utc >= ? ORDER BY created_at_utc DESC;");
  return c.query_all(sql, sale_from_row, bound);
}

Result<std::vector<records::Sale>> sales_before(Connection& c, std::string_view bound) {
  // Compared as instants, to the second, through the compared copy and its
  // index: the newest thousand come first without a sort.
  const auto at = util::parse_rfc3339_relaxed(bound);
  if (!at) return std::vector<records::Sale>{};
  static const std::string sql = select_sales_sql(
      SaleStore::Main, "WHERE created_at_utc < ? ORDER BY created_at_utc DESC LIMIT 1000;");
  return c.query_all(sql, sale_from_row, util::to_rfc3339(std::chrono::floor<std::chrono::seconds>(*at)));
}

Result<std::vector<records::Sale>> sales_in_range(Connection& c, std::string_view from, std::string_view to) {
  // The bounds as instants, in the form the compared copy is written in, so
  // a time written with "Z" or another offset falls in the window of its
  // instant; a bound that is not a time selects nothing.
  const auto lower = util::parse_rfc3339_relaxed(from);
  const auto upper = util::parse_rfc3339_relaxed(to);
  if (!lower || !upper) return std::vector<records::Sale>{};
  static const std::string sql = select_sales_sql(
      SaleStore::Main, "WHERE created_at_utc >= ? AND created_at_utc < ? ORDER BY created_at_utc ASC;");
  return c.query_all(sql, sale_from_row, util::to_rfc3339(*lower), util::to_rfc3339(*upper));
}

namespace {

const std::string& sale_by_id_sql() {
  static const std::string sql = select_sales_sql(SaleStore::Main, "WHERE id = ?;");
  return sql;
}

const std::string& lines_of_sql() {
  static const std::string sql = fmt::format("{} WHERE sale_id = ?;", kLineColumns);
  return sql;
}

}  // namespace

Result<records::Sale> sale_by_id(Connection& c, std::string_view sale_id) {
  return c.query_one(sale_by_id_sql(), sale_from_row, sale_id);
}

Result<std::vector<SaleItemRow>> lines_of(Connection& c, std::string_view sale_id) {
  return c.query_all(lines_of_sql(), sale_item_from_row, sale_id);
}

namespace {

// The cells of a read-back compared with what was written, by the rules the
// decoders read them with (row.hpp): a non-NULL value of the field's own
// storage class, or NULL for none and for a required field's empty value.
// A cell that would decode to something else, or fail to decode, differs.
bool written_text(sqlite3_stmt* stmt, int index, std::string_view text, bool required) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) return required && text.empty();
  if (type != SQLITE_TEXT) return false;
  const auto* cell = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  if (size != text.size() || (size > 0 && std::memcmp(cell, text.data(), size) != 0)) return false;
  return detail::valid_utf8(text);
}

bool written_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  if (!text) return sqlite3_column_type(stmt, index) == SQLITE_NULL;
  return sqlite3_column_type(stmt, index) != SQLITE_NULL && written_text(stmt, index, *text, false);
}

bool written_integer(sqlite3_stmt* stmt, int index, std::int64_t value) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) return value == 0;
  return type == SQLITE_INTEGER && sqlite3_column_int64(stmt, index) == value;
}

// The decoded columns of the sale's row, in the order the select lists them
// (sale_select_columns), from `first` on.
bool sale_row_written(sqlite3_stmt* stmt, int first, const records::Sale& sale) {
  using Field = records::SaleColumnField;
  int index = 0;
  for (const SaleColumn& column : columns()) {
    if (!column.decoded || !column.in(SaleStore::Main)) continue;
    const int at = first + index++;
    bool same = true;
    switch (column.field) {
      case Field::Id: same = written_text(stmt, at, sale.id, true); break;
      case Field::CreatedAt: same = written_text(stmt, at, sale.created_at, true); break;
      case Field::Status: same = written_integer(stmt, at, sale.status); break;
      case Field::PaymentMethod: same = written_integer(stmt, at, sale.payment_method); break;
      case Field::OrderNumber: same = written_text(stmt, at, sale.order_number); break;
      case Field::Note: same = written_text(stmt, at, sale.note); break;
      case Field::Destination:
        // NULL and the empty text fail the decoder: never the written value.
        same = sqlite3_column_type(stmt, at) == SQLITE_TEXT &&
               written_text(stmt, at, records::destination_text(sale.destination), true);
        break;
      case Field::ElectronicInvoiceId: same = written_text(stmt, at, sale.electronic_invoice_id); break;
      case Field::CreditNoteStatus: same = written_text(stmt, at, sale.credit_note_status); break;
      case Field::CreditNoteError: same = written_text(stmt, at, sale.credit_note_error); break;
      case Field::SaleTotal:  // not a column of database.sqlite's sales
      case Field::SyncedAt:
      case Field::InvoicedHint:
      case Field::CreatedAtUtc: same = false; break;  // never decoded
    }
    if (!same) return false;
  }
  return true;
}

constexpr int kLineWidth = 7;  // the columns of kLineColumns

// One line's row of lines_of (its cells from `first` on), and the line's
// total as a read-back makes it.
bool line_row_written(sqlite3_stmt* stmt, int first, const records::SaleItem& item) {
  return written_text(stmt, first, item.id, true) && written_text(stmt, first + 1, item.product_id, true) &&
         written_text(stmt, first + 2, item.product_name, true) &&
         written_integer(stmt, first + 3, item.product_unit_price) &&
         written_integer(stmt, first + 4, item.quantity) && written_text(stmt, first + 5, item.sale_id, true) &&
         written_integer(stmt, first + 6, item.status) &&
         item.total_price == records::line_total(item.product_unit_price, item.quantity);
}

// The decoded columns of a sale's row.
int sale_width() {
  int width = 0;
  for (const SaleColumn& column : columns()) width += column.decoded && column.in(SaleStore::Main) ? 1 : 0;
  return width;
}

// The cells of sale_by_id and of lines_of for one sale, in one statement:
// a first cell telling the sale's row (0) from a line's (1), then the
// columns of the read the row comes from, as it gives them (a compound of
// plain reads converts no cell), padded with NULLs to the wider of the two.
// The sale's row comes first, then its lines in lines_of's order.
struct ReadBack {
  std::string sql;
  int sale_width = 0;
};

const ReadBack& read_back() {
  static const ReadBack made = [] {
    ReadBack out;
    out.sale_width = sale_width();
    const int width = std::max(out.sale_width, kLineWidth);
    const auto pad = [](int n) {
      std::string cells;
      for (int i = 0; i < n; ++i) cells += ", NULL";
      return cells;
    };
    constexpr std::string_view lead = "SELECT ";
    constexpr std::string_view tail = " FROM sale_items";
    static_assert(kLineColumns.starts_with(lead) && kLineColumns.ends_with(tail));
    const std::string_view line_columns =
        kLineColumns.substr(lead.size(), kLineColumns.size() - lead.size() - tail.size());
    out.sql = fmt::format(
        "SELECT 0, {}{} FROM sales WHERE id = ?1 UNION ALL SELECT 1, {}{} FROM sale_items WHERE sale_id = ?1",
        sale_select_columns(SaleStore::Main), pad(width - out.sale_width), line_columns, pad(width - kLineWidth));
    return out;
  }();
  return made;
}

}  // namespace

Result<bool> reads_back_as(Connection& c, const records::Sale& sale) {
  const ReadBack& shape = read_back();
  auto stmt = TRY(c.cached(shape.sql));
  TRY(stmt->bind_all(std::string_view(sale.id)));
  // The sale's row, then each of its lines, each the same; nothing more.
  std::size_t seen = 0;
  bool all = true;
  for (;;) {
    auto step = stmt->step();
    if (!step) {
      stmt->reset();
      return std::unexpected(std::move(step.error()));
    }
    if (*step == Step::Done) break;
    sqlite3_stmt* row = stmt->handle();
    const bool sale_row = seen == 0;
    const bool same = sale_row ? sqlite3_column_int64(row, 0) == 0 &&
                                     sale_row_written(row, 1, sale)
                               : seen <= sale.items.size() && sqlite3_column_int64(row, 0) == 1 &&
                                     line_row_written(row, 1, sale.items[seen - 1]);
    if (!same) {
      all = false;
      break;
    }
    ++seen;
  }
  stmt->reset();
  return all && seen == sale.items.size() + 1;
}

Result<std::vector<SaleItemRow>> lines_of_sales(Connection& c, const std::vector<std::string>& ids,
                                                std::size_t first, std::size_t count) {
  const std::string sql = fmt::format("{} WHERE sale_id IN ({});", kLineColumns, placeholders(count, ","));
  return query_ids(c, sql, ids, first, count, sale_item_from_row);
}

Result<std::vector<DailyTotalRow>> day_totals(Connection& c, std::string_view start, std::string_view end) {
  return c.query_all(
      "SELECT created_at_utc AS local_day, CAST(SUM( (SELECT SUM(quantity * product_unit_price) FROM sale_items "
      "WHERE sale_items.sale_id = sales.id) ) AS REAL) AS daily_total FROM sales\n"
      "-- Las anuladas (0, y 2 si la escribe el backend) no suman: ver\n"
      "-- `sales::structs::is_voided`.\n"
      "WHERE created_at_utc >= ? AND created_at_utc < ? AND status NOT IN (0, 2) "
      "GROUP BY DATE(datetime(local_day, '-5 hours')) ORDER BY local_day DESC;",
      daily_total_from_row, start, end);
}

Result<std::vector<std::string>> synced_among(Connection& c, const std::vector<std::string>& ids) {
  const std::string sql = fmt::format("SELECT id FROM sales WHERE synced_at IS NOT NULL AND id IN ({})",
                                      placeholders(ids.size(), ", "));
  return query_ids(c, sql, ids, 0, ids.size(), [](const Row& r) { return r.get<std::string>(0); });
}

Result<void> remove(Connection& c, const std::vector<std::string>& ids) {
  const std::string sql = fmt::format("DELETE FROM sales WHERE id IN ({})", placeholders(ids.size(), ", "));
  TRY(query_ids(c, sql, ids, 0, ids.size(), [](const Row&) -> Result<int> { return 0; }));
  return {};
}

Result<std::int64_t> apply_remote_update(Connection& c, const records::Sale& sale) {
  auto stmt = TRY(c.cached(remote_update_sql()));
  TRY(bind_sale(*stmt, records::StoredSale{.sale = sale}));
  return run(*stmt);
}

Result<std::int64_t> mark_synced(Connection& c, std::string_view sale_id, std::string_view at) {
  return c.execute_with("UPDATE sales SET synced_at = ? WHERE id = ?", at, sale_id);
}

Result<std::int64_t> mark_synced_json(Connection& c, std::string_view ids_json, std::string_view at) {
  return c.execute_with("UPDATE sales SET synced_at = ? WHERE id IN (SELECT value FROM json_each(?))", at,
                        ids_json);
}

Result<std::optional<std::optional<std::int64_t>>> payment_method_of(Connection& c, std::string_view sale_id) {
  return c.query_optional(
      "SELECT payment_method FROM sales WHERE id = ?1",
      [](const Row& r) { return r.is_null(0) ? std::optional<std::int64_t>{} : r.int64(0); }, sale_id);
}

Result<std::int64_t> set_payment_method_if_given(Connection& c, std::string_view sale_id,
                                                 std::optional<std::int64_t> method) {
  return c.execute_with("UPDATE sales SET payment_method = COALESCE(?, payment_method) WHERE id = ?", method,
                        sale_id);
}

Result<std::vector<LineKey>> line_keys(Connection& c, std::string_view sale_id) {
  return c.query_all(
      "SELECT product_id, quantity, COALESCE(product_unit_price, 0) FROM sale_items WHERE sale_id = ?",
      [](const Row& r) { return LineKey{r.text(0), r.int64(1), r.int64(2)}; }, sale_id);
}

Result<std::int64_t> remove_lines(Connection& c, std::string_view sale_id) {
  return c.execute_with("DELETE FROM sale_items WHERE sale_id = ?", sale_id);
}

bool is_sale_table(std::string_view table) { return table == "sales" || table == "sale_items"; }

Result<std::int64_t> rename_held_id(Connection& c, const records::HeldIn& column, std::string_view local_id,
                                    std::string_view server_id) {
  // The one id a sale's rows hold of a kind that adopts server ids: a line's
  // product. Another column the kinds' table gives a sale must be added here.
  if (column.table == "sale_items" && column.column == "product_id" && column.unique_with.empty()) {
    return c.execute_with("UPDATE sale_items SET product_id = ? WHERE product_id = ?", server_id, local_id);
  }
  return std::unexpected(DbError::layer(
      ErrorKind::Misuse, fmt::format("column \"{}.{}\" holds no id a sale renames", column.table, column.column)));
}

Result<bool> is_active(Connection& c, std::string_view sale_id) {
  return c.query_one("SELECT EXISTS(SELECT 1 FROM sales WHERE id = ? AND status = 1)",
                     [](const Row& r) { return r.int64(0) != 0; }, sale_id);
}

Result<std::string> created_at_of(Connection& c, std::string_view sale_id) {
  return c.query_one("SELECT COALESCE(created_at, '') FROM sales WHERE id = ?", [](const Row& r) { return r.text(0); },
                     sale_id);
}

Result<std::vector<std::pair<std::string, double>>> recipe_use(Connection& c, std::string_view sale_id) {
  return c.query_all(
      "SELECT r.ingredient_id, SUM(CAST(r.quantity AS REAL) * si.quantity) FROM sale_items si "
      "JOIN recipes r ON r.product_id = si.product_id WHERE si.sale_id = ? GROUP BY r.ingredient_id",
      [](const Row& r) { return std::pair{r.text(0), r.real(1)}; }, sale_id);
}

Result<std::vector<SaleWithLocalEffect>> sales_with_local_effect(Connection& c) {
  const auto optional_text = [](const Row& row, int index) -> std::optional<std::string> {
    if (row.is_null(index)) return std::nullopt;
    return row.text(index);
  };
  return c.query_all(
      "SELECT s.id, s.created_at, s.synced_at, e.lines, e.restored_at, e.outcome, e.first_sent_at "
      "FROM sales s JOIN sale_stock_effects e ON e.sale_id = s.id WHERE e.source = 'local'",
      [&](const Row& r) {
        return SaleWithLocalEffect{r.text(0),           optional_text(r, 1), optional_text(r, 2), r.text(3),
                                   optional_text(r, 4), optional_text(r, 5), optional_text(r, 6)};
      });
}

Result<records::LegacySaleLine> legacy_line_from_row(const Row& row) {
  auto cells = TRY(row.get_all<std::string, std::string, std::string, std::string, std::uint16_t, std::int64_t,
                               std::int64_t, std::optional<std::int64_t>>());
  auto& [id, history_id, product_id, product_name, quantity, price, total, discount] = cells;
  return records::LegacySaleLine{std::move(id),           std::move(history_id), std::move(product_id),
                                 std::move(product_name), quantity,              price,
                                 total,                   discount};
}

Result<std::vector<records::LegacySaleLine>> legacy_lines_of(Connection& c, std::string_view history_id) {
  return c.query_all("SELECT * FROM sales WHERE history_id = ?", legacy_line_from_row, history_id);
}

// ---- sales.sqlite ----

Result<std::vector<SaleWithTotalRow>> archived_between(Connection& c, std::string_view from, std::string_view to) {
  static const std::string sql = select_sales_sql(
      SaleStore::Archive, "WHERE created_at_utc >= ? AND created_at_utc < ? ORDER BY created_at_utc DESC;");
  return c.query_all(sql, sale_with_total_from_row, from, to);
}

Result<std::vector<SaleItemRow>> archived_lines_between(Connection& c, std::string_view from, std::string_view to) {
  // The product columns are declared INTEGER, so a numeric-looking text
  // comes back as a number; they are read back as the texts they were.
  return c.query_all(
      "SELECT sale_items.id AS id, CAST(sale_items.product_id AS TEXT) AS product_id, "
      "CAST(sale_items.product_name AS TEXT) AS product_name, sale_items.product_unit_price AS product_unit_price, "
      "sale_items.quantity AS quantity, sale_items.sale_id AS sale_id, sale_items.status AS status "
      "FROM sale_items INNER JOIN sales ON sales.id = sale_items.sale_id "
      "WHERE sales.created_at_utc >= ? AND sales.created_at_utc < ?;",
      sale_item_from_row, from, to);
}

std::string_view archived_day_totals_sql(bool fixed_offset) {
  constexpr std::string_view kLocaltime =
      "SELECT datetime(created_at_utc, 'localtime', '-3 hours') AS local_day, "
      "CAST(SUM(total) AS REAL) AS daily_total FROM sales "
      "WHERE created_at_utc >= ? AND created_at_utc < ? AND status NOT IN (0, 2) "
      "GROUP BY DATE(local_day) ORDER BY local_day DESC;";
  // date() gives the date that DATE() reads back from the shifted
  // datetime(), so the rows fall into the same groups, met in the same
  // order, and each group shows the same sale's time.
  constexpr std::string_view kFixedOffset =
      "SELECT datetime(created_at_utc, ?3) AS local_day, "
      "CAST(SUM(total) AS REAL) AS daily_total FROM sales "
      "WHERE created_at_utc >= ?1 AND created_at_utc < ?2 AND status NOT IN (0, 2) "
      "GROUP BY date(created_at_utc, ?3) ORDER BY local_day DESC;";
  return fixed_offset ? kFixedOffset : kLocaltime;
}

// ---- the period summary ----

std::string_view period_sales_sql(SaleStore store) {
  // Each sale's total summed from its own lines, so that the window is read
  // through the time index (a GROUP BY of the join would walk the whole
  // table in id order instead); the rows come in id order as before.
  constexpr std::string_view kHot =
      "SELECT * FROM (SELECT\n"
      "s.id AS id,\n"
      "s.created_at AS created_at,\n"
      "s.status AS status,\n"
      "s.payment_method AS payment_method,\n"
      "CAST(COALESCE((SELECT SUM(COALESCE(i.product_unit_price, 0) * i.quantity) FROM sale_items i "
      "WHERE i.sale_id = s.id), 0) AS INTEGER) AS total\n"
      "FROM sales s\n"
      "WHERE s.created_at_utc >= ? AND s.created_at_utc < ?)\n"
      "ORDER BY id";
  constexpr std::string_view kArchived =
      "SELECT id, created_at, status, payment_method, CAST(total AS INTEGER) AS total\n"
      "FROM sales\n"
      "WHERE created_at_utc >= ? AND created_at_utc < ?";
  return store == SaleStore::Main ? kHot : kArchived;
}

// ---- either file ----

Result<std::int64_t> remove_one(Connection& c, std::string_view sale_id) {
  return c.execute_with("DELETE FROM sales WHERE id = ?", sale_id);
}

Result<std::int64_t> count(Connection& c, std::string_view sale_id) {
  return c.query_one("SELECT COUNT(*) FROM sales WHERE id = ?", [](const Row& r) { return r.int64(0); }, sale_id);
}

Result<bool> exists(Connection& c, std::string_view sale_id) {
  return c.query_one("SELECT EXISTS(SELECT 1 FROM sales WHERE id = ?)", [](const Row& r) { return r.int64(0) != 0; },
                     sale_id);
}

Result<std::optional<std::int64_t>> status_of(Connection& c, std::string_view sale_id) {
  return c.query_optional("SELECT status FROM sales WHERE id = ?", [](const Row& r) { return r.int64(0); }, sale_id);
}

Result<std::optional<StatusAndTime>> status_and_time(Connection& c, std::string_view sale_id) {
  return c.query_optional(
      "SELECT status, created_at FROM sales WHERE id = ?",
      [](const Row& row) {
        StatusAndTime r{row.int64(0), std::nullopt};
        if (!row.is_null(1)) r.created_at = row.text(1);
        return r;
      },
      sale_id);
}

Result<std::optional<std::string>> voided_created_at(Connection& c, std::string_view sale_id) {
  return c.query_optional("SELECT created_at FROM sales WHERE id = ? AND status = 0",
                          [](const Row& row) { return row.text(0); }, sale_id);
}

Result<std::int64_t> void_active(Connection& c, std::string_view sale_id) {
  return c.execute_with("UPDATE sales SET status = 0 WHERE id = ? AND status = 1", sale_id);
}

Result<std::int64_t> reactivate(Connection& c, std::string_view sale_id) {
  return c.execute_with("UPDATE sales SET status = 1 WHERE id = ? AND status = 0", sale_id);
}

Result<std::optional<VoidFacts>> void_facts(Connection& c, std::string_view sale_id) {
  return c.query_optional(
      "SELECT status, created_at, electronic_invoice_id, invoiced_hint FROM sales WHERE id = ?",
      [](const Row& r) -> Result<VoidFacts> {
        auto status = TRY(r.get<std::optional<std::int64_t>>(0));
        auto created = TRY(r.get<std::optional<std::string>>(1));
        auto invoice = TRY(r.get<std::optional<std::string>>(2));
        auto hint = TRY(r.get<std::optional<std::int64_t>>(3));
        return VoidFacts{status, std::move(created), std::move(invoice), hint};
      },
      sale_id);
}

Result<std::int64_t> set_status_if_active(Connection& c, std::string_view sale_id, std::int64_t status) {
  return c.execute_with("UPDATE sales SET status = ? WHERE id = ? AND status = 1", status, sale_id);
}

Result<std::optional<std::int64_t>> invoiced_hint(Connection& c, std::string_view sale_id) {
  return c.query_optional("SELECT invoiced_hint FROM sales WHERE id = ?",
                          [](const Row& row) { return row.get<std::int64_t>(0); }, sale_id);
}

Result<std::int64_t> mark_invoiced_hint(Connection& c, std::string_view sale_id) {
  return c.execute_with("UPDATE sales SET invoiced_hint = 1 WHERE id = ?", sale_id);
}

Result<std::int64_t> mark_invoiced(Connection& c, std::string_view sale_id,
                                   const std::optional<std::string>& invoice_id) {
  return c.execute_with(
      "UPDATE sales SET invoiced_hint = 1, electronic_invoice_id = COALESCE(?, electronic_invoice_id) WHERE id = ?",
      invoice_id, sale_id);
}

Result<bool> any_invoiced(Connection& c) {
  return c.query_one("SELECT EXISTS (SELECT 1 FROM sales WHERE electronic_invoice_id IS NOT NULL OR invoiced_hint = 1)",
                     [](const Row& r) { return r.int64(0) != 0; });
}

Result<std::int64_t> set_invoice(Connection& c, std::string_view sale_id, std::string_view invoice_id) {
  return c.execute_with("UPDATE sales SET electronic_invoice_id = ? WHERE id = ?", invoice_id, sale_id);
}

Result<std::int64_t> set_credit_note(Connection& c, std::string_view sale_id, const std::optional<std::string>& status,
                                     const std::optional<std::string>& error) {
  return c.execute_with("UPDATE sales SET credit_note_status = ?, credit_note_error = ? WHERE id = ?", status, error,
                        sale_id);
}

}  // namespace belmo::db::sale_rows
