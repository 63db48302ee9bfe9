/*
 * Answers the front end's questions about one day or month of past sales. Each command body hands
 * `on_date` a lambda as its view; `on_date` reads the date, opens the history and calls the view
 * with both. The view picks the reply form that suits its result (ready text, list, record or
 * null) and passes its own failures through `failed`.
 */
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
#include <utility>
#include <variant>
#include <vector>

namespace belmo::commands {

namespace {

using View = std::function<TextReply(history::SaleHistoryRepository&, util::Instant)>;

Reply failed(const http::CommandError& error) { return reply_message(http::command_error_display_fmt(error)); }

// The frame of the four commands: the "date" argument, the history of the
// open business, the instant the date names, then the view.
TextReply on_date(const Arguments& args, const View& view) {
  auto date = args.text("date");
  if (!date) return reply_argument_error(date.error());
  // The history is opened before the date's text is parsed, so with no usable history and a
  // malformed date the caller sees the history's error, not the date's.
  auto repository = modules::build_sale_history_controller();
  if (!repository) return failed(repository.error());
  const auto at = history::read_history_date(*date);
  if (!at) return reply_message(std::string(history::kInvalidDateFormat));
  // The repository is held by this function, so a view has to finish its reply before it returns
  // and keep no reference to it.
  return view(**repository, *at);
}

TextReply get_sales_by_day(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) -> TextReply {
    // The day comes in one of two forms: JSON text already written, moved out without being
    // parsed, or a vector of sales that is still to be written.
    auto day = history::sales_by_day_listed(repository, at);
    if (!day) return failed(day.error());
    if (auto* text = std::get_if<std::string>(&*day)) return ReplyText{std::move(*text)};
    return reply_list(std::get<std::vector<records::Sale>>(*day));
  });
}

TextReply get_sales_by_month(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) -> TextReply {
    auto days = repository.history_month_totals(at);
    if (!days) return failed(days.error());
    return reply_list(*days);
  });
}

TextReply get_daily_summary(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) -> TextReply {
    auto summary = history::daily_summary(repository, at);
    if (!summary) return failed(summary.error());
    // Two levels are tested: the check above is for failure, this one for a day without a summary,
    // which is answered as null and not as an error.
    return *summary ? reply_record(**summary) : reply_null();
  });
}

TextReply probe_remote_day(const Arguments& args) {
  return on_date(args, [](history::SaleHistoryRepository& repository, util::Instant at) -> TextReply {
    auto probe = history::probe_remote_day(repository, at);
    if (!probe) return failed(probe.error());
    return reply_record(*probe);
  });
}

}  // namespace

void register_sales_history_commands() {
  register_text_command("get_sales_by_day", get_sales_by_day);
  register_text_command("get_sales_by_month", get_sales_by_month);
  register_text_command("get_daily_summary", get_daily_summary);
  register_text_command("probe_remote_day", probe_remote_day);
}

}  // namespace belmo::commands
