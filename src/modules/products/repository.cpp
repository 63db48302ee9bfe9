#include "modules/products/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "http/db_failure.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/adoption.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "util/log.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace belmo::products {
namespace {

using http::CommandError;

constexpr modules::store::Entity kProduct{records::kinds::product};
constexpr std::string_view kSelectById =
    "SELECT id, name, price, code, delivery_price, category, orden_index, station_id FROM products WHERE id = ?";
constexpr std::string_view kSelectLive = "SELECT * FROM products WHERE deleted_at IS NULL ORDER BY code;";
constexpr std::string_view kInsert =
    "INSERT INTO products (id, name, price, code, delivery_price, category, station_id) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET deleted_at = NULL WHERE products.deleted_at IS NOT NULL";
constexpr std::string_view kUpdate =
    "UPDATE products SET name = ?, price = ?, code = ?, delivery_price = ?, category = ?, orden_index = ?, "
    "station_id = ?, deleted_at = NULL WHERE id = ?";
constexpr std::string_view kSoftDelete = "UPDATE products SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL;";

// The two tables a product may name; the SQL is chosen from this fixed list.
enum class Reference { Categories, Stations };

std::string_view table_of(Reference r) { return r == Reference::Categories ? "categories" : "stations"; }
std::string_view exists_sql(Reference r) {
  return r == Reference::Categories ? "SELECT EXISTS(SELECT 1 FROM categories WHERE id = ?)"
                                    : "SELECT EXISTS(SELECT 1 FROM stations WHERE id = ?)";
}

Result<records::Product> read_product_in_tx(db::Connection& c, std::string_view id) {
  auto row = c.query_optional(kSelectById, db::product_from_row, id);
  if (!row) return http::db_failure(fmt::format("Get product by id error ({}): ", id), row.error());
  if (!*row) return std::unexpected(CommandError::not_found());
  return std::move(**row);
}

// The reference to store: none when absent or not there yet; the value as
// given when the check itself fails.
std::optional<std::string> verify_reference(db::Connection& c, Reference table, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto exists = c.query_one(exists_sql(table), [](const db::Row& row) { return row.int64(0) != 0; }, *value);
  if (!exists) {
    util::log::error(fmt::format("Error verificando {}.{}: {}", table_of(table), *value, exists.error().pool_text()));
    return value;
  }
  if (*exists) return value;
  util::log::warn(
      fmt::format("Referencia a {}.{} inexistente todavía; se guarda sin asignar", table_of(table), *value));
  return std::nullopt;
}

std::string some_or_none(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

// The writes, on the pool (each its own transaction) or on a connection the
// caller holds (each a savepoint in the caller's transaction).
template <class Target>
Result<records::Product> create_on_target(Target& target, const records::ProductCreate& form) {
  const std::string id = form.id ? *form.id : util::new_uuid_v4();
  return modules::store::create_once(
      target, kProduct, id,
      [&](db::Connection& c) -> Result<std::int64_t> {
        const auto category = verify_reference(c, Reference::Categories, form.category);
        const auto station = verify_reference(c, Reference::Stations, form.station_id);
        // A stored id (even deleted, which the insert revives) queues no
        // create. Remote data being written queues none at all, so it need
        // not be asked.
        const bool existed = !outbox::outbox_suppressed() && read_product_in_tx(c, id).has_value();
        auto inserted = c.execute_with(kInsert, id, form.name, form.price, form.code.value_or(""),
                                       form.delivery_price.value_or(form.price), category, station);
        if (!inserted) {
          return http::db_failure(fmt::format("Insert product error (id={} category={} station_id={}): ", id,
                                              some_or_none(category), some_or_none(station)),
                                  inserted.error());
        }
        return existed ? 0 : *inserted;
      },
      [&](db::Connection& c) { return read_product_in_tx(c, id); });
}

template <class Target>
Result<records::Product> update_on_target(Target& target, std::string_view id, const records::Product& data) {
  return modules::store::update_with_base(
      target, kProduct, id,
      [&](db::Connection& c) {
        const auto category = verify_reference(c, Reference::Categories, data.category);
        const auto station = verify_reference(c, Reference::Stations, data.station_id);
        // The ordering index is not kept by updates: every update stores 0.
        return modules::store::execute(c, "Update product error: ", kUpdate, data.name, data.price,
                                       data.code.value_or(""), data.delivery_price.value_or(data.price), category,
                                       std::int64_t{0}, station, id);
      },
      [&](db::Connection& c) { return read_product_in_tx(c, id); });
}

template <class Target>
Result<void> delete_on_target(Target& target, std::string_view id) {
  return modules::store::delete_with_row(target, kProduct, id, [&](db::Connection& c) {
    return modules::store::execute(c, "Delete product error: ", kSoftDelete, util::to_rfc3339(util::now()), id);
  });
}

}  // namespace

std::int32_t code_order_key(std::optional<std::string_view> code) {
  constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
  if (!code || code->empty()) return kLowest;
  std::string_view text = *code;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return kLowest;
  const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' ||
      !std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return kLowest;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return kLowest;
  return value;
}

Result<std::vector<records::Product>> ProductRepository::get_all() const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(CommandError::unknown());
  auto rows = lease->connection().query_all(kSelectLive, db::product_from_row);
  if (!rows) return std::unexpected(CommandError::unknown());
  // By code, the rows of equal keys in the order read: each key is worked
  // out once, and the products are put into their places where they are.
  std::vector<records::Product>& products = *rows;
  std::vector<std::pair<std::int32_t, std::size_t>> order;
  order.reserve(products.size());
  for (std::size_t i = 0; i < products.size(); ++i) order.emplace_back(code_order_key(products[i].code), i);
  std::ranges::sort(order);
  // Place i takes the product read at order[i].second; each cycle of the
  // permutation is walked once, and a walked place is marked with its own
  // index.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start].second == start) continue;
    records::Product held = std::move(products[start]);
    std::size_t place = start;
    for (;;) {
      const std::size_t from = order[place].second;
      order[place].second = place;
      if (from == start) {
        products[place] = std::move(held);
        break;
      }
      products[place] = std::move(products[from]);
      place = from;
    }
  }
  return std::move(*rows);
}

Result<std::string> ProductRepository::get_all_json() const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(CommandError::unknown());
  // Each row is written where it is read, in the order of its code's text;
  // `starts` holds where each object begins, `order` its code's key. When the
  // keys already rise the text is the answer; otherwise the objects are
  // copied once into their places, by key, the rows of equal keys in the
  // order read (as get_all puts the records).
  static db::ListSizeHint hint;
  std::string text;
  hint.reserve(text);
  text += '[';
  std::vector<std::size_t> starts;
  std::vector<std::pair<std::int32_t, std::uint32_t>> order;
  starts.reserve(hint.rows());
  order.reserve(hint.rows());
  auto writer = db::RowJsonWriter::of<records::Product>();
  bool rising = true;
  int code_column = -1;
  auto read = lease->connection().for_each_row(kSelectLive, [&](const db::Row& row) -> std::expected<void, db::DbError> {
    if (!starts.empty()) text += ',';
    starts.push_back(text.size());
    TRY(writer.append(row, text));
    // The code was read as text or NULL by the writer.
    if (code_column < 0) code_column = row.column_index("code").value_or(-1);
    std::optional<std::string_view> code;
    if (sqlite3_column_type(row.handle(), code_column) == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), code_column));
      code.emplace(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), code_column)));
    }
    const std::int32_t key = code_order_key(code);
    if (!order.empty() && key < order.back().first) rising = false;
    order.emplace_back(key, static_cast<std::uint32_t>(order.size()));
    return {};
  });
  if (!read) return std::unexpected(CommandError::unknown());
  text += ']';
  hint.remember(text.size(), order.size());
  if (rising) return text;
  std::ranges::sort(order);
  std::string placed;
  placed.reserve(text.size());
  placed += '[';
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) placed += ',';
    const std::size_t from = order[i].second;
    // Up to the comma after it, or to the closing bracket.
    const std::size_t end = from + 1 < starts.size() ? starts[from + 1] - 1 : text.size() - 1;
    placed.append(text, starts[from], end - starts[from]);
  }
  placed += ']';
  return placed;
}

Result<records::Product> ProductRepository::get_by_id(std::string_view id) const {
  auto lease = pool_->acquire();
  if (!lease) return http::db_failure(fmt::format("Get product by id error ({}): ", id), lease.error());
  return read_product_in_tx(lease->connection(), id);
}

Result<records::Product> ProductRepository::create(const records::ProductCreate& form) const {
  return create_on_target(pool_, form);
}

Result<records::Product> ProductRepository::update(std::string_view id, const records::Product& data) const {
  return update_on_target(pool_, id, data);
}

Result<void> ProductRepository::delete_(std::string_view id) const { return delete_on_target(pool_, id); }

Result<records::Product> create_on(db::Connection& connection, const records::ProductCreate& form) {
  return create_on_target(connection, form);
}

Result<records::Product> update_on(db::Connection& connection, std::string_view id, const records::Product& data) {
  return update_on_target(connection, id, data);
}

Result<void> delete_on(db::Connection& connection, std::string_view id) { return delete_on_target(connection, id); }

Result<void> ProductRepository::reconcile_id(std::string_view local_id, std::string_view server_id) const {
  return outbox::adopt_server_product_id(pool_, local_id, server_id);
}

}  // namespace belmo::products
