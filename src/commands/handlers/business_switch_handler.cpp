// "switch_business" reads "businessId" as a text and hands it on exactly as
// received (the flow trims it where it compares or stores it); it answers
// null when the flow succeeds, else the flow's error in its JSON form.
#include "commands/handlers/business_switch_handler.hpp"

#include "commands/dispatcher.hpp"
#include "config/api_base_url.hpp"
#include "scope/remote_switch.hpp"

namespace belmo::commands {

namespace {

Reply switch_business(const Arguments& args) {
  auto business_id = args.text("businessId");
  if (!business_id) return reply_argument_error(business_id.error());
  if (auto switched = scope::switch_business_flow(config::api_base_url(), *business_id); !switched) {
    return reply_error(switched.error());
  }
  return reply_null();
}

}  // namespace

void register_business_switch_commands() { register_command("switch_business", switch_business); }

}  // namespace belmo::commands
