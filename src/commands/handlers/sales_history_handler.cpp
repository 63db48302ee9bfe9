#include "commands/handlers/sales_history_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/factories.hpp"
#include "modules/history/repository.hpp"
#include "modules/history/views.hpp"
#include "records/history_records.hpp"
#include "records/sale_record.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace belmo::commands {

namespace {

using View = std::function<Reply(history::SaleHistoryRepository&, util::Instant)>;

Reply failed(const http::CommandError& error) { return reply_message(http::command_error_display_fmt(error)); }

Reply sales_reply(const std::vector<records::Sale>& sales) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::Sale& sale : sales) {
    out.push_back(json::to_json_value<records::Sale, nlohmann::ordered_json>(sale));
  }
  return out;
}

// The frame of the four commands: the "date" argument, the history of the
// open business, the instant the date names, then the view.
Reply on_date(const Arguments& args, const View& view) {
  auto date = args.text("date");
  if (!date) return reply_argument_error(date.error());
  auto repository = modules::build_sale_history_controller();
  if (!repository) return failed(repository.error());
  const auto at = history::read_history_date(*date);
  if (!at) return reply_message(std::string(history::kInvalidDateFormat));
  return view(**repository, *at);
}

Reply get_sales_by_day(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) {
    auto sales = history::sales_by_day(repository, at);
    return sales ? sales_reply(*sales) : failed(sales.error());
  });
}

Reply get_sales_by_month(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) {
    auto days = repository.history_month_totals(at);
    return days ? sales_reply(*days) : failed(days.error());
  });
}

Reply get_daily_summary(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) {
    auto summary = history::daily_summary(repository, at);
    if (!summary) return failed(summary.error());
    return *summary ? reply_record(**summary) : reply_null();
  });
}

Reply probe_remote_day(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) {
    auto probe = history::probe_remote_day(repository, at);
    return probe ? reply_record(*probe) : failed(probe.error());
  });
}

}  // namespace

void register_sales_history_commands() {
  register_command("get_sales_by_day", get_sales_by_day);
  register_command("get_sales_by_month", get_sales_by_month);
  register_command("get_daily_summary", get_daily_summary);
  register_command("probe_remote_day", probe_remote_day);
}

}  // namespace belmo::commands
