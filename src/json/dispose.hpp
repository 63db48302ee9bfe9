// Freeing nlohmann values without allocating. The value's own destructor
// walks a non-empty array or object with a stack it allocates, so a value
// destroyed while memory is short (while the stack unwinds from a
// std::bad_alloc, or just after one) ends the process in std::terminate.
// `dispose` empties the value from its innermost members outward, each one
// freed only once it holds nothing, and leaves it null: nothing is
// allocated, nothing recurses, and the destructor that comes after has
// nothing left to walk. Any thread; the value must not be in use elsewhere.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace belmo::json {

void dispose(nlohmann::json& value) noexcept;
void dispose(nlohmann::ordered_json& value) noexcept;

// The value with its members sorted by key (nlohmann::json's order), built
// so that a copy that runs out of memory half-way is freed without
// allocating before std::bad_alloc goes on (nlohmann's own conversion frees
// its half-built value with its destructor). Nests as deep as `value`:
// meant for values read within the readers' nesting limit.
nlohmann::json sorted_copy(const nlohmann::ordered_json& value);

// Disposes of `value` when the scope ends, however it ends: declared right
// after a value that may be destroyed while memory is short, it runs
// before the value's own destructor.
template <class Json>
class DisposeAtExit {
 public:
  explicit DisposeAtExit(Json& value) noexcept : value_(value) {}
  DisposeAtExit(const DisposeAtExit&) = delete;
  DisposeAtExit& operator=(const DisposeAtExit&) = delete;
  ~DisposeAtExit() { dispose(value_); }

 private:
  Json& value_;
};

}  // namespace belmo::json
