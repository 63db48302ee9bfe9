#include "sync/versions.hpp"

#include "outbox/queue.hpp"

namespace belmo::sync {

// Replaced by the version guard's own file.
ApplyResult apply_with_version_guard(const records::Event& event) {
  return outbox::with_outbox_suppressed([&] { return apply_element_event(event); });
}

}  // namespace belmo::sync
