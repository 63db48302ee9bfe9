/*
 * Ties the ingredient and recipe structs to their JSON keys, and flattens recipe lines into plain
 * pairs. The json_record_of overloads are chosen by the type of their pointer argument, which is
 * unnamed and so never read. Each one returns a reference to a function-local static table, built
 * once on the first call and kept until the program ends, so concurrent first calls are settled by
 * the language's own initialisation rule.
 */
#include "records/inventory.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using json::field;
using json::Optional;
using json::RecordDesc;

// Only the id carries the Optional mark, in step with its std::optional member. The other five
// keys are unmarked, even though stock, critical_stock and stokeable have default values in the
// struct.
const RecordDesc& json_record_of(const Ingredient*) {
  static const RecordDesc desc{"Ingredient",
                               {
                                   field<&Ingredient::id>("id", "id", Optional),
                                   field<&Ingredient::name>("name", "name"),
                                   field<&Ingredient::stock>("stock", "stock"),
                                   field<&Ingredient::critical_stock>("criticalStock", "critical_stock"),
                                   field<&Ingredient::stokeable>("stokeable", "stokeable"),
                                   field<&Ingredient::unit>("unit", "unit"),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const ReponseCreateIngredientServer*) {
  static const RecordDesc desc{"ReponseCreateIngredientServer",
                               {
                                   field<&ReponseCreateIngredientServer::result>("result", "result"),
                                   field<&ReponseCreateIngredientServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const RecipeComponent*) {
  static const RecordDesc desc{"RecipeComponent",
                               {
                                   field<&RecipeComponent::ingredient_id>("ingredientId", "ingredient_id"),
                                   field<&RecipeComponent::quantity>("quantity", "quantity"),
                               }};
  return desc;
}

// Copies line by line without merging: two lines ("a", 2) and ("a", 3) give two pairs, not one of
// 5. A caller that wants totals per ingredient has to add them up itself. No components give an
// empty vector.
std::vector<std::pair<std::string, double>> recipe_quantities(const std::vector<RecipeComponent>& components) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(components.size());
  for (const RecipeComponent& component : components) out.emplace_back(component.ingredient_id, component.quantity);
  return out;
}

const RecordDesc& json_record_of(const RemoteRecipe*) {
  static const RecordDesc desc{"RemoteRecipe",
                               {
                                   field<&RemoteRecipe::product_id>("productId", "product_id"),
                                   field<&RemoteRecipe::components>("components", "components"),
                               }};
  return desc;
}

}  // namespace belmo::records
