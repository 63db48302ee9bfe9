/*
 * Keeps the process-wide lock and the waiting-switch count as function-local statics, so each is
 * built on first use, thread-safely, whichever translation unit asks first.
 */
#include "scope/switch_lock.hpp"

#include "util/log.hpp"

namespace belmo::scope {

runtime::FairRwLock& business_switch_lock() {
  static runtime::FairRwLock lock;
  return lock;
}

std::atomic<std::uint64_t>& switches_waiting() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void report_switch_from_reader() {
  util::log::error(
      "[negocio] cambio de negocio pedido desde una tarea que ya tiene el candado de lectura; se rechaza el "
      "cambio");
}

}  // namespace belmo::scope
