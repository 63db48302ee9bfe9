// Named points where a test run ends the process as a power cut would, to
// prove that whatever was acknowledged survives and nothing is done twice.
// Callable from any thread.
//
// BELMO_KILL_POINT("name") marks a point. The environment variable
// BELMO_KILL_POINT, read once at the first point reached, arms one of them:
// "name" (its first time) or "name:N" (the Nth time it is reached in the
// process). When the armed point is reached the process sends itself SIGKILL
// at once: no buffer is flushed, no destructor or handler runs. Unset, a
// point costs one well-predicted branch on a cached flag; built with the
// CMake option BELMO_KILL_POINTS=OFF a point is nothing at all.
//
// The points, by name (the proof tests arm the same names):
//   sale-before-commit          recording a sale: its rows written, the transaction open
//   sale-after-commit           recording a sale: committed, the reply not yet written
//   void-before-commit          voiding a sale: its rows written, the transaction open
//   void-after-commit           voiding a sale: committed, the reply not yet written
//   outbox-enqueue              a queue row inserted (inside its caller's transaction, if any)
//   direct-stamps-committed     the sales' direct pushes: the first-send stamps committed (a group's, none told; or the
//                               sale's own, its push about to send)
//   direct-before-request       the sale's direct push: ticket taken, nothing sent
//   direct-after-answer         the sale's direct push: answered, nothing settled
//   direct-before-settle        a direct create stored on the server, its row not yet removed
//   direct-settled              the sale's direct push: marked synced, row removed and placed, committed
//   void-push-after-answer      the void's direct push: answered, its row not yet settled
//   adoption-before-commit      the server's id adopted, its transaction not committed
//   drain-before-request        the drain about to send one row ("…:2": one row settled, the rest not)
//   drain-after-answer          the drain: the server answered a row, the row not settled
//   drain-before-follow-up      the drain: a row settled and removed, the record not looked at again
//   batch-before-request        the sale batch: a chunk built, nothing sent
//   batch-after-answer          the sale batch: the server stored the chunk, nothing settled
//   batch-before-settle-commit  the sale batch: marks and deletes written, not committed
//   pull-before-event           the pull about to apply one event of a page ("…:2": mid-page)
//   pull-after-apply            the pull: an event applied, its ledger row not written
//   pull-before-page-commit     the pull: a page's events and ledger rows written, not committed
//   pull-before-ack             the pull: a page applied and its cursor kept, not acknowledged
//   archive-before-day          the archive pass about to copy a day ("…:2": one day done)
//   archive-day-copied          the archive pass: a day copied, its totals not recomputed
//   archive-before-hot-delete   the archive pass: every day copied, the hot rows still there
//   switch-after-settings       the business switch: the new business current in the settings
//   switch-after-pools-closed   the business switch: the old pools closed, none open
//   switch-after-reopen         the business switch: the new databases open, the history not ready
//   start-before-ready          the start: set-up done, not yet complete (headless: about to read its first
//                               request); an update's watcher meets it too
//
// A test run may instead make a point fail as a till short of memory would:
// BELMO_FAULT_POINT, read with BELMO_KILL_POINT and written the same way
// ("name" or "name:N"), makes the armed point throw std::bad_alloc. The
// fault points besides the ones above:
//   protocol-line               the headless protocol read a request's id and command, nothing done yet
//   thread-start                a thread about to be started (the start fails as without resources)
//   client-setup                the API client's libcurl set-up about to be made (it fails as without memory)
//   header-list                 a transfer's header list about to be made (it fails as without memory)
#pragma once

#include <atomic>
#include <string_view>

namespace belmo::util::kill_point_detail {

inline constexpr int kUnread = 0;
inline constexpr int kOff = 1;
inline constexpr int kArmed = 2;

// Whether the variable was read and what it said.
extern std::atomic<int> state;
// The slow path: reads the variables the first time, ends the process when
// `name` is the armed kill point at its armed count, throws std::bad_alloc
// when it is the armed fault point at its count.
void reached(const char* name);
// Whether this reach of `name` is the armed fault point at its count; for the
// points that fail by another way than an exception.
bool fault_reached(const char* name) noexcept;
// Arms `point` ("name" or "name:N", counted from now) as the fault point in
// place of what BELMO_FAULT_POINT said; for tests running in-process.
void arm_fault(std::string_view point);

}  // namespace belmo::util::kill_point_detail

#if defined(BELMO_NO_KILL_POINTS)
#define BELMO_KILL_POINT(name) static_cast<void>(0)
#define BELMO_FAULT_POINT_FAILS(name) false
#else
#define BELMO_KILL_POINT(name)                                                                            \
  do {                                                                                                    \
    if (::belmo::util::kill_point_detail::state.load(std::memory_order_relaxed) !=                        \
        ::belmo::util::kill_point_detail::kOff) [[unlikely]]                                              \
      ::belmo::util::kill_point_detail::reached(name);                                                    \
  } while (false)
// True when the armed fault point is `name` at its count.
#define BELMO_FAULT_POINT_FAILS(name)                                                                     \
  (::belmo::util::kill_point_detail::state.load(std::memory_order_relaxed) !=                             \
       ::belmo::util::kill_point_detail::kOff &&                                                          \
   ::belmo::util::kill_point_detail::fault_reached(name))
#endif
