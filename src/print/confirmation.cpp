/*
 * Watches a print job through a bounded polling loop and reduces what it sees to one
 * `PrintOutcome`. `confirm_job` runs `poll` and logs its outcome; in each round `status_word`
 * folds a snapshot into bits and `status_verdict` decides on them or asks for another round. Two
 * counters end an undecided watch: one for all polls and one for consecutive zero words. The pause
 * between polls is replaceable process-wide state, guarded by a mutex.
 */
#include "print/confirmation.hpp"

#include "print/spooler.hpp"
#include "print/utf8.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <mutex>
#include <thread>

namespace belmo::print {

namespace {

constexpr std::uint32_t kError = 0x2;
constexpr std::uint32_t kDeleting = 0x4;
constexpr std::uint32_t kOffline = 0x20;
constexpr std::uint32_t kPaperOut = 0x40;
constexpr std::uint32_t kPrinted = 0x80;
constexpr std::uint32_t kDeleted = 0x100;
constexpr std::uint32_t kBlocked = 0x200;

// With the default pause of 200 ms before each poll, ten undecided polls take at least 2 seconds
// to end as unknown, and five zero words in a row take at least 1 second to end as failed.
constexpr int kMaxPolls = 10;
constexpr int kMaxZeroStatuses = 5;
constexpr std::chrono::milliseconds kPollPause{200};

std::mutex pause_mutex;
PollPause installed_pause;

void pause_between_polls() {
  // The pause is copied under the lock and run outside it, so a long pause does not block
  // `set_poll_pause`, and a pause that installs another one does not deadlock.
  PollPause pause;
  {
    std::lock_guard lock(pause_mutex);
    pause = installed_pause;
  }
  if (pause) {
    pause(kPollPause);
  } else {
    std::this_thread::sleep_for(kPollPause);
  }
}

// The severity suffix is cut off first and matters only for reasons without a bit of their own:
// "media-empty-warning" gives 0x40, "toner-low-error" gives 0x2 and "toner-low-warning" gives 0.
std::uint32_t reason_bits(std::string_view reason) {
  bool error = false;
  for (std::string_view suffix : {std::string_view("-error"), std::string_view("-warning"), std::string_view("-report")}) {
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) {
      error = suffix == "-error";
      reason.remove_suffix(suffix.size());
      break;
    }
  }
  if (reason == "offline") return kOffline;
  if (reason == "media-empty" || reason == "media-needed") return kPaperOut;
  if (reason == "paused" || reason == "printer-stopped") return kBlocked;
  return error ? kError : 0;
}

// The bits for states 4 and 5 decide nothing in `status_verdict`, but they keep the word nonzero
// and so reset the zero count in `poll`. State 3 falls to the default and counts as zero unless a
// reason adds a bit.
std::uint32_t state_bits(int job_state) {
  switch (job_state) {
    case 4: return 0x1;
    case 5: return 0x10;
    case 6: return kBlocked;
    case 7: return kDeleted;
    case 8: return kError;
    case 9: return kPrinted;
    default: return 0;
  }
}

bool reports_fault(std::string_view message) {
  if (message.empty()) return false;
  const std::string lower = to_lower(message);
  for (std::string_view word : {"error", "offline", "off line", "fuera de"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

PrintOutcome poll(Spooler& spooler, std::string_view printer, std::int64_t job_id) {
  auto query = spooler.open_query(printer);
  if (!query || !*query) {
    util::log::warn("⚠ No se pudo abrir handle de consulta; asumiendo éxito");
    return PrintOutcome::confirmed();
  }
  int zero_statuses = 0;
  for (int polls = 0;;) {
    // The limit is tested before the pause, so the tenth snapshot is still judged and no pause
    // follows it.
    if (polls == kMaxPolls) {
      util::log::warn("⏱ Timeout esperando confirmación de impresión");
      return PrintOutcome::unknown();
    }
    pause_between_polls();
    ++polls;
    const auto snapshot = (*query)->job(job_id);
    // A query error ends the watch in the same way as a job the spooler no longer holds.
    if (!snapshot || snapshot->gone) {
      util::log::line(util::log::Stream::Err, util::log::Color::None,
                      fmt::format("  [intento {}] Trabajo {} completado y eliminado del spooler", polls, job_id));
      return PrintOutcome::confirmed();
    }
    const std::uint32_t status = status_word(*snapshot);
    const std::string text = util::lossy_utf8(snapshot->message);
    util::log::line(util::log::Stream::Err, util::log::Color::None,
                    fmt::format("  [intento {}] Estado 0x{:08X} | \"{}\"", polls, status, text));
    // The verdict comes before the zero count, so a zero word with a text such as "Printer
    // offline" fails at once and does not wait for five polls.
    if (auto outcome = status_verdict(status, text)) return *outcome;
    if (status == 0) {
      ++zero_statuses;
      util::log::warn("  ⚠ Status 0x0 consecutivo {}/{} (impresora posiblemente apagada)", zero_statuses,
                      kMaxZeroStatuses);
      if (zero_statuses == kMaxZeroStatuses) {
        return PrintOutcome::failed("La impresora no responde (posiblemente apagada o desconectada)");
      }
    } else {
      // Only consecutive zeros count: after the words 0, 0, 0x10, 0 the count is 1.
      zero_statuses = 0;
    }
  }
}

}  // namespace

void set_poll_pause(PollPause pause) {
  std::lock_guard lock(pause_mutex);
  installed_pause = std::move(pause);
}

std::uint32_t status_word(const JobSnapshot& snapshot) {
  std::uint32_t status = state_bits(snapshot.job_state);
  // Reasons are ignored once the job has ended. Otherwise a job in state 9 whose printer has just
  // run out of paper would carry 0x80 and 0x40, and `status_verdict` tests the paper first.
  const bool ended = snapshot.job_state >= 7;
  if (!ended) {
    for (const auto* reasons : {&snapshot.job_reasons, &snapshot.printer_reasons}) {
      for (const std::string& reason : *reasons) status |= reason_bits(reason);
    }
  }
  return status;
}

std::optional<PrintOutcome> status_verdict(std::uint32_t status, std::string_view text) {
  if (status & kError) return PrintOutcome::failed("Error de impresora reportado");
  if (status & kOffline) return PrintOutcome::failed("Impresora fuera de línea");
  if (status & kPaperOut) return PrintOutcome::failed("Sin papel");
  if (status & kBlocked) return PrintOutcome::failed("Cola de dispositivo bloqueada");
  if (status & (kDeleted | kDeleting)) return PrintOutcome::failed("Trabajo cancelado o eliminado");
  if (status & kPrinted) return PrintOutcome::confirmed();
  // The text is consulted only when no bit has decided, so a job with the printed bit is confirmed
  // whatever the message says.
  if (reports_fault(text)) return PrintOutcome::failed("Estado: " + std::string(text));
  return std::nullopt;
}

PrintOutcome confirm_job(Spooler& spooler, std::string_view printer, std::int64_t job_id) {
  PrintOutcome outcome = poll(spooler, printer, job_id);
  switch (outcome.kind) {
    case PrintOutcome::Kind::Confirmed:
      util::log::line(util::log::Stream::Err, util::log::Color::Green, "✅ Impresión confirmada exitosamente");
      break;
    case PrintOutcome::Kind::Failed: util::log::error("❌ Error de impresora: {}", outcome.reason); break;
    case PrintOutcome::Kind::Unknown: util::log::warn("⚠ Estado de impresión desconocido"); break;
  }
  return outcome;
}

}  // namespace belmo::print
