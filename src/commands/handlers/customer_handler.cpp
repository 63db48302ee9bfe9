// The customer commands, lists in name order; a create prints the stored
// customer ("Customer created: …") once its push is launched, and
// "delete_customers" answers a failure with the error's display text
// ("Unknown error").
#include "commands/handlers/customer_handler.hpp"

#include "commands/handlers/entity_commands.hpp"
#include "json/debug.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/customers/services.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

namespace belmo::commands {
namespace {

struct CustomerCommands {
  using Form = records::CustomerCreate;
  using Data = records::Customer;
  using Record = records::Customer;
  static constexpr bool kDeleteFailsAsText = true;
  static auto build() { return modules::build_customer_controller(); }
  static auto create(const customers::CustomerController& c, const Form& form) {
    return customers::services::create(c, form);
  }
  static auto update(const customers::CustomerController& c, std::string_view id, const Data& data) {
    return customers::services::update(c, id, data);
  }
  static auto delete_(const customers::CustomerController& c, std::string_view id) {
    return customers::services::delete_(c, id);
  }
  static void push_create(const Record& stored) {
    entity_push::launch_create(&entity_push::customers::create, stored);
    util::log::plain("Customer created: {}", json::debug_text(stored));
  }
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&entity_push::customers::update, row_id, stored);
  }
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    entity_push::launch(&entity_push::customers::remove, row_id, id);
  }
};

}  // namespace

void register_customer_commands() { entity::register_all<CustomerCommands>("customers", false); }

}  // namespace belmo::commands
