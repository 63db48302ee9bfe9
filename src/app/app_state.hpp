// AppState: the two long-lived connections of the open business — one to
// database.sqlite (borrowed by the synchronous history, recipe, ingredient,
// stock-movement and station commands) and one to sync.sqlite (opened so the
// legacy queue's file exists; no command borrows it). Empty until set-up
// fills it; the business switch reopens both on the new business's folder.
//
// One instance per process (`app_state()`). The database.sqlite slot and its
// guard live in db/local_db (`db::local_db()`, taken with
// `db::lock_local_db`) so that every layer can reach them; `db` names it
// here. The sync.sqlite slot is used only while its mutex is held; the two
// guards are never held together.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/local_db.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace belmo::app {

struct AppState {
  db::LocalDbSlot& db = db::local_db();
  std::mutex db_sync_mutex;
  std::optional<db::Connection> db_sync;

  // Opens both databases of the business the settings name now and swaps
  // them in (each opened before its slot is locked); a failure is printed and
  // the other slot is still reopened.
  void reopen_databases();

  // Stores a connection, closing the one the slot held.
  void store_db(db::Connection connection);
  void store_db_sync(db::Connection connection);
};

AppState& app_state();

}  // namespace belmo::app
