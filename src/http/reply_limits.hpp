// How much of a reply's body the till takes in, by kind of request: every
// limit of the http layer is here. The body is counted as it arrives,
// decoded (a compressed reply counts by what it expands to), and a reply
// that passes its limit is cut off at once: the transfer stops, the console
// names the route and the limit, and the request fails as an unreadable
// reply does. So a till holds at most the limit of each transfer it has
// open, whatever a server or a proxy sends.
//
// What a reply decodes to is bounded too: a reply within its limit can still
// spell millions of tiny values ("[{},{},...]"), each of which takes tens of
// times its bytes once built. The readers count what they build from a reply
// (json/bounded.hpp) against its value limit, twice its size limit; a reply
// whose values would pass it fails where it stands, exactly as one past its
// size: the same console line, the same failure. A reply thus takes at most
// its limit in bytes and twice that in values.
//
// The limits leave room well beyond the largest reply of each kind that a
// business of any real size gets, so that only a broken or hostile reply
// meets them:
//   Record  a GET of one record or a short answer (the company, a business,
//           the account, health, one entity, a day's history)
//   Write   the reply to a POST, PUT, PATCH or DELETE: a record written, a
//           sale upload, the batch of sales (with its piggy-backed events);
//           the reply echoes what was sent, so its limit is twice the body
//           sent when that is more (`write_reply_limit`), and its value
//           limit twice what the body itself decodes to when that is more
//           (the client measures it): a record the till took and sent is
//           never refused on its way back, and is not sent again for ever
//   Page    one page of the sync feed
//   List    a whole list of the full resync or an entity list (every
//           product, order, customer...), and any GET whose size the till
//           does not know (the front end's own requests)
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

namespace belmo::http {

enum class ReplySize { Record, Write, Page, List };

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

inline constexpr std::size_t kRecordReplyLimit = 8 * kMiB;
inline constexpr std::size_t kWriteReplyLimit = 4 * kMiB;
inline constexpr std::size_t kPageReplyLimit = 32 * kMiB;
inline constexpr std::size_t kListReplyLimit = 64 * kMiB;

// A reply's header lines, all of them together (an interim reply's too),
// whatever the request: a server sends a few kilobytes of them. libcurl
// stops a transfer at 300 KiB of them by itself, with a message of its own
// in English; this one comes first, so that the console names the route.
inline constexpr std::size_t kHeaderReplyLimit = 256 * 1024;

// The update feed (a short JSON document outside the API).
inline constexpr std::size_t kFeedReplyLimit = 1 * kMiB;

// The notice channel: what its stream may hand over between two reads. Each
// event is bounded again by the reader of the channel (at most 1 MiB waits
// for the end of a block, and the blocks are taken one at a time, however
// many a read brings; a notice's value is held to value_limit of this);
// this bound holds what a compressed stream expands to before the reader
// sees it.
inline constexpr std::size_t kStreamChunkLimit = 4 * kMiB;

// Twice `bytes`, or the most a size can be.
constexpr std::size_t twice(std::size_t bytes) {
  return bytes > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : 2 * bytes;
}

// The limit of the reply to a write whose body is `body_bytes` long.
constexpr std::size_t write_reply_limit(std::size_t body_bytes) {
  return std::max(kWriteReplyLimit, twice(body_bytes));
}

// What the values read from a reply of at most `reply_limit` bytes may hold,
// as the readers count it (json::ValueBudget).
constexpr std::size_t value_limit(std::size_t reply_limit) { return twice(reply_limit); }

constexpr std::size_t reply_limit(ReplySize size) {
  switch (size) {
    case ReplySize::Record: return kRecordReplyLimit;
    case ReplySize::Write: return kWriteReplyLimit;
    case ReplySize::Page: return kPageReplyLimit;
    case ReplySize::List: return kListReplyLimit;
  }
  return kRecordReplyLimit;
}

}  // namespace belmo::http
