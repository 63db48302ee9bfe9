// One result row of a stepped statement, read in place. A Row is a view: it is
// valid until its statement is stepped again, reset or destroyed, and is used
// on the thread that owns the statement.
//
// Three ways to read a cell:
// - lenient (`int64`, `real`, `text`, `blob`): SQLite's own conversions,
//   never fail;
// - strict by position (`get<T>(index)`), for statements addressed by column
//   position: the storage class of the value must be T's (TEXT for texts,
//   INTEGER for integers and booleans, INTEGER or REAL for doubles, BLOB for
//   blobs); NULL is accepted only by std::optional<T>;
// - decoded by name (`decode<T>(name)`), for row decoders that find columns
//   by name: a missing column is a column-not-found error; a non-NULL value
//   must be of T's storage class exactly (REAL for doubles); NULL gives none
//   for std::optional<T> and the empty value (empty text, 0, 0.0, false) for a
//   required T.
// Integers narrower than 64 bits are range-checked and texts UTF-8-checked in
// both strict forms. Every failure names the column.
#pragma once

#include "db/db_error.hpp"
#include "util/try.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace belmo::db {

using Bytes = std::vector<std::uint8_t>;

enum class StorageClass { Integer = SQLITE_INTEGER, Real = SQLITE_FLOAT, Text = SQLITE_TEXT, Blob = SQLITE_BLOB, Null = SQLITE_NULL };

// "INTEGER", "REAL", "TEXT", "BLOB", "NULL".
std::string_view storage_class_name(StorageClass c);

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> struct Unwrap { using type = T; };
template <class T> struct Unwrap<std::optional<T>> { using type = T; };

enum class Rule { Position, Name };

// The storage class T is read from.
template <class T>
constexpr StorageClass storage_class_of() {
  if constexpr (std::is_same_v<T, std::string>) return StorageClass::Text;
  else if constexpr (std::is_same_v<T, Bytes>) return StorageClass::Blob;
  else if constexpr (std::is_same_v<T, double>) return StorageClass::Real;
  else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) return StorageClass::Integer;
  else static_assert(sizeof(T) == 0, "unsupported column type");
}

// Checks the cell's storage class for `rule`; true when it holds a value of
// the class, false for NULL (left to the caller), an error otherwise.
std::expected<bool, DbError> check_cell(sqlite3_stmt* stmt, int index, StorageClass wanted, Rule rule);
DbError null_in_required(sqlite3_stmt* stmt, int index);
DbError out_of_range(sqlite3_stmt* stmt, int index, Rule rule, std::int64_t value, std::string_view type);
DbError invalid_utf8(sqlite3_stmt* stmt, int index, Rule rule);
bool valid_utf8(std::string_view text);
std::string_view integer_type_name(bool is_signed, std::size_t bytes);

template <class T>
std::expected<T, DbError> read_value(sqlite3_stmt* stmt, int index, Rule rule) {
  if constexpr (std::is_same_v<T, std::string>) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    std::string text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
    if (!valid_utf8(text)) return std::unexpected(invalid_utf8(stmt, index, rule));
    return text;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
    return p != nullptr ? Bytes(p, p + n) : Bytes{};
  } else if constexpr (std::is_same_v<T, double>) {
    return sqlite3_column_double(stmt, index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return sqlite3_column_int64(stmt, index) != 0;
  } else {
    const std::int64_t v = sqlite3_column_int64(stmt, index);
    if constexpr (!std::is_same_v<T, std::int64_t>) {
      bool fits = true;
      if constexpr (std::is_signed_v<T>) {
        fits = v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
               v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      } else if constexpr (sizeof(T) < sizeof(std::int64_t)) {
        fits = v >= 0 && v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = v >= 0;
      }
      if (!fits) {
        return std::unexpected(
            out_of_range(stmt, index, rule, v, integer_type_name(std::is_signed_v<T>, sizeof(T))));
      }
    }
    return static_cast<T>(v);
  }
}

template <class T>
std::expected<T, DbError> read_cell(sqlite3_stmt* stmt, int index, Rule rule) {
  using V = typename Unwrap<T>::type;
  auto present = TRY(check_cell(stmt, index, storage_class_of<V>(), rule));
  if (!present) {
    if constexpr (IsOptional<T>::value) return T{};
    else if (rule == Rule::Name) return V{};
    else return std::unexpected(null_in_required(stmt, index));
  }
  auto value = TRY(read_value<V>(stmt, index, rule));
  return T(std::move(value));
}

}  // namespace detail

// The names of a statement's result columns, copied once for every row of one
// run of it: the row decoders find their columns by name on each row, and a
// list of thousands of rows would otherwise ask SQLite for every name of every
// row. Taken after the run's first step (the one step that may prepare the
// statement again, and change its columns); used on the statement's thread.
class ColumnNames {
 public:
  explicit ColumnNames(sqlite3_stmt* stmt);
  std::optional<int> index_of(std::string_view name) const;

 private:
  std::vector<std::string> names_;
  bool unique_ = true;
  // Decoders mostly read the columns in their order: the search starts after
  // the column found last.
  mutable std::size_t next_ = 0;
};

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // A row whose columns are looked up in `names` (of the same statement run).
  Row(sqlite3_stmt* stmt, const ColumnNames* names) : stmt_(stmt), names_(names) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  std::optional<int> column_index(std::string_view name) const;
  StorageClass storage_class(int index) const;
  bool is_null(int index) const { return storage_class(index) == StorageClass::Null; }

  // Lenient reads (SQLite's conversions; NULL gives 0, 0.0, empty).
  std::int64_t int64(int index) const;
  double real(int index) const;
  std::string text(int index) const;
  Bytes blob(int index) const;

  // Strict read by position (rules in the header comment).
  template <class T>
  std::expected<T, DbError> get(int index) const {
    if (auto bad = check_index(index)) return std::unexpected(std::move(*bad));
    return detail::read_cell<T>(stmt_, index, detail::Rule::Position);
  }

  // Strict reads of the first sizeof...(T) columns by position, in order;
  // the first column that cannot be read is the error.
  template <class... T>
  std::expected<std::tuple<T...>, DbError> get_all() const {
    return get_from<0, T...>();
  }

  // Decoded read by column name (rules in the header comment).
  template <class T>
  std::expected<T, DbError> decode(std::string_view name) const {
    auto index = column_index(name);
    if (!index) return std::unexpected(column_not_found(name));
    return detail::read_cell<T>(stmt_, *index, detail::Rule::Name);
  }

  // As decode<T>, but a column the row does not have gives T's empty value
  // (none for an optional) instead of an error.
  template <class T>
  std::expected<T, DbError> decode_or_default(std::string_view name) const {
    auto index = column_index(name);
    if (!index) return T{};
    return detail::read_cell<T>(stmt_, *index, detail::Rule::Name);
  }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  template <int I, class First, class... Rest>
  std::expected<std::tuple<First, Rest...>, DbError> get_from() const {
    auto first = TRY(get<First>(I));
    if constexpr (sizeof...(Rest) == 0) {
      return std::tuple<First>(std::move(first));
    } else {
      auto rest = TRY(get_from<I + 1, Rest...>());
      return std::tuple_cat(std::tuple<First>(std::move(first)), std::move(rest));
    }
  }

  std::optional<DbError> check_index(int index) const;
  static DbError column_not_found(std::string_view name);

  sqlite3_stmt* stmt_;
  const ColumnNames* names_ = nullptr;
};

// Reads column `name` of `row` into `field` with Row::decode; false (with
// `error` set) when it fails. For decoders that fill a record field by field
// and stop at the first failure.
template <class T>
bool read_column(const Row& row, std::string_view name, T& field, DbError& error) {
  auto value = row.decode<T>(name);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  field = std::move(*value);
  return true;
}

}  // namespace belmo::db
