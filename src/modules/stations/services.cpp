/*
 * Turns each station request into one SQL statement on the stations table and answers with a
 * record or a Spanish error text. Every operation has two layers: the overload that takes a
 * connection runs the SQL, and the entry without one passes a lambda to guarded, which obtains the
 * shared connection and hands the inner result on.
 */
#include "modules/stations/services.hpp"

#include "db/local_db.hpp"
#include "db/row_decoders.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

namespace belmo::stations {

namespace {

// `what` is a Spanish infinitive that completes the sentence: "crear" gives "No se pudo crear la
// estación: " and then the database's text.
std::string failure(std::string_view what, const db::DbError& error) {
  return fmt::format("No se pudo {} la estación: {}", what, error.text());
}

template <class F>
auto guarded(F&& work) -> std::invoke_result_t<F&, db::Connection&> {
  // Two results are nested here: the outer one says whether the shared connection was obtained,
  // the inner one is the operation's own. Only an outer failure gets a fixed text; an SQL failure
  // leaves through the last line as the operation worded it.
  auto outcome = db::lock_local_db(std::forward<F>(work));
  if (!outcome) {
    return std::unexpected(std::string(outcome.error() == db::LocalDbFailure::Poisoned ? kPoisonedText : kAbsentText));
  }
  return std::move(*outcome);
}

}  // namespace

Result<std::vector<records::Station>> list_stations(db::Connection& connection) {
  auto rows = connection.query_all("SELECT * FROM stations", db::station_from_row);
  if (!rows) return std::unexpected(failure("leer", rows.error()));
  return std::move(*rows);
}

Result<records::Station> insert_station(db::Connection& connection, const records::StationCreate& station) {
  // The id is made before the insert, so the answer needs no read back. value_or always fills
  // printer, which is why it can be dereferenced below.
  records::Station stored{util::new_uuid_v4(), station.name, station.show_type, station.printer.value_or("")};
  auto done = connection.execute_with("INSERT INTO stations (id, name, show_type, printer) VALUES (?, ?, ?, ?)",
                                      stored.id, stored.name, station.show_type.value_or(""), *stored.printer);
  if (!done) return std::unexpected(failure("crear", done.error()));
  return stored;
}

Result<records::Station> update_station(db::Connection& connection, const records::Station& station) {
  auto done = connection.execute_with("UPDATE stations SET name = ?, show_type = ?, printer = ? WHERE id = ?",
                                      station.name, station.show_type.value_or(""), station.printer.value_or(""),
                                      station.id);
  if (!done) return std::unexpected(failure("actualizar", done.error()));
  return station;
}

Result<void> delete_station(db::Connection& connection, std::string_view id) {
  // Deleting an id that is not in the table is no SQL error, so it also answers success.
  auto done = connection.execute_with("DELETE FROM stations WHERE id = ?", id);
  if (!done) return std::unexpected(failure("eliminar", done.error()));
  return {};
}

Result<std::vector<records::Station>> get_stations() {
  return guarded([](db::Connection& c) { return list_stations(c); });
}

Result<records::Station> create_station(const records::StationCreate& station) {
  return guarded([&](db::Connection& c) { return insert_station(c, station); });
}

Result<records::Station> update_station(const records::Station& station) {
  return guarded([&](db::Connection& c) { return update_station(c, station); });
}

Result<void> delete_station(std::string_view id) {
  return guarded([&](db::Connection& c) { return delete_station(c, id); });
}

}  // namespace belmo::stations
