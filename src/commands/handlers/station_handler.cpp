// Each body answers the service's value or its error text as a JSON text;
// "delete_stations" answers null.
#include "commands/handlers/station_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/stations/services.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {

namespace {

// The array is created explicitly, so with no stations the answer is [] and not null.
// `ordered_json` keeps each station's keys in the order they are written; plain `nlohmann::json`
// would sort them by name.
Reply get_stations(const Arguments&) {
  auto listed = stations::get_stations();
  if (!listed) return reply_message(std::move(listed.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::Station& s : *listed) out.push_back(json::to_json_value<records::Station, nlohmann::ordered_json>(s));
  return out;
}

Reply create_stations(const Arguments& args) {
  auto data = args.record<records::StationCreate>("data");
  if (!data) return reply_argument_error(data.error());
  // Reached only with a form that parsed; the reply is the record the service gives back, not the
  // form that came in.
  auto created = stations::create_station(*data);
  if (!created) return reply_message(std::move(created.error()));
  return reply_record(*created);
}

Reply update_stations(const Arguments& args) {
  // No separate id is read: the station to change is known only from the whole record in "data".
  auto data = args.record<records::Station>("data");
  if (!data) return reply_argument_error(data.error());
  auto updated = stations::update_station(*data);
  if (!updated) return reply_message(std::move(updated.error()));
  return reply_record(*updated);
}

Reply delete_stations(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto deleted = stations::delete_station(*id);
  // The error is moved out because `deleted` is not used again; a bad "id" has already left above
  // in the argument-error form.
  if (!deleted) return reply_message(std::move(deleted.error()));
  return reply_null();
}

}  // namespace

void register_station_commands() {
  register_command("get_stations", get_stations);
  register_command("create_stations", create_stations);
  register_command("update_stations", update_stations);
  register_command("delete_stations", delete_stations);
}

}  // namespace belmo::commands
