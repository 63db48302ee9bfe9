// Reading from a parsed JSON value or from the buffered form. Members come in
// the node's own order (sorted keys for a JSON value, text order with repeats
// for the buffered form). Errors carry no position.
#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/internal.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace belmo::json::detail {
namespace {

// One more than the deepest nesting accepted, because enter() fails when its decrement reaches
// zero. If kMaxNesting were 2, the count would start at 3, two nested containers would take it to
// 1, and a third would fail.
constexpr int kValueNestingAllowance = kMaxNesting + 1;
// Upper bound, in bytes, on what a list reserves before any of its elements has been read.
constexpr std::size_t kReserveBytes = std::size_t{1} << 20;

using Type = Buffer::Type;

// Node access, one overload set per source.
Type type_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return Type::Bool;
    case nlohmann::json::value_t::number_unsigned: return Type::U64;
    case nlohmann::json::value_t::number_integer:
      // A JSON value built in code may hold a non-negative number as signed. Reporting it as U64
      // leaves I64 for negative numbers only, which store_integer depends on.
      return v.get_ref<const nlohmann::json::number_integer_t&>() >= 0 ? Type::U64 : Type::I64;
    case nlohmann::json::value_t::number_float: return Type::F64;
    case nlohmann::json::value_t::string: return Type::String;
    case nlohmann::json::value_t::array: return Type::Array;
    case nlohmann::json::value_t::object: return Type::Object;
    // Discarded values land here too and look like null, so a caller has to ask pruned() before it
    // trusts a Null.
    default: return Type::Null;
  }
}
bool bool_of(const nlohmann::json& v) { return v.get<bool>(); }
std::uint64_t u64_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached for a signed node that type_of reported as U64, so the number is not negative and the
  // cast keeps its value.
  return static_cast<std::uint64_t>(v.get<std::int64_t>());
}
std::int64_t i64_of(const nlohmann::json& v) { return v.get<std::int64_t>(); }
double f64_of(const nlohmann::json& v) { return v.get<double>(); }
const std::string& text_of(const nlohmann::json& v) { return v.get_ref<const std::string&>(); }
std::size_t size_of(const nlohmann::json& v) { return v.size(); }
// Indexing is unchecked in both overloads; callers keep i below size_of(v).
const nlohmann::json& item_of(const nlohmann::json& v, std::size_t i) { return v[i]; }
// Stops at the first member for which fn returns false and passes that result on. The key and
// value references point into the node itself, so their addresses stay usable after the loop.
template <class F>
bool each_member(const nlohmann::json& v, F&& fn) {
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!fn(it.key(), it.value())) return false;
  return true;
}
void to_value(const nlohmann::json& v, nlohmann::json& out) { out = v; }
// A value left where a text nested too deep (see parse_pruned).
bool pruned(const nlohmann::json& v) { return v.is_discarded(); }
// Whether a free value may be copied with `allowance` levels left.
bool copyable(const nlohmann::json& v, int allowance) { return within_nesting(v, allowance - 1); }

Type type_of(const Buffer& v) { return v.type; }
bool bool_of(const Buffer& v) { return v.boolean; }
std::uint64_t u64_of(const Buffer& v) { return v.u; }
std::int64_t i64_of(const Buffer& v) { return v.i; }
double f64_of(const Buffer& v) { return v.f; }
const std::string& text_of(const Buffer& v) { return v.text; }
std::size_t size_of(const Buffer& v) { return v.items.size(); }
const Buffer& item_of(const Buffer& v, std::size_t i) { return v.items[i]; }
template <class F>
bool each_member(const Buffer& v, F&& fn) {
  // keys and items are parallel vectors: items[k] is the value of keys[k].
  for (std::size_t k = 0; k < v.keys.size(); ++k)
    if (!fn(v.keys[k], v.items[k])) return false;
  return true;
}
void to_value(const Buffer& v, nlohmann::json& out) { buffer_to_value(v, out); }
bool pruned(const Buffer&) { return false; }
// The text reader bounds what it buffers.
bool copyable(const Buffer&, int) { return true; }

template <class N>
std::string found(const N& v) {
  switch (type_of(v)) {
    case Type::Null: return "null";
    case Type::Bool: return bool_of(v) ? "boolean `true`" : "boolean `false`";
    case Type::U64: return fmt::format("integer `{}`", u64_of(v));
    case Type::I64: return fmt::format("integer `{}`", i64_of(v));
    case Type::F64: return found_float(f64_of(v));
    case Type::String: return found_string(text_of(v));
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "null";
}

// Writes to out only when the number fits T, and expects a node already known to be U64 or I64.
// For int8_t, 200 fails against the maximum 127 and -129 fails against the minimum -128; for
// uint8_t, -1 is turned down by its type alone.
template <class T, class N>
bool store_integer(const N& v, void* out) {
  if (type_of(v) == Type::U64) {
    const std::uint64_t u = u64_of(v);
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    *static_cast<T*>(out) = static_cast<T>(u);
    return true;
  }
  if constexpr (std::is_unsigned_v<T>) {
    return false;
  } else {
    const std::int64_t i = i64_of(v);
    // No upper check is needed here, since I64 stands for a negative number.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
    *static_cast<T*>(out) = static_cast<T>(i);
    return true;
  }
}

// A member of an object that a record did not declare, kept for its spread
// entries.
template <class N>
struct MemberRef {
  // Both pointers borrow from the source node, which must outlive the reference and stay
  // unmodified while it is in use.
  const std::string* key;
  const N* value;
};

// Walks a node and its KindOps together, recursing through read(). Methods return false once error
// is set, and callers pass that straight up. After a failure out may be partly filled and depth_
// is not restored, so a reader that has failed must not be used again.
template <class N>
class ValueReader {
 public:
  using Rest = std::vector<MemberRef<N>>;

  std::optional<JsonError> error;

  // out must point to an object of the type that k describes, as the results are stored through
  // unchecked casts.
  bool read(const N& v, const KindOps& k, void* out);
  // Reads the spread entry `f` of `record` from the members in `rest`, then
  // takes the members the entry declares out of `rest`.
  bool spread(const FieldDesc& f, Rest& rest, void* record);

 private:
  // Levels left, plus one. Arrays and objects take a level through enter() and give it back
  // through leave() on success only.
  int depth_ = kValueNestingAllowance;

  // Returns false so that a caller can record the error and leave in one statement.
  bool fail(std::string message) {
    error = JsonError{std::move(message), 0, 0};
    return false;
  }
  bool invalid_type(const N& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found(v), expected));
  }
  bool enter() { return --depth_ == 0 ? fail("recursion limit exceeded") : true; }
  void leave() { ++depth_; }

  bool integer(const N& v, const KindOps& k, void* out);
  // For DefaultedOrNull a null keeps whatever the field already holds. A pruned value also reports
  // Null, so it is excluded here and goes on to read(), which turns it into the recursion error.
  bool field(const N& v, const FieldDesc& f, void* record) {
    if (f.presence == Presence::DefaultedOrNull && type_of(v) == Type::Null && !pruned(v)) return true;
    return read(v, *f.ops, f.access(record));
  }
  bool record(const N& v, const RecordDesc& d, void* out);
  bool member(const RecordDesc& d, std::vector<bool>& seen, Rest& rest, const std::string& key, const N& value,
              void* out);
  bool finish(const RecordDesc& d, const std::vector<bool>& seen, Rest& rest, void* out);
  bool variant(const KindOps& k, const std::string& name, void* out);
};

template <class N>
bool ValueReader<N>::integer(const N& v, const KindOps& k, void* out) {
  std::string_view width;
  bool ok = false;
  const Type t = type_of(v);
  // Separates the two errors below: 300 for a u8 is an invalid value, while a string or any float,
  // even 1.0, is an invalid type.
  const bool integral = t == Type::U64 || t == Type::I64;
  switch (k.kind) {
    case Kind::U8: width = "u8"; ok = integral && store_integer<std::uint8_t>(v, out); break;
    case Kind::U16: width = "u16"; ok = integral && store_integer<std::uint16_t>(v, out); break;
    case Kind::U32: width = "u32"; ok = integral && store_integer<std::uint32_t>(v, out); break;
    case Kind::U64: width = "u64"; ok = integral && store_integer<std::uint64_t>(v, out); break;
    case Kind::I8: width = "i8"; ok = integral && store_integer<std::int8_t>(v, out); break;
    case Kind::I16: width = "i16"; ok = integral && store_integer<std::int16_t>(v, out); break;
    case Kind::I32: width = "i32"; ok = integral && store_integer<std::int32_t>(v, out); break;
    default: width = "i64"; ok = integral && store_integer<std::int64_t>(v, out); break;
  }
  if (ok) return true;
  if (integral) return fail(fmt::format("invalid value: {}, expected {}", found(v), width));
  return invalid_type(v, width);
}

template <class N>
bool ValueReader<N>::record(const N& v, const RecordDesc& d, void* out) {
  const Type t = type_of(v);
  // A record may also come as an array, its elements matched to the fields by declaration order.
  if (t == Type::Array && !d.object_only) {
    if (!enter()) return false;
    const std::size_t len = size_of(v);
    for (std::size_t k = 0; k < d.fields.size(); ++k) {
      const FieldDesc& f = d.fields[k];
      if (k < len) {
        if (!field(item_of(v, k), f, out)) return false;
        continue;
      }
      // Only defaulted fields may be absent from the end of an array. An Optional one fails here,
      // although finish() accepts its absence in an object. With three fields, one element and a
      // required second field, the message says invalid length 1.
      if (f.presence == Presence::Defaulted || f.presence == Presence::DefaultedOrNull) continue;
      return fail(fmt::format("invalid length {}, expected {}", k, d.array_expecting));
    }
    if (len > d.fields.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", len));
    leave();
    return true;
  }
  if (t != Type::Object) return invalid_type(v, d.expecting);
  if (!enter()) return false;
  // One flag per declared field, used by member() to catch repeats and by finish() to find what is
  // absent.
  std::vector<bool> seen(d.fields.size(), false);
  Rest rest;
  const bool ok = each_member(v, [&](const std::string& key, const N& value) {
    return member(d, seen, rest, key, value, out);
  });
  if (!ok) return false;
  // The level is given back before finish(), so spread entries are read at the depth of the
  // enclosing value.
  leave();
  return finish(d, seen, rest, out);
}

template <class N>
bool ValueReader<N>::member(const RecordDesc& d, std::vector<bool>& seen, Rest& rest, const std::string& key,
                            const N& value, void* out) {
  const int idx = d.find(key);
  if (idx < 0) {
    // An undeclared key is kept only if some spread entry might claim it; otherwise it is ignored,
    // repeated or not.
    if (d.has_spread) rest.push_back(MemberRef<N>{&key, &value});
    return true;
  }
  const auto k = static_cast<std::size_t>(idx);
  // Can only trigger for the buffered form, because a JSON object holds each key once.
  if (seen[k]) return fail(fmt::format("duplicate field `{}`", key));
  seen[k] = true;
  return field(value, d.fields[k], out);
}

// After the last member: the fields in declaration order, the first missing
// required key failing the record, spread entries read in their place.
template <class N>
bool ValueReader<N>::finish(const RecordDesc& d, const std::vector<bool>& seen, Rest& rest, void* out) {
  for (std::size_t k = 0; k < d.fields.size(); ++k) {
    const FieldDesc& f = d.fields[k];
    if (f.spread) {
      if (!spread(f, rest, out)) return false;
      continue;
    }
    if (seen[k]) continue;
    if (f.presence == Presence::Required) return fail(fmt::format("missing field `{}`", f.key));
    // An absent Optional field is cleared explicitly, so an earlier value in out does not survive.
    // Defaulted fields are left as they are.
    if (f.presence == Presence::Optional) f.ops->reset(f.access(out));
  }
  return true;
}

template <class N>
bool ValueReader<N>::spread(const FieldDesc& f, Rest& rest, void* record) {
  const RecordDesc& inner = f.ops->record();
  void* out = f.access(record);
  // The entry is treated as a record of its own, with its own flags and leftovers, so its repeats,
  // missing fields and nested spread entries go through the same member() and finish().
  std::vector<bool> seen(inner.fields.size(), false);
  Rest inner_rest;
  for (const MemberRef<N>& m : rest)
    if (!member(inner, seen, inner_rest, *m.key, *m.value, out)) return false;
  if (!finish(inner, seen, inner_rest, out)) return false;
  // Removal waits until the entry has been read in full. If rest holds a, b and c and the entry
  // declares b, the next spread entry sees a and c. Keys claimed only by a spread entry nested
  // inside this one stay in rest.
  std::erase_if(rest, [&](const MemberRef<N>& m) { return inner.find(*m.key) >= 0; });
  return true;
}

template <class N>
bool ValueReader<N>::variant(const KindOps& k, const std::string& name, void* out) {
  // An unknown name yields the error text from the lookup, and out is then left untouched.
  auto value = k.enumeration().value_of_wire(name);
  if (!value) return fail(std::move(value.error()));
  k.enum_set(out, *value);
  return true;
}

template <class N>
bool ValueReader<N>::read(const N& v, const KindOps& k, void* out) {
  // Must come before any use of the type: a pruned value reports Null, and an Option would
  // otherwise accept it as empty.
  if (pruned(v)) return fail("recursion limit exceeded");
  const Type t = type_of(v);
  switch (k.kind) {
    case Kind::Text:
      if (t != Type::String) return invalid_type(v, "a string");
      *static_cast<std::string*>(out) = text_of(v);
      return true;
    case Kind::Bool:
      if (t != Type::Bool) return invalid_type(v, "a boolean");
      *static_cast<bool*>(out) = bool_of(v);
      return true;
    case Kind::U8: case Kind::U16: case Kind::U32: case Kind::U64:
    case Kind::I8: case Kind::I16: case Kind::I32: case Kind::I64:
      return integer(v, k, out);
    case Kind::F64:
      // Any number is accepted. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
      // 9007199254740992.
      if (t == Type::U64) *static_cast<double*>(out) = static_cast<double>(u64_of(v));
      else if (t == Type::I64) *static_cast<double*>(out) = static_cast<double>(i64_of(v));
      else if (t == Type::F64) *static_cast<double*>(out) = f64_of(v);
      else return invalid_type(v, "f64");
      return true;
    case Kind::Value:
      // The copy below takes the whole subtree without going through enter(), so its nesting is
      // checked against the remaining levels first.
      if (!copyable(v, depth_)) return fail("recursion limit exceeded");
      to_value(v, *static_cast<nlohmann::json*>(out));
      return true;
    case Kind::Option:
      // Null empties the option; anything else is read into the newly emplaced inner value. No
      // nesting level is used, and for an option within an option null empties the outer one.
      if (t == Type::Null) {
        k.reset(out);
        return true;
      }
      return read(v, *k.inner, k.emplace(out));
    case Kind::List: {
      if (t != Type::Array) return invalid_type(v, "a sequence");
      if (!enter()) return false;
      const std::size_t len = size_of(v);
      // The reservation is capped by bytes, so a long list of large elements cannot claim its full
      // size at once: at 64 bytes each, at most 16384 elements are reserved, and the list grows
      // past that as it is filled. The max with 1 avoids dividing by zero.
      k.reserve(out, std::min(len, kReserveBytes / std::max<std::size_t>(k.element_size, 1)));
      for (std::size_t i = 0; i < len; ++i)
        if (!read(item_of(v, i), *k.inner, k.emplace(out))) return false;
      leave();
      return true;
    }
    case Kind::Map: {
      if (t != Type::Object) return invalid_type(v, "a map");
      if (!enter()) return false;
      // Each member is read directly into the slot obtained for its key, so a failure leaves the
      // earlier entries in out.
      const bool ok = each_member(v, [&](const std::string& key, const N& member) {
        return read(member, *k.inner, k.slot(out, std::string(key)));
      });
      if (!ok) return false;
      leave();
      return true;
    }
    case Kind::Record: return record(v, k.record(), out);
    case Kind::Enum: {
      // A variant is written either as its bare name or as a map with that name as its single key
      // and null as the payload.
      if (t == Type::String) return variant(k, text_of(v), out);
      if (t != Type::Object) return invalid_type(v, "string or map");
      if (size_of(v) != 1)
        return fail("invalid value: map, expected map with a single key");
      return each_member(v, [&](const std::string& key, const N& payload) {
        if (!variant(k, key, out)) return false;
        // Checked before the type, since a pruned payload would otherwise pass as null.
        if (pruned(payload)) return fail("recursion limit exceeded");
        if (type_of(payload) != Type::Null) return invalid_type(payload, "unit");
        return true;
      });
    }
    case Kind::Untagged:
      // Alternatives are tried in order and the first that reads wins, so the order matters when
      // several could match.
      for (std::size_t a = 0; a < k.alternative_count; ++a) {
        void* alt = k.emplace_alternative(out, a);
        // A separate reader per attempt keeps a failed try from leaving its error or its lowered
        // depth_ in this one. It starts from the current depth_, so nesting still counts from the
        // root.
        ValueReader<N> attempt;
        attempt.depth_ = depth_;
        if (attempt.read(v, *k.alternatives[a], alt)) return true;
      }
      // The errors of the single attempts are dropped, a recursion error included.
      return fail(fmt::format("data did not match any variant of untagged enum {}", k.name));
    case Kind::Adapter: {
      if (!copyable(v, depth_)) return fail("recursion limit exceeded");
      std::string message;
      bool ok = false;
      // The converter takes a JSON value, so a JSON source is passed directly and a buffered one
      // is first rebuilt into a temporary.
      if constexpr (std::is_same_v<N, nlohmann::json>) {
        ok = k.convert(v, out, &message);
      } else {
        nlohmann::json value;
        // Declared after value, so it is destroyed first, while value still exists.
        const DisposeAtExit dispose_value(value);
        to_value(v, value);
        ok = k.convert(value, out, &message);
      }
      return ok ? true : fail(std::move(message));
    }
  }
  return fail("unsupported field type");
}

}  // namespace

// Replaces whatever out held. It recurses once per nesting level and has no limit of its own, so
// the depth of b must already be bounded.
void buffer_to_value(const Buffer& b, nlohmann::json& out) {
  switch (b.type) {
    case Type::Null: out = nullptr; return;
    case Type::Bool: out = b.boolean; return;
    case Type::U64: out = b.u; return;
    case Type::I64: out = b.i; return;
    case Type::F64: out = b.f; return;
    case Type::String: out = b.text; return;
    case Type::Array:
      // Assigned before the loop so that an empty array stays an array instead of null; the object
      // case does the same.
      out = nlohmann::json::array();
      for (const Buffer& item : b.items) buffer_to_value(item, out.emplace_back());
      return;
    case Type::Object:
      out = nlohmann::json::object();
      // A repeated key finds the same slot again and the later value replaces the earlier one
      // whole: a:1 followed by a:2 leaves a:2.
      for (std::size_t k = 0; k < b.keys.size(); ++k) buffer_to_value(b.items[k], out[b.keys[k]]);
      return;
  }
}

// Returns nullopt on success. On an error, out may already be partly written.
std::optional<JsonError> read_buffer(const Buffer& buffer, const KindOps& ops, void* out) {
  ValueReader<Buffer> reader;
  if (!reader.read(buffer, ops, out)) return std::move(reader.error);
  return std::nullopt;
}

std::optional<JsonError> read_spread(Buffer& rest, const FieldDesc& f, void* record) {
  ValueReader<Buffer> reader;
  ValueReader<Buffer>::Rest refs;
  // The references point into rest, so its vectors must not change until spread() has returned. If
  // it fails, rest keeps all its members.
  refs.reserve(rest.keys.size());
  for (std::size_t k = 0; k < rest.keys.size(); ++k) refs.push_back(MemberRef<Buffer>{&rest.keys[k], &rest.items[k]});
  if (!reader.spread(f, refs, record)) return std::move(reader.error);
  // spread() shortens refs, not rest itself. An equal size means nothing was claimed and there is
  // nothing to remove.
  if (refs.size() != rest.keys.size()) {
    const RecordDesc& inner = f.ops->record();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < rest.keys.size(); ++k) {
      if (inner.find(rest.keys[k]) >= 0) continue;
      // Closes the gaps in place and in order, skipping a move onto itself. With keys a, b, c and
      // b claimed, a stays, c moves from index 2 to 1, and both vectors are cut to 2.
      if (kept != k) {
        rest.keys[kept] = std::move(rest.keys[k]);
        rest.items[kept] = std::move(rest.items[k]);
      }
      ++kept;
    }
    rest.keys.resize(kept);
    rest.items.resize(kept);
  }
  return std::nullopt;
}

// Starts a fresh reader with the full nesting allowance; value is only borrowed for the call.
std::optional<JsonError> read_value(const nlohmann::json& value, const KindOps& ops, void* out) {
  ValueReader<nlohmann::json> reader;
  if (!reader.read(value, ops, out)) return std::move(reader.error);
  return std::nullopt;
}

}  // namespace belmo::json::detail
