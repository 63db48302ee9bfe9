#include "sync/missing_entity.hpp"

namespace belmo::sync {

// Replaced by the healing's own file.
MissingEntityOutcome fetch_and_apply_missing_entity(const records::Event&) {
  return {MissingEntityOutcome::Kind::Failed, "no se puede traer"};
}

}  // namespace belmo::sync
