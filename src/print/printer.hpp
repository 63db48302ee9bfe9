// Printer access: the error of every printing operation, opening a printer by
// its name, the one spooler job that puts a finished ticket on paper and waits
// for the spooler to confirm it, and the cash-drawer pulse.
//
// Every operation here is synchronous and runs on the calling thread; any
// thread may call them, and two jobs may run at once, each with its own
// handle. Lines go to standard error through util/log.hpp.
//
// A `PrinterHandle` is used for exactly one operation (`print_spooler_job` or
// `open_drawer_on_printer`), which takes it over and closes it on every path.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace belmo::print {

class Spooler;

class PrinterError {
 public:
  // The variants, in declaration order.
  enum class Kind : std::uint8_t {
    PrinterNotFound,
    AccessDenied,
    InvalidPrinterName,
    UnknownError,
    SystemError,
    JobFailed,
  };

  static PrinterError printer_not_found(std::string name) { return {Kind::PrinterNotFound, std::move(name)}; }
  static PrinterError access_denied(std::string text) { return {Kind::AccessDenied, std::move(text)}; }
  static PrinterError invalid_printer_name(std::string text) { return {Kind::InvalidPrinterName, std::move(text)}; }
  static PrinterError unknown_error(std::uint32_t code) { return {Kind::UnknownError, {}, code}; }
  static PrinterError system_error() { return {Kind::SystemError, {}}; }
  static PrinterError job_failed(std::string reason) { return {Kind::JobFailed, std::move(reason)}; }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The name, text or reason of the variants that carry one; empty otherwise.
  const std::string& text() const { return text_; }
  // UnknownError only (0 for the others).
  std::uint32_t code() const { return code_; }

  friend bool operator==(const PrinterError&, const PrinterError&) = default;

 private:
  PrinterError(Kind kind, std::string text, std::uint32_t code = 0)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::uint32_t code_ = 0;
};

// "Printer not found: X", "Unknown printer error: 5", "System error", or the
// reason alone for JobFailed. This is also the message that failure reports
// write into the error log and the "printer-job-failed" event.
std::string printer_error_display(const PrinterError& error);

// The command error value: {"PrinterNotFound":"X"}, {"UnknownError":5},
// {"JobFailed":"Sin papel"}, or the bare string "SystemError".
nlohmann::json printer_error_to_json(const PrinterError& error);

// The five bytes that pulse the cash drawer on connector pin 2: 50 ms on,
// 500 ms off.
inline constexpr std::array<std::uint8_t, 5> kDrawerCommand{0x1B, 0x70, 0x00, 0x19, 0xFA};

// An open printer. Move-only; closing belongs to the operation it is given to.
struct PrinterHandle {
  // The printer name exactly as the caller gave it.
  std::string name;
  // The spooler the printer was found on.
  std::shared_ptr<Spooler> spooler;
  std::array<std::uint8_t, 5> drawer_command = kDrawerCommand;
};

// The verdict of a job's confirmation.
struct PrintOutcome {
  enum class Kind : std::uint8_t { Confirmed, Failed, Unknown };
  Kind kind = Kind::Confirmed;
  // Failed only: the reason.
  std::string reason;

  static PrintOutcome confirmed() { return {Kind::Confirmed, {}}; }
  static PrintOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  static PrintOutcome unknown() { return {Kind::Unknown, {}}; }

  friend bool operator==(const PrintOutcome&, const PrintOutcome&) = default;
};

// Opens the printer called exactly `name` (byte for byte) on the spooler of
// the process (`active_spooler`). A name no listed printer has gives
// PrinterNotFound with that name; a refused opening gives SystemError.
std::expected<PrinterHandle, PrinterError> open_printer(std::string_view name);
// The same on a given spooler.
std::expected<PrinterHandle, PrinterError> open_printer(std::shared_ptr<Spooler> spooler, std::string_view name);

// Sends `content` (UTF-8 ticket text) as one raw ESC/POS document: the stream
// start, the lines with their size and bold commands in windows-1252, then,
// when the content is not empty, a feed and the cut, then the buzzer when
// `buzzer_count` is not 0 (the drawer pulse ahead of the ticket when
// `open_drawer`). Then polls the queue, up to ten pauses, for the verdict.
// SystemError when the spooler refused the document.
std::expected<PrintOutcome, PrinterError> print_spooler_job(PrinterHandle handle, std::string_view content,
                                                            bool open_drawer, std::uint8_t buzzer_count);

// One document of only the drawer pulse. SystemError when the document could
// not be started, written or finished.
std::expected<void, PrinterError> open_drawer_on_printer(PrinterHandle handle);

// What callers make of a job's result: a PrinterError unchanged, Failed as
// JobFailed with its reason, Confirmed and Unknown as printed.
std::expected<void, PrinterError> job_result(const std::expected<PrintOutcome, PrinterError>& result);

// The pause between two polls of the confirmation (200 ms). Tests install a
// shorter one; an empty function restores the real sleep. Process-wide.
using PollPause = std::function<void(std::chrono::milliseconds)>;
void set_poll_pause(PollPause pause);

}  // namespace belmo::print

// fmt: "{}" gives the display text; it takes no format spec (as User's
// formatter, records/account_user.hpp, and for the same reason).
template <>
struct fmt::formatter<belmo::print::PrinterError> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for PrinterError");
    return it;
  }
  template <class Ctx>
  auto format(const belmo::print::PrinterError& e, Ctx& ctx) const {
    auto out = ctx.out();
    for (const char c : belmo::print::printer_error_display(e)) *out++ = c;
    return out;
  }
};
