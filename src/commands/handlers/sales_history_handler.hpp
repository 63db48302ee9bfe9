// The history commands of the front end that read one day or one month
// ("get_sales_by_day", "get_sales_by_month", "get_daily_summary",
// "probe_remote_day"), registered with the dispatcher once at start-up,
// before the first dispatch. Each body runs as a task of its invocation and
// answers a failure with a text: "Invalid date format", or the error's
// display text.
#pragma once

namespace belmo::commands {

void register_sales_history_commands();

}  // namespace belmo::commands
