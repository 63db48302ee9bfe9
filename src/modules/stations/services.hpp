// The stations of the open business (local only: nothing is queued, uploaded
// or signalled). The operations run on a given connection; the guarded
// entries run them on the shared database.sqlite connection (db/local_db),
// holding its guard for the whole operation. Errors are the user's text.
//
// Blocking; any thread.
#pragma once

#include "db/connection.hpp"
#include "records/floor.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::stations {

inline constexpr std::string_view kPoisonedText = "No se pudo acceder a la base de datos local";
inline constexpr std::string_view kAbsentText = "La base de datos local no está disponible";

template <class T>
using Result = std::expected<T, std::string>;

// In the table's storage order.
Result<std::vector<records::Station>> list_stations(db::Connection& connection);
// A new id; absent texts are stored as "" and answered as given (show_type
// none, printer "").
Result<records::Station> insert_station(db::Connection& connection, const records::StationCreate& station);
// Answers the given record unchanged; an unknown id changes nothing.
Result<records::Station> update_station(db::Connection& connection, const records::Station& station);
Result<void> delete_station(db::Connection& connection, std::string_view id);

// The same, under the guard of the shared connection.
Result<std::vector<records::Station>> get_stations();
Result<records::Station> create_station(const records::StationCreate& station);
Result<records::Station> update_station(const records::Station& station);
Result<void> delete_station(std::string_view id);

}  // namespace belmo::stations
