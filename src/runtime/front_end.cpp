#include "runtime/front_end.hpp"

#include <mutex>
#include <utility>

namespace belmo::runtime {
namespace {

struct FrontEndCell {
  std::mutex mutex;
  std::shared_ptr<const FrontEndNotice> notice;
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
  std::shared_ptr<const FrontEndNotice> shared;
  if (notice) shared = std::make_shared<const FrontEndNotice>(std::move(notice));
  std::lock_guard lock(cell.mutex);
  // The one replaced goes once its last caller is done with it.
  cell.notice.swap(shared);
}

bool has_front_end() {
  FrontEndCell& cell = front_end_cell();
  std::lock_guard lock(cell.mutex);
  return cell.notice != nullptr;
}

std::shared_ptr<const FrontEndNotice> front_end_notice() {
  FrontEndCell& cell = front_end_cell();
  std::lock_guard lock(cell.mutex);
  return cell.notice;
}

namespace testing {
void remove_front_end() { install_front_end({}); }
}  // namespace testing

}  // namespace belmo::runtime
