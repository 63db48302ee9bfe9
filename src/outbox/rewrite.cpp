#include "outbox/rewrite.hpp"

#include "http/db_failure.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace belmo::outbox {

namespace {

using nlohmann::ordered_json;

// Which queued rows name a record of the adopted kind, and where; both come
// from the table of kinds.
//
// Own rows: rows whose entity is the adopted kind, and those of the kinds
// keyed by its id (a product's "recipe" rows). Their entity_id, a bare-id
// payload (a delete) and the record's own "id" member (at the top of the
// payload and at the top of its "base") are rewritten.
//
// References: the members the kinds' `references` name, in the rows of the
// kinds that hold them (a product's id in "recipe", "order" and "sale" rows;
// an ingredient's in "recipe", "stock_movement" and "expense" rows; a
// category's in "product" rows; a zone's in "table" rows; a table's in
// "order" rows). A reference member is rewritten at any depth of the payload
// (items, components, movements, the "base" snapshot) when its value is a
// string equal to the old id. The same text under any other member, in rows
// of other kinds, inside a longer string or as an object key is left alone:
// a table "1" is never confused with a station "1".
using Names = std::vector<std::string_view>;

struct Reference {
  std::string_view row_entity;
  Names keys;
};

struct Plan {
  Names own;
  std::vector<Reference> references;
};

// A kind outside the table rewrites its own rows only.
Plan plan_for(std::string_view kind) {
  Plan plan{{kind}, {}};
  const records::EntityKind* adopted = records::entity_kind_by_entity(kind);
  if (!adopted) return plan;
  for (const records::EntityKind& other : records::entity_kinds()) {
    if (other.entity.empty()) continue;
    if (other.keyed_by == adopted->module) plan.own.push_back(other.entity);
    for (const records::KindReference& ref : other.references) {
      if (ref.target == adopted->module) plan.references.push_back({other.entity, Names(ref.keys.begin(), ref.keys.end())});
    }
  }
  return plan;
}

bool listed(const Names& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

// " IN (?, ?, ...)" for n values.
std::string placeholders(std::size_t n) {
  std::string out = " IN (";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  out += ")";
  return out;
}

// Prepares `sql`, binds `values` by position and runs it to the end.
std::expected<void, db::DbError> run(db::Connection& connection, const std::string& sql,
                                     const std::vector<std::string_view>& values) {
  auto stmt = TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  }
  for (;;) {
    auto step = TRY(stmt.step());
    if (step == db::Step::Done) return {};
  }
}

constexpr int MAX_DEPTH = 64;

// Rewrites the members named `keys` whose value is the old id, at any depth.
bool rewrite_references(ordered_json& value, const Names& keys, const std::string& old_id,
                        const std::string& new_id, int depth) {
  if (depth > MAX_DEPTH) return false;
  bool changed = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_string() && listed(keys, it.key()) && it->get_ref<const std::string&>() == old_id) {
        *it = new_id;
        changed = true;
      } else if (it->is_structured()) {
        changed = rewrite_references(*it, keys, old_id, new_id, depth + 1) || changed;
      }
    }
  } else if (value.is_array()) {
    for (ordered_json& element : value) {
      if (element.is_structured()) changed = rewrite_references(element, keys, old_id, new_id, depth + 1) || changed;
    }
  }
  return changed;
}

// The record's own "id" at the top of the payload and of its "base".
bool rewrite_own_id(ordered_json& value, const std::string& old_id, const std::string& new_id) {
  bool changed = false;
  auto rewrite_id = [&](ordered_json& object) {
    if (!object.is_object()) return;
    auto it = object.find("id");
    if (it != object.end() && it->is_string() && it->get_ref<const std::string&>() == old_id) {
      *it = new_id;
      changed = true;
    }
  };
  rewrite_id(value);
  if (value.is_object()) {
    if (auto base = value.find("base"); base != value.end()) rewrite_id(*base);
  }
  return changed;
}

struct PayloadRow {
  std::int64_t id = 0;
  std::string entity;
  std::string payload;
};

using RowIds = std::vector<std::int64_t>;

// The ids of the rows `sql` (bound to `values`) reads in its first column.
std::expected<RowIds, db::DbError> read_ids(db::Connection& connection, const std::string& sql,
                                            const std::vector<std::string_view>& values) {
  auto stmt = TRY(connection.prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    TRY(stmt.bind(static_cast<int>(i + 1), values[i]));
  }
  RowIds ids;
  for (;;) {
    auto step = TRY(stmt.step());
    if (step == db::Step::Done) return ids;
    if (auto id = stmt.row().get<std::int64_t>(0)) ids.push_back(*id);
  }
}

std::expected<void, db::DbError> rewrite_payloads(db::Connection& connection, const Plan& plan,
                                                  const std::string& old_id, const std::string& new_id,
                                                  RowIds& changed_rows) {
  std::vector<std::string_view> entities = plan.own;
  for (const Reference& ref : plan.references) {
    if (!listed(entities, ref.row_entity)) entities.push_back(ref.row_entity);
  }
  // Only payloads holding the old id as a JSON string are read at all.
  const std::string quoted_old = json::dump_compact(ordered_json(old_id));

  std::vector<PayloadRow> rows;
  {
    auto stmt = TRY(connection.prepare("SELECT id, entity, payload FROM outbox WHERE instr(payload, ?) > 0 AND entity" +
                                   placeholders(entities.size())));
    TRY(stmt.bind(1, quoted_old));
    for (std::size_t i = 0; i < entities.size(); ++i) {
      TRY(stmt.bind(static_cast<int>(i + 2), entities[i]));
    }
    for (;;) {
      auto step = TRY(stmt.step());
      if (step == db::Step::Done) break;
      const db::Row r = stmt.row();
      auto id = r.get<std::int64_t>(0);
      auto entity = r.get<std::string>(1);
      auto payload = r.get<std::string>(2);
      if (!id || !entity || !payload) continue;  // not a row this rewrite can read
      rows.push_back(PayloadRow{*id, std::move(*entity), std::move(*payload)});
    }
  }

  for (const PayloadRow& row : rows) {
    ordered_json value = json::parse_ordered_bounded(row.payload);
    if (value.is_discarded() || !value.is_structured()) continue;
    bool changed = false;
    if (listed(plan.own, row.entity)) changed = rewrite_own_id(value, old_id, new_id) || changed;
    for (const Reference& ref : plan.references) {
      if (ref.row_entity == row.entity) changed = rewrite_references(value, ref.keys, old_id, new_id, 0) || changed;
    }
    if (!changed) continue;
    const std::string text = json::dump_compact(value);
    TRY(connection.execute_with("UPDATE outbox SET payload = ? WHERE id = ?", text, row.id));
    changed_rows.push_back(row.id);
  }
  return {};
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 4> MIN = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // C1 control characters.
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += extra + 1;
  }
  return true;
}

// Gives the ids of the rows it changed, in no particular order, each once.
std::expected<RowIds, db::DbError> rewrite(db::Connection& connection, std::string_view entity, std::string_view old_id,
                                           std::string_view new_id) {
  if (old_id == new_id) return RowIds{};
  if (!is_valid_server_id(new_id)) {
    return std::unexpected(db::DbError::layer(db::ErrorKind::Misuse, "id del servidor no válido"));
  }
  if (old_id.empty()) return RowIds{};  // no queued row names a record by the empty id

  const Plan plan = plan_for(entity);
  const std::string own_in = placeholders(plan.own.size());

  // The rows of the record itself that steps 1 and 2 change.
  std::vector<std::string_view> own_values = {old_id, old_id};
  own_values.insert(own_values.end(), plan.own.begin(), plan.own.end());
  auto changed = TRY(read_ids(connection, "SELECT id FROM outbox WHERE (entity_id = ? OR payload = ?) AND entity" + own_in,
                          own_values));

  // 1. The rows of the record itself (and a product's recipe) name the new id.
  std::vector<std::string_view> values = {new_id, old_id};
  values.insert(values.end(), plan.own.begin(), plan.own.end());
  TRY(run(connection, "UPDATE outbox SET entity_id = ? WHERE entity_id = ? AND entity" + own_in, values));
  // 2. A delete's payload that is exactly the bare old id.
  TRY(run(connection, "UPDATE outbox SET payload = ? WHERE payload = ? AND entity" + own_in, values));
  // 3. The identifier members of JSON payloads.
  TRY(rewrite_payloads(connection, plan, std::string(old_id), std::string(new_id), changed));
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

}  // namespace

bool is_valid_server_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_SERVER_ID_LENGTH) return false;
  if (id.front() == ' ' || id.back() == ' ') return false;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return valid_utf8(id);
}

std::expected<void, http::CommandError> rewrite_outbox_id(db::Connection& tx, std::string_view entity,
                                                          std::string_view old_id, std::string_view new_id) {
  auto done = rewrite(tx, entity, old_id, new_id);
  if (!done) return http::db_step_failure("reescribir un id en outbox (tx)", done.error());
  return {};
}

std::expected<void, db::DbError> rewrite_outbox_id_sync(db::Connection& connection, std::string_view entity,
                                                        std::string_view old_id, std::string_view new_id) {
  TRY(rewrite(connection, entity, old_id, new_id));
  return {};
}

std::expected<std::vector<std::int64_t>, db::DbError> rewrite_outbox_id_rows(db::Connection& connection,
                                                                             std::string_view entity,
                                                                             std::string_view old_id,
                                                                             std::string_view new_id) {
  return rewrite(connection, entity, old_id, new_id);
}

}  // namespace belmo::outbox
