/*
 * Sends a request and turns its outcome into shared state: connectivity, the noted TLS refusal and
 * the clock check. The last status is kept per thread, while the refusal reason is one for the
 * process, behind its own mutex.
 */
#include "http/send.hpp"

#include "http/notices.hpp"
#include "http/trusted_time.hpp"
#include "runtime/connectivity.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <mutex>
#include <string>

namespace belmo::http {
namespace {

thread_local std::optional<std::uint16_t> t_last_reply_status;

// The reason of the last refused TLS connection the console named; empty
// since the last reply.
struct RefusalNote {
  std::mutex mutex;
  std::string reason;
};
RefusalNote g_refusal;

// Logs only a reason that differs from the stored one: A, A, B gives two lines. The inner block
// releases the mutex before the console is written.
void note_refused_connection(const std::string& reason) {
  {
    std::lock_guard lock(g_refusal.mutex);
    if (g_refusal.reason == reason) return;
    g_refusal.reason = reason;
  }
  util::log::warn("La conexión segura con el servidor fue rechazada: {}", reason);
}

void forget_refused_connection() {
  std::lock_guard lock(g_refusal.mutex);
  g_refusal.reason.clear();
}

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

}  // namespace

bool check_server_clock(const HttpReply& reply) {
  if (const std::string* read_at = reply.headers.find("x-read-at"); read_at != nullptr && visible_ascii(*read_at)) {
    // This happens before Date is looked at, so a reply without a usable Date can still fill the
    // sample. A value that does not parse leaves the sample's earlier one in place.
    if (ServerTimeSample* sample = kServerTimeSample.get()) {
      if (auto parsed = util::parse_rfc3339(*read_at)) sample->read_at = *parsed;
    }
  }
  const std::string* date = reply.headers.find("Date");
  if (date == nullptr || !visible_ascii(*date)) return false;
  return record_server_time(*date);
}

std::expected<HttpReply, TransportError> send_tracked(HttpRequest request) {
  request.headers.insert("x-client-now", util::to_rfc3339_millis_z(util::now()));
  auto reply = api_client().send(request);
  // Written before the error return, so a request that got no reply also wipes the status an
  // earlier request left on this thread.
  t_last_reply_status = reply ? std::optional<std::uint16_t>(reply->status) : std::nullopt;
  if (!reply) {
    runtime::record_network_failure();
    if (reply.error().tls_refused) note_refused_connection(reply.error().message);
    return reply;
  }
  forget_refused_connection();
  if (check_server_clock(*reply)) (void)emit_clock_wrong();
  // By now a 408 or 503 has already cleared the refusal note and had its clock checked, as any
  // reply does. Other statuses, a 500 included, count as a reachable backend.
  if (reply->status == 408 || reply->status == 503) {
    runtime::mark_backend_unavailable();
  } else {
    runtime::note_backend_answer(runtime::kReplyReachableLabel);
  }
  return reply;
}

std::optional<std::uint16_t> last_reply_status() { return t_last_reply_status; }

}  // namespace belmo::http
