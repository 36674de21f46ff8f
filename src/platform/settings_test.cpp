/*
 * Sets variables to known values and compares the answers with what test_build allows, so the same
 * test holds in both kinds of build. The environment belongs to the whole process, so each
 * variable set here is unset again before the test ends.
 */
#include "platform/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace corvanta::settings {
namespace {

// Test builds honour these settings; a release build answers nothing whatever is set.
TEST(TestSettings, OnlyATestBuildReadsThem) {
  ::setenv("CORVANTA_TEST_CONTENT_ORIGIN", "https://content.test:4443", 1);
  ::setenv("CORVANTA_TEST_CA_FILE", "/tmp/ca.pem", 1);
  ::setenv("CORVANTA_TEST_RESOLVE", "content.test:4443:127.0.0.1,,other.test:1:127.0.0.1", 1);
  ::setenv("CORVANTA_TEST_CONTENT_MANAGER_ORIGIN", "https://manager.test", 1);
  EXPECT_EQ(test_content_manager_origin(), test_build ? std::optional<std::string>("https://manager.test") : std::nullopt);
  ::unsetenv("CORVANTA_TEST_CONTENT_MANAGER_ORIGIN");
  // Passes only because the accessor reads the environment on each call; a value cached by the
  // check above would still be returned here.
  EXPECT_FALSE(test_content_manager_origin());
  ::setenv("CORVANTA_TEST_HOLD_ASYNC", "1", 1);
  EXPECT_EQ(test_hold_async(), test_build);
  ::unsetenv("CORVANTA_TEST_HOLD_ASYNC");
  EXPECT_FALSE(test_hold_async());
  ::setenv("CORVANTA_TEST_KARAOKE_ORIGIN", "http://127.0.0.1:9", 1);
  EXPECT_EQ(test_karaoke_origin(), test_build ? std::optional<std::string>("http://127.0.0.1:9") : std::nullopt);
  ::unsetenv("CORVANTA_TEST_KARAOKE_ORIGIN");
  EXPECT_FALSE(test_karaoke_origin());
  ::setenv("CORVANTA_TEST_UPLOAD_SUFFIX", ".test", 1);
  EXPECT_EQ(test_upload_suffix(), test_build ? std::optional<std::string>(".test") : std::nullopt);
  if (test_build) {
    EXPECT_EQ(test_content_origin(), "https://content.test:4443");
    EXPECT_EQ(test_ca_file(), "/tmp/ca.pem");
    // The value set above has two commas in a row; the empty piece between them must not become a
    // pin.
    EXPECT_EQ(test_resolve(), (std::vector<std::string>{"content.test:4443:127.0.0.1", "other.test:1:127.0.0.1"}));
  } else {
    EXPECT_FALSE(test_content_origin());
    EXPECT_FALSE(test_ca_file());
    EXPECT_TRUE(test_resolve().empty());
  }
  ::setenv("CORVANTA_TEST_CA_FILE", "", 1);
  EXPECT_FALSE(test_ca_file());  // empty is unset
  ::unsetenv("CORVANTA_TEST_CONTENT_ORIGIN");
  ::unsetenv("CORVANTA_TEST_CA_FILE");
  ::unsetenv("CORVANTA_TEST_RESOLVE");
  ::unsetenv("CORVANTA_TEST_UPLOAD_SUFFIX");
  // These last checks hold in either build: a test build finds the variables gone, a release build
  // never looks.
  EXPECT_FALSE(test_upload_suffix());
  EXPECT_FALSE(test_content_origin());
  EXPECT_TRUE(test_resolve().empty());
}

}  // namespace
}  // namespace corvanta::settings
