/*
 * Exercises how the API base address is chosen, checked, joined to a path and held after loading.
 * The cases work on the real process environment, so a scoped guard sets the variable and restores
 * it when the scope ends. A loaded value is process-wide state too: once it is pinned, the
 * environment is no longer consulted until it is unpinned, so a test that loads has to unpin
 * before another value can take effect.
 */
#include "config/api_base_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace belmo::config::test {
namespace {

// Sets BELMO_API_BASE_URL for one test and puts the old value back.
class ApiBaseUrlEnv {
 public:
  explicit ApiBaseUrlEnv(const char* value) {
    // Copied into a string before the variable changes, because setenv and unsetenv may invalidate
    // the pointer that getenv returned.
    if (const char* old = std::getenv("BELMO_API_BASE_URL")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("BELMO_API_BASE_URL");
    } else {
      ::setenv("BELMO_API_BASE_URL", value, 1);
    }
  }
  ~ApiBaseUrlEnv() {
    if (old_) {
      ::setenv("BELMO_API_BASE_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("BELMO_API_BASE_URL");
    }
  }

 private:
  // Empty when the variable was not set, which the destructor must tell apart from a variable set
  // to an empty text.
  std::optional<std::string> old_;
};

TEST(ApiBaseUrl, BuildDefaultIsHttpsEndingInApi) {
  const auto base = default_api_base_url();
  EXPECT_TRUE(base.starts_with("https://"));
  EXPECT_TRUE(base.ends_with("/api/"));
  EXPECT_TRUE(check_api_base_url(base));
}

TEST(ApiBaseUrl, CheckAcceptsHttpsAndLoopbackHttpOnly) {
  for (const char* good : {"https://api.example.test/api/", "https://h:8443/v1/api/", "http://127.0.0.1:4010/api/",
                           "http://localhost/api/", "http://[::1]:9000/api/"}) {
    EXPECT_TRUE(check_api_base_url(good)) << good;
  }
  for (const char* bad : {"", "ftp://h/api/", "https://h/api", "https://h/", "https://h/api/sync", "https:///api/",
                          "http://example.test/api/", "http://127.0.0.1.evil.test/api/", "https://u@h/api/",
                          "https://h/api/?x=1/api/", "https://h/a pi/api/"}) {
    EXPECT_FALSE(check_api_base_url(bad)) << bad;
  }
}

TEST(ApiBaseUrl, EnvironmentOverridesTheBuildSettingAndPathsAreAppendedAsTheyAre) {
  {
    ApiBaseUrlEnv env(nullptr);
    EXPECT_EQ(api_base_url(), default_api_base_url());
  }
  {
    // A variable that is set but empty counts as not set.
    ApiBaseUrlEnv env("");
    EXPECT_EQ(api_base_url(), default_api_base_url());
  }
  ApiBaseUrlEnv env("http://127.0.0.1:4010/api/");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4010/api/");
  // The base ends in a slash and the path starts without one, so plain joining gives exactly one
  // between them.
  EXPECT_EQ(api_url("sync/ack"), "http://127.0.0.1:4010/api/sync/ack");
  EXPECT_EQ(api_url("sales/batch?x=1"), "http://127.0.0.1:4010/api/sales/batch?x=1");
}

// What start-up does: the checked value is pinned, and a later change of the
// environment no longer moves the requests elsewhere.
TEST(ApiBaseUrl, LoadingPinsTheCheckedValue) {
  ApiBaseUrlEnv env("http://127.0.0.1:4010/api/");
  ASSERT_EQ(load_api_base_url(), "http://127.0.0.1:4010/api/");
  ::setenv("BELMO_API_BASE_URL", "http://127.0.0.1:5020/api/", 1);
  EXPECT_EQ(api_url("sync/ack"), "http://127.0.0.1:4010/api/sync/ack");
  ::setenv("BELMO_API_BASE_URL", "http://example.test/api/", 1);
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4010/api/");
  // Until this call the address stays at port 4010; after it the environment is read again and
  // port 5020 shows.
  testing::unpin_api_base_url();
  ::setenv("BELMO_API_BASE_URL", "http://127.0.0.1:5020/api/", 1);
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:5020/api/");
}

TEST(ApiBaseUrl, LoadingAnInvalidValueGivesTheMessageAndPinsNothing) {
  {
    // Leaves a good value pinned, so the unpin in the first round of the loop has something to
    // clear.
    ApiBaseUrlEnv env(nullptr);
    ASSERT_EQ(load_api_base_url(), default_api_base_url());
  }
  struct Case {
    const char* value;
    const char* message;
  };
  for (const Case& c : {Case{"http://127.0.0.1:4010", "Invalid BELMO_API_BASE_URL: the URL's path must end in /api/"},
                        Case{"http://example.test/api/",
                             "Invalid BELMO_API_BASE_URL: http:// is allowed only for a loopback host"},
                        Case{"127.0.0.1:4010/api/", "Invalid BELMO_API_BASE_URL: the URL must start with https://"}}) {
    testing::unpin_api_base_url();
    ApiBaseUrlEnv env(c.value);
    const auto loaded = load_api_base_url();
    ASSERT_FALSE(loaded) << c.value;
    EXPECT_EQ(loaded.error(), c.message);
    ::setenv("BELMO_API_BASE_URL", "http://127.0.0.1:4010/api/", 1);
    EXPECT_EQ(api_base_url(), "http://127.0.0.1:4010/api/") << "a refused value must not stay pinned";
  }
  testing::unpin_api_base_url();
}

TEST(ApiBaseUrlDeathTest, AnInvalidOverrideEndsTheProcess) {
  // This style runs the test binary again for the child instead of carrying on from a fork, so
  // threads in the parent do no harm. The setenv inside the statement changes only the child's
  // environment and needs no restoring.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::setenv("BELMO_API_BASE_URL", "http://example.test/api/", 1);
        (void)api_base_url();
      },
      "Invalid BELMO_API_BASE_URL");
}

}  // namespace
}  // namespace belmo::config::test
