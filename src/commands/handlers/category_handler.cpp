// The category commands; "update_categories" takes a `CategoryCreate` and a
// failed delete answers the JSON error ("Unknown").
#include "commands/handlers/category_handler.hpp"

#include "commands/handlers/entity_commands.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/categories/services.hpp"

namespace belmo::commands {
namespace {

// The traits the shared bodies in entity_commands.hpp are instantiated with: each invocation calls
// `build`, runs one service on that controller, and hands a successful change to the matching push
// function.
struct CategoryCommands {
  using Form = records::CategoryCreate;
  using Data = records::CategoryCreate;
  using Record = records::Category;
  static constexpr bool kDeleteFailsAsText = false;
  static auto build() { return modules::build_category_controller(); }
  static auto create(const categories::CategoryController& c, const Form& form) { return categories::services::create(c, form); }
  static auto update(const categories::CategoryController& c, std::string_view id, const Data& data) {
    return categories::services::update(c, id, data);
  }
  static auto delete_(const categories::CategoryController& c, std::string_view id) { return categories::services::delete_(c, id); }
  static void push_create(const Record& stored) { entity_push::launch_create(&entity_push::categories::create, stored); }
  // `row_id` is what `outbox::track_command_changes` gave back for this update and may be empty;
  // the shared body calls this only after the update succeeded.
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&entity_push::categories::update, row_id, stored);
  }
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    entity_push::launch(&entity_push::categories::remove, row_id, id);
  }
};

}  // namespace

// False leaves "get_categories_by_id" unregistered. The flag is tested at run time, so `by_id` is
// still instantiated and the controller needs a `get_by_id` for this to compile.
void register_category_commands() { entity::register_all<CategoryCommands>("categories", false); }

}  // namespace belmo::commands
