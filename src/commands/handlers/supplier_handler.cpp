// The supplier commands, lists in name order (always a bare array);
// "delete_suppliers" answers a failure with the error's display text
// ("Unknown error").
#include "commands/handlers/supplier_handler.hpp"

#include "commands/handlers/entity_commands.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/suppliers/services.hpp"

namespace belmo::commands {
namespace {

// Never instantiated: all members are types, a constant or static functions, and
// `entity::register_all` receives the struct as a template argument. A new entity is added by
// writing another struct with these same member names.
struct SupplierCommands {
  using Form = records::SupplierCreate;
  using Data = records::Supplier;
  using Record = records::Supplier;
  static constexpr bool kDeleteFailsAsText = true;
  static auto build() { return modules::build_supplier_controller(); }
  static auto create(const suppliers::SupplierController& c, const Form& form) {
    return suppliers::services::create(c, form);
  }
  static auto update(const suppliers::SupplierController& c, std::string_view id, const Data& data) {
    return suppliers::services::update(c, id, data);
  }
  // The trailing underscore is needed because `delete` is a C++ keyword.
  static auto delete_(const suppliers::SupplierController& c, std::string_view id) {
    return suppliers::services::delete_(c, id);
  }
  // A create hands over the stored record alone; update and delete also pass a row id, which may
  // be empty and is forwarded unchecked.
  static void push_create(const Record& stored) { entity_push::launch_create(&entity_push::suppliers::create, stored); }
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&entity_push::suppliers::update, row_id, stored);
  }
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    // `launch` gets the row id before the supplier's id, the reverse of this function's own
    // parameter order.
    entity_push::launch(&entity_push::suppliers::remove, row_id, id);
  }
};

}  // namespace

// Tables and zones pass true here and list a "_by_id" read in their headers; suppliers pass false
// and list none.
void register_supplier_commands() { entity::register_all<SupplierCommands>("suppliers", false); }

}  // namespace belmo::commands
