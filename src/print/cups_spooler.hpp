// The CUPS client as a spooler: raw queues of the server that CUPS_SERVER
// (or the client configuration) names, usually a local domain socket. Every
// operation opens a connection of its own with bounded time-outs, so a
// machine without a running daemon lists no printers at once. Any thread.
#pragma once

#include "print/spooler.hpp"

namespace belmo::print {

class CupsSpooler final : public Spooler {
 public:
  std::vector<SpoolerPrinter> list_printers() override;
  std::expected<std::unique_ptr<SpoolerJob>, SpoolerCode> create_job(std::string_view printer) override;
  std::expected<std::unique_ptr<SpoolerQuery>, SpoolerCode> open_query(std::string_view printer) override;
};

}  // namespace belmo::print
