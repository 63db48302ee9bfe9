// A temporary spool folder for printing tests: BELMO_PRINT_SPOOL_DIR names it
// while the object lives (the process's spooler is then the directory
// spooler), and the confirmation's pause between polls returns at once,
// counting its calls. Helpers make printer folders and read their job files.
//
// Changes the environment and a process-wide hook: construct and destroy it
// on the test's own thread while no print runs.
#pragma once

#include "print/printer.hpp"

#include <cstdint>
#include <ostream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace belmo::print {

// Readable values in test failures.
inline std::ostream& operator<<(std::ostream& os, const PrinterError& e) { return os << printer_error_display(e); }
inline std::ostream& operator<<(std::ostream& os, const PrintOutcome& o) {
  switch (o.kind) {
    case PrintOutcome::Kind::Confirmed: return os << "Confirmed";
    case PrintOutcome::Kind::Failed: return os << "Failed(" << o.reason << ")";
    case PrintOutcome::Kind::Unknown: return os << "Unknown";
  }
  return os;
}

}  // namespace belmo::print

namespace belmo::print::test {

class SpoolFolder {
 public:
  SpoolFolder();
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;
  ~SpoolFolder();

  const std::filesystem::path& root() const { return root_; }
  // Makes the printer's folder (and returns it); `printer_json` is written as
  // its printer.json when not empty.
  std::filesystem::path add_printer(const std::string& name, const std::string& printer_json = {});
  // Writes a file of the printer's folder (states.json, fail, ...).
  void write(const std::string& printer, const std::string& file, const std::string& text);
  // The finished job files of the printer, in job order.
  std::vector<std::filesystem::path> jobs(const std::string& printer) const;
  // The bytes of the printer's only finished job; none unless exactly one.
  std::optional<std::string> only_job(const std::string& printer) const;
  // Whether any file of the printer's folder is an unfinished job.
  bool has_unfinished_job(const std::string& printer) const;
  // How many pauses the confirmations took since the folder was made.
  int pauses() const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_;
};

// The bytes of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Bytes written as hexadecimal pairs ("1B 70 00"), for readable failures.
std::string hex(const std::string& bytes);
// The bytes of a hexadecimal text ("1B 70 00").
std::string bytes(const std::string& hex_text);

}  // namespace belmo::print::test
