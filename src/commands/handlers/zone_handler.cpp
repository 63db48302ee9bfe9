// Lists answer in name order and ask one background pull; by-id reads ask
// none. Writes reply once the row and its outbox row are committed, after
// launching the zone's push. Update and delete run tracked and signal the
// drain when they noted a row, whatever their outcome. The deletes answer
// the error's display text ("Unknown error"), the others its JSON form
// ("Unknown").
#include "commands/handlers/zone_handler.hpp"

#include "commands/dispatcher.hpp"
#include "modules/factories.hpp"
#include "modules/zones/push.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/queue.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/drain_signal.hpp"

namespace belmo::commands {

namespace {

Reply get_zones(const Arguments&) {
  auto controller = modules::build_zone_controller();
  if (!controller) return reply_error(controller.error());
  auto listed = (*controller)->get_all();
  if (!listed) return reply_error(listed.error());
  outbox::request_pull();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const records::Zone& zone : *listed) out.push_back(json::to_json_value<records::Zone, nlohmann::ordered_json>(zone));
  return out;
}

Reply get_zones_by_id(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto controller = modules::build_zone_controller();
  if (!controller) return reply_error(controller.error());
  auto zone = (*controller)->get_by_id(*id);
  if (!zone) return reply_error(zone.error());
  return reply_record(*zone);
}

Reply create_zones(const Arguments& args) {
  auto data = args.record<records::ZoneCreate>("data");
  if (!data) return reply_argument_error(data.error());
  auto controller = modules::build_zone_controller();
  if (!controller) return reply_error(controller.error());
  auto created = (*controller)->create(*data);
  if (!created) return reply_error(created.error());
  zones::launch_zone_create_push(*created);
  return reply_record(*created);
}

Reply update_zones(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto data = args.record<records::Zone>("data");
  if (!data) return reply_argument_error(data.error());
  auto controller = modules::build_zone_controller();
  if (!controller) return reply_error(controller.error());
  auto [updated, row_id] = outbox::track_command_changes([&] { return (*controller)->update(*id, *data); });
  if (row_id) runtime::signal_drain();
  if (!updated) return reply_error(updated.error());
  zones::launch_zone_update_push(row_id, *updated);
  return reply_record(*updated);
}

Reply delete_zones(const Arguments& args) {
  auto id = args.text("id");
  if (!id) return reply_argument_error(id.error());
  auto controller = modules::build_zone_controller();
  if (!controller) return reply_message(http::command_error_display_fmt(controller.error()));
  auto [deleted, row_id] = outbox::track_command_changes([&] { return (*controller)->remove(*id); });
  if (row_id) runtime::signal_drain();
  if (!deleted) return reply_message(http::command_error_display_fmt(deleted.error()));
  zones::launch_zone_delete_push(row_id, *id);
  return reply_record(records::IdResponse{*id});
}

}  // namespace

void register_zone_commands() {
  register_command("get_zones", get_zones);
  register_command("get_zones_by_id", get_zones_by_id);
  register_command("create_zones", create_zones);
  register_command("update_zones", update_zones);
  register_command("delete_zones", delete_zones);
}

}  // namespace belmo::commands
