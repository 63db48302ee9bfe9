/*
 * Builds the lookup tables behind declared records and enumerations, and defines the constant
 * operation tables of the scalar kinds. The constructors compose the error wording once, so a
 * failed read only has to insert it. Lookups are linear scans in declaration order, and the first
 * match wins. Names and keys are held as views, so their text must outlive the descriptor.
 */
#include "json/describe.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace belmo::json {
namespace detail {

// constinit fills these tables before any dynamic initialisation, so code running during start-up
// can already use them.
constinit const KindOps text_ops{.kind = Kind::Text, .reset = &reset<std::string>};
constinit const KindOps bool_ops{.kind = Kind::Bool, .reset = &reset<bool>};
constinit const KindOps u8_ops{.kind = Kind::U8, .reset = &reset<std::uint8_t>};
constinit const KindOps u16_ops{.kind = Kind::U16, .reset = &reset<std::uint16_t>};
constinit const KindOps u32_ops{.kind = Kind::U32, .reset = &reset<std::uint32_t>};
constinit const KindOps u64_ops{.kind = Kind::U64, .reset = &reset<std::uint64_t>};
constinit const KindOps i8_ops{.kind = Kind::I8, .reset = &reset<std::int8_t>};
constinit const KindOps i16_ops{.kind = Kind::I16, .reset = &reset<std::int16_t>};
constinit const KindOps i32_ops{.kind = Kind::I32, .reset = &reset<std::int32_t>};
constinit const KindOps i64_ops{.kind = Kind::I64, .reset = &reset<std::int64_t>};
constinit const KindOps f64_ops{.kind = Kind::F64, .reset = &reset<double>};
constinit const KindOps value_ops{.kind = Kind::Value, .reset = &reset<nlohmann::json>};

}  // namespace detail

RecordDesc::RecordDesc(std::string_view record_name, std::initializer_list<FieldDesc> list)
    : name(record_name), fields(list) {
  expecting = fmt::format("struct {}", name);
  for (const FieldDesc& f : fields)
    if (f.spread) has_spread = true;
  // A spread member takes its keys from the surrounding object, which an array does not have.
  object_only = has_spread;
  array_expecting =
      fmt::format("struct {} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
}

RecordDesc::RecordDesc(std::string_view record_name, std::initializer_list<FieldDesc> list, ObjectOnly)
    : RecordDesc(record_name, list) {
  // Runs after the delegated constructor, which leaves this false when no field is a spread entry.
  object_only = true;
}

// Spread entries are skipped because their key is empty and would otherwise match an empty wire
// key.
int RecordDesc::find(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!fields[i].spread && fields[i].key == key) return static_cast<int>(i);
  return -1;
}

EnumDesc::EnumDesc(std::string_view enum_name, std::initializer_list<EnumEntry> list)
    : name(enum_name), entries(list) {
  if (entries.empty()) {
    expected_names = "";
  } else if (entries.size() == 1) {
    expected_names = fmt::format("`{}`", entries[0].wire);
  } else if (entries.size() == 2) {
    expected_names = fmt::format("`{}` or `{}`", entries[0].wire, entries[1].wire);
  } else {
    expected_names = "one of ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) expected_names += ", ";
      expected_names += fmt::format("`{}`", entries[i].wire);
    }
  }
}

const EnumEntry* EnumDesc::by_wire(std::string_view wire) const {
  for (const auto& e : entries)
    if (e.wire == wire) return &e;
  return nullptr;
}

// An entry wins over the catch-all, and the catch-all over the error. With entries A and B and no
// catch-all, "c" gives "unknown variant `c`, expected `A` or `B`".
std::expected<std::int64_t, std::string> EnumDesc::value_of_wire(std::string_view wire) const {
  if (const EnumEntry* entry = by_wire(wire)) return entry->value;
  if (catch_all) return *catch_all;
  if (entries.empty()) return std::unexpected(fmt::format("unknown variant `{}`, there are no variants", wire));
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", wire, expected_names));
}

// Null when no entry has the value; write_debug then prints the enumeration's name and the number.
// The pointer refers into entries.
const EnumEntry* EnumDesc::by_value(std::int64_t value) const {
  for (const auto& e : entries)
    if (e.value == value) return &e;
  return nullptr;
}

}  // namespace belmo::json
