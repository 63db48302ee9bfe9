// The suppliers of the open business in database.sqlite. Every write stores
// its row and its outbox row (entity "supplier") in one transaction; every
// failure, a missing supplier included, is CommandError::Unknown, the
// database's text only in a red line on standard error. A supplier keeps the
// id it was created with: no server id is ever adopted. Deleting a supplier
// clears `supplier_id` in the expenses that named it (the schema's ON DELETE
// SET NULL) and queues nothing for them.
//
// Blocking; any thread (each call takes a pooled connection of its own).
// The update and delete rows are queued only inside `track_command_changes`.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/supplier.hpp"

#include <expected>
#include <string_view>
#include <string>
#include <vector>

namespace belmo::suppliers {

template <class T>
using Result = std::expected<T, http::CommandError>;

class SupplierRepository {
 public:
  explicit SupplierRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // Ordered by name in byte order ("Zoe", "ana", "Álvaro").
  Result<std::vector<records::Supplier>> get_all() const;
  // The same list as the answer's JSON text (`json::to_json_array_text` of
  // get_all()), written from the rows without building the records.
  Result<std::string> get_all_json() const;
  // An existing id keeps its stored row and queues nothing; the result is
  // always a fresh read of the stored supplier.
  Result<records::Supplier> create(const records::SupplierCreate& supplier) const;
  // Queues the delete even when no row had the id.
  Result<void> remove(std::string_view id) const;
  // The id argument names the row; the record's own id is not used. The
  // row's before-image is the base.
  Result<records::Supplier> update(std::string_view id, const records::Supplier& supplier) const;
  Result<records::Supplier> get_by_id(std::string_view id) const;

 private:
  db::SharedPool pool_;
};

}  // namespace belmo::suppliers
