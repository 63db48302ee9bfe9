// "switch_local_business" reads "businessId" (a text, not trimmed) and
// answers null once the business is the open one (switched, or open
// already); a refused switch answers its error text, so the front end never
// goes on as if the target were open. "get_active_local_business" answers
// the trimmed id or null.
#include "commands/handlers/business_handler.hpp"

#include "business/open_business.hpp"
#include "commands/dispatcher.hpp"

namespace belmo::commands {

namespace {

Reply switch_local_business(const Arguments& args) {
  auto business_id = args.text("businessId");
  if (!business_id) return reply_argument_error(business_id.error());
  if (auto switched = business::switch_local_business(*business_id); !switched) {
    return reply_message(std::move(switched.error()));
  }
  return reply_null();
}

Reply get_active_local_business(const Arguments&) {
  const std::optional<std::string> active = business::active_local_business();
  if (!active) return reply_null();
  return reply_value(nlohmann::json(*active));
}

}  // namespace

void register_business_commands() {
  register_command("switch_local_business", switch_local_business);
  register_command("get_active_local_business", get_active_local_business);
}

}  // namespace belmo::commands
