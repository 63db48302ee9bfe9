// Field tables: how a record, an enumeration or an untagged choice is declared
// ONCE so that the reader (text and JSON value), the writers and the debug
// text all follow the same table. Declarations are immutable data, built once
// and then read from any thread.
//
// Declaring a record (usually in the record's .cpp, the header only needs the
// hook's declaration):
//
//   struct Event { std::string id; SyncModule module; ...; std::optional<std::int64_t> seq; };
//   const json::RecordDesc& json_record_of(const Event*);          // header, same namespace
//
//   const json::RecordDesc& json_record_of(const Event*) {        // .cpp
//     using namespace belmo::json;
//     static const RecordDesc desc{"Event", {
//         field<&Event::id>("id", "id"),
//         field<&Event::seq>("seq", "seq", Optional),
//         field<&Event::created_by>("createdBy", "created_by", Defaulted, OmitWhenNone),
//     }};
//     return desc;
//   }
//
// Enumerations work the same way with `json_enum_of(const E*)` returning an
// EnumDesc; an untagged choice derives from Untagged<...> (or OneOrMany<T>)
// and names itself with `static constexpr std::string_view json_name`.
//
// Every field type maps to one constant KindOps (a small table of function
// pointers); the reading, writing and debug rules are ordinary functions in
// the layer's .cpp files, so a record costs one descriptor array and a few
// one-line instantiations per distinct member type, with no recursion over
// tuples in the compiler.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace belmo::json {

// Presence rule of a field.
//  Required: the key must be present (null only where the type takes null).
//  Optional: a missing key gives none (the type itself takes null as none);
//            in the array form its position must still be there.
//  Defaulted: a missing key (or a missing tail position of the array form)
//            leaves the member's default (its initialiser, else T{}); null
//            is read by the type, so it is refused unless the type takes it.
//  DefaultedOrNull: as Defaulted, and null also leaves the default.
enum class Presence : std::uint8_t { Required, Optional, Defaulted, DefaultedOrNull };

// Writing rule of a field: always written (an absent optional value as null),
// or left out when the optional value is none.
enum class Write : std::uint8_t { Always, OmitWhenNone };

inline constexpr Presence Required = Presence::Required;
inline constexpr Presence Optional = Presence::Optional;
inline constexpr Presence Defaulted = Presence::Defaulted;
inline constexpr Presence DefaultedOrNull = Presence::DefaultedOrNull;
inline constexpr Write Always = Write::Always;
inline constexpr Write NullWhenNone = Write::Always;
inline constexpr Write OmitWhenNone = Write::OmitWhenNone;

struct RecordDesc;
struct EnumDesc;

enum class Kind : std::uint8_t {
  Text, Bool, U8, U16, U32, U64, I8, I16, I32, I64, F64, Value,
  Option, List, Map, Record, Enum, Untagged, Adapter,
};

// What the rules need to know about one C++ type, type-erased.
struct KindOps {
  Kind kind;
  const KindOps* inner = nullptr;  // Optional, List, Map: the element; Adapter: the natural kind
  void (*reset)(void*) = nullptr;  // assigns T{}
  // Optional
  bool (*has)(const void*) = nullptr;
  const void* (*get)(const void*) = nullptr;
  // Optional: emplace a default value; List: push back a default element.
  void* (*emplace)(void*) = nullptr;
  // List
  std::size_t (*size)(const void*) = nullptr;
  const void* (*at)(const void*, std::size_t) = nullptr;
  void (*reserve)(void*, std::size_t) = nullptr;
  // List, Map: sizeof an element (what a reader counts for each, read.hpp)
  std::size_t element_size = 0;
  // Map: the slot of a key, reset to its default (a repeated key keeps the last value)
  void* (*slot)(void*, std::string&&) = nullptr;
  void (*each)(const void*, void (*)(void*, const std::string&, const void*), void*) = nullptr;
  // Record, Enum
  const RecordDesc& (*record)() = nullptr;
  const EnumDesc& (*enumeration)() = nullptr;
  std::int64_t (*enum_get)(const void*) = nullptr;
  void (*enum_set)(void*, std::int64_t) = nullptr;
  // Untagged
  std::string_view name{};
  const KindOps* const* alternatives = nullptr;
  std::size_t alternative_count = 0;
  void* (*emplace_alternative)(void*, std::size_t) = nullptr;
  std::size_t (*active)(const void*) = nullptr;
  const void* (*get_alternative)(const void*) = nullptr;
  // Adapter: builds the value from the member's JSON value, or says why not
  bool (*convert)(const nlohmann::json&, void*, std::string*) = nullptr;
};

struct FieldDesc {
  std::string_view key;   // wire key, matched byte for byte
  std::string_view name;  // snake_case name of the debug text
  const KindOps* ops;
  void* (*access)(void*);  // from the record to the member
  Presence presence = Presence::Required;
  Write write = Write::Always;
  // A spread entry: the member is a record whose fields sit at the top level
  // of this record's object (see `spread` below). It has no key of its own.
  bool spread = false;
  // Shown as *** in the debug text whatever it holds (credentials); reading
  // and writing are unchanged.
  bool masked = false;
};

struct RecordDesc {
  RecordDesc(std::string_view record_name, std::initializer_list<FieldDesc> list);
  // A record read in the object form only, although it has no spread entry
  // (its array form would be ambiguous with another reading).
  struct ObjectOnly {};
  RecordDesc(std::string_view record_name, std::initializer_list<FieldDesc> list, ObjectOnly);

  std::string_view name;
  std::vector<FieldDesc> fields;
  std::string expecting;        // "struct Sale"
  std::string array_expecting;  // "struct Sale with 11 elements"
  // Some field is a spread entry: the record is read in the object form only.
  bool has_spread = false;
  // Read in the object form only: an array is an invalid type expecting
  // "struct Name". True for every record with a spread entry.
  bool object_only = false;
  // Index of a wire key among the record's own keys (spread entries have
  // none), or -1.
  int find(std::string_view key) const;
};

struct EnumEntry {
  template <class E>
    requires std::is_enum_v<E>
  EnumEntry(E v, std::string_view debug_name, std::string_view wire_name)
      : value(static_cast<std::int64_t>(v)), debug(debug_name), wire(wire_name) {}
  std::int64_t value;
  std::string_view debug;
  std::string_view wire;
};

struct EnumDesc {
  // Without a catch-all: an unknown name fails with "unknown variant".
  EnumDesc(std::string_view enum_name, std::initializer_list<EnumEntry> list);
  // With a catch-all: an unknown name gives `catch_all`.
  template <class E>
    requires std::is_enum_v<E>
  EnumDesc(std::string_view enum_name, std::initializer_list<EnumEntry> list, E catch_all_value)
      : EnumDesc(enum_name, list) {
    catch_all = static_cast<std::int64_t>(catch_all_value);
  }

  std::string_view name;
  std::vector<EnumEntry> entries;
  std::optional<std::int64_t> catch_all;
  std::string expected_names;  // "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
  const EnumEntry* by_wire(std::string_view wire) const;
  const EnumEntry* by_value(std::int64_t value) const;
  // The value a name read from JSON stands for: its entry's, else the
  // catch-all; else the "unknown variant `<name>`, expected ..." text that
  // both readers give.
  std::expected<std::int64_t, std::string> value_of_wire(std::string_view wire) const;
};

// Untagged choice: the alternatives are tried in order on the same value; when
// none reads, "data did not match any variant of untagged enum <json_name>".
template <class... Alts>
struct Untagged {
  using json_alternatives = std::variant<Alts...>;
  std::variant<Alts...> value;
};

// One record or a list of them; the list is tried first.
template <class T>
struct OneOrMany : Untagged<std::vector<T>, T> {};

namespace detail {

// Scalar kinds live in describe.cpp.
extern const KindOps text_ops, bool_ops, u8_ops, u16_ops, u32_ops, u64_ops, i8_ops, i16_ops,
    i32_ops, i64_ops, f64_ops, value_ops;

template <class T>
void reset(void* p) {
  *static_cast<T*>(p) = T{};
}

template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
void* member(void* record) {
  using C = typename MemberOf<decltype(M)>::Class;
  return &(static_cast<C*>(record)->*M);
}

template <class T>
const RecordDesc& record_of() {
  return json_record_of(static_cast<const T*>(nullptr));
}
template <class T>
const EnumDesc& enum_of() {
  return json_enum_of(static_cast<const T*>(nullptr));
}

}  // namespace detail

template <class T>
concept DeclaredRecord = requires { { json_record_of(static_cast<const T*>(nullptr)) } -> std::same_as<const RecordDesc&>; };
template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires { { json_enum_of(static_cast<const T*>(nullptr)) } -> std::same_as<const EnumDesc&>; };
template <class T>
concept DeclaredUntagged = requires {
  typename T::json_alternatives;
  { T::json_name } -> std::convertible_to<std::string_view>;
};

// KindOf<T>::ops: the kind of a C++ type. Unsupported types fail to compile.
template <class T>
struct KindOf;

template <> struct KindOf<std::string> { static constexpr const KindOps& ops = detail::text_ops; };
template <> struct KindOf<bool> { static constexpr const KindOps& ops = detail::bool_ops; };
template <> struct KindOf<std::uint8_t> { static constexpr const KindOps& ops = detail::u8_ops; };
template <> struct KindOf<std::uint16_t> { static constexpr const KindOps& ops = detail::u16_ops; };
template <> struct KindOf<std::uint32_t> { static constexpr const KindOps& ops = detail::u32_ops; };
template <> struct KindOf<std::uint64_t> { static constexpr const KindOps& ops = detail::u64_ops; };
template <> struct KindOf<std::int8_t> { static constexpr const KindOps& ops = detail::i8_ops; };
template <> struct KindOf<std::int16_t> { static constexpr const KindOps& ops = detail::i16_ops; };
template <> struct KindOf<std::int32_t> { static constexpr const KindOps& ops = detail::i32_ops; };
template <> struct KindOf<std::int64_t> { static constexpr const KindOps& ops = detail::i64_ops; };
template <> struct KindOf<double> { static constexpr const KindOps& ops = detail::f64_ops; };
template <> struct KindOf<nlohmann::json> { static constexpr const KindOps& ops = detail::value_ops; };

template <class U>
struct KindOf<std::optional<U>> {
  using T = std::optional<U>;
  static constexpr KindOps ops{
      .kind = Kind::Option,
      .inner = &KindOf<U>::ops,
      .reset = &detail::reset<T>,
      .has = [](const void* p) { return static_cast<const T*>(p)->has_value(); },
      .get = [](const void* p) -> const void* { return &**static_cast<const T*>(p); },
      .emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); },
  };
};

template <class U>
struct KindOf<std::vector<U>> {
  using T = std::vector<U>;
  static constexpr KindOps ops{
      .kind = Kind::List,
      .inner = &KindOf<U>::ops,
      .reset = &detail::reset<T>,
      .emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); },
      .size = [](const void* p) { return static_cast<const T*>(p)->size(); },
      .at = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
      .reserve = [](void* p, std::size_t n) { static_cast<T*>(p)->reserve(n); },
      .element_size = sizeof(U),
  };
};

template <class U>
struct KindOf<std::map<std::string, U>> {
  using T = std::map<std::string, U>;
  static constexpr KindOps ops{
      .kind = Kind::Map,
      .inner = &KindOf<U>::ops,
      .reset = &detail::reset<T>,
      .element_size = sizeof(U),
      .slot = [](void* p, std::string&& key) -> void* {
        U& s = (*static_cast<T*>(p))[std::move(key)];
        s = U{};
        return &s;
      },
      .each = [](const void* p, void (*fn)(void*, const std::string&, const void*), void* ctx) {
        for (const auto& [k, v] : *static_cast<const T*>(p)) fn(ctx, k, &v);
      },
  };
};

template <DeclaredRecord T>
struct KindOf<T> {
  static constexpr KindOps ops{.kind = Kind::Record, .reset = &detail::reset<T>, .record = &detail::record_of<T>};
};

template <DeclaredEnum T>
struct KindOf<T> {
  static constexpr KindOps ops{
      .kind = Kind::Enum,
      .reset = &detail::reset<T>,
      .enumeration = &detail::enum_of<T>,
      .enum_get = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const T*>(p)); },
      .enum_set = [](void* p, std::int64_t v) {
        *static_cast<T*>(p) = static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
      },
  };
};

namespace detail {

template <class T, class V>
struct UntaggedOps;
template <class T, class... Alts>
struct UntaggedOps<T, std::variant<Alts...>> {
  static constexpr const KindOps* alternatives[] = {&KindOf<Alts>::ops...};
  template <std::size_t I>
  static void* emplace_at(void* p) {
    return &static_cast<T*>(p)->value.template emplace<I>();
  }
  template <std::size_t... I>
  static constexpr auto emplacers(std::index_sequence<I...>) {
    return std::array<void* (*)(void*), sizeof...(Alts)>{&emplace_at<I>...};
  }
  static constexpr auto emplace_table = emplacers(std::index_sequence_for<Alts...>{});
  static constexpr KindOps ops{
      .kind = Kind::Untagged,
      .reset = &detail::reset<T>,
      .name = T::json_name,
      .alternatives = alternatives,
      .alternative_count = sizeof...(Alts),
      .emplace_alternative = [](void* p, std::size_t i) { return emplace_table[i](p); },
      .active = [](const void* p) { return static_cast<const T*>(p)->value.index(); },
      .get_alternative = [](const void* p) -> const void* {
        return std::visit([](const auto& alt) -> const void* { return &alt; }, static_cast<const T*>(p)->value);
      },
  };
};

template <class T, auto Convert>
struct AdaptedOps {
  static constexpr KindOps ops{
      .kind = Kind::Adapter,
      .inner = &KindOf<T>::ops,
      .reset = &detail::reset<T>,
      .convert = [](const nlohmann::json& v, void* out, std::string* error) {
        std::expected<T, std::string> r = Convert(v);
        if (!r) {
          *error = std::move(r.error());
          return false;
        }
        *static_cast<T*>(out) = std::move(*r);
        return true;
      },
  };
};

}  // namespace detail

template <DeclaredUntagged T>
struct KindOf<T> {
  static constexpr const KindOps& ops = detail::UntaggedOps<T, typename T::json_alternatives>::ops;
};

template <class T>
inline constexpr const KindOps& kind_of = KindOf<T>::ops;

// One row of a field table. `Convert` (optional) replaces the member type's
// reading: the member's value is first read whole as a JSON value (only
// malformed text fails there) and handed to
//   std::expected<MemberType, std::string> Convert(const nlohmann::json&);
// whose error text becomes the reading's error. Writing and the debug text
// still follow the member's type. This is the hook for lenient members and
// lenient lists.
template <auto M, auto Convert = nullptr>
FieldDesc field(std::string_view key, std::string_view name, Presence presence = Presence::Required,
                Write write = Write::Always) {
  using T = typename detail::MemberOf<decltype(M)>::Type;
  const KindOps* ops = nullptr;
  if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
    ops = &KindOf<T>::ops;
  } else {
    ops = &detail::AdaptedOps<T, Convert>::ops;
  }
  return FieldDesc{key, name, ops, &detail::member<M>, presence, write, false};
}

// A spread entry of a field table: the member (a declared record) takes its
// fields from the members of this record's object that this record does not
// declare itself, as if they stood in an object of their own; it is written
// the same way, its keys in place among this record's keys. A record with a
// spread entry is read in the object form only (an array is an invalid type
// expecting "struct Name"). After the members are read, the fields are gone
// through in declaration order: a spread entry is read there, so its errors
// come after the missing keys of the fields declared before it. When a record
// has several spread entries, each one sees the members not declared by this
// record or by an earlier spread entry. The debug text shows the member under
// `name` like any nested record.
template <auto M>
  requires DeclaredRecord<typename detail::MemberOf<decltype(M)>::Type>
FieldDesc spread(std::string_view name) {
  using T = typename detail::MemberOf<decltype(M)>::Type;
  return FieldDesc{{}, name, &KindOf<T>::ops, &detail::member<M>, Presence::Required, Write::Always, true};
}

// The same row, shown as *** in every debug text that includes the record,
// nested or not: `masked(field<&User::token>("token", "token"))`.
inline FieldDesc masked(FieldDesc f) {
  f.masked = true;
  return f;
}

}  // namespace belmo::json
