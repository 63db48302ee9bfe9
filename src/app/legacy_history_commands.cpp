/*
 * Answers two history commands in the same steps: read the argument, run the query under the local
 * database lock, turn the result into a reply. A bad argument gets its own error before the lock
 * is requested, while later failures collapse into one unknown error that hides their cause.
 */
#include "app/legacy_history_commands.hpp"

#include "commands/dispatcher.hpp"
#include "db/local_db.hpp"
#include "modules/history/legacy_table.hpp"
#include "records/order_create.hpp"

namespace belmo::app {
namespace {

using commands::Arguments;
using commands::Reply;

Reply unknown() { return commands::reply_error(http::CommandError::unknown()); }

Reply get_history(const Arguments& args) {
  auto data = args.record<records::GetHistoryProps>("data");
  if (!data) return commands::reply_argument_error(data.error());
  auto rows = db::lock_local_db([&](db::Connection& c) { return history::get_history_rows(c, data->date); });
  // The outer result is the lock's and the inner one the query's; the outer must be tested first,
  // because *rows is valid only when it holds a value.
  if (!rows || !*rows) return unknown();
  // Made an array explicitly, since a default JSON value is null: a date without sales answers [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::HistorySale& sale : **rows) {
    out.push_back(json::to_json_value<records::HistorySale, nlohmann::ordered_json>(sale));
  }
  return out;
}

Reply delete_history(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return commands::reply_argument_error(id.error());
  auto done = db::lock_local_db([&](db::Connection& c) { return history::delete_history_row(c, *id); });
  if (!done || !*done) return unknown();
  return commands::reply_null();
}

}  // namespace

void register_legacy_history_commands() {
  commands::register_command("get_history", get_history);
  commands::register_command("delete_history", delete_history);
}

}  // namespace belmo::app
