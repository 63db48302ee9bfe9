// The printers the spooler knows: the list that "get_printers" returns and
// the lookup by name behind `open_printer`. Nothing is cached: every call asks
// the spooler again, so a printer added or removed is seen at the next call.
// Pure functions of the spooler's answer; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::print {

class Spooler;

// One installed printer. Texts are UTF-8 (bytes that are not become U+FFFD).
struct PrinterInfo {
  std::string name;
  // The same name once more: the spooler has no second name for a printer.
  std::string system_name;
  std::string driver_name;
  // Always empty.
  std::string uri;
  std::string location;
  bool is_default = false;
  bool is_shared = false;

  friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

// Every printer in the spooler's order; empty when the spooler cannot be
// asked. Never fails.
std::vector<PrinterInfo> list_printers(Spooler& spooler);
std::vector<PrinterInfo> list_printers();

// The names of `list_printers`, in the same order.
std::vector<std::string> printer_names(Spooler& spooler);
std::vector<std::string> printer_names();

// The first printer whose name, or failing that whose system_name, equals
// `name` byte for byte (letter case counts, nothing is trimmed).
std::optional<PrinterInfo> find_printer(Spooler& spooler, std::string_view name);
std::optional<PrinterInfo> find_printer(std::string_view name);

}  // namespace belmo::print
