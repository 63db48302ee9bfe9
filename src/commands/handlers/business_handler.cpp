// "switch_local_business" reads "businessId" (a text, not trimmed) and
// answers null once the business is the open one (switched, or open
// already); a refused switch answers its error text, so the front end never
// goes on as if the target were open. "get_active_local_business" answers
// the trimmed id or null.
//
// The business record relays answer the backend's JSON unchanged or its
// error: "get_business" (no arguments), "get_business_by_id" (the id in
// "data"), "create_business" ("data", any JSON), "update_business" ("id",
// then "data"). An argument that does not read ends the command unsent.
#include "commands/handlers/business_handler.hpp"

#include "business/business_records.hpp"
#include "business/open_business.hpp"
#include "commands/dispatcher.hpp"

#include <nlohmann/json.hpp>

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

Reply relayed(business::Relayed reply) {
  if (!reply) return reply_error(reply.error());
  return reply_value(std::move(*reply));
}

Reply get_business(const Arguments&) { return relayed(business::get_business()); }

Reply get_business_by_id(const Arguments& args) {
  auto id = args.text("data");
  if (!id) return reply_argument_error(id.error());
  return relayed(business::get_business_by_id(*id));
}

Reply create_business(const Arguments& args) {
  auto data = args.any("data");
  if (!data) return reply_argument_error(data.error());
  return relayed(business::create_business(*data));
}

Reply update_business(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.any("data");
  if (!data) return reply_argument_error(data.error());
  return relayed(business::update_business(*id, *data));
}

}  // namespace

void register_business_commands() {
  register_command("switch_local_business", switch_local_business);
  register_command("get_active_local_business", get_active_local_business);
  register_command("get_business", get_business);
  register_command("get_business_by_id", get_business_by_id);
  register_command("create_business", create_business);
  register_command("update_business", update_business);
}

}  // namespace belmo::commands
