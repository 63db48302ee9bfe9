/*
 * Keeps one process-wide count per business of the direct uploads in flight, guarded by a single
 * mutex. Taking a slot raises the count under the key of the business open at that moment. The
 * slot carries that key, so its release or destruction lowers the same count even if another
 * business is open by then. Rows that get no slot are noted for the drain, which is then woken.
 */
#include "outbox/direct_slots.hpp"

#include "db/business_files.hpp"
#include "http/business_identity.hpp"
#include "outbox/row_waits.hpp"
#include "runtime/drain_signal.hpp"

#include <cassert>
#include <map>
#include <mutex>
#include <utility>

namespace belmo::outbox {

namespace {

struct Places {
  std::mutex mutex;
  // Each entry stays between 1 and DIRECT_UPLOADS_PER_BUSINESS; a count that falls to 0 is erased.
  std::map<std::string, std::size_t, std::less<>> taken;
};

Places& places() {
  static Places* p = new Places();  // never destroyed: slots may outlive static teardown
  return *p;
}

std::string open_business_key() {
  return http::trimmed_business_id(db::current_business_id().value_or("")).value_or("");
}

// Launched for the business open now (or as no job at all).
bool launched_for_open_business() { return !http::origin_business_if_switched().has_value(); }

}  // namespace

// A plain move would leave the other optional engaged, and its destructor would then give back a
// second place.
DirectUploadSlot::DirectUploadSlot(DirectUploadSlot&& other) noexcept : business_(std::exchange(other.business_, {})) {}

DirectUploadSlot& DirectUploadSlot::operator=(DirectUploadSlot&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first, or overwriting its key would leave it counted
    // forever.
    release();
    business_ = std::exchange(other.business_, {});
  }
  return *this;
}

DirectUploadSlot::~DirectUploadSlot() { release(); }

void DirectUploadSlot::release() noexcept {
  if (!business_) return;
  Places& p = places();
  {
    std::lock_guard lock(p.mutex);
    auto it = p.taken.find(*business_);
    // A slot that holds a place was counted when it took it; a business
    // with no place taken is not in the map.
    assert(it != p.taken.end() && it->second > 0 && it->second <= DIRECT_UPLOADS_PER_BUSINESS);
    if (it != p.taken.end() && --it->second == 0) p.taken.erase(it);
  }
  business_.reset();
}

std::optional<DirectUploadSlot> take_direct_upload_slot() {
  std::string business = open_business_key();
  Places& p = places();
  // Check and increment share one lock, so two threads that both find 3 taken cannot both get the
  // fourth place.
  std::lock_guard lock(p.mutex);
  auto it = p.taken.find(business);
  if (it == p.taken.end()) {
    p.taken.emplace(business, 1);
  } else if (it->second >= DIRECT_UPLOADS_PER_BUSINESS) {
    return std::nullopt;
  } else {
    ++it->second;
  }
  assert(p.taken.find(business)->second <= DIRECT_UPLOADS_PER_BUSINESS);
  return DirectUploadSlot(std::move(business));
}

void leave_create_to_drain(std::string_view entity_id) {
  // The note comes before the signal, so the pass it wakes can already find it.
  if (launched_for_open_business()) note_create_without_direct_attempt(entity_id);
  runtime::signal_drain();
}

void leave_row_to_drain(std::int64_t row_id, std::string_view entity, std::string_view entity_id,
                        std::string_view op) {
  if (launched_for_open_business()) note_row_without_direct_attempt({row_id, entity, entity_id, op});
  runtime::signal_drain();
}

namespace testing {

std::size_t direct_uploads_in_flight(std::string_view business) {
  Places& p = places();
  std::lock_guard lock(p.mutex);
  auto it = p.taken.find(business);
  return it == p.taken.end() ? 0 : it->second;
}

}  // namespace testing

}  // namespace belmo::outbox
