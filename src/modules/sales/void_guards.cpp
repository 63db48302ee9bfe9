/*
 * Decides whether a sale may be voided, limits how long the user waits for the server, and words
 * the failures. A request that runs out of time leaves a record of when it happened and which
 * network failure it was; the reachability check reads that record, and the capability check
 * consults it before asking the server again. One mutex guards the record and the replaceable
 * clock, and it is not recursive, so the clock must be read without holding it. The age rule, the
 * texts and the local lookup stand apart from that state.
 */
#include "modules/sales/void_guards.hpp"

#include "db/sale_rows.hpp"

#include "config/api_base_url.hpp"
#include "db/business_files.hpp"
#include "db/business_folder.hpp"
#include "http/business_identity.hpp"
#include "http/db_failure.hpp"
#include "http/typed_requests.hpp"
#include "outbox/sequence_capability.hpp"
#include "runtime/connectivity.hpp"
#include "shell/globals.hpp"
#include "util/business_day.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace belmo::sales {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a learned credit-note answer is trusted before it is asked again.
constexpr std::chrono::seconds kCreditNoteUnsupportedLife{600};
// A "no" is asked again after ten minutes and a "yes" after an hour, so a server that gains the
// feature is noticed sooner than one that loses it.
constexpr std::chrono::seconds kCreditNoteSupportedLife{3600};

// The generation ties a time-out to the network failure count: while the two agree, no newer
// failure has been counted.
struct SalesTimeout {
  std::uint64_t generation = 0;
  SteadyClock::time_point at;
};

std::mutex& timeout_mutex() {
  static std::mutex m;
  return m;
}
std::optional<SalesTimeout>& last_sales_timeout() {
  static std::optional<SalesTimeout> value;
  return value;
}
std::function<SteadyClock::time_point()>& clock_override() {
  static std::function<SteadyClock::time_point()> clock;
  return clock;
}
SteadyClock::time_point void_guard_now() {
  // The clock is copied under the lock and called after it is released, so a replaced clock may
  // itself use functions that take this mutex.
  std::function<SteadyClock::time_point()> clock;
  {
    std::lock_guard lock(timeout_mutex());
    clock = clock_override();
  }
  return clock ? clock() : SteadyClock::now();
}

// "%Y-%m-%d" back to a date.
std::optional<std::chrono::sys_days> read_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t len) -> std::optional<int> {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data() + from, text.data() + from + len, value);
    // The end check refuses a field that is a number only in part: "1x" reads as 1 but stops
    // early.
    if (ec != std::errc{} || end != text.data() + from + len) return std::nullopt;
    return value;
  };
  auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Fields can be numbers and still name no day: without this, 30 February of a common year would
  // convert to 2 March.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// The code of a coded text "CODE: detail" (capital letters and "_" only).
std::string coded_text(const std::string& text) {
  // "SOME_CODE: Ya cerrada" gives "Ya cerrada", while "Error: algo" is kept whole because its head
  // has small letters. "VOID_TOO_OLD: " with nothing behind it gives the age text; another code
  // without detail, or a blank text, gives the general sentence.
  std::optional<std::string> code;
  std::string detail = text;
  if (auto split = text.find(": "); split != std::string::npos && split > 0) {
    const std::string head = text.substr(0, split);
    bool all_caps = true;
    for (char c : head) all_caps = all_caps && ((c >= 'A' && c <= 'Z') || c == '_');
    if (all_caps) {
      code = head;
      detail = text.substr(split + 2);
    }
  }
  detail = util::trim_white_space(detail);
  if (code == "VOID_TOO_OLD" && detail.empty()) return std::string(kVoidAgeText);
  if (!detail.empty()) return detail;
  return "El servidor no pudo anular la venta.";
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> sale_business_day(std::string_view created_at) {
  auto parsed = util::parse_rfc3339(created_at);
  if (!parsed) return std::nullopt;
  return util::business_day_of(*parsed);
}

// Counts day cuts, not hours: a sale at 02:00 local belongs to the previous business day, so at
// 04:00 the same morning its age is already 1.
std::optional<std::int64_t> sale_age_days(std::string_view created_at, util::Instant now) {
  auto sale_day = sale_business_day(created_at);
  if (!sale_day) return std::nullopt;
  auto sale_date = read_day(*sale_day);
  auto now_date = read_day(util::business_day_of(now));
  if (!sale_date || !now_date) return std::nullopt;
  return (*now_date - *sale_date).count();
}

std::expected<void, CommandError> check_void_age(std::string_view created_at, util::Instant now) {
  auto age = sale_age_days(created_at, now);
  // The limit itself still passes: 7 > 7 is false, and 8 is the first age refused. A negative age
  // passes too.
  if (age && *age > kVoidAgeLimitDays) return std::unexpected(CommandError::api_error(std::string(kVoidAgeText)));
  return {};
}

TimedReply timed_sales_request(std::function<std::expected<nlohmann::json, CommandError>()> request,
                               std::chrono::milliseconds limit) {
  // The thread owns its promise, so an abandoned request finishes on its own.
  // The request keeps the caller's business scope on its own thread.
  auto promise = std::make_shared<std::promise<std::expected<nlohmann::json, CommandError>>>();
  auto future = promise->get_future();
  std::optional<std::string> scope_business;
  if (const std::string* b = http::kScopeBusiness.get()) scope_business = *b;
  // Two levels: the outer is empty when the caller has no origin set, the inner when the origin is
  // set to no business.
  std::optional<std::optional<std::string>> origin;
  if (const auto* o = http::kOriginBusiness.get()) origin = *o;
  // Task-local values belong to the calling thread, so they are copied in and set again here. The
  // request may outlive the caller, so it must own what it uses, and it must report failure in its
  // result: an exception leaving this thread ends the process.
  std::thread([promise, request = std::move(request), scope_business, origin]() mutable {
    runtime::TaskLocal<std::string>::Guard scope(http::kScopeBusiness, scope_business);
    runtime::TaskLocal<std::optional<std::string>>::Guard from(http::kOriginBusiness, origin);
    promise->set_value(request());
  }).detach();
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  const std::uint64_t generation = runtime::record_network_failure() + 1;
  // Read before locking, because void_guard_now takes the same mutex.
  const auto at = void_guard_now();
  std::lock_guard lock(timeout_mutex());
  last_sales_timeout() = SalesTimeout{generation, at};
  return std::nullopt;
}

bool server_recently_unreachable() {
  std::optional<SalesTimeout> timeout;
  {
    std::lock_guard lock(timeout_mutex());
    timeout = last_sales_timeout();
  }
  const auto now = void_guard_now();
  if (runtime::connectivity_state() != runtime::ConnectivityState::Offline) return false;
  // A failure other than the remembered time-out counts for as long as the state is offline. The
  // time-out itself counts for under 20 s: recorded at 100 s, it answers true at 119 s and false
  // at 120 s, which lets a new question try the server while still offline.
  if (!timeout || timeout->generation != runtime::network_failure_count()) return true;
  const auto elapsed = now > timeout->at ? now - timeout->at : SteadyClock::duration::zero();
  return elapsed < kRecentTimeoutWindow;
}

void set_void_credit_note_capability(CreditNoteCapability capability) {
  // The enum's number is what gets passed on, so renumbering CreditNoteCapability would change the
  // stored meaning.
  outbox::set_void_credit_note_capability(static_cast<std::uint8_t>(capability));
}

CreditNoteCapability check_credit_note_capability() {
  const outbox::CachedVoidCreditNote cached = outbox::cached_void_credit_note_capability();
  auto as_flag = [](outbox::VoidCreditNoteCapability value) {
    switch (value) {
      case outbox::VoidCreditNoteCapability::Present: return CreditNoteCapability::Supported;
      case outbox::VoidCreditNoteCapability::Absent: return CreditNoteCapability::Unsupported;
      case outbox::VoidCreditNoteCapability::Unknown: break;
    }
    return CreditNoteCapability::Undetermined;
  };
  const CreditNoteCapability flag = as_flag(cached.capability);
  if (cached.age) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*cached.age);
    if (flag == CreditNoteCapability::Unsupported && seconds < kCreditNoteUnsupportedLife) return flag;
    if (flag == CreditNoteCapability::Supported && seconds < kCreditNoteSupportedLife) return flag;
  }
  // An outdated answer is returned here rather than making the user wait for a request likely to
  // run out of time.
  if (server_recently_unreachable()) return flag;
  // The user waits for this answer: the question has the void's own limit,
  // not the client's.
  TimedReply reply = timed_sales_request(
      [] { return http::api_get<nlohmann::json>(config::api_base_url(), "sync/health", std::nullopt, true); });
  // The outer check is a passed limit, the inner a failed request. Both leave the cache as it was,
  // so a later check can ask again.
  if (!reply || !*reply) return flag;
  outbox::set_void_credit_note_capability(outbox::credit_note_byte_of_health(**reply));
  return as_flag(outbox::cached_void_credit_note_capability().capability);
}

std::string void_error_text(const CommandError& error) {
  using K = CommandError::Kind;
  switch (error.kind()) {
    case K::NotFound:
    case K::Unknown:
    case K::ParseError:
    case K::Conflict: return "No se pudo anular la venta por un error interno. Intenta de nuevo.";
    case K::Unauthorized: return "Tu sesión venció. Inicia sesión de nuevo e intenta otra vez.";
    case K::Network:
    case K::Timeout: return "No hubo conexión con el servidor. Intenta de nuevo.";
    case K::ApiError: return error.text();
    case K::BusinessChanged: return std::string(http::kBusinessChangedMessage);
    case K::Forbidden:
    case K::HttpStatus:
    case K::ForbiddenBecause: return credit_note_void_error_text(error);
  }
  return credit_note_void_error_text(error);
}

std::string credit_note_void_error_text(const CommandError& error) {
  using K = CommandError::Kind;
  switch (error.kind()) {
    case K::Network:
    case K::Timeout: return std::string(kInvoiceNeedsConnectionText);
    case K::Forbidden:
    case K::ForbiddenBecause: return "No tienes permiso para anular ventas.";
    case K::ApiError: return coded_text(error.text());
    case K::HttpStatus:
      // The server's own text wins over the status: a 503 with text shows that text, and one
      // without shows the connection message. Other statuses without text reach the general line
      // below.
      if (error.has_text()) return coded_text(error.text());
      if (error.status() == 503) return std::string(kInvoiceNeedsConnectionText);
      break;
    default: break;
  }
  return fmt::format("No se pudo anular la venta: {}", error);
}

// Looks in the open database first and goes on to the history even if that lookup fails. Since
// false also covers a failed lookup, it is no proof that the sale does not exist.
bool sale_known_locally(db::Connection& connection, std::string_view sale_id) {
  auto hot = db::sale_rows::exists(connection, sale_id);
  if (hot && *hot) return true;
  if (!shell::try_app_dir()) return false;
  std::error_code ec;
  const auto path = db::business_dir(db::current_business_id()) / "sales.sqlite";
  if (!std::filesystem::exists(path, ec)) return false;
  auto history = db::Connection::open(path.string(), db::READ_ONLY_OPEN_FLAGS);
  if (!history) return false;
  auto found = db::sale_rows::exists(*history, sale_id);
  return found && *found;
}

std::string db_error_diagnostic(const db::DbError& error) {
  if (error.is_sqlite()) {
    return fmt::format("Sqlite {{ code: {}, message: \"{}\" }}", error.code_text(), escaped(error.message));
  }
  return fmt::format("Database(\"{}\")", escaped(error.text()));
}

// Returning std::unexpected lets functions with different value types return this directly, as
// those giving void and bool do.
std::unexpected<CommandError> void_step_failure(std::string_view label, const db::DbError& error) {
  return http::db_failure(fmt::format("Anular venta ({}): ", label), db_error_diagnostic(error));
}

namespace testing {
void reset_void_guards() {
  std::lock_guard lock(timeout_mutex());
  // Clears the time-out alone; a replaced clock and the cached capability stay in place.
  last_sales_timeout().reset();
}
void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(timeout_mutex());
  clock_override() = std::move(clock);
}
}  // namespace testing

}  // namespace belmo::sales
