// A spooler made of folders, for machines without CUPS and for tests. Each
// sub-folder of the root is a printer (listed in byte order of its name),
// described by an optional printer.json {"driver", "location", "shared",
// "default"}. A job writes job-<n>.prn.part in its printer's folder and is
// renamed to job-<n>.prn when finished: the file holds exactly the bytes
// written. Every job gets a number of its own, also when several threads or
// processes print on one folder at once, and a finished job is never
// replaced. An optional states.json, a list of snapshots
// {"jobState": 3..9 or "gone", "jobReasons", "printerReasons", "message"},
// tells the confirmation what it sees: poll k reads entry min(k, length);
// without the file every job is completed. A file `fail` in the printer's
// folder that names steps (create-job, start-document, write,
// finish-document, query; one per line or separated by spaces) makes those
// steps fail.
//
// A printer name is only ever compared with the names of the listed folders,
// never joined into a path. Any thread; jobs on one printer may run at once.
#pragma once

#include "print/spooler.hpp"

#include <filesystem>

namespace belmo::print {

class DirectorySpooler final : public Spooler {
 public:
  explicit DirectorySpooler(std::filesystem::path root);

  std::vector<SpoolerPrinter> list_printers() override;
  std::expected<std::unique_ptr<SpoolerJob>, SpoolerCode> create_job(std::string_view printer) override;
  std::expected<std::unique_ptr<SpoolerQuery>, SpoolerCode> open_query(std::string_view printer) override;

 private:
  std::filesystem::path root_;
};

}  // namespace belmo::print
