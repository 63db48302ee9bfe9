/*
 * Refreshes the credit-note status of voided sales from the backend without holding up the caller
 * beyond a limit. A refresh picks the sales worth asking about, drops ids asked recently, fetches
 * the rest on a separate thread, then writes each answer to the database and onto the caller's
 * list. An offline state, a timeout or a failed request leaves the affected sales with their local
 * values. The memory of asked ids, the time of the last 404 and the replaceable clock are shared
 * by the whole process, each behind its own mutex.
 */
#include "modules/sales/credit_note.hpp"

#include "db/sale_rows.hpp"

#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "http/typed_requests.hpp"
#include "modules/sales/lookups.hpp"
#include "modules/sales/remote_update.hpp"
#include "runtime/connectivity.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace belmo::sales {

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// An id asked at second 0 is skipped at second 59 and may be asked again at second 60.
constexpr std::chrono::seconds kAskedMemory{60};
constexpr std::chrono::seconds kMissingPause{600};

std::mutex g_asked_mutex;
std::map<std::string, SteadyClock::time_point> g_recently_asked;  // RECENTLY_ASKED_CREDIT_NOTES

std::mutex g_missing_mutex;
std::optional<SteadyClock::time_point> g_missing_since;  // CREDIT_NOTE_STATUS_MISSING_SINCE

std::mutex g_clock_mutex;
std::function<SteadyClock::time_point()> g_clock;

// The clock is copied under the lock and called after its release, so a replaced clock may take
// its time or call back into this code without deadlock.
SteadyClock::time_point monotonic_now() {
  std::function<SteadyClock::time_point()> clock;
  {
    std::lock_guard lock(g_clock_mutex);
    clock = g_clock;
  }
  return clock ? clock() : SteadyClock::now();
}

void note_resource_missing() {
  const auto now = monotonic_now();
  std::lock_guard lock(g_missing_mutex);
  // The time is read before the lock, so two threads can arrive out of order; the comparison keeps
  // the later stamp.
  if (!g_missing_since || *g_missing_since < now) g_missing_since = now;
}

bool is_voided_status(std::uint8_t status) { return status == 0 || status == 2; }

// "SELECT invoiced_hint ...": true ask, false not, none when unreadable.
std::optional<bool> invoiced_hint(const db::SharedPool& pool, const std::string& sale_id) {
  if (!pool) return std::nullopt;
  auto connection = pool->acquire();
  if (!connection) return std::nullopt;
  auto hint = db::sale_rows::invoiced_hint(**connection, sale_id);
  if (!hint) return std::nullopt;
  // An absent hint counts as false, like a stored 0. Only a failure to read gives none, which the
  // refresh uses to widen its choice.
  return hint->has_value() && **hint != 0;
}

std::string join_ids(const std::vector<std::string>& ids, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ",";
    out += ids[i];
  }
  return out;
}

// Takes only an object under "result", keyed by sale id. Entries without a status member are
// skipped, so those sales keep what they have.
void read_states(const Json& reply, CreditNoteStates& into) {
  if (!reply.is_object()) return;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return;
  for (auto it = result->begin(); it != result->end(); ++it) {
    if (auto state = credit_note_fields(*it)) into[it.key()] = std::move(*state);
  }
}

// The fetch threads still running, abandoned ones included.
struct FetchesInFlight {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};
FetchesInFlight& fetches_in_flight() {
  static FetchesInFlight* fetches = new FetchesInFlight();  // outlives every fetch thread
  return *fetches;
}

// The fetch on a thread of its own, so that the caller can stop waiting at
// the limit; the thread carries the caller's business scope, and an
// abandoned one finishes on its own and drops its result.
std::optional<CreditNoteStates> fetch_within(const std::vector<std::string>& ids, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    CreditNoteStates states;
  };
  // Owned by both the caller and the thread, so a thread that outlives the wait still has
  // somewhere valid to write.
  auto shared = std::make_shared<Shared>();
  // Read here because task-local values belong to the calling thread. For the origin, the outer
  // optional tells whether one was set at all, and the inner one is the value, which may itself be
  // none.
  std::optional<std::string> scope;
  if (const std::string* s = http::kScopeBusiness.get()) scope = *s;
  std::optional<std::optional<std::string>> origin;
  if (const auto* o = http::kOriginBusiness.get()) origin = *o;

  {
    std::lock_guard lock(fetches_in_flight().mutex);
    // Counted before the thread exists, so a wait begun right after the launch cannot see zero too
    // early.
    ++fetches_in_flight().count;
  }
  std::thread([shared, ids, scope, origin] {
    {
      std::optional<runtime::TaskLocal<std::string>::Guard> scope_guard;
      std::optional<runtime::TaskLocal<std::optional<std::string>>::Guard> origin_guard;
      if (scope) scope_guard.emplace(http::kScopeBusiness, *scope);
      if (origin) origin_guard.emplace(http::kOriginBusiness, *origin);
      CreditNoteStates states = fetch_credit_note_status(ids);
      // Locked only once the request is over: the caller needs this mutex to return from its timed
      // wait, so holding it during the request would defeat the limit.
      std::lock_guard lock(shared->mutex);
      shared->states = std::move(states);
      shared->done = true;
      shared->done_cv.notify_all();
    }
    FetchesInFlight& fetches = fetches_in_flight();
    std::lock_guard lock(fetches.mutex);
    --fetches.count;
    fetches.ended.notify_all();
  }).detach();

  std::unique_lock lock(shared->mutex);
  // The predicate covers a thread that finished before the wait began. None means the limit
  // passed; an empty map means the fetch ended with no states.
  if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->done; })) return std::nullopt;
  return std::move(shared->states);
}

}  // namespace

// Filters and marks under one lock, so two refreshes running together cannot both keep the same
// id. Ids are marked before the request, so one that fails or times out also waits out the memory.
std::vector<std::string> skip_recently_asked_sales(const std::vector<std::string>& sale_ids,
                                                   SteadyClock::time_point now) {
  std::lock_guard lock(g_asked_mutex);
  std::erase_if(g_recently_asked, [&](const auto& entry) { return now - entry.second >= kAskedMemory; });
  std::vector<std::string> kept;
  for (const std::string& id : sale_ids) {
    if (g_recently_asked.contains(id)) continue;
    g_recently_asked[id] = now;  // also keeps a repeated id from being asked twice
    kept.push_back(id);
  }
  return kept;
}

bool credit_note_status_recently_missing() {
  const auto now = monotonic_now();
  std::lock_guard lock(g_missing_mutex);
  return g_missing_since && now - *g_missing_since < kMissingPause;
}

// Asks chunk by chunk; with a chunk of 2, five ids would go as 0-1, 2-3 and 4. The first failure
// stops the loop and returns the states gathered so far.
CreditNoteStates fetch_credit_note_status(const std::vector<std::string>& sale_ids) {
  CreditNoteStates states;
  for (std::size_t from = 0; from < sale_ids.size(); from += kCreditNoteChunk) {
    const std::size_t to = std::min(sale_ids.size(), from + kCreditNoteChunk);
    const std::vector<util::QueryPair> query{{"ids", join_ids(sale_ids, from, to)}};
    auto reply = http::api_get<Json>(config::api_base_url(), "sales/credit-note-status", query, true);
    if (!reply) {
      const http::CommandError& error = reply.error();
      // A 404 can arrive as either kind of error. Only it starts the ten-minute pause; other
      // failures leave the next refresh free to ask.
      if (error.is(http::CommandError::Kind::NotFound) ||
          (error.is(http::CommandError::Kind::HttpStatus) && error.status() == 404)) {
        note_resource_missing();
      }
      util::log::idle("[historial] estado de notas crédito no disponible ({}); se muestra lo local", error);
      return states;
    }
    read_states(*reply, states);
  }
  return states;
}

void apply_credit_note_states(std::vector<records::Sale>& sales, const CreditNoteStates& states) {
  if (states.empty()) return;
  for (records::Sale& sale : sales) {
    auto it = states.find(sale.id);
    if (it == states.end()) continue;
    sale.credit_note_status = it->second.status;
    sale.credit_note_error = it->second.error;
  }
}

// The presence of the status member decides: without it there is no state, while a null one gives
// a state with its default status, which then replaces the sale's own.
std::optional<CreditNoteState> credit_note_fields(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto status = value.find("creditNoteStatus");
  if (status == value.end()) return std::nullopt;
  CreditNoteState state;
  if (status->is_string()) state.status = status->get<std::string>();
  if (auto error = value.find("creditNoteError"); error != value.end() && error->is_string()) {
    state.error = error->get<std::string>();
  }
  return state;
}

std::optional<std::string> electronic_invoice_id_in_reply(const Json& reply, std::string_view sale_id) {
  if (!reply.is_object()) return std::nullopt;
  auto sync = reply.find("sync");
  if (sync == reply.end() || !sync->is_object()) return std::nullopt;
  auto data = sync->find("data");
  if (data == sync->end() || !data->is_array()) return std::nullopt;
  for (const Json& event : *data) {
    if (!event.is_object()) continue;
    auto record = event.find("data");
    if (record == event.end() || !record->is_object()) continue;
    auto id = record->find("id");
    auto invoice = record->find("electronicInvoiceId");
    if (id == record->end() || !id->is_string() || id->get<std::string>() != sale_id) continue;
    // A matching record without a text invoice id does not end the search; a later event for the
    // same sale may carry it.
    if (invoice == record->end() || !invoice->is_string()) continue;
    return invoice->get<std::string>();
  }
  return std::nullopt;
}

void refresh_credit_note_status(const db::SharedPool& pool, std::vector<records::Sale>& sales,
                                std::chrono::milliseconds limit) {
  if (runtime::connectivity_state() == runtime::ConnectivityState::Offline) return;
  if (credit_note_status_recently_missing()) return;
  const bool invoicing = config::is_invoicing_business();

  // These pointers into the caller's list stay valid because the list is not changed until the
  // states are applied at the end.
  std::vector<const records::Sale*> candidates;
  for (const records::Sale& sale : sales) {
    if (is_voided_status(sale.status)) candidates.push_back(&sale);
  }
  std::vector<std::string> chosen;
  bool hint_unreadable = false;
  for (const records::Sale* sale : candidates) {
    if (sale->credit_note_status) {
      // "issued" is treated as final. A sale with any other status is asked about again; one with
      // no status needs an invoice id or a true hint.
      if (*sale->credit_note_status != "issued") chosen.push_back(sale->id);
    } else if (sale->electronic_invoice_id) {
      chosen.push_back(sale->id);
    } else {
      const std::optional<bool> hint = invoiced_hint(pool, sale->id);
      if (!hint) hint_unreadable = true;
      if (hint.value_or(false)) chosen.push_back(sale->id);
    }
  }
  // The wider choice is used only when nothing was picked and either the business invoices or some
  // hint could not be read.
  if (chosen.empty() && (invoicing || hint_unreadable)) {
    std::vector<records::Sale> voided;
    for (const records::Sale* sale : candidates) voided.push_back(*sale);
    chosen = credit_note_refresh_ids(voided);
  }
  if (chosen.empty()) return;

  const std::vector<std::string> ids = skip_recently_asked_sales(chosen, monotonic_now());
  if (ids.empty()) return;

  std::optional<CreditNoteStates> states = fetch_within(ids, limit);
  if (!states) {
    util::log::idle("[historial] estado de notas crédito: sin respuesta a tiempo; se muestra lo local");
    return;
  }
  // A state that cannot be stored is logged and the loop goes on; the list returned to the caller
  // still receives it below.
  for (const auto& [sale_id, state] : *states) {
    auto fail = [&](const std::string& error) {
      util::log::warn("No se pudo guardar el estado de la nota crédito de {}: {}", sale_id, error);
    };
    if (!pool) {
      fail("sin base de datos");
      continue;
    }
    auto connection = pool->acquire();
    if (!connection) {
      fail(connection.error().text());
      continue;
    }
    auto done = store_credit_note_state(**connection, sale_id, state);
    if (!done) fail(done.error().text());
  }
  apply_credit_note_states(sales, *states);
}

namespace testing {

void reset_credit_note_memory() {
  {
    std::lock_guard lock(g_asked_mutex);
    g_recently_asked.clear();
  }
  std::lock_guard lock(g_missing_mutex);
  g_missing_since.reset();
}

// An empty function brings back the steady clock.
void set_credit_note_clock(std::function<SteadyClock::time_point()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

// Abandoned fetches count too; false means some were still running when the time ran out.
bool wait_for_credit_note_fetches(std::chrono::milliseconds within) {
  FetchesInFlight& fetches = fetches_in_flight();
  std::unique_lock lock(fetches.mutex);
  return fetches.ended.wait_for(lock, within, [&] { return fetches.count == 0; });
}

}  // namespace testing

}  // namespace belmo::sales
