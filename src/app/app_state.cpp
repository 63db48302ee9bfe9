/*
 * Replaces the open business's two connections one after the other; each new one is opened before
 * its slot is touched, so a failed open leaves that slot as it was.
 */
#include "app/app_state.hpp"

#include "db/main_database.hpp"
#include "db/sync_database.hpp"
#include "util/log.hpp"

namespace belmo::app {

AppState& app_state() {
  static AppState* state = new AppState;  // never destroyed: detached tasks may use it at exit
  return *state;
}

void AppState::store_db(db::Connection connection) { db.store(std::move(connection)); }

void AppState::store_db_sync(db::Connection connection) {
  // Declared outside the locked block so that the replaced connection is closed only after the
  // mutex is released.
  std::optional<db::Connection> old;
  {
    std::lock_guard lock(db_sync_mutex);
    old = std::exchange(db_sync, std::move(connection));
  }
}

void AppState::reopen_databases() {
  if (auto sync = db::init_sync_db()) {
    store_db_sync(std::move(*sync));
  } else {
    util::log::error("No se pudo reabrir db_sync tras cambio de negocio: {}", sync.error().text());
  }
  if (auto main = db::open_database()) {
    store_db(std::move(*main));
  } else {
    util::log::error("No se pudo reabrir db tras cambio de negocio: {}", main.error().text());
  }
}

}  // namespace belmo::app
