/*
 * Reads the backend's sync reports, from reply text or from a JSON value already in memory, and
 * prints a `SyncResponse` for debugging. The tables say which members may be missing. The sequence
 * cursor alone has a reader of its own, `lenient_seq_from_json`, which turns an unusable value
 * into none so that the flags and events around it are still read.
 */
#include "records/sync_reply.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace belmo::records {

std::expected<std::optional<std::int64_t>, std::string> lenient_seq_from_json(const nlohmann::json& value) {
  // Must come before the integer test below, which is also true for unsigned numbers:
  // 9223372036854775808, one past the signed maximum, would there be converted to a wrong signed
  // value instead of giving none.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;  // floats (4.0 too), null, booleans, arrays, objects

  const std::string_view text = value.get_ref<const std::string&>();
  // One optional sign, then one or more ASCII digits and nothing else.
  std::string_view digits = text;
  // Drops at most one sign, so "+-5" leaves "-5" and fails the digit check.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Covers both the empty text and a lone sign; past this point `text.front()` is valid.
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading minus but no plus.
  const char* first = text.front() == '-' ? text.data() : digits.data();
  std::int64_t out = 0;
  // For "-42" parsing starts at the minus, for "+42" at the 4. Leading zeros are fine: "007" gives
  // 7. A text of digits can still be too large, and "9223372036854775808" is reported through
  // `ec`.
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range
  return out;
}

const json::RecordDesc& json_record_of(const SyncResponse*) {
  using namespace belmo::json;
  // `lenient_seq_from_json` is passed as the second template argument for "seqCursor" only. The
  // other members are read by their own types, so a wrong kind in "hasMore" fails the whole reply.
  static const RecordDesc desc{
      "SyncResponse",
      {
          field<&SyncResponse::is_synced>("isSynced", "is_synced"),
          field<&SyncResponse::last_sync>("lastSync", "last_sync", Optional),
          field<&SyncResponse::data>("data", "data", Optional),
          field<&SyncResponse::stale_version>("staleVersion", "stale_version"),
          field<&SyncResponse::since_seq>("sinceSeq", "since_seq", Optional),
          field<&SyncResponse::has_more>("hasMore", "has_more", Optional),
          field<&SyncResponse::seq_cursor, &lenient_seq_from_json>("seqCursor", "seq_cursor", Defaulted),
          field<&SyncResponse::resync_required>("resyncRequired", "resync_required", Defaulted),
      }};
  return desc;
}

const json::RecordDesc& json_record_of(const SyncHealth*) {
  using namespace belmo::json;
  // "currentSeq" is required, while a missing "prunedThroughSeq" gives none, which is not the same
  // as 0.
  static const RecordDesc desc{"SyncHealth",
                               {
                                   field<&SyncHealth::current_seq>("currentSeq", "current_seq"),
                                   field<&SyncHealth::pruned_through_seq>("prunedThroughSeq", "pruned_through_seq",
                                                                          Defaulted),
                               }};
  return desc;
}

std::expected<SyncResponse, json::JsonError> sync_response_from_json(std::string_view text) {
  return json::parse_json_reply<SyncResponse>(text);
}

// For a "sync" member that was parsed along with its reply: it goes straight from the value to the
// record, without being turned back into text.
std::expected<SyncResponse, json::JsonError> sync_response_from_value(const nlohmann::json& value) {
  return json::deserialize_from_value<SyncResponse>(value);
}

std::expected<SyncHealth, json::JsonError> sync_health_from_json(std::string_view text) {
  return json::parse_json_reply<SyncHealth>(text);
}

std::string sync_response_debug(const SyncResponse& response) { return json::debug_text(response); }

}  // namespace belmo::records
