// The products of the catalogue in the open business's database.sqlite. A
// product is deleted softly (deleted_at) and comes back when created again
// or updated; the category and station it names are checked first and
// stored empty when they do not exist yet. One repository object per
// command over the shared pool; each write is one transaction holding the
// row and its outbox row ("product"). Blocking: call from a task thread.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/catalog.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::products {

template <class T>
using Result = std::expected<T, http::CommandError>;

class ProductRepository {
 public:
  explicit ProductRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // The live products, by the numeric value of their code.
  Result<std::vector<records::Product>> get_all() const;
  // The same list as the answer's JSON text (`json::to_json_array_text` of
  // get_all()), written from the rows without building the records.
  Result<std::string> get_all_json() const;
  Result<records::Product> create(const records::ProductCreate& form) const;
  Result<void> delete_(std::string_view id) const;
  Result<records::Product> update(std::string_view id, const records::Product& data) const;
  // Deleted products too; NotFound when no row has the id.
  Result<records::Product> get_by_id(std::string_view id) const;
  Result<void> reconcile_id(std::string_view local_id, std::string_view server_id) const;

 private:
  db::SharedPool pool_;
};

// The same writes on `connection`, inside the caller's transaction: each is
// a savepoint that a failure undoes, leaving the transaction open. For the
// pull, which applies a page of remote changes in one transaction.
Result<records::Product> create_on(db::Connection& connection, const records::ProductCreate& form);
Result<records::Product> update_on(db::Connection& connection, std::string_view id, const records::Product& data);
Result<void> delete_on(db::Connection& connection, std::string_view id);

// The sort key of a code: its value as a 32-bit signed decimal ("+" or "-"
// then digits only), else the smallest 32-bit value.
std::int32_t code_order_key(std::optional<std::string_view> code);

}  // namespace belmo::products
