// The repair of missing references: the server refuses a change that names a
// product or an ingredient it does not have ("Producto no encontrado: …",
// "Insumo(s) no encontrado(s): …"). For every such reference that still exists
// locally and has no create queued yet, a create row built from the local
// record is queued ahead of everything else, ready at once, so the drain
// uploads it before the rows that need it. The refused rows keep their state.
//
// Runs on demand on the calling thread, on its own connection; takes no
// outbox lock. Failures are printed and come back as CommandError::Unknown.
#pragma once

#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

// What a refusal names as missing, and where its local record lives.
struct MissingReferenceKind {
  std::string_view prefix;
  std::string_view entity;
  std::string_view table;
  std::string_view id_column;
  std::vector<std::string_view> columns;
  std::string_view filter;  // SQL appended to the row query
};

// The kinds whose missing records can be queued again, in the order of the
// table of kinds: the product kind, then the ingredient kind.
const std::vector<MissingReferenceKind>& missing_reference_kinds();

struct MissingRef {
  const MissingReferenceKind* kind = nullptr;
  std::string id;

  friend bool operator==(const MissingRef&, const MissingRef&) = default;
};

// The references one stored error names, in text order (possibly none).
std::vector<MissingRef> missing_reference_text(std::string_view last_error);

// Queues the missing references; gives how many rows it queued.
std::expected<std::uint64_t, http::CommandError> enqueue_missing_references();

}  // namespace belmo::outbox
