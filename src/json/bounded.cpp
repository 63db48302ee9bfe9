#include "json/bounded.hpp"

#include "json/dispose.hpp"
#include "json/internal.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

#include <bitset>
#include <cstddef>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace belmo::json {
namespace {

// The sizes the table of what values hold (bounded.hpp) is made of.
static_assert(sizeof(nlohmann::json) == 16 && sizeof(nlohmann::ordered_json) == 16);
static_assert(sizeof(std::string) == 32 && sizeof(nlohmann::json::string_t) == 32);
static_assert(sizeof(nlohmann::json::array_t) == 24 && sizeof(nlohmann::ordered_json::object_t) == 24);
static_assert(sizeof(nlohmann::json::object_t) == 48);
static_assert(sizeof(nlohmann::ordered_json::object_t::value_type) == 48);

enum class PastLimit { Fail, Prune };

// Builds the value from nlohmann's event parser, which keeps its own state on
// the heap: nothing here recurses, and no array or object is opened past the
// limit. Only the innermost open container grows, so the addresses kept of
// the open ones stay valid.
template <class J>
class BoundedBuilder {
 public:
  using string_t = typename J::string_t;

  BoundedBuilder(J& root, PastLimit past, ValueBudget& budget) : root_(root), past_(past), budget_(budget) {}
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
  bool string(string_t& s) { return skipped_ > 0 || (budget_.take(held::free_string(s.size())) && put(J(std::move(s)))); }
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
    detail::MemberIndex index;  // of `members`
  };

  J& root_;
  PastLimit past_;
  ValueBudget& budget_;
  std::vector<Open> open_;
  string_t key_;
  std::size_t skipped_ = 0;  // containers open inside a pruned one, itself included

  // Places the value in the innermost open container (or as the root); none
  // when what it takes there would pass the budget.
  J* place(J&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      if (!budget_.take(held::kFreeItem)) return nullptr;
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    if constexpr (kGathersMembers) {
      // A key given twice keeps its first place and its last value.
      if (const std::size_t at = parent.index.find(parent.members, key_); at != detail::MemberIndex::kNone) {
        auto& member = parent.members[at];
        dispose(member.second);
        member.second = std::move(value);
        return &member.second;
      }
      if (!budget_.take(held::ordered_member(key_.size()))) return nullptr;
      parent.members.emplace_back(std::move(key_), std::move(value));
      parent.index.added(parent.members);
      return &parent.members.back().second;
    } else {
      if (!budget_.take(held::free_member(key_.size()))) return nullptr;
      J& slot = (*parent.value)[key_];
      slot = std::move(value);
      return &slot;
    }
  }

  bool put(J&& value) { return skipped_ > 0 || place(std::move(value)) != nullptr; }

  bool open(nlohmann::detail::value_t type) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (open_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      if (past_ == PastLimit::Fail) return false;
      if (place(J(nlohmann::detail::value_t::discarded)) == nullptr) return false;
      skipped_ = 1;
      return true;
    }
    const bool object = type == nlohmann::detail::value_t::object;
    if (!budget_.take(!object ? held::kFreeArray : kGathersMembers ? held::kOrderedObject : held::kFreeObject)) {
      return false;
    }
    open_.reserve(open_.size() + 1);  // the container is not placed unless it can be tracked
    J* placed = place(J(type));
    if (placed == nullptr) return false;
    open_.push_back(Open{placed, {}, {}});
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

// Counts what the value of a text would hold (for a sorted value) and
// builds nothing: the kind of each open container is all it keeps, in a row
// of bits as deep as the nesting limit.
class Measure {
 public:
  using J = nlohmann::json;
  explicit Measure(ValueBudget& budget) : budget_(budget) {}

  bool null() { return put(); }
  bool boolean(bool) { return put(); }
  bool number_integer(J::number_integer_t) { return put(); }
  bool number_unsigned(J::number_unsigned_t) { return put(); }
  bool number_float(J::number_float_t, const J::string_t&) { return put(); }
  bool string(J::string_t& s) { return put() && budget_.take(held::free_string(s.size())); }
  bool binary(J::binary_t&) { return put(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(J::string_t& k) {
    key_ = k.size();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  ValueBudget& budget_;
  std::bitset<kMaxNesting> object_;  // whether each open container is an object
  std::size_t depth_ = 0;
  std::size_t key_ = 0;

  // What the value takes in its container.
  bool put() {
    if (depth_ == 0) return true;
    return budget_.take(object_[depth_ - 1] ? held::free_member(key_) : held::kFreeItem);
  }
  bool open(bool object) {
    if (depth_ >= static_cast<std::size_t>(kMaxNesting)) return false;
    if (!put() || !budget_.take(object ? held::kFreeObject : held::kFreeArray)) return false;
    object_[depth_++] = object;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

// nlohmann's lexer takes a NUL byte for the end of the text, so "123", NUL,
// "x" would read as 123 and whatever follows the NUL would go unread. No
// JSON text holds a NUL byte (not even inside a string, where it must be
// escaped), so a text that holds one is refused whole, as the strict reader
// refuses anything but white space after the value.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

template <class J>
J parse_with_limit(std::string_view text, PastLimit past, ValueBudget& budget) {
  J root;
  bool ok = false;
  if (holds_nul(text)) return J(nlohmann::detail::value_t::discarded);
  try {
    BoundedBuilder<J> builder(root, past, budget);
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

// Whether the text holds the number -0 (not -0.5, not a text's "-0"): the
// one number that the strict reader (read.hpp) and the pruning parser hold
// in different kinds (unsigned for the former, signed for the latter).
bool holds_minus_zero(std::string_view text) {
  if (text.find("-0") == std::string_view::npos) return false;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (minus_zero_at(text, i)) {
      return true;
    }
  }
  return false;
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
  ValueBudget unbounded;
  return parse_with_limit<nlohmann::json>(text, PastLimit::Fail, unbounded);
}

nlohmann::ordered_json parse_ordered_bounded(std::string_view text) {
  ValueBudget unbounded;
  return parse_with_limit<nlohmann::ordered_json>(text, PastLimit::Fail, unbounded);
}

nlohmann::json parse_bounded(std::string_view text, ValueBudget& budget) {
  return parse_with_limit<nlohmann::json>(text, PastLimit::Fail, budget);
}

nlohmann::ordered_json parse_ordered_bounded(std::string_view text, ValueBudget& budget) {
  return parse_with_limit<nlohmann::ordered_json>(text, PastLimit::Fail, budget);
}

bool check_bounded(std::string_view text, ValueBudget& budget) {
  if (holds_nul(text)) return false;
  Measure measure(budget);
  try {
    return nlohmann::json::sax_parse(text, &measure, nlohmann::json::input_format_t::json, /*strict=*/true,
                                     /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

nlohmann::json parse_pruned(std::string_view text) {
  ValueBudget unbounded;
  return parse_with_limit<nlohmann::json>(text, PastLimit::Prune, unbounded);
}

nlohmann::ordered_json parse_ordered_pruned(std::string_view text) {
  ValueBudget unbounded;
  return parse_with_limit<nlohmann::ordered_json>(text, PastLimit::Prune, unbounded);
}

nlohmann::json parse_pruned_line(std::string_view text) {
  if (!holds_minus_zero(text)) {
    if (auto read = parse_json_value(text)) return std::move(*read);
  }
  return parse_pruned(text);
}

bool within_nesting(const nlohmann::json& value, int limit) { return nests_within(value, limit); }

bool within_nesting(const nlohmann::ordered_json& value, int limit) { return nests_within(value, limit); }

namespace testing {
std::uint64_t key_comparisons() { return detail::t_key_comparisons; }
}  // namespace testing

}  // namespace belmo::json
