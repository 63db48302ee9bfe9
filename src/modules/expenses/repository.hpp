// The expense book of the open business in database.sqlite: the `expenses`
// rows, the purchase movements a "merchandise_supplies" expense writes into
// the kardex (`stock_movements`, ids "pur_<expense>_<ingredient>", stock
// raised in the same transaction) and the outbox rows of entity "expense".
// An expense keeps the id it was created with; there is no server-id
// adoption. A database failure is CommandError::Unknown, its text only in a
// red line on standard error.
//
// Blocking; any thread (each call takes a pooled connection of its own).
// The update and delete rows are queued only inside `track_command_changes`.
#pragma once

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/expense.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::expenses {

template <class T>
using Result = std::expected<T, http::CommandError>;

// Where a page starts: after (date, id) in the page order.
struct PageCursor {
  std::string date;
  std::string id;
};

// One page of the expense list; `limit` is the effective limit (1..1000),
// the filters are matched exactly (an empty text is a filter value).
struct PageQuery {
  std::uint32_t limit = 20;
  std::optional<PageCursor> cursor;
  std::optional<std::string> category;
  std::optional<std::string> supplier_id;
  std::optional<std::string> from;  // lower bound of `date`, inclusive
  std::optional<std::string> to;    // upper bound of `date`, inclusive
};

class ExpenseRepository {
 public:
  explicit ExpenseRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // Latest date first, same-date rows by ascending id; each with its
  // purchase movement ids. A failing statement prints "Get expenses page
  // error: …".
  Result<std::vector<records::Expense>> get_page(const PageQuery& query) const;
  // Stores the expense (an id already stored keeps its row and queues
  // nothing) and each inventory entry's purchase movement, raising the stock
  // once per new movement. The answer is the stored row with its movements.
  Result<records::Expense> create(const records::ExpenseCreate& form) const;
  // Queues the delete even when no row had the id; movements and stock stay.
  Result<void> remove(std::string_view id) const;
  // An id with no row is Unknown and queues nothing; movements and stock stay.
  Result<records::Expense> update(std::string_view id, const records::ExpenseUpdate& form) const;
  Result<records::Expense> get_by_id(std::string_view id) const;

  const db::SharedPool& pool() const { return pool_; }

 private:
  db::SharedPool pool_;
};

// The row with that id, its movement ids left empty; no row, a failing
// statement or an undecodable value is Unknown, without a line. On a
// connection or inside an open transaction.
Result<records::Expense> fetch_expense_by_id(db::Connection& connection, std::string_view id);

// The expense with the ids of its purchase movements (ref_type "purchase",
// ref_id its id) in id order; a failing read is Unknown, without a line.
Result<records::Expense> attach_inventory_movement_ids(records::Expense expense, db::Connection& connection);

// A purchase quantity as the kardex stores it: the shortest decimal text
// that reads back as the same number, never with an exponent, whole numbers
// without a fraction ("2", "2.5", "-2", "0.000001").
std::string purchase_quantity_text(double quantity);

}  // namespace belmo::expenses
