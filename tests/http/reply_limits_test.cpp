// Replies past their size limit, from the fake backend: gzip, brotli and
// zstd bodies that expand to a GiB from a few kilobytes on the wire, and a
// plain body of a GiB. Each road of the client stops reading at its limit,
// names the route on the console, fails as an unreadable reply does, keeps
// this process's memory near the limit, and the next request goes through.
// Replies within their size that spell millions of tiny values fail the
// same way once their values would pass the value limit; a write's reply
// may echo the body sent, however large.
#include "api_fixture.hpp"

#include "http/api_client.hpp"
#include "http/json_requests.hpp"
#include "http/reply_limits.hpp"
#include "http/streaming_get.hpp"
#include "http/typed_requests.hpp"
#include "support/peak_memory.hpp"
#include "support/sanitized.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"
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
      const std::size_t growth = support::own_peak_growth([&] { got = road.call(base()); });
      EXPECT_EQ(got, std::unexpected(E::parse_error()));
      // The string that holds the body may double its room on its way to
      // the limit; nothing near the GiB is ever held.
      if (!support::kSanitizedBuild) {
        EXPECT_LT(growth, 3 * road.limit + kSlack) << growth / kMiB << " MiB";
      }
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
    const std::size_t growth = support::own_peak_growth([&] { reply = api_client().send(request); });
    EXPECT_FALSE(reply);
    if (!support::kSanitizedBuild) {
      EXPECT_LT(growth, 3 * kHeaderReplyLimit + kSlack) << growth / kMiB << " MiB";
    }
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
    const std::size_t growth = support::own_peak_growth([&] {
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
    if (!support::kSanitizedBuild) {
      EXPECT_LT(growth, 3 * kStreamChunkLimit + kSlack) << growth / kMiB << " MiB";
    }
  }

  backend_.script("GET", "feed").oversized_body(kGiB).once();
  EXPECT_EQ(download({base() + "feed", 0, std::chrono::seconds(5), std::chrono::seconds(10)}),
            std::unexpected(fmt::format("la descarga pasa de {} bytes; se interrumpió", kFeedReplyLimit)));
  backend_.script("GET", "feed").status(200).json({{"version", "1.0.0"}}).once();
  const auto feed = download({base() + "feed", 0, std::chrono::seconds(5), std::chrono::seconds(10)});
  ASSERT_TRUE(feed);
  EXPECT_EQ(Json::parse(feed->body), (Json{{"version", "1.0.0"}}));
}

// A body of about `bytes`: `head`, then `piece` as many times as fit, then
// `tail`, gzip-encoded (a few kilobytes on the wire).
void tiny_values(support::ScriptBuilder& rule, std::size_t bytes, std::string_view head, std::string_view piece,
                 std::string_view tail) {
  rule.repeated(head, piece, (bytes - head.size() - tail.size()) / piece.size(), tail);
}

TEST_F(ReplyLimitTest, RepliesOfMillionsOfTinyValuesFailAsPastTheirSizeOnEveryRoadAndHoldAFewTimesTheLimit) {
  using OrderedJson = nlohmann::ordered_json;
  const auto outcome = [](const auto& got) {
    return got ? std::string("a value") : command_error_debug_fmt(got.error());
  };
  struct Road {
    const char* name;
    const char* method;
    const char* route;  // as the fake backend's pattern
    const char* shown;  // as the console names it
    std::size_t limit;
    std::string head, piece, tail;
    std::function<std::string(const std::string& base)> call;  // the outcome
  };
  const Road roads[] = {
      {"pull page, an event's payload", "GET", "sync", "GET /api/sync", kPageReplyLimit,
       R"({"isSynced":false,"staleVersion":false,"data":[{"id":"e1","module":"product","type":"CREATE","data":[)",
       "{},", R"({}],"createdAt":"2026-01-01T00:00:00Z"}]})",
       [&](const std::string& base) {
         return outcome(api_get<records::SyncResponse>(base, "sync", std::nullopt, false, ReplySize::Page));
       }},
      {"resync list", "GET", "products", "GET /api/products", kListReplyLimit, "[", "[],", "[]]",
       [&](const std::string& base) {
         return outcome(api_get<Json>(base, "products", std::nullopt, false, ReplySize::List));
       }},
      {"front end's own GET", "GET", "products", "GET /api/products", kListReplyLimit, "[", "{},", "{}]",
       [&](const std::string& base) {
         return outcome(api_get<OrderedJson>(base, "products", std::nullopt, false, ReplySize::List));
       }},
      {"write reply", "POST", "sales", "POST /api/sales", kWriteReplyLimit, R"({"result":[)", "0,", "0]}",
       [&](const std::string& base) {
         return outcome(api_post<records::ReponseServer>(base, "sales", R"({"id":"s1"})", false));
       }},
      {"JSON call", "GET", "business", "GET /api/business", kRecordReplyLimit, "[", "\"\",", "\"\"]",
       [&](const std::string& base) { return outcome(request_json_get<OrderedJson>(JsonApi{base, false}, "business")); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    output().clear();
    tiny_values(backend_.script(road.method, road.route).once(), road.limit - 1024, road.head, road.piece, road.tail);
    std::string got;
    const std::size_t growth = support::own_peak_growth([&] { got = road.call(base()); });
    EXPECT_EQ(got, command_error_debug_fmt(E::parse_error()));
    // The body, and its values up to twice the limit.
    if (!support::kSanitizedBuild) {
      EXPECT_LT(growth, 3 * road.limit + kSlack) << growth / kMiB << " MiB";
    }
    const std::string line = fmt::format("La respuesta de {} pasa de {} bytes; se interrumpió", road.shown, road.limit);
    EXPECT_TRUE(output().wait_for_line(Stream::Err, line, std::chrono::seconds(0))) << output().err();
    EXPECT_EQ(output().err().find("ParseError en respuesta"), std::string::npos) << "refused, not misread";

    backend_.script(road.method, road.route).status(200).body(road.head + road.piece + road.tail).once();
    EXPECT_EQ(road.call(base()), "a value");
  }

  // A refusal's body of tiny values is read as the empty body one past its
  // size would be.
  output().clear();
  tiny_values(backend_.script("POST", "sales").status(500).once(), kWriteReplyLimit - 1024, "[", "{},", "{}]");
  const auto refused = api_post<Json>(base(), "sales", R"({"id":"s1"})", false);
  backend_.script("POST", "sales").status(500).body("").once();
  EXPECT_EQ(refused, api_post<Json>(base(), "sales", R"({"id":"s1"})", false));
  EXPECT_TRUE(output().wait_for_line(
      Stream::Err, fmt::format("La respuesta de POST /api/sales pasa de {} bytes; se interrumpió", kWriteReplyLimit),
      std::chrono::seconds(0)));

  // A page that is no page at all is refused at its first byte; the console
  // shows it only by its length, its values never built past the limit.
  output().clear();
  tiny_values(backend_.script("GET", "sync").once(), kPageReplyLimit - 1024, "[", "{},", "{}]");
  std::string got;
  const std::size_t growth = support::own_peak_growth(
      [&] { got = outcome(api_get<records::SyncResponse>(base(), "sync", std::nullopt, false, ReplySize::Page)); });
  EXPECT_EQ(got, command_error_debug_fmt(E::parse_error()));
  if (!support::kSanitizedBuild) {
    EXPECT_LT(growth, 3 * kPageReplyLimit + kSlack) << growth / kMiB << " MiB";
  }
  EXPECT_TRUE(output().wait_for_line(Stream::Err, "ParseError en respuesta 2xx: invalid type: map, expected a boolean",
                                     std::chrono::seconds(0)));
  EXPECT_NE(output().err().find(fmt::format("Body: {} bytes", kPageReplyLimit - 1024)), std::string::npos)
      << output().err();
}

TEST_F(ReplyLimitTest, AWritesReplyMayEchoWhatWasSentHoweverLarge) {
  // The limits: twice the body sent, the write limit at the least, and for
  // the values twice what the body's own decode to.
  const auto request = [](Method method, std::string body) {
    HttpRequest r;
    r.method = method;
    r.body = std::move(body);
    return r;
  };
  EXPECT_EQ(reply_limit_of(request(Method::Post, std::string(1000, ' '))), kWriteReplyLimit);
  EXPECT_EQ(reply_limit_of(request(Method::Put, std::string(5 * kMiB, ' '))), 10 * kMiB);
  HttpRequest upload;
  upload.method = Method::Post;
  upload.multipart = MultipartFile{"file", "a.pdf", "application/pdf", std::string(3 * kMiB, '%')};
  EXPECT_EQ(reply_limit_of(upload), 6 * kMiB);
  EXPECT_EQ(value_limit_of(request(Method::Post, R"({"id":"s1"})")), value_limit(kWriteReplyLimit));
  EXPECT_EQ(value_limit_of(HttpRequest{.method = Method::Get}), value_limit(kRecordReplyLimit));
  const std::string dense = std::string(2 * kMiB + 1, '[') + "]";  // not JSON: what was read of it counts
  EXPECT_EQ(value_limit_of(request(Method::Post, dense)), value_limit(write_reply_limit(dense.size())));

  // Echoed by the server: a record of a 5 MiB name, and one of a million
  // empty objects (its values hold thirty times its bytes).
  std::string many = R"({"id":"s2","tags":[)";
  for (int i = 0; i < 1'000'000; ++i) many += "{},";
  many.back() = ']';
  many += '}';
  for (const std::string& sent : {fmt::format(R"({{"id":"s1","name":"{}"}})", std::string(5 * kMiB, 'n')), many}) {
    SCOPED_TRACE(sent.size());
    output().clear();
    backend_.script("POST", "suppliers").status(200).body(R"({"result":)" + sent + "}").once();
    const auto echoed = api_post<records::ReponseServer>(base(), "suppliers", sent, false);
    ASSERT_TRUE(echoed) << command_error_debug_fmt(echoed.error()) << output().err();
    EXPECT_EQ(echoed->result, Json::parse(sent));
    EXPECT_EQ(output().err(), "");
  }
  // Past twice the body, the echo is refused as before.
  backend_.script("POST", "suppliers").oversized_body(10 * kMiB + 1).once();
  EXPECT_EQ(api_post<Json>(base(), "suppliers", fmt::format(R"({{"n":"{}"}})", std::string(5 * kMiB - 8, 'n')), false),
            std::unexpected(E::parse_error()));
}

}  // namespace
}  // namespace belmo::http::test
