// The table commands, lists in name order; "delete_tables" answers a failure
// with the error's display text ("Unknown error").
#include "commands/handlers/table_handler.hpp"

#include "commands/handlers/entity_commands.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/tables/services.hpp"

namespace belmo::commands {
namespace {

// Ties the table services and the table uploads to the shared entity commands. `Data` and `Record`
// are the same type, so an update takes a whole table and not a partial form.
struct TableCommands {
  using Form = records::TableCreate;
  using Data = records::Table;
  using Record = records::Table;
  static constexpr bool kDeleteFailsAsText = true;
  // The controller built here is what the three service calls below take as `c`; they receive it
  // by const reference and do not own it.
  static auto build() { return modules::build_table_controller(); }
  static auto create(const tables::TableController& c, const Form& form) { return tables::services::create(c, form); }
  static auto update(const tables::TableController& c, std::string_view id, const Data& data) {
    return tables::services::update(c, id, data);
  }
  static auto delete_(const tables::TableController& c, std::string_view id) { return tables::services::delete_(c, id); }
  static void push_create(const Record& stored) { entity_push::launch_create(&entity_push::tables::create, stored); }
  // Takes the record as stored, not as the front end sent it, so the upload carries what the
  // services settled on.
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&entity_push::tables::update, row_id, stored);
  }
  // Only the id is passed on, with no record to go with it; the row id may be empty.
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    entity_push::launch(&entity_push::tables::remove, row_id, id);
  }
};

}  // namespace

void register_table_commands() { entity::register_all<TableCommands>("tables", true); }

}  // namespace belmo::commands
