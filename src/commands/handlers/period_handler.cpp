// Both take the texts "from" and "to" (RFC 3339 instants) and answer the
// record in its declared key order.
#include "commands/handlers/period_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/history/pending_amounts.hpp"
#include "modules/history/period.hpp"

namespace belmo::commands {
namespace {

template <auto Body>
Reply period_command(const Arguments& args) {
  auto from = args.text("from");
  if (!from) return reply_argument_error(from.error());
  auto to = args.text("to");
  if (!to) return reply_argument_error(to.error());
  auto answer = Body(*from, *to);
  if (!answer) return reply_error(answer.error());
  return reply_record(*answer);
}

}  // namespace

void register_period_commands() {
  register_command("get_period_summary", period_command<&history::get_period_summary>);
  register_command("get_pending_period_amounts", period_command<&history::get_pending_period_amounts>);
}

}  // namespace belmo::commands
