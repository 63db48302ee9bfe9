#include "json/bounded.hpp"

#include "json/dispose.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace belmo::json {
namespace {

enum class PastLimit { Fail, Prune };

// Builds the value from nlohmann's event parser, which keeps its own state on
// the heap: nothing here recurses, and no array or object is opened past the
// limit. Only the innermost open container grows, so the addresses kept of
// the open ones stay valid.
template <class J>
class BoundedBuilder {
 public:
  using string_t = typename J::string_t;

  BoundedBuilder(J& root, PastLimit past) : root_(root), past_(past) {}
  BoundedBuilder(const BoundedBuilder&) = delete;
  BoundedBuilder& operator=(const BoundedBuilder&) = delete;
  // Members not yet moved into their object go without allocating, also
  // when the parse ends half-way for want of memory.
  ~BoundedBuilder() {
    for (auto open = open_.rbegin(); open != open_.rend(); ++open) {
      for (auto& member : open->members) dispose(member.second);
    }
  }

  bool null() { return put(J(nullptr)); }
  bool boolean(bool b) { return put(J(b)); }
  bool number_integer(typename J::number_integer_t n) { return put(J(n)); }
  bool number_unsigned(typename J::number_unsigned_t n) { return put(J(n)); }
  bool number_float(typename J::number_float_t n, const string_t&) { return put(J(n)); }
  bool string(string_t& s) { return put(J(std::move(s))); }
  bool binary(typename J::binary_t& b) { return put(J::binary(std::move(b))); }

  bool start_object(std::size_t) { return open(nlohmann::detail::value_t::object); }
  bool start_array(std::size_t) { return open(nlohmann::detail::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // The members of an object in insertion order (ordered_json) wait here
  // until it closes, and then move into it at once, into room reserved for
  // them: an ordered object that grows member by member copies the members
  // it holds each time it moves them (their keys are const), and copies
  // freed when memory runs out mid-way end the process.
  static constexpr bool kGathersMembers = std::is_same_v<J, nlohmann::ordered_json>;

  struct Open {
    J* value;
    std::vector<std::pair<string_t, J>> members;
  };

  J& root_;
  PastLimit past_;
  std::vector<Open> open_;
  string_t key_;
  std::size_t skipped_ = 0;  // containers open inside a pruned one, itself included

  J* place(J&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    if constexpr (kGathersMembers) {
      // A key given twice keeps its first place and its last value.
      for (auto& member : parent.members) {
        if (member.first == key_) {
          dispose(member.second);
          member.second = std::move(value);
          return &member.second;
        }
      }
      parent.members.emplace_back(std::move(key_), std::move(value));
      return &parent.members.back().second;
    } else {
      J& slot = (*parent.value)[key_];
      slot = std::move(value);
      return &slot;
    }
  }

  bool put(J&& value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  bool open(nlohmann::detail::value_t type) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (open_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      if (past_ == PastLimit::Fail) return false;
      place(J(nlohmann::detail::value_t::discarded));
      skipped_ = 1;
      return true;
    }
    open_.reserve(open_.size() + 1);  // the container is not placed unless it can be tracked
    open_.push_back(Open{place(J(type)), {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    Open& closing = open_.back();
    if constexpr (kGathersMembers) {
      if (closing.value->is_object() && !closing.members.empty()) {
        auto& object = closing.value->template get_ref<typename J::object_t&>();
        object.reserve(closing.members.size());
        for (auto& [name, member] : closing.members) object.emplace_back(std::move(name), std::move(member));
      }
    }
    open_.pop_back();
    return true;
  }
};

template <class J>
J parse_with_limit(std::string_view text, PastLimit past) {
  J root;
  bool ok = false;
  try {
    BoundedBuilder<J> builder(root, past);
    ok = J::sax_parse(text, &builder, J::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const typename J::exception&) {
    ok = false;
  } catch (...) {
    // Short of memory mid-way: what was built goes without allocating more.
    dispose(root);
    throw;
  }
  if (!ok) {
    dispose(root);
    root = J(nlohmann::detail::value_t::discarded);
  }
  return root;
}

template <class J>
bool nests_within(const J& value, int limit) {
  std::vector<std::pair<const J*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [v, outside] = pending.back();
    pending.pop_back();
    if (v->is_discarded()) return false;
    if (!v->is_structured()) continue;
    if (outside >= limit) return false;
    for (const auto& item : *v) pending.emplace_back(&item, outside + 1);
  }
  return true;
}

}  // namespace

nlohmann::json parse_bounded(std::string_view text) {
  return parse_with_limit<nlohmann::json>(text, PastLimit::Fail);
}

nlohmann::ordered_json parse_ordered_bounded(std::string_view text) {
  return parse_with_limit<nlohmann::ordered_json>(text, PastLimit::Fail);
}

nlohmann::json parse_pruned(std::string_view text) {
  return parse_with_limit<nlohmann::json>(text, PastLimit::Prune);
}

nlohmann::ordered_json parse_ordered_pruned(std::string_view text) {
  return parse_with_limit<nlohmann::ordered_json>(text, PastLimit::Prune);
}

bool within_nesting(const nlohmann::json& value, int limit) { return nests_within(value, limit); }

bool within_nesting(const nlohmann::ordered_json& value, int limit) { return nests_within(value, limit); }

}  // namespace belmo::json
