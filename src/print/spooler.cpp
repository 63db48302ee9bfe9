/*
 * Chooses the spooler behind printing and builds a new object at each call, so a caller must hold
 * the returned pointer while using it.
 */
#include "print/spooler.hpp"

#include "print/cups_spooler.hpp"
#include "print/directory_spooler.hpp"

#include <cstdlib>

namespace belmo::print {

std::shared_ptr<Spooler> active_spooler() {
  const char* dir = std::getenv("BELMO_PRINT_SPOOL_DIR");
  if (dir && *dir) return std::make_shared<DirectorySpooler>(dir);
  return std::make_shared<CupsSpooler>();
}

}  // namespace belmo::print
