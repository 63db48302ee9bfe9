/*
 * Sends stored expenses to the backend, with its own create and update in place of the shared
 * frames and the shared one for deletes. The create needs its own path because the body also
 * carries purchase lines and the reply may bring a place for their rows. The update sends a
 * narrower form than the stored record. Both take a ticket first, send, then settle it as finished
 * or failed, and handle the sync part only after success.
 */
#include "modules/expenses/push.hpp"

#include "config/api_base_url.hpp"
#include "http/api_path.hpp"
#include "http/reply_reader.hpp"
#include "http/typed_requests.hpp"
#include "modules/entity_push/frames.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/stock_places.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "util/try.hpp"

#include <exception>
#include <utility>

namespace belmo::expenses::try_sync {
namespace {

// Create and update use this name, while remove uses the one in `kExpense`; both must name the
// same outbox entity, or their tickets would not concern the same rows.
constexpr std::string_view kEntity = records::kinds::expense;
const entity_push::EntityDescriptor kExpense = entity_push::descriptor_of(records::SyncModule::Expense);

namespace remote_services {

std::expected<records::ReponseCreateExpenseServer, http::CommandError> create_expense(
    const records::ExpenseCreate& body) {
  // The repository queues a create through the same JSON writer, so the direct body and the queued
  // one share their format.
  return http::api_post<records::ReponseCreateExpenseServer>(config::api_base_url(), kExpense.path,
                                                             records::expense_create_to_json(body), true);
}

std::expected<records::ReponseCreateExpenseServer, http::CommandError> update_expense(std::string_view id,
                                                                                      std::string_view body) {
  // An id that cannot form a path returns here as an error, which `update` then settles like a
  // failed request.
  auto path = TRY(http::api_path({kExpense.path, http::PathPart::id(id)}));
  return http::api_put<records::ReponseCreateExpenseServer>(config::api_base_url(), path, body);
}

}  // namespace remote_services
}  // namespace

void create(records::Expense expense, std::vector<records::InventoryEntryInput> entries) {
  std::optional<outbox::DirectAttempt> ticket = outbox::begin_direct_create(kEntity, expense.id, "create");
  if (!ticket) return;
  // Filled by position, so the order must follow the fields of `ExpenseCreate`. `entries` is empty
  // afterwards; the id is copied and still used below.
  const records::ExpenseCreate body{expense.id,          expense.amount, expense.date,       expense.category,
                                    expense.payment_method, expense.supplier_id, expense.note, std::move(entries)};
  // The purchases' rows take the place the server gives the expense.
  std::optional<std::int64_t> placed_at;
  // `placed_at` is filled by reference during the request and stays empty when no place is given.
  auto reply = http::request_placed(placed_at, [&] { return remote_services::create_expense(body); });
  if (!reply) {
    outbox::resolve_direct_create(std::move(*ticket), reply.error());
    return;
  }
  outbox::finish_direct_create(std::move(*ticket));
  // Reached only after an accepted create; without a place the purchases' rows are left as they
  // are.
  if (placed_at) outbox::place_uploaded_rows(kEntity, expense.id, "create", "", *placed_at);
  outbox::handle_write_piggyback(reply->sync);
}

void update(std::optional<std::int64_t> row_id, records::Expense expense) {
  const records::ExpenseUpdate form{expense.amount,         expense.date,        expense.category,
                                    expense.payment_method, expense.supplier_id, expense.note};
  std::string body;
  // The body is made before the ticket is asked for, so a failure here leaves no ticket to settle.
  try {
    body = records::expense_update_to_json(form);
  } catch (const std::exception&) {
    return;  // the row stays queued for the drain
  }
  std::optional<outbox::DirectAttempt> ticket = outbox::decide_direct_update(row_id, kEntity, expense.id, "update", body);
  if (!ticket) return;
  auto reply = remote_services::update_expense(expense.id, body);
  if (!reply) {
    outbox::resolve_direct_attempt(std::move(*ticket), reply.error());
    return;
  }
  // No new base is passed on, as nothing of the returned expense is taken over.
  outbox::finish_direct_upload(std::move(*ticket), std::nullopt);
  outbox::handle_write_piggyback(reply->sync);
}

void remove(std::optional<std::int64_t> row_id, std::string id) { entity_push::run_delete(kExpense, row_id, id); }

}  // namespace belmo::expenses::try_sync
