/*
 * Copies the spooler's answer into PrinterInfo values, and builds the name list and the lookup on
 * that same copy. Names are therefore compared after the UTF-8 repair: a printer whose raw name
 * holds invalid bytes is found under its U+FFFD form.
 */
#include "print/printers.hpp"

#include "print/spooler.hpp"
#include "print/utf8.hpp"
#include "util/text.hpp"

namespace belmo::print {

std::vector<PrinterInfo> list_printers(Spooler& spooler) {
  std::vector<PrinterInfo> printers;
  for (const SpoolerPrinter& p : spooler.list_printers()) {
    PrinterInfo info;
    info.name = util::lossy_utf8(p.name);
    info.system_name = info.name;
    info.driver_name = util::lossy_utf8(p.driver);
    info.location = util::lossy_utf8(p.location);
    info.is_default = p.is_default;
    info.is_shared = p.shared;
    printers.push_back(std::move(info));
  }
  return printers;
}

// The temporary shared pointer lives until the call returns, and the result owns its strings, so
// nothing refers to the spooler afterwards.
std::vector<PrinterInfo> list_printers() { return list_printers(*active_spooler()); }

std::vector<std::string> printer_names(Spooler& spooler) {
  std::vector<std::string> names;
  // The loop variable is a non-const reference so that each name can be moved out of the temporary
  // list.
  for (PrinterInfo& p : list_printers(spooler)) names.push_back(std::move(p.name));
  return names;
}

std::vector<std::string> printer_names() { return printer_names(*active_spooler()); }

std::optional<PrinterInfo> find_printer(Spooler& spooler, std::string_view name) {
  const std::vector<PrinterInfo> printers = list_printers(spooler);
  for (const PrinterInfo& p : printers) {
    if (p.name == name || p.system_name == name) return p;
  }
  return std::nullopt;
}

std::optional<PrinterInfo> find_printer(std::string_view name) { return find_printer(*active_spooler(), name); }

}  // namespace belmo::print
