#include "live/event_source.hpp"

#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "db/error_log.hpp"
#include "http/business_identity.hpp"
#include "http/header_map.hpp"
#include "http/reply_limits.hpp"
#include "http/session.hpp"
#include "http/streaming_get.hpp"
#include "http/token_claims.hpp"
#include "http/typed_requests.hpp"
#include "http/url_parts.hpp"
#include "json/bounded.hpp"
#include "live/sse.hpp"
#include "outbox/classify.hpp"
#include "outbox/sale_batch.hpp"
#include "records/sync_write_reply.hpp"
#include "runtime/connectivity.hpp"
#include "runtime/task_pool.hpp"
#include "scope/scoped_passes.hpp"
#include "sync/pull.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace belmo::live {
namespace {

using http::CommandError;
using Kind = CommandError::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr seconds kFirstDelay{1};
constexpr seconds kMaxDelay{60};
constexpr std::uint32_t kRefusalsToGiveUp = 3;
// How often a blocked read or wait looks at the stop flag.
constexpr milliseconds kStopPoll{100};
// How long a stop waits for the task to let go of its stream.
constexpr milliseconds kStopWait{1000};

// ---- the state shared by the channel and its task ----

// One channel task. The task thread and the stopper share it.
struct Task {
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards `finished`, the gate of passes and the thread id
  std::condition_variable changed;
  bool finished = false;
  std::thread::id thread;

  // True when the task may start a pass: checked and decided under the same
  // lock the stopper sets the flag with, so no pass starts after a stop.
  bool begin_pass() {
    std::lock_guard lock(mutex);
    return !stop.load();
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop.store(true);
    }
    changed.notify_all();
  }
  bool wait_finished(milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return finished; });
  }
  bool is_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }
  bool on_own_thread() {
    std::lock_guard lock(mutex);
    return thread == std::this_thread::get_id();
  }
};

// NOTICE_CHANNEL: what the current task was started for and its handle.
// `business` none: no channel; a value: the token's claim (itself none for a
// session without one).
struct NoticeChannel {
  std::mutex mutex;
  std::optional<std::optional<std::string>> business;
  std::shared_ptr<Task> task;
};

NoticeChannel& channel() {
  static NoticeChannel* c = new NoticeChannel;  // never destroyed: the task may outlive static destruction
  return *c;
}

// NOTICE_DENIED_BUSINESS, behind its own short lock.
struct Denied {
  std::mutex mutex;
  std::optional<std::string> business;
};
Denied& denied() {
  static Denied* d = new Denied;  // never destroyed: the task may outlive static destruction
  return *d;
}
std::optional<std::string> denied_now() {
  std::lock_guard lock(denied().mutex);
  return denied().business;
}
void set_denied(std::optional<std::string> business) {
  std::lock_guard lock(denied().mutex);
  denied().business = std::move(business);
}

// The status the tests wait on, and the back-off override.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  ChannelStatus status;
  std::function<milliseconds(milliseconds)> backoff;
};
Observed& observed() {
  static Observed* o = new Observed;  // never destroyed: the task may outlive static destruction
  return *o;
}
void update_status(const std::function<void(ChannelStatus&)>& change) {
  {
    std::lock_guard lock(observed().mutex);
    change(observed().status);
  }
  observed().changed.notify_all();
}

std::optional<std::string> session_claim() {
  const std::optional<records::User> user = http::current_user();
  if (!user) return std::nullopt;
  return http::token_business_id(user->token);
}

// The stop operation, on the locked channel.
void stop_locked(NoticeChannel& c) {
  c.business.reset();
  util::log::plain("Deteniendo conexión");
  if (!c.task) return;
  std::shared_ptr<Task> task = std::move(c.task);
  task->request_stop();
  // The stream and the back-off wait notice within kStopPoll; a pass that
  // is running is let finish on its own (it started before the stop).
  if (!task->on_own_thread()) (void)task->wait_finished(kStopWait);
  util::log::plain("Conexión detenida");
}

// NOTICE_INITIAL_SYNC_FAILURES + 1, saturating; answers the new value.
std::uint32_t count_initial_failure() {
  std::atomic<std::uint32_t>& failures = runtime::notice_channel_failures();
  std::uint32_t value = failures.load();
  for (;;) {
    const std::uint32_t next = value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
    if (failures.compare_exchange_weak(value, next)) return next;
  }
}

// Waits `delay` (as the override maps it), ended early by the connectivity
// notification or by a stop. True when the task must stop.
bool wait_backoff(Task& task, milliseconds delay) {
  std::function<milliseconds(milliseconds)> override;
  {
    std::lock_guard lock(observed().mutex);
    override = observed().backoff;
  }
  if (override) delay = override(delay);
  runtime::Notify::Ticket reachable = runtime::connectivity_signal()->ticket();
  const Clock::time_point deadline = Clock::now() + delay;
  while (!task.stop.load()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (reachable.wait_for(std::min<Clock::duration>(deadline - now, kStopPoll))) break;
  }
  return task.stop.load();
}

// ---- the stream ----

// What a transport message may show: the URL's query (and the URL itself)
// never.
std::string scrubbed(std::string text, std::string_view url) {
  const std::string shown = loggable_url(url);
  const auto replace_all = [&](std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  };
  replace_all(url, shown);
  if (const std::size_t q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    replace_all(query, "…");
  }
  return text;
}

using EventStream = http::StreamingGet;

// The stream with the one header the channel sends.
std::unique_ptr<EventStream> open_stream(const std::string& url) {
  http::HeaderMap headers;
  headers.insert("Accept", "text/event-stream");
  return std::make_unique<EventStream>(url, headers);
}

bool http_scheme(std::string_view url) {
  const auto parts = http::url_parts(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

// ---- the task ----

// One pass of the open business, unless the task was stopped first.
std::optional<scope::PassResult> run_pass(Task& task) {
  if (!task.begin_pass()) return std::nullopt;
  update_status([](ChannelStatus& s) { ++s.passes; });
  return scope::run_sync_pass_locked(&sync::pull_in_scope);
}

void give_up(const CommandError& error, std::uint32_t refusals) {
  db::log_error(db::ErrorCategory::Sync, db::ErrorSeverity::Critical, db::ErrorOperation::Connection,
                fmt::format("Canal de avisos en tiempo real no disponible para este negocio ({} rechazos). Se deja "
                            "de intentar; la sincronización sigue por el ciclo periódico.",
                            refusals),
                {.source = std::string("event_source"),
                 .entity = std::nullopt,
                 .entity_id = std::nullopt,
                 .http_status = outbox::error_http_status(error),
                 .attempt = std::nullopt,
                 .details = http::command_error_debug_fmt(error)});
  set_denied(session_claim());
}

enum class StreamEnd { Reconnect, Revoked, Stop };

// Reads the connected stream until it ends; handles each block.
StreamEnd read_stream(Task& task, EventStream& stream, std::string_view url) {
  sse::SseReader reader;
  bool skip_first = true;
  for (;;) {
    EventStream::Step step = stream.next(task.stop);
    if (std::holds_alternative<EventStream::Stopped>(step)) return StreamEnd::Stop;
    if (std::holds_alternative<EventStream::Ended>(step)) return StreamEnd::Reconnect;
    if (auto* broken = std::get_if<EventStream::Broken>(&step)) {
      util::log::error("Error en el stream: {}", scrubbed(broken->message, url));
      return StreamEnd::Reconnect;
    }
    auto* chunk = std::get_if<EventStream::Chunk>(&step);
    if (chunk == nullptr) continue;
    auto fed = reader.feed(chunk->bytes);
    if (!fed) {
      util::log::error("Error en el stream: {} bytes sin fin de bloque (más de 1 MiB)", fed.error().pending);
      return StreamEnd::Reconnect;
    }
    // The chunk is in the reader, and each block is taken from it in turn:
    // a chunk of a million blocks never holds a million of them.
    std::string().swap(chunk->bytes);
    while (std::optional<sse::Block> block = reader.next()) {
      if (skip_first) {
        skip_first = false;
        continue;
      }
      if (!block->event || !block->data) continue;
      if (*block->event == "auth_revoked") return StreamEnd::Revoked;
      if (*block->event != "put") continue;
      // Only whether the notice is JSON matters: nothing of it is built,
      // but one whose value would pass what a read of the stream may bring
      // is refused as a stream past its size is.
      json::ValueBudget budget(http::value_limit(http::kStreamChunkLimit));
      const bool readable = json::check_bounded(*block->data, budget);
      if (budget.passed()) {
        util::log::error("Error en el stream: el aviso pasa de {} bytes; se interrumpió", http::kStreamChunkLimit);
        return StreamEnd::Reconnect;
      }
      if (!readable) continue;
      util::log::notice("[sync] disparado por: aviso en tiempo real (SSE), alguien tocó una orden");
      const std::optional<scope::PassResult> pass = run_pass(task);
      if (!pass) return StreamEnd::Stop;
      if (!*pass) {
        util::log::error("Error procesando evento: {}", pass->error());
        return StreamEnd::Reconnect;
      }
    }
  }
}

void run_notice_channel(const std::shared_ptr<Task>& task, const std::string& base_url) {
  seconds delay = kFirstDelay;
  std::uint32_t refusals = 0;
  const auto backoff_and_double = [&] {
    const bool stop = wait_backoff(*task, delay);
    delay = doubled_delay(delay);
    return stop;
  };

  while (!task->stop.load()) {
    auto reply = http::api_get<records::ResponseConnectionUrl>(base_url, "sync/connection-url", std::nullopt, true);
    if (task->stop.load()) return;
    if (!reply) {
      const CommandError& error = reply.error();
      util::log::error("Error al obtener la URL de conexión: {:?}", error);
      if (!http::has_session_token()) {
        util::log::plain("Canal de avisos detenido: no hay sesión con el backend");
        return;
      }
      if (error.is(Kind::Unauthorized)) {
        refusals = 0;
      } else {
        switch (outbox::classify_sync_error("sse", "connect", error, {})) {
          case outbox::SyncErrorClass::PauseForSession:
            util::log::plain("Canal de avisos detenido: la sesión no sirve para el canal ({:?})", error);
            return;
          case outbox::SyncErrorClass::DeadNow:
            if (++refusals >= kRefusalsToGiveUp) {
              give_up(error, refusals);
              return;
            }
            break;
          default: refusals = 0; break;
        }
      }
      if (backoff_and_double()) return;
      continue;
    }

    refusals = 0;
    set_denied(std::nullopt);
    const std::string& url = reply->url;
    if (!http_scheme(url)) {
      util::log::error("Error conectando al event source: la URL de conexión no es http ni https ({})",
                       loggable_url(url));
      if (backoff_and_double()) return;
      continue;
    }
    // The stream carries the business's notices: plain http only to this
    // machine, as for the backend itself.
    if (!config::check_secure_origin(url)) {
      util::log::error("Error conectando al event source: la URL de conexión debe ser https, o http hacia un host "
                       "local ({})",
                       loggable_url(url));
      if (backoff_and_double()) return;
      continue;
    }

    auto stream = open_stream(url);
    EventStream::Step first = stream->next(task->stop);
    if (std::holds_alternative<EventStream::Stopped>(first)) return;
    auto* answered = std::get_if<EventStream::Answered>(&first);
    if (answered == nullptr || answered->status < 200 || answered->status > 299) {
      if (auto* failed = std::get_if<EventStream::Failed>(&first)) {
        util::log::error("Error conectando al event source: {}", scrubbed(failed->message, url));
      } else if (answered != nullptr) {
        util::log::error("El event source respondió {} {}, se reintenta con backoff", answered->status,
                         answered->reason);
      } else {
        util::log::error("Error conectando al event source: la conexión terminó sin respuesta");
      }
      stream.reset();
      if (backoff_and_double()) return;
      continue;
    }

    runtime::note_backend_answer(runtime::kNoticeChannelReachableLabel);
    util::log::notice("[sync] disparado por: conexión del canal de avisos (SSE)");
    const std::optional<scope::PassResult> initial = run_pass(*task);
    if (!initial) return;
    if (!*initial) {
      const CommandError& error = initial->error();
      std::uint32_t failures = 0;
      seconds wait{0};
      if (initial_failure_is_transient(error)) {
        failures = runtime::notice_channel_failures().load();
        wait = std::min(delay, kMaxDelay);
        delay = doubled_delay(delay);
      } else {
        failures = count_initial_failure();
        wait = initial_failure_wait(failures);
      }
      util::log::error("Error en sync inicial ({} no transitorio(s) seguido(s)), se reintenta en {}s: {}", failures,
                       wait.count(), error);
      stream.reset();
      if (wait_backoff(*task, wait)) return;
      continue;
    }

    runtime::notice_channel_failures().store(0);
    util::log::plain("Conexión establecida");
    update_status([](ChannelStatus& s) { ++s.established; });
    const Clock::time_point connected_at = Clock::now();

    const StreamEnd end = read_stream(*task, *stream, url);
    stream.reset();
    if (end == StreamEnd::Stop) return;
    if (end == StreamEnd::Revoked) {
      util::log::plain("Canal de avisos detenido: el backend revocó la sesión (auth_revoked)");
      return;
    }
    delay = delay_after_stream(delay, Clock::now() - connected_at);
    if (wait_backoff(*task, delay)) return;
  }
}

void spawn_task(NoticeChannel& c) {
  auto task = std::make_shared<Task>();
  c.task = task;
  update_status([](ChannelStatus& s) {
    s.running = true;
    ++s.started;
  });
  std::string base_url = config::api_base_url();
  runtime::pool().spawn_blocking([task, base_url = std::move(base_url)] {
    {
      std::lock_guard lock(task->mutex);
      task->thread = std::this_thread::get_id();
    }
    try {
      run_notice_channel(task, base_url);
    } catch (...) {
      // The channel ends as when it stops by itself, so that the next
      // restart replaces it.
      runtime::detail::report_escaped_exception("El canal de avisos");
    }
    {
      std::lock_guard lock(task->mutex);
      task->finished = true;
    }
    task->changed.notify_all();
    // The status says running while the channel's current task is alive.
    std::lock_guard lock(channel().mutex);
    update_status([&](ChannelStatus& s) { s.running = channel().task && !channel().task->is_finished(); });
  });
}

}  // namespace

void restart_event_source() {
  NoticeChannel& c = channel();
  std::lock_guard lock(c.mutex);
  if (!http::has_session_token()) {
    stop_locked(c);
    update_status([](ChannelStatus& s) { s.running = false; });
    return;
  }
  if (!http::session_business_for_open()) {
    util::log::plain("Canal de avisos: la sesión no es del negocio abierto, no se abre");
    stop_locked(c);
    update_status([](ChannelStatus& s) { s.running = false; });
    return;
  }
  const std::optional<std::string> claim = session_claim();
  const bool running = c.task && !c.task->is_finished();
  if (running && c.business && *c.business == claim) return;

  stop_locked(c);
  update_status([](ChannelStatus& s) { s.running = false; });
  c.business = session_claim();
  if (const std::optional<std::string> refused = denied_now(); refused && *c.business == refused) {
    util::log::plain("Canal de avisos: el backend ya lo negó para este negocio en esta sesión, no se reintenta");
    return;
  }
  runtime::notice_channel_failures().store(0);
  spawn_task(c);
}

void stop_event_source() {
  NoticeChannel& c = channel();
  std::lock_guard lock(c.mutex);
  stop_locked(c);
  update_status([](ChannelStatus& s) { s.running = false; });
}

seconds doubled_delay(seconds delay) { return util::backoff_delay({.first = delay, .longest = kMaxDelay}, 1); }

seconds delay_after_stream(seconds delay, Clock::duration lived) {
  if (lived >= seconds(10)) return kFirstDelay;
  return doubled_delay(delay);
}

seconds initial_failure_wait(std::uint32_t failures) {
  // No failure counted yet waits as the first.
  return util::backoff_delay({.first = seconds(60), .longest = seconds(900)}, std::int64_t{failures} - 1);
}

bool initial_failure_is_transient(const CommandError& error) {
  switch (error.kind()) {
    case Kind::Network:
    case Kind::Timeout:
    case Kind::ParseError:
    case Kind::BusinessChanged: return true;
    case Kind::HttpStatus: return error.status() == 408 || error.status() == 429 || error.status() >= 500;
    default: return false;
  }
}

std::string loggable_url(std::string_view url) {
  const auto parts = http::url_parts(url, /*any_scheme=*/true);
  if (!parts) return parts.error() == http::UrlFault::NoMemory ? "(URL)" : "(URL ilegible)";
  return parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port) + parts->path;
}

ChannelStatus channel_status() {
  std::lock_guard lock(observed().mutex);
  return observed().status;
}

namespace testing {

void set_backoff_override(std::function<milliseconds(milliseconds)> override) {
  std::lock_guard lock(observed().mutex);
  observed().backoff = std::move(override);
}

bool wait_for_channel(const std::function<bool(const ChannelStatus&)>& ready, milliseconds timeout) {
  std::unique_lock lock(observed().mutex);
  return observed().changed.wait_for(lock, timeout, [&] { return ready(observed().status); });
}

std::optional<std::string> denied_business() { return denied_now(); }

void reset_event_source() {
  std::shared_ptr<Task> task;
  {
    NoticeChannel& c = channel();
    std::lock_guard lock(c.mutex);
    task = c.task;
    c.task.reset();
    c.business.reset();
    if (task) task->request_stop();
  }
  if (task) (void)task->wait_finished(std::chrono::seconds(20));
  set_denied(std::nullopt);
  set_backoff_override({});
  update_status([](ChannelStatus& s) { s = ChannelStatus{}; });
}

}  // namespace testing
}  // namespace belmo::live
