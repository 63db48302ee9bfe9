// The three reply readers against real replies of the fake backend.
#include "api_fixture.hpp"

#include "http/json_requests.hpp"
#include "http/reply_reader.hpp"
#include "http/typed_requests.hpp"
#include "records/account_user.hpp"

#include <nlohmann/json.hpp>

namespace belmo::http::test {
namespace {

using Json = nlohmann::json;
using E = CommandError;
using Stream = support::CapturedOutput::Stream;

// One route, "r", is scripted on the fake backend and the same reply is read through the typed
// reader, the JSON-call reader and the download reader, so that their differences show side by
// side. The tests compare the value or CommandError each returns, then the console line and the
// sequence listener that a typed request may also touch. Replies come from answer(), which holds
// until replaced, or from one-shot scripts used up in the order of the calls. The last two tests
// call the header parser and the log masker directly, without a backend.
class ReplyReaderTest : public ApiTest {
 protected:
  // Earlier scripts are cleared first, so each call replaces the previous answer. The new one is
  // persistent because a table row reads it twice, once with typed() and once with json_call().
  void answer(int status, std::string body, std::string content_type = "application/json") {
    backend_.clear_scripts();
    backend_.script("*", "r").status(status).body(std::move(body), std::move(content_type)).persistent();
  }
  std::expected<Json, E> typed() { return api_get<Json>(base(), "r", std::nullopt, false); }
  // With raw set, a server error keeps its status and body text instead of being turned into a
  // message for the user.
  std::expected<Json, E> json_call(bool raw = false) {
    return request_json_get<Json>(JsonApi{base(), raw}, "r");
  }
  std::expected<BlobResponse, E> blob() { return api_get_blob(base(), "r", std::nullopt); }
};

// The readers agree on good JSON, 401, 403 and 408. They part on an empty or blank 2xx body, which
// is null to the typed reader and a parse error to the JSON call, and on other failures, where the
// typed reader keeps the status and the JSON call keeps just a text.
TEST_F(ReplyReaderTest, StatusAndBodyTableOfTheTypedAndTheJsonCallReaders) {
  struct Case {
    int status;
    const char* body;
    std::expected<Json, E> typed;
    std::expected<Json, E> json_call;
  };
  const auto err = [](E e) { return std::expected<Json, E>(std::unexpected(std::move(e))); };
  // A code is joined to its message as "CODE: message", and a missing message leaves "CODE: " with
  // its trailing space. A 503 is a network failure when its body holds no code, as with the HTML
  // page; with VOID_IN_PROGRESS it stays a status error. For {"error":"boom"} the typed reader
  // reports "boom" while the JSON call falls back to the generic text.
  const Case cases[] = {
      {200, R"({"a":1})", Json{{"a", 1}}, Json{{"a", 1}}},
      {200, "null", Json(nullptr), Json(nullptr)},
      {204, "", Json(nullptr), err(E::parse_error())},
      {200, " \r\n\t ", Json(nullptr), err(E::parse_error())},
      {200, R"({"a":1} x)", err(E::parse_error()), err(E::parse_error())},
      {200, "{\"a\":1} \n", Json{{"a", 1}}, Json{{"a", 1}}},
      {401, R"({"message":"m"})", err(E::unauthorized()), err(E::unauthorized())},
      {408, "", err(E::timeout()), err(E::timeout())},
      {403, R"({"message":"falta determinar el negocio"})", err(E::forbidden_because("falta determinar el negocio")),
       err(E::forbidden_because("falta determinar el negocio"))},
      {403, R"({"reason":"x"})", err(E::forbidden()), err(E::forbidden())},
      {409, R"({"code":"ORDER_FINISHED","message":"m"})", err(E::http_status(409, "ORDER_FINISHED: m")),
       err(E::api_error("ORDER_FINISHED: m"))},
      {409, R"({"code":"ORDER_ALREADY_CHARGED"})", err(E::http_status(409, "ORDER_ALREADY_CHARGED: ")),
       err(E::api_error("ORDER_ALREADY_CHARGED: "))},
      {503, R"({"code":"VOID_IN_PROGRESS"})", err(E::http_status(503, "VOID_IN_PROGRESS: ")),
       err(E::api_error("VOID_IN_PROGRESS: "))},
      {503, "<html>busy</html>", err(E::network()), err(E::network())},
      {500, R"({"code":"ORDER_ALREADY_CHARGED","message":"m"})", err(E::http_status(500, "ORDER_ALREADY_CHARGED: m")),
       err(E::api_error("ORDER_ALREADY_CHARGED: m"))},
      {500, R"({"error":"boom"})", err(E::http_status(500, "boom")), err(E::api_error("Ocurrió un error inesperado. Intenta nuevamente."))},
      {500, "<html>", err(E::http_status(500, std::nullopt)), err(E::api_error("Ocurrió un error inesperado. Intenta nuevamente."))},
      {404, R"({"message":"no existe"})", err(E::http_status(404, "no existe")), err(E::api_error("no existe"))},
      {302, "", err(E::http_status(302, std::nullopt)), err(E::api_error("Ocurrió un error inesperado. Intenta nuevamente."))},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(typed(), c.typed) << c.status << " " << c.body;
    EXPECT_EQ(json_call(), c.json_call) << c.status << " " << c.body;
  }
}

// An empty 503 is also kept as it is, where the same call without raw could report a network
// failure. Raw changes nothing for the 404, which still yields its message alone.
TEST_F(ReplyReaderTest, RawServerErrorsKeepTheBody) {
  answer(502, "bad gateway");
  EXPECT_EQ(json_call(true), std::unexpected(E::http_status(502, "bad gateway")));
  answer(503, "");
  EXPECT_EQ(json_call(true), std::unexpected(E::http_status(503, "")));
  answer(404, R"({"message":"m"})");
  EXPECT_EQ(json_call(true), std::unexpected(E::api_error("m")));
}

TEST_F(ReplyReaderTest, ParseErrorLineShowsAMaskedExcerptNeverTheWholeBody) {
  // An empty body is null to the typed reader, and null is no User, so the parse fails with
  // nothing to show after "Body: ". lines() keeps the colour codes checked here; plain_lines()
  // below is used where they would be in the way.
  answer(204, "");
  EXPECT_FALSE(api_get<records::User>(base(), "r", std::nullopt, false));
  auto lines = output().lines(Stream::Err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("\x1b[31mParseError en respuesta 2xx: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Body: \x1b[0m")) << lines[0];

  output().clear();
  // The body is 504 bytes: 500 letters, two quotes and two brackets. A run of 200 letters must not
  // appear, and the line must end its excerpt with "… (504 bytes)".
  const std::string big = "[\"" + std::string(500, 'x') + "\"]";
  answer(200, big);
  EXPECT_FALSE(api_get<records::User>(base(), "r", std::nullopt, false));
  lines = output().plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(std::string(200, 'x')), std::string::npos);
  EXPECT_NE(lines[0].find(fmt::format("… ({} bytes)", big.size())), std::string::npos) << lines[0];
}

// All the credentials share the value "abc", so one search finds a leak from any member, nested or
// not, whatever the case of its name.
TEST_F(ReplyReaderTest, ParseErrorLineNeverShowsACredential) {
  // Text that is not JSON shows only its length; a JSON body that the record
  // refuses shows its members with every credential masked.
  struct Case {
    std::string body;
    std::string shown;
  };
  // The object is never closed, so it cannot be masked member by member; the log shows "Body: 24
  // bytes" in its place.
  const std::string not_json = R"({"token":"abc", "user": )";
  const Case cases[] = {
      {not_json, fmt::format("Body: {} bytes", not_json.size())},
      {R"({"token":"abc","refreshToken":"abc","nested":[{"companyPin":"abc","Password":"abc"}],"name":"Ana"})",
       R"("name":"Ana")"},
      {R"({"result":{"accessCode":"abc","clientSecret":"abc"}})", R"("accessCode":"***")"},
  };
  for (const Case& c : cases) {
    output().clear();
    answer(200, c.body);
    EXPECT_FALSE(api_get<records::User>(base(), "r", std::nullopt, false));
    const std::string err = output().err() + output().out();
    EXPECT_EQ(err.find("abc"), std::string::npos) << err;
    EXPECT_NE(err.find(c.shown), std::string::npos) << err;
  }
}

TEST_F(ReplyReaderTest, SequenceHeadersAreReportedForEveryStatusOfTypedRequestsOnly) {
  std::vector<std::pair<std::int64_t, std::optional<std::pair<std::int64_t, std::int64_t>>>> seen;
  std::mutex m;
  // The listener holds references to seen and m, so it must be removed before they go out of
  // scope. The checks up to that point are EXPECT, not ASSERT, because an early return would leave
  // it installed.
  set_write_seq_listener([&](std::int64_t seq, std::optional<std::pair<std::int64_t, std::int64_t>> written) {
    std::lock_guard lock(m);
    seen.emplace_back(seq, written);
  });
  backend_.script("*", "r").status(500).body("{}").sequence(12).once();
  EXPECT_FALSE(typed());
  backend_.script("*", "r").status(200).body("{}").sequence(20, 18, 2).once();
  EXPECT_TRUE(typed());
  // Spaces and a plus sign are accepted, so this reports 42 even on a 401. The first-sequence
  // header by itself is not enough to make a pair.
  backend_.script("*", "r").status(401).body("").header("x-sync-seq", " +42 ").header("x-sync-seq-first", "1").once();
  EXPECT_FALSE(typed());
  // An unreadable sequence leaves the request successful and the listener uncalled.
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  for (const char* bad : {"abc", "-", "+", "9223372036854775808", "4\x01"}) {
    backend_.script("*", "r").status(200).body("{}").header("x-sync-seq", bad).once();
    EXPECT_TRUE(typed()) << bad;
  }
  // Not for the JSON calls nor for downloads.
  backend_.script("*", "r").status(200).body("{}").sequence(99).once();
  EXPECT_TRUE(json_call());
  backend_.script("*", "r").status(200).body("{}").sequence(98).once();
  EXPECT_TRUE(blob());
  set_write_seq_listener({});

  using P = std::pair<std::int64_t, std::int64_t>;
  // Neither the malformed values nor 99 and 98 appear: three reports, in the order of the
  // requests.
  const decltype(seen) expected = {{12, std::nullopt}, {20, P{18, 2}}, {42, std::nullopt}};
  EXPECT_EQ(seen, expected);
}

TEST_F(ReplyReaderTest, BodyTextFollowsTheByteOrderMarkThenTheCharset) {
  // "ñ" in Latin-1 (windows-1252) and in UTF-16LE with its mark.
  answer(200, "\"\xF1\"", "application/json; charset=ISO-8859-1");
  EXPECT_EQ(typed(), Json("ñ"));
  // The length 8 is given because the text holds zero bytes, and a plain C string would end at the
  // first one.
  answer(200, std::string("\xFF\xFE\"\x00\xF1\x00\"\x00", 8), "application/json");
  EXPECT_EQ(typed(), Json("ñ"));
  // The mark wins over the declared windows-1252 and is removed before parsing; read as that
  // charset, its three bytes would be stray characters ahead of the JSON.
  answer(200, "\xEF\xBB\xBF\"a\"", "application/json; charset=windows-1252");
  EXPECT_EQ(typed(), Json("a"));
  // An unknown charset falls back to UTF-8. The lone lead byte becomes U+FFFD without swallowing
  // the closing quote, so the JSON still parses.
  answer(200, "\"\xC3\"", "application/json; charset=unknown-thing");  // malformed UTF-8
  EXPECT_EQ(typed(), Json("\xEF\xBF\xBD"));
  // A UTF-8 body is read as it is, and one with a malformed sequence with
  // U+FFFD in its place, wherever the sequence stands among long runs of
  // ASCII.
  const std::string run = "c22dd1e6-6de6-45b3-af65";
  // Each pair is the bytes sent and the bytes expected back. The cut-off sequence E2 82 becomes a
  // single U+FFFD, not one for each byte.
  const std::pair<std::string, std::string> utf8[] = {
      {"\xC3\xB1", "\xC3\xB1"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  const auto placed = [&run](std::size_t at, std::string_view piece) {
    std::string text(run);
    text.insert(at, piece);
    return text;
  };
  for (const auto& [sequence, read] : utf8) {
    // The offsets put the sequence at the start, inside a group, at two hyphens and at the end of
    // the 23 bytes, where the closing quote follows it directly.
    for (const std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{13}, run.size()}) {
      answer(200, fmt::format("\"{}\"", placed(at, sequence)), "application/json");
      EXPECT_EQ(typed(), Json(placed(at, read))) << at;
    }
  }
}

TEST_F(ReplyReaderTest, DownloadsKeepBytesAndTheirOwnStatusRows) {
  // The length 15 keeps the zero byte in the middle; a download must return it and the invalid
  // UTF-8 byte FF untouched.
  const std::string pdf("%PDF-1.4\x00\xFF\x10 end", 15);
  backend_.script("*", "r").status(200).body(pdf, "application/pdf")
      .header("Content-Disposition", "attachment; filename=\"f.pdf\"").once();
  auto got = blob();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, pdf);
  EXPECT_EQ(got->content_disposition, "attachment; filename=\"f.pdf\"");

  // A disposition with a non-ASCII file name is dropped, yet the download itself succeeds.
  backend_.script("*", "r").status(200).body("{\"a\":1}").header("Content-Disposition", "attachment; filename=\"ñ.pdf\"").once();
  got = blob();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "{\"a\":1}");
  EXPECT_EQ(got->content_disposition, std::nullopt);
  // Bytes are written as a JSON array of unsigned numbers, so FF below is 255 and not -1, and a
  // missing disposition is null. Quotes and tabs in the header are escaped.
  EXPECT_EQ(blob_response_text(*got), R"({"bytes":[123,34,97,34,58,49,125],"contentDisposition":null})");
  EXPECT_EQ(blob_response_text({.bytes = std::string("\0\xff", 2), .content_disposition = "attachment; filename=\"a\tb.pdf\""}),
            R"({"bytes":[0,255],"contentDisposition":"attachment; filename=\"a\tb.pdf\""})");

  answer(204, "");
  EXPECT_EQ(blob(), (BlobResponse{"", std::nullopt}));
  // Downloads turn this 409 into a plain conflict and lose its code, where the typed reader would
  // keep "ORDER_FINISHED: ". The 404 below does keep code and message.
  answer(409, R"({"code":"ORDER_FINISHED"})");
  EXPECT_EQ(blob(), std::unexpected(E::conflict()));
  answer(404, R"({"code":"VOID_TOO_OLD","message":"m"})");
  EXPECT_EQ(blob(), std::unexpected(E::http_status(404, "VOID_TOO_OLD: m")));
  answer(503, "<html>");
  EXPECT_EQ(blob(), std::unexpected(E::network()));

  // The persistent 503 from answer() is removed before the one-shot scripts. A download cut short
  // is a parse error, so a partial file is not handed over as whole.
  backend_.clear_scripts();
  backend_.script("*", "r").status(200).body(std::string(2000, 'b')).truncate_body().once();
  EXPECT_EQ(blob(), std::unexpected(E::parse_error()));
  // A typed reader treats a lost body as empty.
  backend_.script("*", "r").status(200).body(std::string(2000, 'b')).truncate_body().once();
  EXPECT_EQ(typed(), Json(nullptr));
}

// Blanks around the number, one sign and leading zeros are accepted; anything else beside the
// digits, or a value outside 64 bits, gives no value. The header is added as X-Sync-Seq and looked
// up in lower case, so names match regardless of case.
TEST(ParseHeaderI64Test, ReadsOneSignedDecimal) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"12", 12},   {" +42 ", 42}, {"\t-7", -7},   {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"1 2", std::nullopt}, {"+-1", std::nullopt},
      {"1\xC3\xA9", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    ReplyHeaders headers;
    headers.add("X-Sync-Seq", text);
    EXPECT_EQ(parse_header_i64(headers, "x-sync-seq"), expected) << text;
  }
  EXPECT_EQ(parse_header_i64(ReplyHeaders{}, "x-sync-seq"), std::nullopt);
}

TEST(BodyForLogTest, MasksJsonAsDeepAsTheReadersGoAndShowsDeeperBodiesOnlyBySize) {
  // The object counts as one level, so open - 1 arrays surround it and open must be at least 1.
  // nested(127) has 126 arrays and is still masked; nested(128) is one level too deep and is shown
  // as "281 bytes". The million levels check that extreme depth also ends in a size.
  const auto nested = [](std::size_t open) {
    return std::string(open - 1, '[') + R"({"refreshToken":"r-secret"})" + std::string(open - 1, ']');
  };
  const std::string at_limit = nested(127);
  const std::string logged = body_for_log(at_limit);
  EXPECT_EQ(logged.find("r-secret"), std::string::npos) << logged;
  EXPECT_TRUE(logged.starts_with("[[[")) << logged;
  EXPECT_EQ(body_for_log(nested(128)), fmt::format("{} bytes", nested(128).size()));
  EXPECT_EQ(body_for_log(nested(1'000'000)), fmt::format("{} bytes", nested(1'000'000).size()));
}

}  // namespace
}  // namespace belmo::http::test
