// The categories of the catalogue in the open business's database.sqlite.
// One repository object per command, holding a shared handle of the pool;
// each write is one transaction that stores the row and its outbox row
// together ("category"). Blocking: call from a task thread; the object may
// be shared by the layers of one command.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/catalog.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::categories {

template <class T>
using Result = std::expected<T, http::CommandError>;

class CategoryRepository {
 public:
  explicit CategoryRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // Every row, in insertion order.
  Result<std::vector<records::Category>> get_all() const;
  // The same list as the answer's JSON text (`json::to_json_array_text` of
  // get_all()), written from the rows without building the records.
  Result<std::string> get_all_json() const;
  // Inserts (an id already stored changes nothing) and gives the stored row.
  Result<records::Category> create(const records::CategoryCreate& form) const;
  // Deletes the row (missing ids too) and queues the delete.
  Result<void> delete_(std::string_view id) const;
  // Overwrites name and orden_index of the row `id` names.
  Result<records::Category> update(std::string_view id, const records::CategoryCreate& form) const;
  Result<records::Category> get_by_id(std::string_view id) const;
  // Takes the server's id for a category made here.
  Result<void> reconcile_id(std::string_view old_id, std::string_view new_id) const;

  const db::SharedPool& pool() const { return pool_; }

 private:
  db::SharedPool pool_;
};

}  // namespace belmo::categories
