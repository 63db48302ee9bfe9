#include "modules/history/views.hpp"

#include "db/sales_database.hpp"
#include "modules/history/day_totals.hpp"
#include "modules/sales/credit_note.hpp"
#include "modules/sales/remote.hpp"
#include "modules/sales/settlement.hpp"
#include "records/sale_bootstrap.hpp"
#include "util/business_day.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace belmo::history {

namespace {

constexpr std::string_view kCompacted = "compacted";

// The day's sales as the backend keeps them, for a compacted day; a failure
// leaves one error-log row and a yellow line, and the day shows empty.
std::vector<records::Sale> remote_day_sales(const std::string& day, std::int64_t requested_ms) {
  auto remote = sales::remote_services::get_sales_by_day(requested_ms);
  if (!remote) {
    const std::string error = http::command_error_debug_fmt(remote.error());
    sales::log_history_error(
        fmt::format("Detalle remoto del día {} no disponible", day),
        fmt::format("error: {}; instante pedido: {} ms; el resumen local del día sigue disponible", error, requested_ms));
    util::log::warn("Detalle remoto de {} no disponible ({}); se muestra el resumen local", day, error);
    return {};
  }
  return records::sales_from_bootstraps(std::move(*remote));
}

// The pool the credit-note states are stored in; none (printed) when it
// cannot be had, and the refresh then keeps the states it shows.
db::SharedPool history_pool() {
  auto pool = db::get_sales_pool();
  if (!pool) {
    util::log::error(pool.error());
    return nullptr;
  }
  return std::move(*pool);
}

}  // namespace

std::optional<util::Instant> read_history_date(std::string_view text) {
  auto parsed = util::parse_rfc3339_relaxed(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

Result<util::Instant> business_day_noon(std::string_view day) {
  auto noon = util::parse_rfc3339(fmt::format("{}T12:00:00Z", day));
  if (!noon) {
    util::log::error("Día contable inválido '{}': {}", day, noon.error());
    return std::unexpected(http::CommandError::unknown());
  }
  return *noon;
}

Result<std::optional<records::DailySummary>> daily_summary(SaleHistoryRepository& repository, util::Instant at) {
  return repository.daily_total(util::local_date_string(at));
}

Result<std::vector<records::Sale>> sales_by_day(SaleHistoryRepository& repository, util::Instant at) {
  auto day_sales = TRY(sales_resume_day_sales(repository, at));
  std::vector<records::Sale> listed = std::move(day_sales);
  if (listed.empty()) {
    const std::string day = util::local_date_string(at);
    auto status = TRY(repository.day_status(day));
    if (status == kCompacted) {
      auto noon = TRY(business_day_noon(day));
      listed = remote_day_sales(day, util::unix_millis(noon));
    }
  }
  sales::refresh_credit_note_status(history_pool(), listed);
  return listed;
}

Result<DayList> sales_by_day_listed(SaleHistoryRepository& repository, util::Instant at) {
  std::optional<DayText> day = repository.history_day_text(at);
  if (!day || day->sale_count == 0) {
    auto listed = TRY(sales_by_day(repository, at));
    return DayList(std::move(listed));
  }
  // The refresh reads and changes voided sales only: it is handed those,
  // and what it changes in them is written into the text.
  const std::vector<records::Sale> read = day->voided;
  sales::refresh_credit_note_status(history_pool(), day->voided);
  if (day->voided == read || rewrite_credit_notes(*day)) return DayList(std::move(day->json));
  // A state that is not UTF-8, which the list's own writer answers as a value.
  auto listed = TRY(repository.history_day_sales(at));
  sales::CreditNoteStates states;
  for (const records::Sale& sale : day->voided) {
    states[sale.id] = sales::CreditNoteState{sale.credit_note_status, sale.credit_note_error};
  }
  sales::apply_credit_note_states(listed, states);
  return DayList(std::move(listed));
}

Result<records::RemoteDayProbe> probe_remote_day(SaleHistoryRepository& repository, util::Instant at) {
  records::RemoteDayProbe probe;
  probe.business_day = util::local_date_string(at);
  auto noon = TRY(business_day_noon(probe.business_day));
  probe.requested_ms = util::unix_millis(noon);
  auto local = TRY(sales_resume_day_sales(repository, at));
  probe.local_count = local.size();
  auto status = TRY(repository.day_status(probe.business_day));
  probe.local_status = std::move(status);
  auto remote = sales::remote_services::get_sales_by_day(probe.requested_ms);
  if (remote) {
    probe.remote_count = remote->size();
  } else {
    probe.error = http::command_error_debug_fmt(remote.error());
  }
  return probe;
}

}  // namespace belmo::history
