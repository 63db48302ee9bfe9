// How much of a reply's body the till takes in, by kind of request: every
// limit of the http layer is here. The body is counted as it arrives,
// decoded (a compressed reply counts by what it expands to), and a reply
// that passes its limit is cut off at once: the transfer stops, the console
// names the route and the limit, and the request fails as an unreadable
// reply does. So a till holds at most the limit of each transfer it has
// open, whatever a server or a proxy sends.
//
// The limits leave room well beyond the largest reply of each kind that a
// business of any real size gets, so that only a broken or hostile reply
// meets them:
//   Record  a GET of one record or a short answer (the company, a business,
//           the account, health, one entity, a day's history)
//   Write   the reply to a POST, PUT, PATCH or DELETE: a record written, a
//           sale upload, the batch of sales (with its piggy-backed events)
//   Page    one page of the sync feed
//   List    a whole list of the full resync or an entity list (every
//           product, order, customer...), and any GET whose size the till
//           does not know (the front end's own requests)
#pragma once

#include <cstddef>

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
// event is bounded again by the reader of the channel (one block at most
// 1 MiB); this bound holds what a compressed stream expands to before the
// reader sees it.
inline constexpr std::size_t kStreamChunkLimit = 4 * kMiB;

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
