// "set_user_authenticated": reads "user" (absent or null: a sign-out) and
// hands it over; the reply is always null once the argument is read.
#include "commands/handlers/account_handler.hpp"

#include "account/session_handover.hpp"
#include "commands/dispatcher.hpp"
#include "records/account_user.hpp"

namespace belmo::commands {

namespace {

Reply set_user_authenticated(const Arguments& args) {
  auto user = args.optional_record<records::User>("user");
  if (!user) return reply_argument_error(user.error());
  account::set_user_authenticated(*user);
  return reply_null();
}

}  // namespace

void register_account_commands() { register_command("set_user_authenticated", set_user_authenticated); }

}  // namespace belmo::commands
