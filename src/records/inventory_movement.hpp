// Stock movement records: the two spellings of a movement's kind, a movement
// as a remote change event announces it, the movements the front end asks
// the device to make and the body that uploads them, and the ingredient
// entries of a purchase. Plain values declared for the json layer; safe to
// use from any thread.
#pragma once

#include "json/describe.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// The backend's spelling: "IN", "OUT", "WASTE", "ADJUST". No catch-all.
enum class RemoteMovementType { In, Out, Waste, Adjust };

// The front end's spelling of the same four kinds: "in", "out", "waste",
// "adjust". No catch-all; the upper-case spellings are refused.
enum class MovementType { In, Out, Waste, Adjust };

// The backend's kind for a front-end kind, and its spelling ("IN" for in, ...).
RemoteMovementType to_remote(MovementType type);
std::string_view backend_spelling(MovementType type);

// A stock movement announced by a remote change event of module
// STOCK_MOVEMENT. Read only; times are kept as the texts they are.
struct StockMovementEvent {
  std::string ingredient_id;
  RemoteMovementType type = RemoteMovementType::In;
  double quantity = 0.0;
  std::optional<double> set_to;
  std::optional<std::string> counted_at;
  std::optional<double> effective_stock;
  std::optional<std::string> received_at;
  std::optional<std::string> committed_at;
  std::optional<double> unit_cost;
  std::optional<std::string> ref_type;
  std::optional<std::string> ref_id;
  std::optional<std::string> note;

  friend bool operator==(const StockMovementEvent&, const StockMovementEvent&) = default;
};

// One movement as the front end asks for it. Neither "quantity" nor "setTo"
// is required here; the command that makes the movements asks for one.
struct ManualMovementInput {
  std::string ingredient_id;
  MovementType type = MovementType::In;
  std::optional<double> quantity;
  std::optional<double> set_to;
  std::optional<double> unit_cost;
  std::optional<std::string> note;

  friend bool operator==(const ManualMovementInput&, const ManualMovementInput&) = default;
};

// One movement as the device records and uploads it. Written only; keys
// without a value are left out.
struct ManualMovement {
  std::string id;
  std::string ingredient_id;
  RemoteMovementType type = RemoteMovementType::In;
  std::optional<double> quantity;
  std::optional<double> set_to;
  std::optional<double> unit_cost;
  std::optional<std::string> note;
  std::optional<std::string> counted_at;

  friend bool operator==(const ManualMovement&, const ManualMovement&) = default;
};

// The movement made from `input` under the new identifier `id`. `counted_at`
// (the moment of a count by a trusted clock, RFC 3339 with milliseconds and
// Z) is kept only when the input is a count, that is when it has "setTo".
// The quantity uploaded is the input's own, never one derived from "setTo".
ManualMovement make_manual_movement(const ManualMovementInput& input, std::string id,
                                    std::optional<std::string> counted_at);

// The movements of one call, in the order given: the outbox payload and the
// body of the upload. Written only.
struct ManualMovementsBody {
  std::vector<ManualMovement> movements;

  friend bool operator==(const ManualMovementsBody&, const ManualMovementsBody&) = default;
};

// One ingredient bought with an expense. Written with every key,
// "unitCost" null when there is no cost.
struct InventoryEntryInput {
  std::string ingredient_id;
  double quantity = 0.0;
  std::optional<double> unit_cost;

  friend bool operator==(const InventoryEntryInput&, const InventoryEntryInput&) = default;
};

const json::EnumDesc& json_enum_of(const RemoteMovementType*);
const json::EnumDesc& json_enum_of(const MovementType*);
const json::RecordDesc& json_record_of(const StockMovementEvent*);
const json::RecordDesc& json_record_of(const ManualMovementInput*);
const json::RecordDesc& json_record_of(const ManualMovement*);
const json::RecordDesc& json_record_of(const ManualMovementsBody*);
const json::RecordDesc& json_record_of(const InventoryEntryInput*);

}  // namespace belmo::records
