// Inventory records: ingredients (whose stock the system keeps), the
// backend's reply to an ingredient upload, and recipes (the ingredients one
// product uses). Plain values declared for the json layer; safe to use from
// any thread.
#pragma once

#include "json/describe.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace belmo::records {

// An ingredient; the only JSON shape of one, read and written alike. The
// identifier is absent while the front end asks for a new ingredient. The
// local table's cost has no key here. Written with every key.
struct Ingredient {
  std::optional<std::string> id;
  std::string name;
  double stock = 0.0;
  double critical_stock = 0.0;
  bool stokeable = false;
  std::string unit;

  friend bool operator==(const Ingredient&, const Ingredient&) = default;
};

// The backend's reply to an ingredient create or update upload; "sync" is
// the write reply's sync page, none when absent or null.
struct ReponseCreateIngredientServer {
  Ingredient result;
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseCreateIngredientServer&, const ReponseCreateIngredientServer&) = default;
};

// One line of a recipe: how much of an ingredient one unit of the product uses.
struct RecipeComponent {
  std::string ingredient_id;
  double quantity = 0.0;

  friend bool operator==(const RecipeComponent&, const RecipeComponent&) = default;
};

// The recipe of one product as the backend sends it, and the shape in which
// a saved recipe is queued for upload. Lines are kept as given, in order,
// repeated ingredients included.
struct RemoteRecipe {
  std::string product_id;
  std::vector<RecipeComponent> components;

  friend bool operator==(const RemoteRecipe&, const RemoteRecipe&) = default;
};

// A recipe's lines as (ingredient, quantity for one unit), in order.
std::vector<std::pair<std::string, double>> recipe_quantities(const std::vector<RecipeComponent>& components);

using IngredientList = GetAllResponse<Ingredient>;
using RecipeList = GetAllResponse<RemoteRecipe>;

const json::RecordDesc& json_record_of(const Ingredient*);
const json::RecordDesc& json_record_of(const ReponseCreateIngredientServer*);
const json::RecordDesc& json_record_of(const RecipeComponent*);
const json::RecordDesc& json_record_of(const RemoteRecipe*);

}  // namespace belmo::records
