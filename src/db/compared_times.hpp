// The SQL function "comparable_rfc3339"(text) of the schema steps that fill
// the compared copies of creation times (sales.created_at_utc and
// orders.created_at_utc) for rows stored before those columns: the same text
// that util::comparable_rfc3339 gives for a new row, NULL for NULL.
//
// Registered on one connection for as long as the object lives; on the
// thread that owns the connection.
#pragma once

#include "db/db_error.hpp"

#include <expected>

namespace belmo::db {

class Connection;

class ComparableTimeFunction {
 public:
  // Registers the function on `c`; the registration's failure is kept.
  explicit ComparableTimeFunction(Connection& c);
  ~ComparableTimeFunction();
  ComparableTimeFunction(const ComparableTimeFunction&) = delete;
  ComparableTimeFunction& operator=(const ComparableTimeFunction&) = delete;

  // Whether the function is there to be called, or why not.
  const std::expected<void, DbError>& registered() const { return registered_; }

 private:
  Connection& c_;
  std::expected<void, DbError> registered_;
};

}  // namespace belmo::db
