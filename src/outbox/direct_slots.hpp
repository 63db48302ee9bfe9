// The direct uploads of one business that wait on the backend at the same
// time are few. A direct upload holds one of its business's places from
// before its request leaves until the request is over (answered, failed or
// timed out); a change whose upload finds every place taken is not sent
// directly: its queue row stays as the command left it, gives up its head
// start, and the drain, which uploads queued changes anyway (sales in
// batches), takes it. So a backend that takes requests and never answers
// holds at most DIRECT_UPLOADS_PER_BUSINESS direct requests of a business —
// their threads, connections and sockets — however many changes are made
// meanwhile.
//
// Any thread. The places are counted in memory, per trimmed business id of
// the business open when the place is taken, under one mutex held only for
// one lookup and one update. Nothing is persisted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::outbox {

inline constexpr std::size_t DIRECT_UPLOADS_PER_BUSINESS = 4;

// One place among a business's direct uploads in flight. Movable, not
// copyable; the moved-from slot holds nothing. Destroying a slot that holds
// its place gives it back.
class DirectUploadSlot {
 public:
  DirectUploadSlot(const DirectUploadSlot&) = delete;
  DirectUploadSlot& operator=(const DirectUploadSlot&) = delete;
  DirectUploadSlot(DirectUploadSlot&& other) noexcept;
  DirectUploadSlot& operator=(DirectUploadSlot&& other) noexcept;
  ~DirectUploadSlot();

  // Gives the place back once; later calls do nothing.
  void release() noexcept;

 private:
  friend std::optional<DirectUploadSlot> take_direct_upload_slot();
  explicit DirectUploadSlot(std::string business) : business_(std::move(business)) {}
  std::optional<std::string> business_;  // none once given back
};

// A place for one direct upload of the open business (every upload made
// with no business open shares one count); none when all its places are
// taken.
std::optional<DirectUploadSlot> take_direct_upload_slot();

// A create whose upload got no place: when its task was launched for the
// business open now, the row of `entity_id`'s create gives up its head start
// at the drain's next pass (as a create made without a session does); the
// drain is woken either way.
void leave_create_to_drain(std::string_view entity_id);

// The same for queued row `row_id` of the pair (an update, a delete, a
// finish).
void leave_row_to_drain(std::int64_t row_id, std::string_view entity, std::string_view entity_id,
                        std::string_view op);

namespace testing {
// The places taken now for `business` (trimmed id).
std::size_t direct_uploads_in_flight(std::string_view business);
}  // namespace testing

}  // namespace belmo::outbox
