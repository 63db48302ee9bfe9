// Reading the texts the backend gave for a refused upload: whether a text
// holds a part, and whether it says that the request named no business.
// Used by the classification of upload errors, the dead-letter checks and
// the queue diagnosis. Pure; any thread.
#pragma once

#include <string_view>

namespace belmo::outbox {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The backend's refusal of a request without a business ("business_id_required"
// or "determinar el negocio").
inline bool names_missing_business(std::string_view text) {
  return contains(text, "business_id_required") || contains(text, "determinar el negocio");
}

}  // namespace belmo::outbox
