/*
 * Converts the settings record to and from the text of config.toml. Reading parses the text into a
 * toml++ tree, then walks each table with a list of fields that pairs a key name with a typed
 * reader; nested records and maps go through the same walk again. The first fault ends the reading
 * and comes back as a message, with the position in the file where one is known. Writing does not
 * use the field lists but names each key by hand, so a new key has to be added on both sides under
 * the same name.
 */
#include "config/config_toml.hpp"

#include "config/toml_writer.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace belmo::config {
namespace {

// ---------------------------------------------------------------- reading

using Read = std::expected<void, std::string>;

std::string at(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (begin.line == 0) return {};
  return fmt::format(" at line {} column {}", begin.line, begin.column);
}

std::string_view kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "value";
}

// Builds the error for a value of the wrong type. With `pin = 1234` the message starts "invalid
// type: integer, expected a string for key `pin`", followed by the position of the value.
std::unexpected<std::string> wrong_kind(const toml::node& node, std::string_view expected, std::string_view key) {
  return std::unexpected(fmt::format("invalid type: {}, expected {} for key `{}`{}", kind(node), expected, key, at(node)));
}

// Texts come only from strings: a date-time literal is not a text.
Read read_value(const toml::node& node, std::string_view key, std::string& out) {
  const auto* v = node.as_string();
  if (v == nullptr) return wrong_kind(node, "a string", key);
  out = v->get();
  return {};
}

// No conversion takes place: a float such as 5.0 is refused even though it is a whole number.
Read read_value(const toml::node& node, std::string_view key, std::int64_t& out) {
  const auto* v = node.as_integer();
  if (v == nullptr) return wrong_kind(node, "an integer", key);
  out = v->get();
  return {};
}

Read read_value(const toml::node& node, std::string_view key, std::uint32_t& out) {
  const auto* v = node.as_integer();
  if (v == nullptr) return wrong_kind(node, "an integer", key);
  const std::int64_t n = v->get();
  // The range is checked on the 64-bit value before narrowing. The cast alone would turn -1 into
  // 4294967295 and 4294967296 into 0 without notice.
  if (n < 0 || n > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32 for key `{}`{}", n, key, at(node)));
  }
  out = static_cast<std::uint32_t>(n);
  return {};
}

Read read_value(const toml::node& node, std::string_view key, bool& out) {
  const auto* v = node.as_boolean();
  if (v == nullptr) return wrong_kind(node, "a boolean", key);
  out = v->get();
  return {};
}

Read read_value(const toml::node& node, std::string_view key, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return wrong_kind(node, "an array of strings", key);
  // Elements are gathered in a local list, so `out` keeps its old content when a later element is
  // not a string. The error then names the key of the array but gives the position of the faulty
  // element.
  std::vector<std::string> values;
  values.reserve(array->size());
  for (const auto& element : *array) {
    std::string text;
    if (auto r = read_value(element, key, text); !r) return r;
    values.push_back(std::move(text));
  }
  out = std::move(values);
  return {};
}

// A present optional key always yields a value (an empty string included).
template <class T>
Read read_value(const toml::node& node, std::string_view key, std::optional<T>& out) {
  // An absent key never gets here, since readers run only for keys found in the table; the member
  // then keeps its default of none. The readers for plain values must stay declared above this
  // template, because the call below finds them by ordinary lookup at this point.
  T value{};
  if (auto r = read_value(node, key, value); !r) return r;
  out = std::move(value);
  return {};
}

// The keys of a table in the order they stand in the file, so the first
// fault reported is the first one a reader of the file meets.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  entries.reserve(table.size());
  // The entries borrow the key texts and nodes from `table`, so they are valid only as long as it
  // is alive and unchanged.
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// One record's field table: its key names in declaration order and, for
// each, how the value is read into the record.
template <class Record>
struct Field {
  std::string_view name;
  // A plain function pointer, which is enough because the readers capture nothing.
  Read (*read)(const toml::node&, std::string_view, Record&);
  // When true, absence of the key is an error; otherwise the member keeps its default.
  bool required = false;
};

// The type of the member selects the `read_value` overload at the place where the macro is used. A
// field list therefore has to stand below all the overloads that its members need.
#define BELMO_FIELD(Record, member, key) \
  Field<Record> { key, [](const toml::node& n, std::string_view k, Record& r) { return read_value(n, k, r.member); } }
#define BELMO_REQUIRED(Record, member, key) \
  Field<Record> { key, [](const toml::node& n, std::string_view k, Record& r) { return read_value(n, k, r.member); }, true }

// Reads the known keys of `table` into `record`, skipping the others, then
// names the first required key (in declaration order) that was absent.
template <class Record>
Read read_fields(const toml::table& table, std::span<const Field<Record>> fields, Record& record, std::string_view within) {
  // One flag per field, at the same index, set after its value was read without error.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, node] : in_file_order(table)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field drops out of the inner loop without effect, so unknown keys do
      // not make a file unreadable.
      if (fields[i].name != key) continue;
      if (auto r = fields[i].read(*node, key, record); !r) return r;
      seen[i] = true;
      break;
    }
  }
  // Runs after all present keys were read, so a value of the wrong type is reported ahead of a
  // missing key.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      // `within` is empty for the top level, where there is no enclosing name to give. For a
      // nested table the message reads, for example, "missing field `failures` in
      // `bootstrap_backoff`" plus the position of that table.
      if (within.empty()) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
      return std::unexpected(fmt::format("missing field `{}` in `{}`{}", fields[i].name, within, at(table)));
    }
  }
  return {};
}

const Field<BusinessSyncCursor> kCursorFields[] = {
    BELMO_FIELD(BusinessSyncCursor, last_sync, "last_sync"),
    BELMO_FIELD(BusinessSyncCursor, last_seq, "last_seq"),
    BELMO_FIELD(BusinessSyncCursor, sync_seq, "sync_seq"),
    BELMO_FIELD(BusinessSyncCursor, bootstrapped, "bootstrapped"),
    BELMO_FIELD(BusinessSyncCursor, seq_rewind_done, "seq_rewind_done"),
    BELMO_FIELD(BusinessSyncCursor, seq_rewind_ceiling, "seq_rewind_ceiling"),
    BELMO_FIELD(BusinessSyncCursor, seq_rewind_retry, "seq_rewind_retry"),
    BELMO_FIELD(BusinessSyncCursor, resync_prune_pending, "resync_prune_pending"),
};

// Nothing is required here, unlike for the flat keys of the same names: an entry that lacks a text
// is read with that text empty.
const Field<BusinessIdentity> kIdentityFields[] = {
    BELMO_FIELD(BusinessIdentity, enterprise_name, "enterprise_name"),
    BELMO_FIELD(BusinessIdentity, enterprise_address, "enterprise_address"),
    BELMO_FIELD(BusinessIdentity, enterprise_phone, "enterprise_phone"),
    BELMO_FIELD(BusinessIdentity, enterprise_nit, "enterprise_nit"),
    BELMO_FIELD(BusinessIdentity, pin, "pin"),
    BELMO_FIELD(BusinessIdentity, last_reconcile_day, "last_reconcile_day"),
};

const Field<TicketConfig> kTicketFields[] = {
    BELMO_REQUIRED(TicketConfig, print_delivery_default, "printDeliveryDefault"),
};

// All four are required, so a table with only some of them makes the whole settings text fail.
// `failures` goes through the 32-bit reader and its range check.
const Field<BootstrapBackoff> kBackoffFields[] = {
    BELMO_REQUIRED(BootstrapBackoff, business_id, "businessId"),
    BELMO_REQUIRED(BootstrapBackoff, failures, "failures"),
    BELMO_REQUIRED(BootstrapBackoff, next_attempt_at, "nextAttemptAt"),
    BELMO_REQUIRED(BootstrapBackoff, last_error, "lastError"),
};

// Leads from a record type to its field list, so that `read_record` can be written once. The
// general template has no body: a new nested record type needs its own specialization. `Config`
// has none, as its list is passed directly.
template <class Record>
std::span<const Field<Record>> fields_of();
template <>
std::span<const Field<BusinessSyncCursor>> fields_of() { return kCursorFields; }
template <>
std::span<const Field<BusinessIdentity>> fields_of() { return kIdentityFields; }
template <>
std::span<const Field<TicketConfig>> fields_of() { return kTicketFields; }
template <>
std::span<const Field<BootstrapBackoff>> fields_of() { return kBackoffFields; }

// A nested record comes from a table (standard or inline); any other value
// in its place is an error.
template <class Record>
Read read_record(const toml::node& node, std::string_view key, Record& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return wrong_kind(node, "a table", key);
  // Filled apart from `out`, because `read_fields` can stop halfway and leave a partly filled
  // record.
  Record record{};
  if (auto r = read_fields<Record>(*table, fields_of<Record>(), record, key); !r) return r;
  out = std::move(record);
  return {};
}

// For these two types the general optional reader matches as well; the constraint makes this
// overload the preferred one. The general one would look for a plain-value reader of the record,
// and there is none.
template <class Record>
Read read_value(const toml::node& node, std::string_view key, std::optional<Record>& out)
  requires std::is_same_v<Record, TicketConfig> || std::is_same_v<Record, BootstrapBackoff>
{
  Record record{};
  if (auto r = read_record(node, key, record); !r) return r;
  out = std::move(record);
  return {};
}

// A map: one sub-table per business id, each read as the nested record.
template <class Record>
Read read_value(const toml::node& node, std::string_view key, std::unordered_map<std::string, Record>& out) {
  const auto* table = node.as_table();
  if (table == nullptr) return wrong_kind(node, "a table", key);
  std::unordered_map<std::string, Record> map;
  for (const auto& [id, entry] : in_file_order(*table)) {
    Record record{};
    // The dotted name, such as `business_identities.b1`, tells which entry is not a table. Errors
    // on a key inside the entry carry the bare key name and its position.
    if (auto r = read_record(*entry, fmt::format("{}.{}", key, id), record); !r) return r;
    map.insert_or_assign(std::string(id), std::move(record));
  }
  out = std::move(map);
  return {};
}

// The first eight keys are required and the writer puts them out even when they are empty, so a
// saved record can be read back. The others may be absent, which leaves none or an empty list or
// map. The list has to stand below the record and map readers, which its entries use.
const Field<Config> kConfigFields[] = {
    BELMO_REQUIRED(Config, enterprise_name, "enterprise_name"),
    BELMO_REQUIRED(Config, enterprise_address, "enterprise_address"),
    BELMO_REQUIRED(Config, enterprise_phone, "enterprise_phone"),
    BELMO_REQUIRED(Config, enterprise_nit, "enterprise_nit"),
    BELMO_REQUIRED(Config, printer_name, "printer_name"),
    BELMO_REQUIRED(Config, kitchen_printer_name, "kitchen_printer_name"),
    BELMO_REQUIRED(Config, pin, "pin"),
    BELMO_REQUIRED(Config, order_product, "order_product"),
    BELMO_FIELD(Config, last_sync, "last_sync"),
    BELMO_FIELD(Config, ticket, "ticket"),
    BELMO_FIELD(Config, device_id, "device_id"),
    BELMO_FIELD(Config, last_reconcile_day, "last_reconcile_day"),
    BELMO_FIELD(Config, last_seq, "last_seq"),
    BELMO_FIELD(Config, sync_seq, "sync_seq"),
    BELMO_FIELD(Config, bootstrapped, "bootstrapped"),
    BELMO_FIELD(Config, seq_rewind_done, "seq_rewind_done"),
    BELMO_FIELD(Config, seq_rewind_ceiling, "seq_rewind_ceiling"),
    BELMO_FIELD(Config, seq_rewind_retry, "seq_rewind_retry"),
    BELMO_FIELD(Config, resync_prune_pending, "resync_prune_pending"),
    BELMO_FIELD(Config, business_id, "business_id"),
    BELMO_FIELD(Config, business_sync_cursors, "business_sync_cursors"),
    BELMO_FIELD(Config, business_identities, "business_identities"),
    BELMO_FIELD(Config, identities_to_verify, "identities_to_verify"),
    BELMO_FIELD(Config, last_server_time, "last_server_time"),
    BELMO_FIELD(Config, server_time_offset_ms, "server_time_offset_ms"),
    BELMO_FIELD(Config, invoicing_businesses, "invoicing_businesses"),
    BELMO_FIELD(Config, bootstrap_backoff, "bootstrap_backoff"),
};

#undef BELMO_FIELD
#undef BELMO_REQUIRED

// ---------------------------------------------------------------- writing

template <class T>
void put(TomlWriter& w, std::string_view key, const std::optional<T>& value) {
  // TOML has no null, so none is expressed by leaving the key out, and reading gives none again. A
  // stored false or empty text is still written and stays distinct from none.
  if (!value) return;
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(key, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(key, *value);
  } else {
    w.integer(key, *value);
  }
}

void put_cursor(TomlWriter& w, const BusinessSyncCursor& c) {
  put(w, "last_sync", c.last_sync);
  put(w, "last_seq", c.last_seq);
  put(w, "sync_seq", c.sync_seq);
  put(w, "bootstrapped", c.bootstrapped);
  put(w, "seq_rewind_done", c.seq_rewind_done);
  put(w, "seq_rewind_ceiling", c.seq_rewind_ceiling);
  put(w, "seq_rewind_retry", c.seq_rewind_retry);
  put(w, "resync_prune_pending", c.resync_prune_pending);
}

// The five texts are written even when empty; only the reconciliation day can be left out.
void put_identity(TomlWriter& w, const BusinessIdentity& i) {
  w.string("enterprise_name", i.enterprise_name);
  w.string("enterprise_address", i.enterprise_address);
  w.string("enterprise_phone", i.enterprise_phone);
  w.string("enterprise_nit", i.enterprise_nit);
  w.string("pin", i.pin);
  put(w, "last_reconcile_day", i.last_reconcile_day);
}

template <class Record, class Put>
void put_map(TomlWriter& w, std::string_view key, const std::unordered_map<std::string, Record>& map, Put put_entry) {
  // An empty map still gets its bare table header, which reads back as an empty map.
  if (map.empty()) {
    w.table({key});
    return;
  }
  for (const auto& [id, record] : map) {
    // The id is handed over as a path part of its own rather than joined to the key with a dot.
    // Each entry opens its own table, and the keys that follow belong to it. Entries come in the
    // unordered map's iteration order, so their order in the file is not fixed.
    w.table({key, id});
    put_entry(w, record);
  }
}

}  // namespace

std::expected<Config, std::string> config_from_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  Config config;
  // The empty last argument marks the top level for the message about a missing key.
  TRY(read_fields<Config>(root, kConfigFields, config, {}));
  return config;
}

// Keys with plain values and lists must all be written before the first table. In TOML a key after
// a header belongs to that table: `device_id` written below [ticket] would become a key of the
// ticket, which the reader skips as unknown, and the device id would be lost.
std::expected<std::string, std::string> config_to_toml(const Config& c) {
  TomlWriter w;
  w.string("enterprise_name", c.enterprise_name);
  w.string("enterprise_address", c.enterprise_address);
  w.string("enterprise_phone", c.enterprise_phone);
  w.string("enterprise_nit", c.enterprise_nit);
  w.string("printer_name", c.printer_name);
  w.string("kitchen_printer_name", c.kitchen_printer_name);
  w.string("pin", c.pin);
  w.string("order_product", c.order_product);
  put(w, "last_sync", c.last_sync);
  put(w, "device_id", c.device_id);
  put(w, "last_reconcile_day", c.last_reconcile_day);
  put(w, "last_seq", c.last_seq);
  put(w, "sync_seq", c.sync_seq);
  put(w, "bootstrapped", c.bootstrapped);
  put(w, "seq_rewind_done", c.seq_rewind_done);
  put(w, "seq_rewind_ceiling", c.seq_rewind_ceiling);
  put(w, "seq_rewind_retry", c.seq_rewind_retry);
  put(w, "resync_prune_pending", c.resync_prune_pending);
  put(w, "business_id", c.business_id);
  w.string_array("identities_to_verify", c.identities_to_verify);
  put(w, "last_server_time", c.last_server_time);
  put(w, "server_time_offset_ms", c.server_time_offset_ms);
  w.string_array("invoicing_businesses", c.invoicing_businesses);

  // `ticket` therefore comes after the flat keys here, although it is declared among them. Without
  // a value there is no header at all, since an empty [ticket] would fail on its required key.
  if (c.ticket) {
    w.table({"ticket"});
    w.boolean("printDeliveryDefault", c.ticket->print_delivery_default);
  }
  put_map(w, "business_sync_cursors", c.business_sync_cursors, put_cursor);
  put_map(w, "business_identities", c.business_identities, put_identity);
  if (c.bootstrap_backoff) {
    const auto& b = *c.bootstrap_backoff;
    w.table({"bootstrap_backoff"});
    w.string("businessId", b.business_id);
    w.integer("failures", b.failures);
    w.string("nextAttemptAt", b.next_attempt_at);
    w.string("lastError", b.last_error);
  }
  // Finishing consumes the writer, so nothing may be written after it. Its result is returned as
  // it is, and this is the one place an error of this function can come from.
  return std::move(w).finish();
}

}  // namespace belmo::config
