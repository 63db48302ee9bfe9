/*
 * Runs printing jobs from a printer name to a result. `open_printer` yields a handle, and
 * `print_spooler_job` or `open_drawer_on_printer` uses it up by driving a SpoolerJob in a fixed
 * order: create, start, write, finish, close. Once a job exists, each way out closes it, and a
 * refused start or ticket write still finishes the document first. Trouble with the extras around
 * a ticket (pulse, feed, cut, buzzer) is only logged, while a refused create, start, ticket write
 * or finish becomes SystemError. The ticket path ends by waiting for the spooler's verdict, which
 * `job_result` folds into plain success or failure.
 */
#include "print/printer.hpp"

#include "print/confirmation.hpp"
#include "print/markup.hpp"
#include "print/printers.hpp"
#include "print/spooler.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

namespace belmo::print {

namespace {

void progress(std::string_view text) { util::log::line(util::log::Stream::Err, util::log::Color::None, text); }
void done(std::string_view text) { util::log::line(util::log::Stream::Err, util::log::Color::Green, text); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Closes the job, warning when the spooler refuses.
void close_job(SpoolerJob& job, bool warn) {
  // `close` stands first in the condition so that it runs whatever `warn` says. Callers pass false
  // when their result no longer depends on the closing.
  if (!job.close() && warn) util::log::warn("⚠ Advertencia: Error al cerrar impresora");
}

}  // namespace

std::string printer_error_display(const PrinterError& error) {
  switch (error.kind()) {
    case PrinterError::Kind::PrinterNotFound: return fmt::format("Printer not found: {}", error.text());
    case PrinterError::Kind::AccessDenied: return fmt::format("Access denied to printer: {}", error.text());
    case PrinterError::Kind::InvalidPrinterName: return fmt::format("Invalid printer name: {}", error.text());
    case PrinterError::Kind::UnknownError: return fmt::format("Unknown printer error: {}", error.code());
    case PrinterError::Kind::SystemError: return "System error";
    case PrinterError::Kind::JobFailed: return error.text();
  }
  return {};
}

nlohmann::json printer_error_to_json(const PrinterError& error) {
  switch (error.kind()) {
    // The outer braces hold one pair that starts with a string, which nlohmann::json reads as an
    // object with a single key, not as a nested array.
    case PrinterError::Kind::PrinterNotFound: return {{"PrinterNotFound", error.text()}};
    case PrinterError::Kind::AccessDenied: return {{"AccessDenied", error.text()}};
    case PrinterError::Kind::InvalidPrinterName: return {{"InvalidPrinterName", error.text()}};
    case PrinterError::Kind::UnknownError: return {{"UnknownError", error.code()}};
    case PrinterError::Kind::SystemError: return "SystemError";
    case PrinterError::Kind::JobFailed: return {{"JobFailed", error.text()}};
  }
  return nullptr;
}

std::expected<PrinterHandle, PrinterError> open_printer(std::string_view name) {
  return open_printer(active_spooler(), name);
}

// Opening asks the spooler for its list only: the spooler connection of the
// job itself is made when the job starts. No default printer is needed.
std::expected<PrinterHandle, PrinterError> open_printer(std::shared_ptr<Spooler> spooler, std::string_view name) {
  // A null spooler is caught before the lookup dereferences it, and it is reported like an unknown
  // name.
  if (!spooler || !find_printer(*spooler, name)) return std::unexpected(PrinterError::printer_not_found(std::string(name)));
  // The handle takes a share of the spooler, which keeps it alive for the whole job even if the
  // caller drops its own pointer.
  return PrinterHandle{std::string(name), std::move(spooler), kDrawerCommand};
}

std::expected<PrintOutcome, PrinterError> print_spooler_job(PrinterHandle handle, std::string_view content,
                                                            bool open_drawer, std::uint8_t buzzer_count) {
  // The reference stays valid to the end of the function, confirmation included, because `handle`
  // was taken by value and owns a share of the spooler.
  Spooler& spooler = *handle.spooler;
  auto created = spooler.create_job(handle.name);
  // Nothing to finish or close here: without a job object the error is simply returned.
  if (!created) {
    util::log::error("❌ Error al iniciar documento: código {}", created.error());
    return std::unexpected(PrinterError::system_error());
  }
  SpoolerJob& job = **created;
  // Copied now because the job object is destroyed before the confirmation needs its identifier.
  const std::int64_t job_id = job.id();
  progress(fmt::format("📄 Trabajo de impresión iniciado con ID: {}", job_id));

  if (auto started = job.start_document(); !started) {
    util::log::error("❌ Error al iniciar página: código {}", started.error());
    (void)job.finish_document();
    close_job(job, false);
    return std::unexpected(PrinterError::system_error());
  }
  // The pulse goes out ahead of the ticket in the same document. If it fails, the ticket is still
  // printed.
  if (open_drawer && !job.write(handle.drawer_command)) util::log::warn("⚠ Advertencia: Error al abrir gaveta");

  const std::string stream = ticket_stream(content);
  // `bytes_of` only views the text, so `stream` has to stay a named local that outlives the write.
  const auto written = job.write(bytes_of(stream));
  if (!written) {
    util::log::error("❌ Error al escribir contenido: código {}", written.error());
    (void)job.finish_document();
    close_job(job, false);
    return std::unexpected(PrinterError::system_error());
  }
  done(fmt::format("✓ Contenido escrito ({} bytes)", *written));

  // Empty content, as in a job meant only for the drawer or buzzer, moves and cuts no paper. The
  // stream start has been written all the same.
  if (!content.empty()) {
    static constexpr std::uint8_t kFeed[] = {0x0A};
    static constexpr std::uint8_t kCut[] = {0x1D, 0x56, 0x00};
    if (!job.write(kFeed)) util::log::warn("⚠ Advertencia: Error al escribir nueva línea");
    if (!job.write(kCut)) util::log::warn("⚠ Advertencia: Error al cortar papel");
  }
  if (buzzer_count != 0) {
    // The count is passed on as the third byte: a `buzzer_count` of 3 sends 1B 42 03 04.
    const std::uint8_t buzzer[] = {0x1B, 0x42, buzzer_count, 0x04};
    if (!job.write(buzzer)) util::log::warn("⚠ Advertencia: Error al sonar alarma");
  }
  // Ending the page has no spooler call of its own here: it cannot fail.
  if (auto finished = job.finish_document(); !finished) {
    util::log::error("❌ Error al finalizar documento: código {}", finished.error());
    close_job(job, false);
    return std::unexpected(PrinterError::system_error());
  }
  done("✓ Documento finalizado, verificando estado...");
  // The document is already finished, so a refused close gives a warning and the verdict is still
  // sought.
  close_job(job, true);
  // Destroys the job before the wait, so nothing of it is held while the confirmation runs. `job`
  // is a dangling reference from here on.
  created->reset();

  return confirm_job(spooler, handle.name, job_id);
}

std::expected<void, PrinterError> open_drawer_on_printer(PrinterHandle handle) {
  progress(fmt::format("📌 Abriendo gaveta de caja en: {}", handle.name));
  // Relies on a handle made by `open_printer`, which never returns one with a null spooler.
  auto created = handle.spooler->create_job(handle.name);
  if (!created) return std::unexpected(PrinterError::system_error());
  SpoolerJob& job = **created;
  if (!job.start_document()) {
    (void)job.finish_document();
    close_job(job, false);
    return std::unexpected(PrinterError::system_error());
  }
  // Only noted for now: the document must be finished and the job closed even after a failed
  // write, so the decision waits until both are done.
  const bool wrote = job.write(handle.drawer_command).has_value();
  // A document that cannot be finished never reaches the drawer (the spooler
  // drops it), so that too is a failure.
  const bool finished = job.finish_document().has_value();
  close_job(job, false);
  if (!wrote || !finished) return std::unexpected(PrinterError::system_error());
  done("✅ Gaveta abierta exitosamente");
  return {};
}

std::expected<void, PrinterError> job_result(const std::expected<PrintOutcome, PrinterError>& result) {
  if (!result) return std::unexpected(result.error());
  if (result->kind == PrintOutcome::Kind::Failed) return std::unexpected(PrinterError::job_failed(result->reason));
  return {};
}

}  // namespace belmo::print
