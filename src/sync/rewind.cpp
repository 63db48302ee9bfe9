#include "sync/rewind.hpp"

namespace belmo::sync {

// Replaced by the rewound window's own file.
RewindDecision confirm_rewound_create(const records::Event& event) {
  return {RewindDecision::Kind::ApplyReplacement, event};
}

}  // namespace belmo::sync
