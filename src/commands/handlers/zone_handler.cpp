// The zone commands, lists in name order; "delete_zones" answers a failure
// with the error's display text ("Unknown error").
#include "commands/handlers/zone_handler.hpp"

#include "commands/handlers/entity_commands.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/zones/services.hpp"

namespace belmo::commands {
namespace {

// Gives the shared entity commands what is particular to zones: the record types, the controller,
// the service calls and the uploads. The service functions return `auto`, so a changed result type
// in the zone services reaches the shared code without an edit here.
struct ZoneCommands {
  using Form = records::ZoneCreate;
  using Data = records::Zone;
  using Record = records::Zone;
  static constexpr bool kDeleteFailsAsText = true;
  static auto build() { return modules::build_zone_controller(); }
  static auto create(const zones::ZoneController& c, const Form& form) { return zones::services::create(c, form); }
  // The id comes apart from the data and both are forwarded as they are; no check that they agree
  // is made at this point.
  static auto update(const zones::ZoneController& c, std::string_view id, const Data& data) {
    return zones::services::update(c, id, data);
  }
  static auto delete_(const zones::ZoneController& c, std::string_view id) { return zones::services::delete_(c, id); }
  static void push_create(const Record& stored) { entity_push::launch_create(&entity_push::zones::create, stored); }
  // The address of the upload function is passed, not its result: `launch` receives it together
  // with the arguments meant for it.
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&entity_push::zones::update, row_id, stored);
  }
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    entity_push::launch(&entity_push::zones::remove, row_id, id);
  }
};

}  // namespace

// The name has to be the plural the front end uses, as in "get_zones" and "delete_zones".
void register_zone_commands() { entity::register_all<ZoneCommands>("zones", true); }

}  // namespace belmo::commands
