// StreamingGet: one GET whose body keeps arriving for as long as the server
// holds the connection open (the notice channel's event stream). It runs on
// a transfer of its own, outside the API client's shared connections, with
// the settings every transfer gets, the caller's headers and nothing else:
// no User-Agent, no redirects, no time limit, and TCP keep-alive (idle 30 s, probes every 15 s) so that a dead peer is seen.
//
// `next` hands out what happened, in order: first Answered (the status line
// and headers of the final reply) or Failed (no reply), then the body as
// Chunks as they arrive, then Ended or Broken. It returns Stopped within
// about 100 ms of `stop` turning true, even while nothing arrives; the
// transfer is aborted when the object is destroyed. More than
// kStreamChunkLimit bytes (decoded) arriving before they are read breaks the
// stream ("el aviso pasa de N bytes; se interrumpió"). Failure texts are
// libcurl's and may hold the URL: the caller scrubs what it logs.
//
// One thread at a time.
#pragma once

#include "http/header_map.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace belmo::http {

class StreamingGet {
 public:
  struct Failed {  // no reply: the connection could not be made
    std::string message;
  };
  struct Answered {  // the status line and headers arrived
    long status = 0;
    std::string reason;
  };
  struct Chunk {
    std::string bytes;
  };
  struct Ended {};
  struct Broken {  // the stream failed after it had answered
    std::string message;
  };
  struct Stopped {};
  using Step = std::variant<Failed, Answered, Chunk, Ended, Broken, Stopped>;

  StreamingGet(std::string url, const HeaderMap& headers);
  ~StreamingGet();
  StreamingGet(const StreamingGet&) = delete;
  StreamingGet& operator=(const StreamingGet&) = delete;

  // The next thing that happened on the stream.
  Step next(const std::atomic<bool>& stop);

  struct State;  // the transfer (opaque)

 private:
  std::unique_ptr<State> state_;
};

// A GET of a file outside the backend API (the self-updater's package)
// whose body goes to the open descriptor `fd` as it arrives, never whole in
// memory: a reply that says or turns out to be longer than `max_bytes` is cut
// off and refused. Redirects are followed only to https, at most
// `max_redirects`; curl's "Accept: */*" and no other header. `status` is the
// final reply's; the body of any final reply is written, so the caller looks
// at the status before it trusts the file. An error text when no reply came,
// the body was too long, could not be written or broke off.
struct FileDownloadRequest {
  std::string url;
  long max_redirects = 0;
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds total_limit{0};
  std::uint64_t max_bytes = 0;
};
struct FileDownload {
  long status = 0;
  std::uint64_t bytes = 0;
};
std::expected<FileDownload, std::string> download_to_file(const FileDownloadRequest& request, int fd);

}  // namespace belmo::http
