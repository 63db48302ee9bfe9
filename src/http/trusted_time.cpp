#include "http/trusted_time.hpp"

#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "http/notices.hpp"
#include "shell/globals.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/server_clock_offset.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

namespace belmo::http {
namespace {

struct Persisted {
  std::mutex mutex;
  bool loaded = false;
  std::optional<util::Instant> time;
};

Persisted& persisted() {
  static Persisted p;
  return p;
}

std::int64_t abs_diff(std::int64_t a) { return a < 0 ? -a : a; }

// What a Date header says, read once for each text on a thread: the
// backend's replies within the same second carry the same text, and a
// sale's push reads one after every upload. The text is kept in a fixed
// buffer: a thread_local with a destructor would register it at the
// thread's first use, and a registration that finds no memory ends the
// process.
struct LastDate {
  std::array<char, 48> text{};
  std::size_t length = 0;  // none kept while 0
  util::Instant date{};
};
static_assert(std::is_trivially_destructible_v<LastDate>);

std::optional<util::Instant> date_of(std::string_view text) {
  thread_local LastDate last;
  if (last.length != 0 && text == std::string_view(last.text.data(), last.length)) return last.date;
  const auto parsed = util::parse_rfc2822(text);
  if (!parsed) return std::nullopt;
  if (text.size() <= last.text.size()) {
    std::copy(text.begin(), text.end(), last.text.begin());
    last.length = text.size();
    last.date = *parsed;
  }
  return *parsed;
}

}  // namespace

std::optional<util::Instant> stored_last_server_time() {
  const auto text = config::config_snapshot().last_server_time;
  if (!text) return std::nullopt;
  auto parsed = util::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool record_server_time(std::string_view date_header) {
  const std::optional<util::Instant> server = date_of(date_header);
  if (!server) return false;
  const util::Instant local = util::now();
  if (ServerTimeSample* sample = kServerTimeSample.get()) sample->date = *server;

  if (shell::try_app_handle()) {
    Persisted& p = persisted();
    std::lock_guard lock(p.mutex);
    if (!p.loaded) {
      p.time = stored_last_server_time();
      p.loaded = true;
    }
    if (!p.time || util::millis_between(*server, *p.time) >= 600000) {
      config::set_server_time(util::to_rfc3339(*server), util::millis_between(*server, local));
      p.time = *server;
    }
  }

  util::set_server_clock_offset_ms(util::millis_between(*server, local) + 500);
  return abs_diff(util::millis_between(util::now(), *server)) > kClockTolerance;
}

bool clock_trustworthy() {
  if (const auto offset = util::server_clock_offset_ms(); offset && abs_diff(*offset) > kClockTolerance) return false;
  const auto stored = shell::try_app_handle() ? stored_last_server_time() : std::nullopt;
  if (!stored) return true;
  return util::millis_between(*stored, util::now()) < kClockTolerance + 1;
}

void check_clock_at_login() {
  if (!shell::try_app_handle()) return;
  const auto stored = stored_last_server_time();
  if (!stored) return;
  if (util::millis_between(*stored, util::now()) > kClockTolerance) {
    util::log::warn("[reloj] la hora del sistema ({}) es anterior a la última que dijo el servidor ({})",
                    util::to_rfc3339(util::now()), util::to_rfc3339(*stored));
    (void)emit_clock_wrong();
  }
}

namespace testing {
void reset_trusted_time() {
  Persisted& p = persisted();
  std::lock_guard lock(p.mutex);
  p.loaded = false;
  p.time.reset();
}
}  // namespace testing

}  // namespace belmo::http
