/*
 * Ties the expense records to their JSON keys and converts between the records, their creation and
 * update forms, and JSON. Each json_record_of overload returns the field table of one struct; the
 * pointer parameter only selects the overload and is never read, so a null pointer will do. The
 * read and write functions at the end name a record type and leave the work to the json layer. The
 * tables are function-local statics: C++ builds each one once, on first use, even with several
 * threads, and the returned reference stays valid until the program exits.
 */
#include "records/expense.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::records {

// Copies the id along with the values, so the expense keeps its identity where it is created
// again. The attachment path, movement ids, source, creation data and void state have no place in
// ExpenseCreate and are dropped; a caller that needs them must take them from the record. The
// designated initialisers have to follow the member order of ExpenseCreate.
ExpenseCreate creation_of(const Expense& record) {
  return {.id = record.id,
          .amount = record.amount,
          .date = record.date,
          .category = record.category,
          .payment_method = record.payment_method,
          .supplier_id = record.supplier_id,
          .note = record.note,
          .inventory_entries = {}};
}

// The id is not carried over, so the caller has to keep record.id to know which expense the values
// belong to. An absent payment method, supplier or note stays absent here.
ExpenseUpdate update_of(const Expense& record) {
  return {.amount = record.amount,
          .date = record.date,
          .category = record.category,
          .payment_method = record.payment_method,
          .supplier_id = record.supplier_id,
          .note = record.note};
}

const json::RecordDesc& json_record_of(const Expense*) {
  using namespace belmo::json;
  using E = Expense;
  // The order of entries is also the order of the array form, so inserting or moving one shifts
  // the positions after it: id is 0, amount 1, and voided_at 12. As voided_at is last and
  // Defaulted, an array of twelve elements still reads, with no void value.
  static const RecordDesc desc{
      "Expense",
      {
          field<&E::id>("id", "id"),
          field<&E::amount>("amount", "amount"),
          field<&E::date>("date", "date"),
          field<&E::category>("category", "category"),
          field<&E::payment_method>("paymentMethod", "payment_method", Optional),
          field<&E::supplier_id>("supplierId", "supplier_id", Optional),
          field<&E::note>("note", "note", Optional),
          field<&E::attachment_path>("attachmentPath", "attachment_path", Optional, OmitWhenNone),
          field<&E::inventory_movement_ids>("inventoryMovementIds", "inventory_movement_ids", Defaulted),
          field<&E::source>("source", "source"),
          field<&E::created_at>("createdAt", "created_at"),
          field<&E::created_by>("createdBy", "created_by", Optional),
          field<&E::voided_at>("voidedAt", "voided_at", Defaulted, OmitWhenNone),
      }};
  return desc;
}

const json::RecordDesc& json_record_of(const ExpenseCreate*) {
  using namespace belmo::json;
  using E = ExpenseCreate;
  // The id is Optional, so a new expense can be read without one. The inventory entries stay last
  // because only the end of the array form can be left off: seven elements give an empty list.
  static const RecordDesc desc{"ExpenseCreate",
                               {
                                   field<&E::id>("id", "id", Optional),
                                   field<&E::amount>("amount", "amount"),
                                   field<&E::date>("date", "date"),
                                   field<&E::category>("category", "category"),
                                   field<&E::payment_method>("paymentMethod", "payment_method", Optional),
                                   field<&E::supplier_id>("supplierId", "supplier_id", Optional),
                                   field<&E::note>("note", "note", Optional),
                                   field<&E::inventory_entries>("inventoryEntries", "inventory_entries", Defaulted),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ExpenseUpdate*) {
  using namespace belmo::json;
  using E = ExpenseUpdate;
  // Same keys as the creation form without the id and the entries, so array positions differ by
  // one: amount is 0 here and 1 there.
  static const RecordDesc desc{"ExpenseUpdate",
                               {
                                   field<&E::amount>("amount", "amount"),
                                   field<&E::date>("date", "date"),
                                   field<&E::category>("category", "category"),
                                   field<&E::payment_method>("paymentMethod", "payment_method", Optional),
                                   field<&E::supplier_id>("supplierId", "supplier_id", Optional),
                                   field<&E::note>("note", "note", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ExpensesPage*) {
  using namespace belmo::json;
  // The elements of the result are read through the Expense table, so a change there changes this
  // page too.
  static const RecordDesc desc{"ExpensesPage",
                               {
                                   field<&ExpensesPage::result>("result", "result"),
                                   field<&ExpensesPage::next_cursor>("nextCursor", "next_cursor", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ReponseCreateExpenseServer*) {
  using namespace belmo::json;
  using R = ReponseCreateExpenseServer;
  // Only the expense itself carries no flag; a reply without "inventoryError" reads as false.
  static const RecordDesc desc{"ReponseCreateExpenseServer",
                               {
                                   field<&R::result>("result", "result"),
                                   field<&R::inventory_error>("inventoryError", "inventory_error", Defaulted),
                                   field<&R::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const GetExpensesResponse*) {
  using namespace belmo::json;
  using R = GetExpensesResponse;
  static const RecordDesc desc{"GetExpensesResponse",
                               {
                                   field<&R::result>("result", "result"),
                                   field<&R::next_cursor>("nextCursor", "next_cursor", Optional),
                                   field<&R::has_more>("hasMore", "has_more"),
                               }};
  return desc;
}

// A full page is the only sign that more may follow, so the caller must have queried with this
// same limit. With a limit of 50, 50 rows give a cursor and 49 give none. If exactly 50 exist, the
// next request finds an empty page and ends the listing.
GetExpensesResponse GetExpensesResponse::page(std::vector<Expense> expenses, std::size_t limit) {
  GetExpensesResponse out;
  // The empty check matters when the limit is 0: the sizes would match, and back() on an empty
  // vector is undefined.
  if (!expenses.empty() && expenses.size() == limit) {
    const Expense& last = expenses.back();
    // Date "2024-03-05" and id "e7" give "2024-03-05|e7"; the id tells apart expenses that share a
    // date at the page boundary.
    out.next_cursor = last.date + "|" + last.id;
  }
  out.has_more = out.next_cursor.has_value();
  // Moved last, because `last` above refers to an element of this vector.
  out.result = std::move(expenses);
  return out;
}

// For data already parsed as part of a larger document; the two functions below start from text.
std::expected<Expense, json::JsonError> expense_from_json_value(const nlohmann::json& value) {
  return json::deserialize_from_value<Expense>(value);
}

std::expected<Expense, json::JsonError> expense_from_json_text(std::string_view text) {
  return json::parse_json_reply<Expense>(text);
}

std::expected<std::vector<Expense>, json::JsonError> expense_list_from_json_text(std::string_view text) {
  return json::parse_json_reply<std::vector<Expense>>(text);
}

std::string expense_create_to_json(const ExpenseCreate& expense) { return json::to_json_text(expense); }

std::string expense_update_to_json(const ExpenseUpdate& expense) { return json::to_json_text(expense); }

}  // namespace belmo::records
