/*
 * Describes stock movements and purchase entries to the json layer, and turns a front-end movement
 * request into the record that is uploaded. A ManualMovementInput carries the lower-case kind;
 * make_manual_movement maps it through to_remote, adds the identifier and perhaps the count time,
 * and the resulting ManualMovement goes into a ManualMovementsBody. The kinds are spelled out in
 * separate tables and switches here, so a new kind has to be added to both enums, both enum
 * tables, to_remote and backend_spelling together.
 */
#include "records/inventory_movement.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::records {

using json::EnumDesc;
using json::field;
using json::OmitWhenNone;
using json::Optional;
using json::RecordDesc;

// A row holds the enumerator, its name as text and its JSON spelling. The upper-case spellings
// appear a second time in backend_spelling, and the two lists have to agree.
const EnumDesc& json_enum_of(const RemoteMovementType*) {
  static const EnumDesc desc{"RemoteMovementType",
                             {{RemoteMovementType::In, "In", "IN"},
                              {RemoteMovementType::Out, "Out", "OUT"},
                              {RemoteMovementType::Waste, "Waste", "WASTE"},
                              {RemoteMovementType::Adjust, "Adjust", "ADJUST"}}};
  return desc;
}

// Differs from the remote table only in the JSON spelling. Because the enums are distinct types, a
// front-end kind cannot be assigned to a backend field without going through to_remote.
const EnumDesc& json_enum_of(const MovementType*) {
  static const EnumDesc desc{"MovementType",
                             {{MovementType::In, "In", "in"},
                              {MovementType::Out, "Out", "out"},
                              {MovementType::Waste, "Waste", "waste"},
                              {MovementType::Adjust, "Adjust", "adjust"}}};
  return desc;
}

// Maps by name rather than by casting the underlying number, so reordering either enum cannot
// silently change a kind. With no default label, a compiler that checks switches over enums can
// point out a newly added enumerator.
RemoteMovementType to_remote(MovementType type) {
  switch (type) {
    case MovementType::In: return RemoteMovementType::In;
    case MovementType::Out: return RemoteMovementType::Out;
    case MovementType::Waste: return RemoteMovementType::Waste;
    case MovementType::Adjust: return RemoteMovementType::Adjust;
  }
  // Reached only by a value outside the four enumerators, such as one cast from the integer 7.
  // Without this return, such a value would run off the end of the function, which is undefined
  // behaviour.
  return RemoteMovementType::In;
}

// Returns views of string literals, which live as long as the program, so the caller may keep the
// result without copying it.
std::string_view backend_spelling(MovementType type) {
  switch (type) {
    case MovementType::In: return "IN";
    case MovementType::Out: return "OUT";
    case MovementType::Waste: return "WASTE";
    case MovementType::Adjust: return "ADJUST";
  }
  return "IN";
}

// Copies the fields of the input and moves in the two by-value arguments. Nothing is checked: an
// input with neither quantity nor set_to yields a movement with neither. For example, an Adjust
// with set_to 12 and no quantity becomes an ADJUST with set_to 12, quantity still none, and the
// given counted_at.
ManualMovement make_manual_movement(const ManualMovementInput& input, std::string id,
                                    std::optional<std::string> counted_at) {
  ManualMovement out;
  out.id = std::move(id);
  out.ingredient_id = input.ingredient_id;
  out.type = to_remote(input.type);
  out.quantity = input.quantity;
  out.set_to = input.set_to;
  out.unit_cost = input.unit_cost;
  out.note = input.note;
  // Tests whether set_to is present, not its value, so a count of 0 still keeps its time. The kind
  // plays no part: a Waste of quantity 3 without set_to drops counted_at, while any kind with
  // set_to keeps it.
  if (input.set_to) out.counted_at = std::move(counted_at);
  return out;
}

// Here quantity is unmarked, unlike in the manual movement tables, so an event is described as
// carrying one even when set_to is present as well.
const RecordDesc& json_record_of(const StockMovementEvent*) {
  using E = StockMovementEvent;
  static const RecordDesc desc{"StockMovementEvent",
                               {
                                   field<&E::ingredient_id>("ingredientId", "ingredient_id"),
                                   field<&E::type>("type", "type"),
                                   field<&E::quantity>("quantity", "quantity"),
                                   field<&E::set_to>("setTo", "set_to", Optional),
                                   field<&E::counted_at>("countedAt", "counted_at", Optional),
                                   field<&E::effective_stock>("effectiveStock", "effective_stock", Optional),
                                   field<&E::received_at>("receivedAt", "received_at", Optional),
                                   field<&E::committed_at>("committedAt", "committed_at", Optional),
                                   field<&E::unit_cost>("unitCost", "unit_cost", Optional),
                                   field<&E::ref_type>("refType", "ref_type", Optional),
                                   field<&E::ref_id>("refId", "ref_id", Optional),
                                   field<&E::note>("note", "note", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const ManualMovementInput*) {
  using M = ManualMovementInput;
  static const RecordDesc desc{"ManualMovementInput",
                               {
                                   field<&M::ingredient_id>("ingredientId", "ingredient_id"),
                                   field<&M::type>("type", "type"),
                                   field<&M::quantity>("quantity", "quantity", Optional),
                                   field<&M::set_to>("setTo", "set_to", Optional),
                                   field<&M::unit_cost>("unitCost", "unit_cost", Optional),
                                   field<&M::note>("note", "note", Optional),
                               }};
  return desc;
}

// OmitWhenNone on the five optional fields is what leaves their keys out of the upload. Dropping
// it from a field would change the body sent for movements that lack that value.
const RecordDesc& json_record_of(const ManualMovement*) {
  using M = ManualMovement;
  static const RecordDesc desc{"ManualMovement",
                               {
                                   field<&M::id>("id", "id"),
                                   field<&M::ingredient_id>("ingredientId", "ingredient_id"),
                                   field<&M::type>("type", "type"),
                                   field<&M::quantity>("quantity", "quantity", Optional, OmitWhenNone),
                                   field<&M::set_to>("setTo", "set_to", Optional, OmitWhenNone),
                                   field<&M::unit_cost>("unitCost", "unit_cost", Optional, OmitWhenNone),
                                   field<&M::note>("note", "note", Optional, OmitWhenNone),
                                   field<&M::counted_at>("countedAt", "counted_at", Optional, OmitWhenNone),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const ManualMovementsBody*) {
  static const RecordDesc desc{"ManualMovementsBody",
                               {field<&ManualMovementsBody::movements>("movements", "movements")}};
  return desc;
}

// The unit cost is Optional but has no OmitWhenNone, unlike the same field of ManualMovement; that
// difference is why the key stays, as null, when there is no cost.
const RecordDesc& json_record_of(const InventoryEntryInput*) {
  using I = InventoryEntryInput;
  static const RecordDesc desc{"InventoryEntryInput",
                               {
                                   field<&I::ingredient_id>("ingredientId", "ingredient_id"),
                                   field<&I::quantity>("quantity", "quantity"),
                                   field<&I::unit_cost>("unitCost", "unit_cost", Optional),
                               }};
  return desc;
}

}  // namespace belmo::records
