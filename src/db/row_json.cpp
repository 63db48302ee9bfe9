/*
 * Writes SQLite rows as JSON text without building records in between. On its first row a
 * RowJsonWriter resolves the record's fields into a list of members, each with its ready-made key,
 * column index and cell type; later rows only walk that list. Because the indexes are kept, a
 * writer must stay with the statement it first saw. rows_as_json_array runs one writer over a
 * whole query and uses the optional size hint to reserve the buffer beforehand and to record the
 * result afterwards.
 */
#include "db/row_json.hpp"

#include "db/plain_text.hpp"

#include "json/write.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <charconv>

namespace belmo::db {
namespace {

using json::Kind;

std::expected<void, DbError> unsupported(const json::RecordDesc& record, std::string_view field) {
  return std::unexpected(DbError::layer(
      ErrorKind::Misuse, fmt::format("{}.{} cannot be written from a row", record.name, field)));
}

template <class T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code can be ignored.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

// Reads the INTEGER cell as T, range-checked as the decoded reads do, and
// writes it.
template <class T>
std::expected<void, DbError> write_integer(sqlite3_stmt* stmt, int index, std::string& out) {
  // The read checks the range of T, so 300 in an 8-bit unsigned field is an error instead of
  // wrapping to 44.
  auto value = TRY(detail::read_value<T>(stmt, index, detail::Rule::Name));
  append_integer(out, value);
  return {};
}

}  // namespace

// Works in two passes: all field types are checked before any column is looked up, so an
// unsupported field is reported ahead of a missing column. Clearing the list first lets a plan
// that failed halfway be run again.
std::expected<void, DbError> RowJsonWriter::plan(const Row& row) {
  members_.clear();
  members_.reserve(record_->fields.size());
  for (const json::FieldDesc& f : record_->fields) {
    const json::KindOps* ops = f.ops->kind == Kind::Option ? f.ops->inner : f.ops;
    // The range test relies on the integer kinds standing together in the enum from U8 to I64.
    // Only one optional layer is unwrapped, so an optional of an optional is refused.
    const bool flat = ops->kind == Kind::Text || ops->kind == Kind::Bool ||
                      (ops->kind >= Kind::U8 && ops->kind <= Kind::I64);
    if (f.spread || !flat) return unsupported(*record_, f.name);
  }
  for (const json::FieldDesc& f : record_->fields) {
    Member m;
    const json::KindOps* ops = f.ops;
    if (ops->kind == Kind::Option) {
      m.optional = true;
      ops = ops->inner;
    }
    switch (ops->kind) {
      case Kind::Text: m.cell = Cell::Text; break;
      case Kind::Bool: m.cell = Cell::Bool; break;
      case Kind::U8: m.cell = Cell::U8; break;
      case Kind::U16: m.cell = Cell::U16; break;
      case Kind::U32: m.cell = Cell::U32; break;
      case Kind::U64: m.cell = Cell::U64; break;
      case Kind::I8: m.cell = Cell::I8; break;
      case Kind::I16: m.cell = Cell::I16; break;
      case Kind::I32: m.cell = Cell::I32; break;
      case Kind::I64: m.cell = Cell::I64; break;
      default: return unsupported(*record_, f.name);
    }
    m.omit_when_none = f.write == json::Write::OmitWhenNone && m.optional;
    // The key is escaped once here and copied for each row. The JSON name comes from f.key, while
    // the column is found by f.name, and the two may differ.
    json::append_json_string(m.key, f.key);
    m.key += ':';
    // Looked up once for the run, in record order as a decoder looks them up.
    auto index = row.column_index(f.name);
    if (!index) {
      DbError e = DbError::layer(ErrorKind::ColumnNotFound, fmt::format("no column found for name: {}", f.name));
      e.column = std::string(f.name);
      return std::unexpected(std::move(e));
    }
    m.column = *index;
    members_.push_back(std::move(m));
  }
  planned_ = true;
  return {};
}

std::expected<void, DbError> RowJsonWriter::append(const Row& row, std::string& out) {
  // Planning comes before the opening brace, so a planning error leaves out untouched.
  if (!planned_) TRY(plan(row));
  sqlite3_stmt* stmt = row.handle();
  out += '{';
  bool first = true;
  for (const Member& m : members_) {
    const StorageClass wanted = m.cell == Cell::Text ? StorageClass::Text : StorageClass::Integer;
    // The storage class is checked before the value is fetched, because sqlite3_column_text would
    // convert an integer cell to text instead of refusing it.
    const bool present = TRY(detail::check_cell(stmt, m.column, wanted, detail::Rule::Name));
    if (!present && m.omit_when_none) continue;
    // The comma depends on what has been written, not on the member's position: if the first
    // member is omitted, the object still starts without a comma.
    if (!first) out += ',';
    first = false;
    out += m.key;
    if (!present) {
      // None, or the empty value of a required field.
      if (m.optional) out += "null";
      else if (m.cell == Cell::Text) out += "\"\"";
      else if (m.cell == Cell::Bool) out += "false";
      else out += '0';
      continue;
    }
    switch (m.cell) {
      case Cell::Text: {
        // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8
        // form. The pointer belongs to SQLite and is used only within this case.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, m.column));
        const std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, m.column)));
        // This path skips both the UTF-8 check and escaping, so plain_ascii must refuse quotes,
        // backslashes and control characters.
        if (plain_ascii(text)) {
          out += '"';
          out += text;
          out += '"';
          break;
        }
        if (!detail::valid_utf8(text)) return std::unexpected(detail::invalid_utf8(stmt, m.column, detail::Rule::Name));
        json::append_json_string(out, text);
        break;
      }
      case Cell::Bool: out += sqlite3_column_int64(stmt, m.column) != 0 ? "true" : "false"; break;
      case Cell::U8: TRY(write_integer<std::uint8_t>(stmt, m.column, out)); break;
      case Cell::U16: TRY(write_integer<std::uint16_t>(stmt, m.column, out)); break;
      case Cell::U32: TRY(write_integer<std::uint32_t>(stmt, m.column, out)); break;
      case Cell::U64: TRY(write_integer<std::uint64_t>(stmt, m.column, out)); break;
      case Cell::I8: TRY(write_integer<std::int8_t>(stmt, m.column, out)); break;
      case Cell::I16: TRY(write_integer<std::int16_t>(stmt, m.column, out)); break;
      case Cell::I32: TRY(write_integer<std::int32_t>(stmt, m.column, out)); break;
      case Cell::I64: TRY(write_integer<std::int64_t>(stmt, m.column, out)); break;
    }
  }
  out += '}';
  return {};
}

// Adds a sixteenth and 64 bytes to the last length: 1600 gives 1600 + 100 + 64 = 1764 beyond what
// out already holds. A last length of 0 reserves nothing. Relaxed loads are enough, since a stale
// value affects only capacity, not the text.
void ListSizeHint::reserve(std::string& out) const {
  const std::size_t last = last_.load(std::memory_order_relaxed);
  if (last > 0) out.reserve(out.size() + last + last / 16 + 64);
}

std::expected<std::string, DbError> rows_as_json_array(Connection& connection, std::string_view sql,
                                                       const json::RecordDesc& record, ListSizeHint* hint) {
  std::string out;
  if (hint != nullptr) hint->reserve(out);
  out += '[';
  RowJsonWriter writer(record);
  std::size_t rows = 0;
  // With no rows the writer never plans, so the result is "[]" whatever fields the record has. A
  // failed run returns here, dropping the partial text and leaving the hint as it was.
  TRY(connection.for_each_row(sql, [&](const Row& row) -> std::expected<void, DbError> {
    if (rows++ > 0) out += ',';
    return writer.append(row, out);
  }));
  out += ']';
  if (hint != nullptr) hint->remember(out.size(), rows);
  return out;
}

}  // namespace belmo::db
