#include "runtime/front_end.hpp"

#include <mutex>
#include <utility>

namespace belmo::runtime {
namespace {

struct FrontEndCell {
  std::mutex mutex;
  FrontEndNotice notice;
};

// Never destroyed: a detached task may still give a notice while the
// process exits.
FrontEndCell& front_end_cell() {
  static auto* cell = new FrontEndCell;
  return *cell;
}

}  // namespace

void install_front_end(FrontEndNotice notice) {
  FrontEndCell& cell = front_end_cell();
  std::lock_guard lock(cell.mutex);
  cell.notice = std::move(notice);
}

bool has_front_end() {
  FrontEndCell& cell = front_end_cell();
  std::lock_guard lock(cell.mutex);
  return static_cast<bool>(cell.notice);
}

FrontEndNotice front_end() {
  FrontEndCell& cell = front_end_cell();
  std::lock_guard lock(cell.mutex);
  return cell.notice;
}

namespace testing {
void remove_front_end() { install_front_end({}); }
}  // namespace testing

}  // namespace belmo::runtime
