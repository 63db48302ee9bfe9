/*
 * Turns the enumeration into its text and back. Both JSON writers go through `destination_text`
 * and the column reader through `destination_from_text`, but the descriptor, the switch and the
 * comparisons each spell the texts themselves, so a new value has to be added to all three.
 */
#include "records/destination.hpp"

#include "json/write.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

// The pointer only selects the overload and is never read, so null will do; the descriptor is
// built on the first call and shared afterwards.
const json::EnumDesc& json_enum_of(const Destination*) {
  static const json::EnumDesc desc{"Destination",
                                   {{Destination::Mesa, "Mesa", "Mesa"},
                                    {Destination::Llevar, "Llevar", "Llevar"},
                                    {Destination::Delivery, "Delivery", "Delivery"}}};
  return desc;
}

std::string_view destination_text(Destination d) {
  switch (d) {
    case Destination::Mesa: return "Mesa";
    case Destination::Llevar: return "Llevar";
    case Destination::Delivery: return "Delivery";
  }
  // Reached only by a value outside the enumerators, such as a cast 3, which is therefore written
  // as "Mesa".
  return "Mesa";
}

std::optional<Destination> destination_from_text(std::string_view text) {
  if (text == "Mesa") return Destination::Mesa;
  if (text == "Llevar") return Destination::Llevar;
  if (text == "Delivery") return Destination::Delivery;
  return std::nullopt;
}

std::expected<Destination, std::string> destination_from_column_text(std::string_view text) {
  // "mesa" matches nothing and falls through to the error, whose message leaves out the offending
  // text.
  if (auto d = destination_from_text(text)) return *d;
  return std::unexpected(std::string("Invalid value for Destination"));
}

void destination_to_json(Destination d, std::string& out) { json::append_json_string(out, destination_text(d)); }

nlohmann::json destination_to_json_value(Destination d) { return std::string(destination_text(d)); }

}  // namespace belmo::records
