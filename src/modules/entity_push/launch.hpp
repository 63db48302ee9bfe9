// Starts one of the members' pushes (members.hpp) on a background task
// under the business open now, with copies of its arguments, and returns at
// once. What the push does not settle the drain uploads later.
#pragma once

#include "outbox/row_waits.hpp"
#include "scope/background_task.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace belmo::entity_push {

template <class... Params, class... Args>
void launch(void (*push)(Params...), Args&&... args) {
  scope::spawn_background_task([push, copies = std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)]() mutable {
    std::apply(push, std::move(copies));
  });
}

namespace detail {
inline void note_unstarted(const std::string& id) { outbox::note_create_without_direct_attempt(id); }
inline void note_unstarted(const std::optional<std::string>& id) {
  if (id) outbox::note_create_without_direct_attempt(*id);
}
}  // namespace detail

// The same for a create's push, whose first argument is the record as
// stored: it is not started without a session for the open business
// (scope::spawn_create_upload), and then the create's row waits for no
// direct attempt.
template <class... Params, class Record, class... Args>
void launch_create(void (*push)(Params...), Record&& stored, Args&&... args) {
  if (scope::create_upload_can_start()) {
    launch(push, std::forward<Record>(stored), std::forward<Args>(args)...);
  } else {
    detail::note_unstarted(stored.id);
  }
}

}  // namespace belmo::entity_push
