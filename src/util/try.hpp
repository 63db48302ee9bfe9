// TRY: the one-line error path for std::expected.
//
//   auto rows = TRY(read_rows(db));   // the value, or return with its error
//   TRY(write_row(db, row));          // a std::expected<void, E> works too
//
// The enclosing function returns a std::expected whose error type the
// expression's error converts to; the error is moved out when the expression
// is a temporary. Built on a GNU statement expression, which g++ and clang
// both take; `__extension__` keeps -Wpedantic quiet. Each use gets a
// variable name of its own, so a TRY inside another's argument shadows none.
#pragma once

#include <expected>  // IWYU pragma: keep
#include <utility>

#define BELMO_TRY_JOIN2(a, b) a##b
#define BELMO_TRY_JOIN(a, b) BELMO_TRY_JOIN2(a, b)

#define BELMO_TRY_WITH(name, ...)                                            \
  __extension__({                                                            \
    auto&& name = (__VA_ARGS__);                                             \
    if (!name) [[unlikely]] {                                                \
      return ::std::unexpected(                                              \
          ::std::forward<decltype(name)>(name).error());                     \
    }                                                                        \
    *::std::forward<decltype(name)>(name);                                   \
  })

#define TRY(...) BELMO_TRY_WITH(BELMO_TRY_JOIN(belmo_try_, __COUNTER__), __VA_ARGS__)
