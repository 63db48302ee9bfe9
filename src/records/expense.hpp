// Expense records: `Expense` (an expense as stored and as the backend keeps
// it: read from remote EXPENSE events and the backend's pages, written as the
// replies of the expense commands), `ExpenseCreate` and `ExpenseUpdate` (the
// "data" of "create_expenses" and "update_expenses", also written as their
// outbox payloads and upload bodies), `ExpensesPage` (one page of the
// backend's expense listing), `ReponseCreateExpenseServer` (the reply to an
// expense upload) and `GetExpensesResponse` (one page of the local expense
// list for the front end). Declarations for the json layer; plain values and
// pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/inventory_movement.hpp"
#include "records/sync_reply.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// Written with "attachmentPath" and "voidedAt" left out when none, every
// other absent value as null, and "inventoryMovementIds" always as an array.
// There are no purchase entries here: "inventoryEntries" is skipped.
struct Expense {
  std::string id;
  std::int64_t amount = 0;  // may be negative
  std::string date;
  std::string category;
  std::optional<std::string> payment_method;  // a text, not a sale's payment code
  std::optional<std::string> supplier_id;
  std::optional<std::string> note;
  std::optional<std::string> attachment_path;
  std::vector<std::string> inventory_movement_ids;  // absent: empty; null refused
  std::string source;
  std::string created_at;
  std::optional<std::string> created_by;
  // Kept exactly as the backend sent it; the applier of remote events reads
  // the void time out of it. May be left off the end of the array form.
  std::optional<nlohmann::json> voided_at;

  friend bool operator==(const Expense&, const Expense&) = default;
};

// A new expense. "inventoryEntries" (absent: empty; null refused) may be left
// off the end of the array form. Written with every key.
struct ExpenseCreate {
  std::optional<std::string> id;
  std::int64_t amount = 0;
  std::string date;
  std::string category;
  std::optional<std::string> payment_method;
  std::optional<std::string> supplier_id;
  std::optional<std::string> note;
  std::vector<InventoryEntryInput> inventory_entries;
};

// The new values of an existing expense (the command names it by its own
// "id" argument; an "id" member here is skipped). Written with every key.
struct ExpenseUpdate {
  std::int64_t amount = 0;
  std::string date;
  std::string category;
  std::optional<std::string> payment_method;
  std::optional<std::string> supplier_id;
  std::optional<std::string> note;

  friend bool operator==(const ExpenseUpdate&, const ExpenseUpdate&) = default;
};

struct ExpensesPage {
  std::vector<Expense> result;
  std::optional<std::string> next_cursor;  // none on the last page
};

struct ReponseCreateExpenseServer {
  Expense result;
  bool inventory_error = false;  // the stock movements of the expense failed; null refused
  std::optional<SyncResponse> sync;
};

// Written only, with every key ("nextCursor" null when none).
struct GetExpensesResponse {
  std::vector<Expense> result;
  std::optional<std::string> next_cursor;
  bool has_more = false;

  // The reply for one page of at most `limit` expenses: a page that came back
  // full (and is not empty) gets the cursor "<date>|<id>" of its last expense
  // and has more; a shorter page has no cursor.
  static GetExpensesResponse page(std::vector<Expense> expenses, std::size_t limit);
};

// The creation form that stores `record` as it stands, its id included (a
// remote create, the full resync): no inventory entries, since the movements
// the server made for them come on their own.
ExpenseCreate creation_of(const Expense& record);
// The new values that make a stored expense `record`.
ExpenseUpdate update_of(const Expense& record);

const json::RecordDesc& json_record_of(const Expense*);
const json::RecordDesc& json_record_of(const ExpenseCreate*);
const json::RecordDesc& json_record_of(const ExpenseUpdate*);
const json::RecordDesc& json_record_of(const ExpensesPage*);
const json::RecordDesc& json_record_of(const ReponseCreateExpenseServer*);
const json::RecordDesc& json_record_of(const GetExpensesResponse*);

// The data of a remote EXPENSE event: an object by key or an array by
// position; any other kind expects "struct Expense".
std::expected<Expense, json::JsonError> expense_from_json_value(const nlohmann::json& value);
// One expense from a complete text.
std::expected<Expense, json::JsonError> expense_from_json_text(std::string_view text);
// A JSON array of expenses from a complete text; one bad element fails all.
std::expected<std::vector<Expense>, json::JsonError> expense_list_from_json_text(std::string_view text);

std::string expense_create_to_json(const ExpenseCreate& expense);
std::string expense_update_to_json(const ExpenseUpdate& expense);

}  // namespace belmo::records
