// The print spooler as the printing code sees it: list the printers, run one
// job (create, start the document, write, finish, close) and ask a job's
// state. Two implementations: the CUPS client (cups_spooler.hpp) and a
// directory of folders for machines without CUPS and for tests
// (directory_spooler.hpp). `active_spooler` picks one for the process.
//
// A Spooler is shared by the threads that print; its calls keep no state
// between them, so any thread may call any of them at any time. A SpoolerJob
// or a SpoolerQuery belongs to the one thread that uses it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::print {

// The spooler's own error code of a failed call ("código {}" in the logs).
using SpoolerCode = std::int64_t;

// One printer as the spooler lists it. Texts are UTF-8.
struct SpoolerPrinter {
  std::string name;
  std::string driver;
  std::string location;
  bool shared = false;
  bool is_default = false;
};

// What the spooler says of a job at one moment.
struct JobSnapshot {
  // The job has left the queue.
  bool gone = false;
  // The IPP job state: 3 pending, 4 held, 5 processing, 6 stopped,
  // 7 canceled, 8 aborted, 9 completed.
  int job_state = 9;
  std::vector<std::string> job_reasons;
  std::vector<std::string> printer_reasons;
  std::string message;
};

// One document on one printer. `close` is called once, last, on every path;
// the destructor closes a job that was not closed.
class SpoolerJob {
 public:
  virtual ~SpoolerJob() = default;
  // The spooler's identifier of the job, known from creation.
  virtual std::int64_t id() const = 0;
  virtual std::expected<void, SpoolerCode> start_document() = 0;
  // The number of bytes the spooler took.
  virtual std::expected<std::size_t, SpoolerCode> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, SpoolerCode> finish_document() = 0;
  virtual std::expected<void, SpoolerCode> close() = 0;
};

// A second connection that asks the state of jobs on one printer.
class SpoolerQuery {
 public:
  virtual ~SpoolerQuery() = default;
  // An error when the question could not be answered.
  virtual std::expected<JobSnapshot, SpoolerCode> job(std::int64_t id) = 0;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Every printer, in the spooler's order; empty when it cannot be asked.
  virtual std::vector<SpoolerPrinter> list_printers() = 0;
  // Creates a job named "Document" on `printer`.
  virtual std::expected<std::unique_ptr<SpoolerJob>, SpoolerCode> create_job(std::string_view printer) = 0;
  virtual std::expected<std::unique_ptr<SpoolerQuery>, SpoolerCode> open_query(std::string_view printer) = 0;
};

// The spooler of the process: the directory spooler on the folder that
// BELMO_PRINT_SPOOL_DIR names when it is set and not empty, otherwise CUPS.
// The variable is read at every call.
std::shared_ptr<Spooler> active_spooler();

}  // namespace belmo::print
