/*
 * Passes two text arguments to the history module and turns its result into a reply; the first
 * argument that does not read ends the command before the log is asked for.
 */
#include "commands/handlers/audit_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/history/audit_log.hpp"

namespace belmo::commands {

namespace {

Reply get_audit_log(const Arguments& args) {
  auto business_id = args.text("businessId");
  if (!business_id) return reply_argument_error(business_id.error());
  auto query_suffix = args.text("querySuffix");
  if (!query_suffix) return reply_argument_error(query_suffix.error());
  auto log = history::get_audit_log(*business_id, *query_suffix);
  if (!log) return reply_error(log.error());
  return reply_value(std::move(*log));
}

}  // namespace

void register_audit_commands() { register_command("get_audit_log", get_audit_log); }

}  // namespace belmo::commands
