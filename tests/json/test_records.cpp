/*
 * Builds the descriptors that tell the json layer how to read and write the test enums and
 * records. The unnamed pointer parameter is never read; its type alone selects the overload. Each
 * descriptor is a function-local static, built on the first call and then shared by reference for
 * the rest of the run. Cursor's descriptor also plugs in a custom reader for its one field.
 */
#include "test_records.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace belmo::json::testing {

const EnumDesc& json_enum_of(const Module*) {
  // The last argument, outside the list, names the catch-all value; Destination and Side pass
  // none.
  static const EnumDesc desc{"Module",
                             {{Module::Product, "Product", "PRODUCT"},
                              {Module::Sale, "Sale", "SALE"},
                              {Module::StockMovement, "StockMovement", "STOCK_MOVEMENT"},
                              {Module::Unknown, "Unknown", "UNKNOWN"}},
                             Module::Unknown};
  return desc;
}

const EnumDesc& json_enum_of(const Destination*) {
  static const EnumDesc desc{"Destination",
                             {{Destination::Mesa, "Mesa", "Mesa"},
                              {Destination::Llevar, "Llevar", "Llevar"},
                              {Destination::Delivery, "Delivery", "Delivery"}}};
  return desc;
}

const EnumDesc& json_enum_of(const Side*) {
  static const EnumDesc desc{"Side", {{Side::Left, "Left", "LEFT"}, {Side::Right, "Right", "RIGHT"}}};
  return desc;
}

const RecordDesc& json_record_of(const Event*) {
  // The first string of a field is its JSON key, so the member created_at is read from
  // "createdAt". An empty seq is still written, as null, while OmitWhenNone leaves an empty
  // created_by out altogether.
  static const RecordDesc desc{"Event",
                               {
                                   field<&Event::id>("id", "id"),
                                   field<&Event::module>("module", "module"),
                                   field<&Event::created_at>("createdAt", "created_at"),
                                   field<&Event::data>("data", "data"),
                                   field<&Event::seq>("seq", "seq", Optional),
                                   field<&Event::created_by>("createdBy", "created_by", Defaulted, OmitWhenNone),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const Line*) {
  // Field order matters beyond the output: a record can also be read from an array by position, so
  // [""] gives an empty name and leaves tags and urgent at their defaults.
  static const RecordDesc desc{"Line",
                               {
                                   field<&Line::name>("name", "name"),
                                   field<&Line::tags>("tags", "tags", Defaulted),
                                   field<&Line::urgent>("urgent", "urgent", DefaultedOrNull),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const Order*) {
  static const RecordDesc desc{"Order",
                               {
                                   field<&Order::id>("id", "id"),
                                   field<&Order::destination>("destination", "destination"),
                                   field<&Order::lines>("lines", "lines"),
                                   field<&Order::totals>("totals", "totals", Defaulted),
                                   field<&Order::ratio>("ratio", "ratio", Defaulted, OmitWhenNone),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const Pair*) {
  static const RecordDesc desc{"Pair", {field<&Pair::a>("a", "a"), field<&Pair::b>("b", "b")}};
  return desc;
}

const RecordDesc& json_record_of(const Flags*) {
  static const RecordDesc desc{"Flags",
                               {field<&Flags::on>("on", "on", Optional), field<&Flags::side>("side", "side", Optional)}};
  return desc;
}

const RecordDesc& json_record_of(const Single*) {
  static const RecordDesc desc{"Single", {field<&Single::id>("id", "id")}};
  return desc;
}

const RecordDesc& json_record_of(const Tree*) {
  static const RecordDesc desc{"Tree", {field<&Tree::children>("children", "children", Defaulted)}};
  return desc;
}

namespace {
// A sequence cursor given as an integer or as a decimal text; anything else is none.
std::expected<std::optional<std::int64_t>, std::string> lenient_seq(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // The range is checked before the signed read because a larger value would not fit:
    // 9223372036854775808 gives none, not a negative number.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::string_view digits = s;
    // from_chars accepts a leading minus but no plus, so one plus is dropped first and "+5" reads
    // as 5.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t out = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be used up: "12a" stops at the a and gives none, as do an empty text and
    // a number too large for 64 bits.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty()) return out;
  }
  // This is a successful result holding no value, not an error, so a fraction such as 1.5, a null
  // or a list does not fail the read.
  return std::nullopt;
}
}  // namespace

const RecordDesc& json_record_of(const Cursor*) {
  // With Defaulted, a missing key ends in the same empty seq_cursor as a value lenient_seq cannot
  // use.
  static const RecordDesc desc{
      "Cursor", {field<&Cursor::seq_cursor, &lenient_seq>("seqCursor", "seq_cursor", Defaulted)}};
  return desc;
}

}  // namespace belmo::json::testing
