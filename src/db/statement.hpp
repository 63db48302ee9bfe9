// A prepared SQLite statement: values are bound by 1-based position or by
// name (":name", "@name", "$name", "?NNN"), never written into the SQL text.
// `bind_all` binds every parameter at once and refuses a number of values
// that differs from the statement's parameter count, before anything runs.
//
// A statement belongs to the connection that prepared it and is used on one
// thread at a time, like that connection. It may outlive the Connection
// object (SQLite closes the connection when its last statement is finalised).
//
// Bindable values: integers (uint64_t above INT64_MAX is refused), bool (0/1),
// double, texts (std::string, std::string_view, const char*), Bytes,
// std::nullopt / nullptr (NULL), and std::optional<T> of those (none is NULL).
#pragma once

#include "db/db_error.hpp"
#include "db/row.hpp"
#include "util/try.hpp"

#include <sqlite3.h>

#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace belmo::db {

enum class Step { Row, Done };

namespace detail {
// The record type a row mapper gives: T for a mapper returning
// std::expected<T, DbError> or T.
template <class F>
using MapperResult = std::invoke_result_t<F&, const Row&>;
template <class F, class R = MapperResult<F>>
struct MappedType { using type = R; };
template <class F, class T, class E>
struct MappedType<F, std::expected<T, E>> { using type = T; };
}  // namespace detail

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}  // takes ownership
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) { assert(!other.lent_); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  std::string_view sql() const;
  int parameter_count() const;

  // One value at a 1-based position, or at a named parameter (the name with
  // its prefix, as written in the SQL).
  template <class T>
  std::expected<void, DbError> bind(int index, const T& value);
  template <class T>
  std::expected<void, DbError> bind(std::string_view name, const T& value);

  // Resets the statement, clears its bindings and binds `values` to
  // positions 1..N. Refuses (as an error, binding nothing) a count that is
  // not the statement's parameter count.
  template <class... A>
  std::expected<void, DbError> bind_all(const A&... values);

  // Runs the statement one step: Row while a result row is ready (read it
  // with row()), Done when it has finished.
  std::expected<Step, DbError> step();
  Row row() const { return Row(stmt_); }

  // Back to the start, keeping the bindings; clear_bindings sets all to NULL.
  void reset();
  void clear_bindings();

  // Binds `values`, runs the statement to the end, resets it and gives the
  // number of rows it changed.
  template <class... A>
  std::expected<std::int64_t, DbError> execute(const A&... values);

  // Binds `values`, steps once and maps the first row; no row is the no-rows
  // error ("Query returned no rows"). The statement is reset afterwards.
  template <class F, class... A>
  std::expected<typename detail::MappedType<F>::type, DbError> query_one(F&& mapper, const A&... values);

  // As query_one, but no row gives none.
  template <class F, class... A>
  std::expected<std::optional<typename detail::MappedType<F>::type>, DbError> query_optional(F&& mapper,
                                                                                           const A&... values);

  // Binds `values` and maps every row; the first failing row ends the query.
  template <class F, class... A>
  std::expected<std::vector<typename detail::MappedType<F>::type>, DbError> query_all(F&& mapper,
                                                                                     const A&... values);

  // Binds `values` and hands every row to `on_row` (returning
  // std::expected<void, DbError>; the rows find their columns by name as
  // query_all's do), keeping nothing; the first failing row ends the query.
  template <class F, class... A>
  std::expected<void, DbError> for_each_row(F&& on_row, const A&... values);

  sqlite3_stmt* handle() const { return stmt_; }

  // While a Lending lives, texts and blobs are bound without a copy: SQLite
  // reads them from the caller's memory at each step. The caller keeps every
  // value it binds alive and unchanged until the Lending ends. The outermost
  // Lending's end resets the statement and clears its bindings, so that a
  // cached statement keeps no pointer into memory that is gone. The
  // statement is not moved while lent.
  class Lending {
   public:
    explicit Lending(Statement& stmt) : stmt_(stmt), outer_(!stmt.lent_) { stmt.lent_ = true; }
    ~Lending() {
      if (!outer_) return;
      stmt_.lent_ = false;
      stmt_.reset();
      stmt_.clear_bindings();
    }
    Lending(const Lending&) = delete;
    Lending& operator=(const Lending&) = delete;

   private:
    Statement& stmt_;
    bool outer_;
  };

  // The typed binders the templates above call.
  std::expected<void, DbError> bind_null(int index);
  std::expected<void, DbError> bind_int64(int index, std::int64_t value);
  std::expected<void, DbError> bind_double(int index, double value);
  std::expected<void, DbError> bind_text(int index, std::string_view value);
  std::expected<void, DbError> bind_blob(int index, std::span<const std::uint8_t> value);

 private:
  std::expected<int, DbError> parameter_index(std::string_view name) const;
  std::expected<void, DbError> check_count(int given) const;
  DbError misuse_no_statement() const;

  // A mapper returning T is wrapped; one returning std::expected<T, DbError>
  // passes its error through.
  template <class F>
  static auto map_row(F& mapper, const Row& row) -> std::expected<typename detail::MappedType<F>::type, DbError> {
    return mapper(row);
  }

  sqlite3_stmt* stmt_ = nullptr;
  bool lent_ = false;  // see Lending
};

// The error a single-row read gives when the statement yields no row.
DbError no_rows_error();

// ---- templates ----

template <class T>
std::expected<void, DbError> Statement::bind(int index, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (detail::IsOptional<V>::value) {
    if (!value.has_value()) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    if constexpr (std::is_unsigned_v<V> && sizeof(V) >= sizeof(std::int64_t)) {
      if (value > static_cast<V>(INT64_MAX)) {
        return std::unexpected(DbError::layer(
            ErrorKind::Range, "integer " + std::to_string(value) + " out of range for a 64-bit SQLite integer"));
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, Bytes>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else {
    static_assert(sizeof(V) == 0, "unsupported parameter type");
  }
}

template <class T>
std::expected<void, DbError> Statement::bind(std::string_view name, const T& value) {
  auto index = TRY(parameter_index(name));
  return bind(index, value);
}

template <class... A>
std::expected<void, DbError> Statement::bind_all(const A&... values) {
  if (auto ok = check_count(static_cast<int>(sizeof...(A))); !ok) return ok;
  reset();
  clear_bindings();
  std::expected<void, DbError> result;
  int index = 0;
  // Stops at the first failing value.
  ((result = result ? bind(++index, values) : result), ...);
  (void)index;
  return result;
}

template <class... A>
std::expected<std::int64_t, DbError> Statement::execute(const A&... values) {
  // The values outlive the run, which ends before this returns.
  const Lending lent(*this);
  TRY(bind_all(values...));
  for (;;) {
    auto s = step();
    if (!s) {
      reset();
      return std::unexpected(std::move(s.error()));
    }
    if (*s == Step::Done) break;
  }
  reset();
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

template <class F, class... A>
std::expected<typename detail::MappedType<F>::type, DbError> Statement::query_one(F&& mapper, const A&... values) {
  auto found = TRY(query_optional(std::forward<F>(mapper), values...));
  if (!found.has_value()) return std::unexpected(no_rows_error());
  return std::move(*found);
}

template <class F, class... A>
std::expected<std::optional<typename detail::MappedType<F>::type>, DbError> Statement::query_optional(
    F&& mapper, const A&... values) {
  using T = typename detail::MappedType<F>::type;
  // The values outlive the one step and the mapping of its row.
  const Lending lent(*this);
  TRY(bind_all(values...));
  auto s = step();
  if (!s) {
    reset();
    return std::unexpected(std::move(s.error()));
  }
  if (*s == Step::Done) {
    reset();
    return std::optional<T>();
  }
  auto mapped = map_row(mapper, row());
  reset();
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return std::optional<T>(std::move(*mapped));
}

template <class F, class... A>
std::expected<std::vector<typename detail::MappedType<F>::type>, DbError> Statement::query_all(F&& mapper,
                                                                                              const A&... values) {
  using T = typename detail::MappedType<F>::type;
  std::vector<T> out;
  TRY(for_each_row(
      [&](const Row& row) -> std::expected<void, DbError> {
        auto mapped = TRY(map_row(mapper, row));
        out.push_back(std::move(mapped));
        return {};
      },
      values...));
  return out;
}

template <class F, class... A>
std::expected<void, DbError> Statement::for_each_row(F&& on_row, const A&... values) {
  TRY(bind_all(values...));
  std::optional<ColumnNames> names;
  for (;;) {
    auto s = step();
    if (!s) {
      reset();
      return std::unexpected(std::move(s.error()));
    }
    if (*s == Step::Done) break;
    if (!names) names.emplace(stmt_);
    auto done = on_row(Row(stmt_, &*names));
    if (!done) {
      reset();
      return std::unexpected(std::move(done.error()));
    }
  }
  reset();
  return {};
}

}  // namespace belmo::db
