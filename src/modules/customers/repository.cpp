/*
 * Reads and writes customers in the pool's `customers` table. The reads build on one select, and
 * the writes hand their SQL to the store helpers as callbacks that run on the connection they are
 * given. Create and update pass a second callback that reads the row back, so the caller gets what
 * is stored and not what was sent. Both bind their columns through one shared list of values, so
 * that list, the INSERT and the SET clause must keep the same order.
 */
#include "modules/customers/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "modules/store/entity_store.hpp"
#include "records/entity_kind.hpp"
#include "util/uuid.hpp"

#include <string>

namespace belmo::customers {
namespace {

// The two entries name the same outbox entity and differ only in the text of the serialisation
// failure; `remove` uses this one too.
constexpr modules::store::Entity kCreated{records::kinds::customer, "No se pudo serializar el cliente para outbox: "};
constexpr modules::store::Entity kUpdated{records::kinds::customer, "No se pudo serializar la cliente para outbox: "};

// Ends without a blank or semicolon, so a tail has to start with a space and bring its own
// semicolon.
constexpr std::string_view kSelect =
    "SELECT id, name, identification_number, dv, email, document_type_id, organization_type_id, "
    "type_liability_id, municipality_id, municipality_code, regime_type_id, missing_fields, invoice_available, "
    "phone, address, note FROM customers";

// The select above with its WHERE or ORDER BY.
std::string customer_select(std::string_view tail) {
  std::string sql(kSelect);
  sql += tail;
  return sql;
}

// Takes a connection and not the pool, so that create and update can read the row on the
// connection their callback receives.
Result<records::Customer> select_customer(db::Connection& c, std::string_view id) {
  return modules::store::row(c, customer_select(" WHERE id = ?;"), db::customer_from_row, id);
}

// `write(...)` with the values of every column after `id`, in table
// order, from a `Customer` or a `CustomerCreate`; "invoiceAvailable" null or
// absent is stored as false.
template <class Record, class Write>
auto with_columns(const Record& x, Write write) {
  // Fifteen values, bound by position: a column added here needs its place in the INSERT, one more
  // placeholder there, and the same place in the SET clause.
  return write(x.name, x.identification_number, x.dv, x.email, x.document_type_id, x.organization_type_id,
               x.type_liability_id, x.municipality_id, x.municipality_code, x.regime_type_id, x.missing_fields,
               x.invoice_available.value_or(false), x.phone, x.address, x.note);
}

}  // namespace

Result<std::vector<records::Customer>> CustomerRepository::get_all() const {
  return modules::store::read(pool_, [](db::Connection& c) {
    // Customers with equal names come in no fixed order, since the name is the only sort key.
    return modules::store::rows(c, customer_select(" ORDER BY name;"), db::customer_from_row);
  });
}

Result<std::string> CustomerRepository::get_all_json() const {
  // The hint outlives the call, so one call can leave the next an idea of the text's size.
  static db::ListSizeHint hint;
  static const std::string sql = customer_select(" ORDER BY name;");
  return modules::store::read(pool_, [](db::Connection& c) -> Result<std::string> {
    auto text = db::rows_as_json_array(c, sql, json::kind_of<records::Customer>.record(), &hint);
    if (!text) return modules::store::unknown();
    // `*text` is an lvalue, so without the move the whole list's text would be copied.
    return std::move(*text);
  });
}

Result<records::Customer> CustomerRepository::get_by_id(std::string_view id) const {
  return modules::store::read(pool_, [&](db::Connection& c) { return select_customer(c, id); });
}

Result<records::Customer> CustomerRepository::create(const records::CustomerCreate& x) const {
  // The id is settled before the write because the insert and the read after it must use the same
  // one.
  const std::string id = x.id ? *x.id : util::new_uuid_v4();
  // With an id already stored the conflict clause makes the insert change nothing, and the read
  // callback finds the earlier row, not the values of this form.
  return modules::store::create_once(
      pool_, kCreated, id,
      [&](db::Connection& c) {
        return with_columns(x, [&](const auto&... values) {
          return modules::store::execute(
              c, "Insert Customer error: ",
              "INSERT INTO customers (id, name, identification_number, dv, email, document_type_id, "
              "organization_type_id, type_liability_id, municipality_id, municipality_code, regime_type_id, "
              "missing_fields, invoice_available, phone, address, note) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
              id, values...);
        });
      },
      [&](db::Connection& c) { return select_customer(c, id); });
}

Result<records::Customer> CustomerRepository::update(std::string_view id, const records::Customer& x) const {
  return modules::store::update_with_base(
      pool_, kUpdated, id,
      [&](db::Connection& c) {
        // The id is bound last here, for the WHERE, but first in the INSERT. Every column after
        // the id is overwritten, so `x` must be the whole customer and not just the changed
        // fields; `x.id` is not read.
        return with_columns(x, [&](const auto&... values) {
          return modules::store::execute(
              c, "Update customer error: ",
              "UPDATE customers SET name = ?, identification_number = ?, dv = ?, email = ?, document_type_id = ?, "
              "organization_type_id = ?, type_liability_id = ?, municipality_id = ?, municipality_code = ?, "
              "regime_type_id = ?, missing_fields = ?, invoice_available = ?, phone = ?, address = ?, note = ? "
              "WHERE id = ?",
              values..., id);
        });
      },
      [&](db::Connection& c) { return select_customer(c, id); });
}

Result<void> CustomerRepository::remove(std::string_view id) const {
  return modules::store::delete_with_row(pool_, kCreated, id, [&](db::Connection& c) {
    return modules::store::execute(c, "Delete Customer error: ", "DELETE FROM customers WHERE id = ?;", id);
  });
}

}  // namespace belmo::customers
