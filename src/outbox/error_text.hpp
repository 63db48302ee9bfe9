// Reading the texts the backend gave for a refused upload: whether a text
// holds a part, and whether it says that the request named no business.
// Used by the classification of upload errors, the dead-letter checks and
// the queue diagnosis. Pure; any thread.
#pragma once

#include <array>
#include <string_view>

namespace belmo::outbox {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The backend's refusal of a request without a business ("business_id_required"
// or "determinar el negocio").
inline constexpr std::array<std::string_view, 2> MISSING_BUSINESS_MARKERS = {"business_id_required",
                                                                            "determinar el negocio"};
inline bool names_missing_business(std::string_view text) {
  return contains(text, MISSING_BUSINESS_MARKERS[0]) || contains(text, MISSING_BUSINESS_MARKERS[1]);
}

}  // namespace belmo::outbox
