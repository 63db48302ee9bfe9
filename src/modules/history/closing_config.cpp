/*
 * Asks the backend for the closing configuration and compares its cut-off hour with this till's,
 * reporting the outcome only in the log. Two process-wide atomics steer it: one ends later calls
 * once a read has succeeded, the other turns away calls that overlap a running check. A failed
 * read sets only the second back, so a later call asks again.
 */
#include "modules/history/closing_config.hpp"

#include "config/api_base_url.hpp"
#include "http/typed_requests.hpp"
#include "records/history_records.hpp"
#include "runtime/task_pool.hpp"
#include "util/clock.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <string>

namespace belmo::history {
namespace {

// Set after the first successful read; never cleared.
std::atomic<bool> closing_check_done{false};
// True while a check that got past the done test runs.
std::atomic<bool> closing_check_running{false};

// "-05:00": local minus UTC now, to the minute.
std::string current_offset_text() {
  const auto offset = std::chrono::duration_cast<std::chrono::minutes>(util::LocalZone::offset_at(util::now()));
  const long long minutes = offset.count();
  // The sign is written apart from the magnitude: -210 minutes gives "-03:30", and -30 gives
  // "-00:30", where the hour alone would lose the minus.
  const long long magnitude = std::llabs(minutes);
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

void report(const records::ClosingConfig& config) {
  if (const auto hour = parse_hour_prefix(config.day_cutoff); !hour) {
    util::log::warn("Corte del día del negocio ilegible ({}); no se puede verificar si coincide con el de esta caja",
                    config.day_cutoff);
  } else if (*hour == kLocalCutoffHour) {
    util::log::success("Corte del día: el negocio usa {:02}:00, igual que esta caja", *hour);
  } else {
    util::log::warn(
        "CORTE DEL DÍA DISTINTO: el negocio cierra a las {:02}:00 pero esta caja asume las {:02}:00. Los totales "
        "diarios, la reconciliación y el archivado de este equipo están agrupando las ventas por un día contable "
        "que no es el del servidor (D5.2, sin implementar).",
        *hour, kLocalCutoffHour);
  }
  util::log::plain("Corte del día: zona del negocio {}; esta caja usa el huso del sistema operativo (offset actual {})",
                   config.timezone, current_offset_text());
}

}  // namespace

std::optional<std::uint32_t> parse_hour_prefix(std::string_view text) {
  std::string_view part = text.substr(0, text.find(':'));
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  // from_chars takes digits only (no sign, no blank) and refuses a value
  // beyond the type's range.
  std::uint32_t value = 0;
  const char* const end = part.data() + part.size();
  const auto [stop, error] = std::from_chars(part.data(), end, value);
  // The whole part must be digits: "+03:00" gives 3, while "", "3h:00", "++3" and "24:00" give
  // none.
  if (error != std::errc() || stop != end || value >= 24) return std::nullopt;
  return value;
}

void check_closing_config() {
  if (closing_check_done.load()) return;
  // The exchange tests and sets in one step, so of two calls arriving together only one goes on to
  // the request.
  if (closing_check_running.exchange(true)) return;
  auto config =
      http::api_get<records::ClosingConfig>(config::api_base_url(), "sales/closing-config", std::nullopt, true);
  if (!config) {
    util::log::warn("No se pudo leer la configuración de cierre del negocio: {:?}", config.error());
  } else {
    report(*config);
    // Set before the running flag is released, so a call that starts after the release already
    // finds the check done.
    closing_check_done.store(true);
  }
  closing_check_running.store(false);
}

void spawn_check_closing_config() { runtime::pool().spawn_blocking(check_closing_config); }

namespace testing {
// Call it with no check in flight: clearing the running flag would let a second one start beside
// it.
void reset_closing_check() {
  closing_check_done.store(false);
  closing_check_running.store(false);
}
}  // namespace testing

}  // namespace belmo::history
