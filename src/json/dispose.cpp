#include "json/dispose.hpp"

#include <nlohmann/json.hpp>

#include <iterator>

namespace belmo::json {
namespace {

template <class J>
bool holds_members(const J& value) noexcept {
  return (value.is_array() || value.is_object()) && !value.empty();
}

template <class J>
J& last_member(J& value) noexcept {
  if (value.is_array()) return value.template get_ref<typename J::array_t&>().back();
  auto& object = value.template get_ref<typename J::object_t&>();
  return std::prev(object.end())->second;
}

// The member is a scalar or an empty container: freeing it walks nothing.
template <class J>
void drop_last_member(J& value) noexcept {
  if (value.is_array()) {
    value.template get_ref<typename J::array_t&>().pop_back();
  } else {
    auto& object = value.template get_ref<typename J::object_t&>();
    object.erase(std::prev(object.end()));
  }
}

// Always down the last member, so that the way to the innermost container
// that still holds something can be found again from the root: the places
// passed are remembered up to kRemembered deep, and past that the walk goes
// back to the root to find its way up.
template <class J>
void dispose_value(J& root) noexcept {
  constexpr int kRemembered = 64;
  J* path[kRemembered];
  int depth = 0;
  bool lost = false;
  J* current = &root;
  for (;;) {
    if (holds_members(*current)) {
      J& last = last_member(*current);
      if (!holds_members(last)) {
        drop_last_member(*current);
        continue;
      }
      if (depth < kRemembered) {
        path[depth++] = current;
      } else {
        lost = true;
      }
      current = &last;
      continue;
    }
    if (current == &root) break;
    if (lost) {
      depth = 0;
      lost = false;
      current = &root;
    } else {
      current = path[--depth];
    }
  }
  root = nullptr;
}

void copy_into(const nlohmann::ordered_json& from, nlohmann::json& to) {
  if (from.is_object()) {
    to = nlohmann::json::object();
    for (const auto& [key, member] : from.get_ref<const nlohmann::ordered_json::object_t&>()) {
      copy_into(member, to[key]);
    }
  } else if (from.is_array()) {
    to = nlohmann::json::array();
    auto& items = to.get_ref<nlohmann::json::array_t&>();
    items.reserve(from.size());  // no item is moved while the copy grows
    for (const auto& item : from) copy_into(item, items.emplace_back());
  } else {
    to = nlohmann::json(from);  // holds no member: nothing of it needs the walk
  }
}

}  // namespace

nlohmann::json sorted_copy(const nlohmann::ordered_json& value) {
  nlohmann::json out;
  try {
    copy_into(value, out);
  } catch (...) {
    dispose(out);
    throw;
  }
  return out;
}

void dispose(nlohmann::json& value) noexcept { dispose_value(value); }
void dispose(nlohmann::ordered_json& value) noexcept { dispose_value(value); }

}  // namespace belmo::json
