// The application of one page of the backend's sync list to the open
// business: what the page means for the business's sync cursor, the request
// for a full resynchronisation, the events handed one by one to `apply`, the
// stored cursor and the acknowledgement POST "sync/ack". Also the two small
// requests around it: the server's pruning point ("sync/health") and the
// store of the timestamp cursor.
//
// Called by the pull pass, inside the pass's business scope, holding the read
// side of the business-switch lock and APPLY_LOCK. Blocking; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {
struct SyncResponse;
}

namespace belmo::sync {

struct SyncRunner;

// The application version and platform the acknowledgement carries.
inline constexpr std::string_view kAckAppVersion = "0.8.11";
inline constexpr std::string_view kAckPlatform = "windows";

// True when every event of the page was taken in (or the page was in sync).
bool apply_sync_page(const records::SyncResponse& page, const std::string& business, SyncRunner& runner);

// Held by a pull pass around its pages: while one is held, the pages save
// the cursor at most once a second (in between it moves in memory only) and
// an acknowledgement waits for the save that stores the sequence it names.
// Its end saves what is left, the highest sequence held back included, and
// then acknowledges that sequence (when the session is still `business`'s).
// Without one, every page saves at once and acknowledges after the save.
class PullCursorBatch {
 public:
  explicit PullCursorBatch(std::string business);
  ~PullCursorBatch();
  PullCursorBatch(const PullCursorBatch&) = delete;
  PullCursorBatch& operator=(const PullCursorBatch&) = delete;

 private:
  std::string business_;
};

// The "prunedThroughSeq" of GET "sync/health"; none when absent, when the
// request fails or when the reply does not read. Silent.
std::optional<std::int64_t> fetch_sync_health();

// The "currentSeq" of GET "sync/health"; none when the request fails or the
// reply does not read. Silent.
std::optional<std::int64_t> fetch_sync_current_seq();

// Stores a non-empty text as `last_sync`; an empty text stores nothing.
void save_last_sync(std::string_view last_sync);

// A page's "sinceSeq": an optional sign and decimal digits within the signed
// 64-bit range; anything else is none.
std::optional<std::int64_t> parse_since_seq(std::string_view text);

}  // namespace belmo::sync
