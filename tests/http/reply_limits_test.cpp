// Replies past their size limit, from the fake backend: gzip, brotli and
// zstd bodies that expand to a GiB from a few kilobytes on the wire, and a
// plain body of a GiB. Each road of the client stops reading at its limit,
// names the route on the console, fails as an unreadable reply does, keeps
// this process's memory near the limit, and the next request goes through.
#include "api_fixture.hpp"

#include "http/api_client.hpp"
#include "http/json_requests.hpp"
#include "http/reply_limits.hpp"
#include "http/streaming_get.hpp"
#include "http/typed_requests.hpp"
#include "support/fake_bombs.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <variant>

namespace belmo::http::test {
namespace {

using Json = nlohmann::json;
using E = CommandError;
using Stream = support::CapturedOutput::Stream;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// The room the test process's own work takes beside the reply it reads. A
// build with the address sanitizer keeps freed blocks in quarantine and maps
// their shadow as well, so it is given twice as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSlack = 64 * kMiB;
#else
constexpr std::size_t kSlack = 32 * kMiB;
#endif

// A "kB" field of /proc/self/status, in bytes.
std::size_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// How far this process's resident memory rose above where it stood while
// `run` ran. The peak is reset first, so an earlier test's peak cannot hide
// this one's.
std::size_t peak_growth(const std::function<void()>& run) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t before = status_bytes("VmRSS:");
  EXPECT_LE(status_bytes("VmHWM:"), before + 16 * kMiB) << "the peak could not be reset";
  run();
  const std::size_t peak = status_bytes("VmHWM:");
  return peak > before ? peak - before : 0;
}

enum class Body { Gzip, Brotli, Zstd, Plain };
constexpr Body kBodies[] = {Body::Gzip, Body::Brotli, Body::Zstd, Body::Plain};
const char* body_name(Body body) {
  switch (body) {
    case Body::Gzip: return "gzip";
    case Body::Brotli: return "brotli";
    case Body::Zstd: return "zstd";
    case Body::Plain: return "plain";
  }
  return "?";
}

class ReplyLimitTest : public ApiTest {
 protected:
  // The route answers once with a GiB of `body`.
  void flood(std::string method, std::string route, Body body) {
    auto rule = backend_.script(std::move(method), std::move(route));
    switch (body) {
      case Body::Gzip: rule.bomb(support::Bomb::Gzip, kGiB).once(); break;
      case Body::Brotli: rule.bomb(support::Bomb::Brotli, kGiB).once(); break;
      case Body::Zstd: rule.bomb(support::Bomb::Zstd, kGiB).once(); break;
      case Body::Plain: rule.oversized_body(kGiB).once(); break;
    }
  }
};

TEST_F(ReplyLimitTest, AReplyPastItsLimitOnAnyRoadFailsAsUnreadableNamesTheRouteAndHoldsNoMoreThanTheLimit) {
  struct Road {
    const char* name;
    const char* method;
    const char* route;  // as the fake backend's pattern
    const char* shown;  // as the console names it
    std::size_t limit;
    std::function<std::expected<Json, E>(const std::string& base)> call;
  };
  const Road roads[] = {
      {"pull page", "GET", "sync", "GET /api/sync", kPageReplyLimit,
       [](const std::string& base) {
         return api_get<Json>(base, "sync", std::vector<QueryPair>{{"sinceSeq", "5"}, {"code", "c-secret"}}, false,
                              ReplySize::Page);
       }},
      {"resync list", "GET", "products", "GET /api/products", kListReplyLimit,
       [](const std::string& base) { return api_get<Json>(base, "products", std::nullopt, false, ReplySize::List); }},
      {"sale upload", "POST", "sales", "POST /api/sales", kWriteReplyLimit,
       [](const std::string& base) { return api_post<Json>(base, "sales", R"({"id":"s1"})", false); }},
      {"record (JSON call)", "GET", "business", "GET /api/business", kRecordReplyLimit,
       [](const std::string& base) { return request_json_get<Json>(JsonApi{base, false}, "business"); }},
  };
  // Made before anything is measured: the fake backend keeps each one.
  for (const support::Bomb bomb : {support::Bomb::Gzip, support::Bomb::Brotli, support::Bomb::Zstd}) {
    ASSERT_LT(support::bomb_body(bomb, kGiB).size(), kGiB / 200);
  }

  for (const Road& road : roads) {
    for (const Body body : kBodies) {
      SCOPED_TRACE(std::string(road.name) + ", " + body_name(body));
      output().clear();
      flood(road.method, road.route, body);
      std::expected<Json, E> got;
      const std::size_t growth = peak_growth([&] { got = road.call(base()); });
      EXPECT_EQ(got, std::unexpected(E::parse_error()));
      // The string that holds the body may double its room on its way to
      // the limit; nothing near the GiB is ever held.
      EXPECT_LT(growth, 3 * road.limit + kSlack) << growth / kMiB << " MiB";
      const std::string line = fmt::format("La respuesta de {} pasa de {} bytes; se interrumpió", road.shown, road.limit);
      EXPECT_TRUE(output().wait_for_line(Stream::Err, line, std::chrono::seconds(0))) << output().err();
      EXPECT_EQ(output().err().find("c-secret"), std::string::npos);
      EXPECT_EQ(output().err().find("ParseError en respuesta"), std::string::npos) << "the body was never read";

      // The next reply on the same route is read as usual.
      backend_.script(road.method, road.route).status(200).json({{"ok", true}}).once();
      EXPECT_EQ(road.call(base()), (Json{{"ok", true}}));
    }
  }
}

TEST_F(ReplyLimitTest, TheLimitCountsDecodedBytesAndABodyOfExactlyTheLimitPasses) {
  struct Case {
    const char* name;
    bool gzip;
    std::size_t limit;
    bool cut;
  };
  const Case cases[] = {
      {"plain at the limit", false, 1000, false},
      {"plain one past", false, 999, true},
      {"gzip at the limit", true, 1000, false},
      {"gzip one past, its wire bytes far fewer", true, 999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gzip) {
      backend_.script("GET", "r").bomb(support::Bomb::Gzip, 1000).once();
    } else {
      backend_.script("GET", "r").status(200).body(std::string(1000, ' '), "text/plain").once();
    }
    HttpRequest request;
    request.url = base() + "r";
    request.reply_limit = c.limit;
    const auto reply = api_client().send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->too_large, c.cut);
    EXPECT_EQ(reply->body_failed, c.cut);
    EXPECT_EQ(reply->body, c.cut ? std::string() : std::string(1000, ' '));
  }
  // Without a limit of its own a GET is held to the record limit and any
  // other method to the write limit.
  EXPECT_EQ(reply_limit_of(HttpRequest{.method = Method::Get}), kRecordReplyLimit);
  EXPECT_EQ(reply_limit_of(HttpRequest{.method = Method::Delete}), kWriteReplyLimit);
}

// Header lines that never end are held to their own limit, whatever the
// request: the transfer stops there, as one that broke before its reply, and
// the headers just under the limit are still a reply.
TEST_F(ReplyLimitTest, HeaderLinesPastTheirLimitStopTheTransferAndNameTheRoute) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    output().clear();
    backend_.script(method, "r").oversized_headers(kGiB).status(200).json({{"ok", true}}).once();
    HttpRequest request;
    request.method = std::string_view(method) == "GET" ? Method::Get : Method::Post;
    request.url = base() + "r";
    std::expected<HttpReply, TransportError> reply;
    const std::size_t growth = peak_growth([&] { reply = api_client().send(request); });
    EXPECT_FALSE(reply);
    EXPECT_LT(growth, 3 * kHeaderReplyLimit + kSlack) << growth / kMiB << " MiB";
    const std::string line =
        fmt::format("Las cabeceras de la respuesta de {} /api/r pasan de {} bytes; se interrumpió", method, kHeaderReplyLimit);
    EXPECT_TRUE(output().wait_for_line(Stream::Err, line, std::chrono::seconds(0))) << output().err();
  }
  backend_.script("GET", "r").oversized_headers(kHeaderReplyLimit / 2).status(200).json({{"ok", true}}).once();
  HttpRequest request;
  request.url = base() + "r";
  const auto reply = api_client().send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(nlohmann::json::parse(reply->body), (Json{{"ok", true}}));
}

TEST_F(ReplyLimitTest, ANoticeStreamThatExpandsPastWhatItMayHoldBreaksAndTheFeedDownloadIsBoundedToo) {
  for (const support::Bomb bomb : {support::Bomb::Gzip, support::Bomb::Brotli, support::Bomb::Zstd}) {
    SCOPED_TRACE(std::string(support::bomb_encoding(bomb)));
    backend_.script("GET", "events").bomb(bomb, kGiB).once();
    std::atomic<bool> stop{false};
    StreamingGet stream(base() + "events", HeaderMap{});
    std::size_t received = 0;
    std::optional<std::string> broken;
    const std::size_t growth = peak_growth([&] {
      for (;;) {
        StreamingGet::Step step = stream.next(stop);
        if (auto* chunk = std::get_if<StreamingGet::Chunk>(&step)) {
          EXPECT_LE(chunk->bytes.size(), kStreamChunkLimit);
          received += chunk->bytes.size();
          continue;
        }
        if (std::holds_alternative<StreamingGet::Answered>(step)) continue;
        if (auto* b = std::get_if<StreamingGet::Broken>(&step)) broken = b->message;
        break;
      }
    });
    EXPECT_EQ(broken, fmt::format("el aviso pasa de {} bytes; se interrumpió", kStreamChunkLimit));
    EXPECT_LT(received, kGiB);
    EXPECT_LT(growth, 3 * kStreamChunkLimit + kSlack) << growth / kMiB << " MiB";
  }

  backend_.script("GET", "feed").oversized_body(kGiB).once();
  EXPECT_EQ(download({base() + "feed", 0, std::chrono::seconds(5), std::chrono::seconds(10)}),
            std::unexpected(fmt::format("la descarga pasa de {} bytes; se interrumpió", kFeedReplyLimit)));
  backend_.script("GET", "feed").status(200).json({{"version", "1.0.0"}}).once();
  const auto feed = download({base() + "feed", 0, std::chrono::seconds(5), std::chrono::seconds(10)});
  ASSERT_TRUE(feed);
  EXPECT_EQ(Json::parse(feed->body), (Json{{"version", "1.0.0"}}));
}

}  // namespace
}  // namespace belmo::http::test
