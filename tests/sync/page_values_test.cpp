// A page of the feed within its size that spells millions of tiny values (a
// few kilobytes gzip-encoded on the wire): the pull fails as for a page past
// its size, the console names the route, the cursor stays and nothing of the
// page is applied, and this process holds a few times the page's limit at
// most. The next pull takes the page the backend serves again.
#include "sync/pull.hpp"

#include "http/reply_limits.hpp"
#include "sync/pull_fixture.hpp"
#include "support/peak_memory.hpp"
#include "support/sanitized.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

namespace belmo::sync::test {
namespace {


#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kRoom = 64 * http::kMiB;
#else
constexpr std::size_t kRoom = 32 * http::kMiB;
#endif

using PageOfTinyValuesTest = PullTest;

TEST_F(PageOfTinyValuesTest, FailsAsAPagePastItsSizeAndTheNextPullTakesThePage) {
  set_cursor(0);
  feed().append(outbox::test::kBusiness, feed_json(feed_event("e1", std::nullopt)));
  const std::string head =
      R"({"isSynced":false,"staleVersion":false,"hasMore":false,"seqCursor":1,"data":[{"id":"e0","module":"product","type":"CREATE","data":[)";
  const std::string tail = R"({}],"createdAt":"2026-01-01T00:00:00Z","seq":1}]})";
  const std::size_t count = (http::kPageReplyLimit - 1024 - head.size() - tail.size()) / 3;
  backend_.script("GET", "sync").repeated(head, "{},", count, tail).once();

  PullResult pulled;
  const std::size_t rise = support::own_peak_growth([&] { pulled = pull(outbox::test::kBusiness, sync_runner()); });
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().is(http::CommandError::Kind::ParseError));
  // The page's text and its values up to twice the limit, nothing near the
  // gigabyte its values would hold.
  if (!support::kSanitizedBuild) {
    EXPECT_LT(rise, 3 * http::kPageReplyLimit + kRoom) << rise / http::kMiB << " MiB";
  }
  EXPECT_TRUE(err_has(fmt::format("La respuesta de GET /api/sync pasa de {} bytes; se interrumpió", http::kPageReplyLimit)));
  EXPECT_EQ(settings().sync_seq, 0);
  EXPECT_EQ(applied_count("e0"), 0);
  EXPECT_EQ(applied_count("e1"), 0);

  testing::reset_sync_runner();  // past the anti-bounce window
  ASSERT_TRUE(pull(outbox::test::kBusiness, sync_runner()).has_value());
  EXPECT_EQ(applied_count("e1"), 1);
  EXPECT_EQ(settings().sync_seq, 1);
}

}  // namespace
}  // namespace belmo::sync::test
