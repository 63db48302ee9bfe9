// The product commands; "update_products" reads a whole `Product` (its own
// "id" is ignored: the argument names the product) and "delete_products"
// answers a failure with the error's display text ("Unknown error").
#include "commands/handlers/product_handler.hpp"

#include "commands/handlers/entity_commands.hpp"
#include "modules/entity_push/launch.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/factories.hpp"
#include "modules/products/services.hpp"

namespace belmo::commands {
namespace {

struct ProductCommands {
  using Form = records::ProductCreate;
  using Data = records::Product;
  using Record = records::Product;
  static constexpr bool kDeleteFailsAsText = true;
  static auto build() { return modules::build_product_controller(); }
  static auto create(const products::ProductController& c, const Form& form) { return products::services::create(c, form); }
  static auto update(const products::ProductController& c, std::string_view id, const Data& data) {
    return products::services::update(c, id, data);
  }
  static auto delete_(const products::ProductController& c, std::string_view id) { return products::services::delete_(c, id); }
  static void push_create(const Record& stored) { entity_push::launch_create(&entity_push::products::create, stored); }
  static void push_update(std::optional<std::int64_t> row_id, const Record& stored) {
    entity_push::launch(&entity_push::products::update, row_id, stored);
  }
  static void push_delete(const std::string& id, std::optional<std::int64_t> row_id) {
    entity_push::launch(&entity_push::products::remove, row_id, id);
  }
};

}  // namespace

void register_product_commands() { entity::register_all<ProductCommands>("products", false); }

}  // namespace belmo::commands
