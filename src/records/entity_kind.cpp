#include "records/entity_kind.hpp"

#include "records/sync_enums.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace belmo::records {

namespace {

using M = SyncModule;

// The payload members that hold another kind's id, as the repositories
// queue them.
constexpr std::string_view kProductKeys[] = {"productId", "product_id"};
constexpr std::string_view kIngredientKeys[] = {"ingredientId", "ingredient_id"};
constexpr std::string_view kCategoryKeys[] = {"category"};
constexpr std::string_view kZoneKeys[] = {"zoneId", "zone_id"};
constexpr std::string_view kTableKeys[] = {"tableId", "table_id"};
constexpr std::string_view kCustomerKeys[] = {"customerId", "customer_id"};
constexpr std::string_view kSupplierKeys[] = {"supplierId", "supplier_id"};

// product: its "category"; sale: its items; order: its items, details and
// customer; table: its zone; recipe: its product and components; a stock
// movement: its ingredients; an expense: its supplier and the ingredients
// of its inventory entries.
constexpr KindReference kProductRefs[] = {{M::Category, kCategoryKeys}};
constexpr KindReference kSaleRefs[] = {{M::Product, kProductKeys}};
constexpr KindReference kOrderRefs[] = {
    {M::Product, kProductKeys}, {M::Table, kTableKeys}, {M::Customer, kCustomerKeys}};
constexpr KindReference kTableRefs[] = {{M::Zone, kZoneKeys}};
constexpr KindReference kRecipeRefs[] = {{M::Product, kProductKeys}, {M::Ingredient, kIngredientKeys}};
constexpr KindReference kIngredientRefs[] = {{M::Ingredient, kIngredientKeys}};
constexpr KindReference kExpenseRefs[] = {{M::Supplier, kSupplierKeys}, {M::Ingredient, kIngredientKeys}};

// The creates a queued row waits for: every record its row names, since the
// server stores the id as it is sent and the other tills' rows hold it
// under a foreign key (an expense that reached the server before its
// supplier could not be written anywhere else). A product's category, a
// sale's and an order's products, an order's table and customer, a table's
// zone, a recipe's product and components, an expense's supplier, and the
// ingredients of a stock movement and of an expense's inventory entries.
using W = KindWait::Within;
constexpr KindWait kProductWaits[] = {{M::Category, W::Top, "", "category"}};
constexpr KindWait kSaleWaits[] = {{M::Product, W::EachOf, "items", "productId"}};
constexpr KindWait kOrderWaits[] = {{M::Product, W::EachOf, "items", "productId"},
                                    {M::Table, W::Object, "details", "tableId"},
                                    {M::Customer, W::Top, "", "customerId"}};
constexpr KindWait kTableWaits[] = {{M::Zone, W::Top, "", "zoneId"}};
constexpr KindWait kRecipeWaits[] = {{M::Product, W::Top, "", "productId"},
                                     {M::Ingredient, W::EachOf, "components", "ingredientId"}};
constexpr KindWait kStockMovementWaits[] = {{M::Ingredient, W::EachOf, "movements", "ingredientId"}};
constexpr KindWait kExpenseWaits[] = {{M::Supplier, W::Top, "", "supplierId"},
                                      {M::Ingredient, W::EachOf, "inventoryEntries", "ingredientId"}};

// The columns of each kind's tables that hold another kind's id: a
// product's category; a sale's products and its invoice's customer; an
// order's products, table and customer; a table's zone; a stock movement's
// ingredient; a recipe's product and ingredients (its lines and the versions
// kept of it); an expense's supplier.
constexpr HoldsId kProductHolds[] = {{M::Category, {"products", "category"}}};
constexpr HoldsId kSaleHolds[] = {{M::Product, {"sale_items", "product_id"}},
                                  {M::Customer, {"electronic_invoices", "customer_id"}}};
constexpr HoldsId kOrderHolds[] = {{M::Product, {"order_items", "product_id"}},
                                   {M::Table, {"order_details", "table_id"}},
                                   {M::Customer, {"orders", "customer_id"}}};
constexpr HoldsId kTableHolds[] = {{M::Zone, {"tables", "zone_id"}}};
constexpr HoldsId kStockMovementHolds[] = {{M::Ingredient, {"stock_movements", "ingredient_id"}}};
constexpr HoldsId kRecipeHolds[] = {{M::Product, {"recipes", "product_id", "ingredient_id"}},
                                    {M::Product, {"recipe_versions", "product_id"}},
                                    {M::Ingredient, {"recipes", "ingredient_id", "product_id"}},
                                    {M::Ingredient, {"recipe_versions", "ingredient_id"}}};
constexpr HoldsId kExpenseHolds[] = {{M::Supplier, {"expenses", "supplier_id"}}};

constexpr std::size_t kKindCount = static_cast<std::size_t>(M::Unknown);

// Indexed by `SyncModule`: entry i is the kind whose value is i.
constexpr std::array<EntityKind, kKindCount> kEntityKinds{{
    {.module = M::Product,
     .debug = "Product",
     .wire = "PRODUCT",
     .entity = kinds::product,
     .table = "products",
     .id_column = "id",
     .path = "products",
     .label = "el producto",
     .queue_matched = true,
     .versioned = true,
     .soft_deleted = true,
     .adopts_server_ids = true,
     .prunable = true,
     .fetched = true,
     .direct_update = true,
     .whole_value = WholeValue::Records,
     .references = kProductRefs,
     .holds = kProductHolds,
     .waits_for = kProductWaits},
    {.module = M::Category,
     .debug = "Category",
     .wire = "CATEGORY",
     .entity = kinds::category,
     .table = "categories",
     .id_column = "id",
     .path = "categories",
     .label = "la categoría",
     .queue_matched = true,
     .versioned = true,
     .adopts_server_ids = true,
     .prunable = true,
     .direct_update = true,
     .whole_value = WholeValue::Records,
     .heal = HealPath::FromUpdate},
    {.module = M::Sale,
     .debug = "Sale",
     .wire = "SALE",
     .entity = kinds::sale,
     .table = "sales",
     .id_column = "id",
     .path = "sales",
     .label = "la venta",
     .queue_matched = true,
     .references = kSaleRefs,
     .holds = kSaleHolds,
     .waits_for = kSaleWaits},
    {.module = M::Customer,
     .debug = "Customer",
     .wire = "CUSTOMER",
     .entity = kinds::customer,
     .table = "customers",
     .id_column = "id",
     .path = "customers",
     .label = "el cliente",
     .queue_matched = true,
     .versioned = true,
     .prunable = true,
     .direct_update = true,
     .whole_value = WholeValue::Records,
     .heal = HealPath::FromUpdate},
    {.module = M::Order,
     .debug = "Order",
     .wire = "ORDER",
     .entity = kinds::order,
     .table = "orders",
     .id_column = "id",
     .path = "orders",
     .label = "la orden",
     .queue_matched = true,
     .versioned = true,
     .fetched = true,
     .direct_update = true,
     // Its finish (EXTRA) states no value: it charges what is there.
     .whole_value = WholeValue::Records,
     .heal = HealPath::Fetch,
     .references = kOrderRefs,
     .holds = kOrderHolds,
     .waits_for = kOrderWaits},
    // One record per business, written through its own resource.
    {.module = M::Company,
     .debug = "Company",
     .wire = "COMPANY",
     .entity = kinds::company,
     .path = "company",
     .label = "la empresa",
     .whole_value = WholeValue::Single,
     .single_id = "company"},
    {.module = M::Zone,
     .debug = "Zone",
     .wire = "ZONE",
     .entity = kinds::zone,
     .table = "zones",
     .id_column = "id",
     .path = "zones",
     .label = "la zona",
     .queue_matched = true,
     .versioned = true,
     .adopts_server_ids = true,
     .prunable = true,
     .direct_update = true,
     .whole_value = WholeValue::Records,
     .heal = HealPath::FromUpdate},
    {.module = M::Table,
     .debug = "Table",
     .wire = "TABLE",
     .entity = kinds::table,
     .table = "tables",
     .id_column = "id",
     .path = "tables",
     .label = "la mesa",
     .queue_matched = true,
     .versioned = true,
     .adopts_server_ids = true,
     .prunable = true,
     .direct_update = true,
     .whole_value = WholeValue::Records,
     .heal = HealPath::FromUpdate,
     .references = kTableRefs,
     .holds = kTableHolds,
     .waits_for = kTableWaits},
    {.module = M::Ingredient,
     .debug = "Ingredient",
     .wire = "INGREDIENT",
     .entity = kinds::ingredient,
     .table = "ingredients",
     .id_column = "id",
     .path = "ingredients",
     .label = "el ingrediente",
     .queue_matched = true,
     .versioned = true,
     .adopts_server_ids = true,
     .whole_value = WholeValue::Records},
    // Movements only add up: a queued one is never the same record as a
    // pulled one, so the queue is asked about the kind as a whole.
    {.module = M::StockMovement,
     .debug = "StockMovement",
     .wire = "STOCK_MOVEMENT",
     .entity = kinds::stock_movement,
     .table = "stock_movements",
     .id_column = "id",
     .path = "inventory/movements",
     .label = "el movimiento de inventario",
     .references = kIngredientRefs,
     .holds = kStockMovementHolds,
     .waits_for = kStockMovementWaits,
     .moves_stock = {.member = "movements", .key = "ingredientId", .count_key = "setTo"}},
    {.module = M::Recipe,
     .debug = "Recipe",
     .wire = "RECIPE",
     .entity = kinds::recipe,
     .table = "recipes",
     .id_column = "product_id",
     .path = "inventory/recipes",
     .label = "la receta",
     .queue_matched = true,
     .whole_value = WholeValue::Keyed,
     .keyed_by = M::Product,
     .references = kRecipeRefs,
     .holds = kRecipeHolds,
     .waits_for = kRecipeWaits},
    {.module = M::Supplier,
     .debug = "Supplier",
     .wire = "SUPPLIER",
     .entity = kinds::supplier,
     .table = "suppliers",
     .id_column = "id",
     .path = "suppliers",
     .label = "el proveedor",
     .queue_matched = true,
     .versioned = true,
     .prunable = true,
     .fetched = true,
     .direct_update = true,
     .whole_value = WholeValue::Records,
     .heal = HealPath::Fetch},
    {.module = M::Expense,
     .debug = "Expense",
     .wire = "EXPENSE",
     .entity = kinds::expense,
     .table = "expenses",
     .id_column = "id",
     .path = "expenses",
     .label = "el gasto",
     .queue_matched = true,
     .versioned = true,
     .fetched = true,
     .whole_value = WholeValue::Records,
     .heal = HealPath::Fetch,
     .references = kExpenseRefs,
     .holds = kExpenseHolds,
     .waits_for = kExpenseWaits,
     .moves_stock = {.member = "inventoryEntries", .key = "ingredientId", .count_key = ""}},
    // Named by the protocol; this till keeps no record of it.
    {.module = M::IngredientYield, .debug = "IngredientYield", .wire = "INGREDIENT_YIELD"},
}};

constexpr bool indexed_by_module() {
  for (std::size_t i = 0; i < kEntityKinds.size(); ++i) {
    if (static_cast<std::size_t>(kEntityKinds[i].module) != i) return false;
  }
  return true;
}
static_assert(indexed_by_module(), "entry i of the kind table must be the SyncModule of value i");

// The columns holding each kind's id, gathered from the holders once: for
// renaming (kinds that adopt server ids) and for pruning (prunable kinds
// whose delete removes the row).
struct HeldColumns {
  std::array<std::vector<HeldIn>, kKindCount> renamed;
  std::array<std::vector<HeldIn>, kKindCount> keeping;
};

const HeldColumns& held_columns() {
  static const HeldColumns columns = [] {
    HeldColumns out;
    for (const EntityKind& holder : kEntityKinds) {
      for (const HoldsId& hold : holder.holds) {
        const EntityKind& target = kEntityKinds[static_cast<std::size_t>(hold.target)];
        const auto index = static_cast<std::size_t>(hold.target);
        if (target.adopts_server_ids) out.renamed[index].push_back(hold.column);
        if (target.prunable && !target.soft_deleted) out.keeping[index].push_back(hold.column);
      }
    }
    return out;
  }();
  return columns;
}

std::span<const HeldIn> columns_of(const std::array<std::vector<HeldIn>, kKindCount>& table, SyncModule module) {
  const auto index = static_cast<std::size_t>(module);
  if (index >= table.size()) return {};
  return table[index];
}

}  // namespace

std::span<const EntityKind> entity_kinds() { return kEntityKinds; }

std::span<const HeldIn> held_in(SyncModule module) { return columns_of(held_columns().renamed, module); }

std::span<const HeldIn> kept_by(SyncModule module) { return columns_of(held_columns().keeping, module); }

const EntityKind* entity_kind(SyncModule module) {
  const auto index = static_cast<std::size_t>(module);
  return index < kEntityKinds.size() ? &kEntityKinds[index] : nullptr;
}

std::string_view path_of(SyncModule module) {
  const EntityKind* kind = entity_kind(module);
  return kind ? kind->path : std::string_view{};
}

std::string_view entity_of(SyncModule module) {
  const EntityKind* kind = entity_kind(module);
  return kind ? kind->entity : std::string_view{};
}

const EntityKind* entity_kind_by_wire(std::string_view wire) {
  for (const EntityKind& kind : kEntityKinds) {
    if (kind.wire == wire) return &kind;
  }
  return nullptr;
}

const EntityKind* entity_kind_by_entity(std::string_view entity) {
  if (entity.empty()) return nullptr;
  for (const EntityKind& kind : kEntityKinds) {
    if (kind.entity == entity) return &kind;
  }
  return nullptr;
}

}  // namespace belmo::records
