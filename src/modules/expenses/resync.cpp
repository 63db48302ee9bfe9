/*
 * Downloads the server's whole expense list and replays it through the local create service, then
 * writes the reported voids straight through the controller's pool. Paging finishes before the
 * controller is built, so a network failure leaves the database untouched. The full sync does not
 * suppress the outbox itself; the backfill does so around its check for local rows and the sync it
 * may start.
 */
#include "modules/expenses/resync.hpp"

#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "http/typed_requests.hpp"
#include "modules/expenses/services.hpp"
#include "modules/expenses/voids.hpp"
#include "modules/factories.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::expenses {
namespace {

constexpr std::string_view kPageLimit = "1000";

std::expected<std::vector<records::Expense>, http::CommandError> fetch_all_expenses() {
  std::vector<records::Expense> all;
  std::optional<std::string> cursor;
  for (;;) {
    std::vector<http::QueryPair> query = {{"limit", std::string(kPageLimit)}};
    if (cursor) query.emplace_back("cursor", *cursor);
    auto page = TRY(http::api_get<records::ExpensesPage>(config::api_base_url(), records::path_of(records::SyncModule::Expense), query, true, http::ReplySize::List));
    for (auto& expense : page.result) all.push_back(std::move(expense));
    // The page's rows are already in `all` here, so the last page counts too.
    if (!page.next_cursor) break;
    // A server that answers the cursor it was given would be asked for the
    // same page for ever.
    if (cursor && *page.next_cursor == *cursor) break;
    cursor = std::move(page.next_cursor);
  }
  return all;
}

// The void time the server reports: a non-empty text as it is; true, a
// number, an array or an object mean "voided, time unknown" (now); absent,
// null, false and "" mean in force.
std::optional<std::string> void_time_of(const std::optional<nlohmann::json>& voided_at) {
  // Both forms of absence end here: the field missing from the reply, and an explicit JSON null.
  if (!voided_at || voided_at->is_null()) return std::nullopt;
  const nlohmann::json& value = *voided_at;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  // Only the boolean false means in force; the number 0 falls through and counts as voided now.
  if (value.is_boolean() && !value.get<bool>()) return std::nullopt;
  return util::to_rfc3339(util::now());
}

}  // namespace

std::expected<void, http::CommandError> sync_expenses() {
  auto remote = TRY(fetch_all_expenses());
  auto controller = TRY(modules::build_expense_controller());
  for (const auto& expense : remote) {
    // The row must exist before its void, which is an UPDATE by id. An error ends the loop with
    // the earlier expenses kept; a later run passes over them, since create leaves a stored id's
    // row alone.
    TRY(services::create(controller, records::creation_of(expense)));
    const std::optional<std::string> voided = void_time_of(expense.voided_at);
    // An expense the server reports as in force is skipped, so a void already stored here is not
    // cleared.
    if (!voided) continue;
    if (auto written = set_expense_voided_at(controller->pool(), expense.id, voided); !written) {
      util::log::warn("No se pudo guardar la anulación del gasto {}: {:?}", expense.id, written.error());
    }
  }
  return {};
}

void backfill_expenses() {
  outbox::with_outbox_suppressed([] {
    if (!config::config_snapshot().bootstrapped.value_or(false)) return;
    auto controller = modules::build_expense_controller();
    if (!controller) {
      util::log::warn("No se pudo leer expenses locales para el backfill: {:?}", controller.error());
      return;
    }
    auto any = modules::store::read((*controller)->pool(), [](db::Connection& c) -> std::expected<bool, http::CommandError> {
      auto found = c.query_optional("SELECT id FROM expenses LIMIT 1", [](const db::Row& r) { return r.get<std::string>(0); });
      if (!found) return modules::store::unknown();
      return found->has_value();
    });
    // Tests whether the read failed; the answer itself is `*any`, below.
    if (!any) {
      util::log::warn("No se pudo leer expenses locales para el backfill: {:?}", any.error());
      return;
    }
    if (*any) return;
    if (auto done = sync_expenses(); !done) {
      util::log::warn("Backfill de expenses: no se pudo traer del servidor (se reintenta en el próximo arranque): {:?}",
                      done.error());
    }
  });
}


}  // namespace belmo::expenses
