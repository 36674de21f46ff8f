#pragma once
// Settings that only a test build honours. A test run points the program at a content service on
// loopback with its own throwaway certificate authority; a release build compiles these answers to
// nothing, so no environment variable can redirect it or change whom it trusts.
//
//   CORVANTA_TEST_CONTENT_ORIGIN  replaces the compiled-in content service origin
//   CORVANTA_TEST_CA_FILE         a PEM file that is the only trust anchor of every TLS client
//   CORVANTA_TEST_RESOLVE         "host:port:127.0.0.1" pins, separated by commas
//   CORVANTA_TEST_CONTENT_MANAGER_ORIGIN  replaces the compiled-in content-manager origin that
//                                 the desktop transfer bridge answers to
//   CORVANTA_TEST_UPLOAD_SUFFIX   replaces the host suffix that a cloud upload address must end
//                                 with (a dot and a domain), so the test site can take uploads
//   CORVANTA_TEST_HOLD_ASYNC      any value: the router holds each async task until it has finished
//                                 the next call, so a script can tell sync answers from async ones
//   CORVANTA_TEST_SYSTEM_VERSION  the text the system version probe answers (its exit status 0)
//   CORVANTA_TEST_STOP_WAIT_MS    how long an exit waits for calls still running (milliseconds)
//   CORVANTA_TEST_REPLY_OVERDUE_MS  after how long an unanswered call is named on stderr
//   CORVANTA_TEST_KARAOKE_ORIGIN  replaces the karaoke service's origin with a stand-in on
//                                 loopback, which the karaoke panel then loads instead

#include <optional>
#include <string>
#include <vector>

namespace corvanta::settings {

#ifdef CORVANTA_FAILPOINTS
inline constexpr bool test_build = true;
#else
inline constexpr bool test_build = false;
#endif

std::optional<std::string> test_content_origin();
std::optional<std::string> test_ca_file();
std::vector<std::string> test_resolve();
std::optional<std::string> test_content_manager_origin();
std::optional<std::string> test_upload_suffix();
std::optional<std::string> test_system_version();
std::optional<std::string> test_karaoke_origin();
bool test_hold_async();
std::optional<std::string> test_stop_wait_ms();
std::optional<std::string> test_reply_overdue_ms();

}  // namespace corvanta::settings
