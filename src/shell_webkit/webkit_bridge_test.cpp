/*
 * Checks the bridge's functions as text in and text out, with no web view. Calls are parsed and
 * their fields compared, malformed ones must fail, replies are compared whole, and scripts are
 * searched for the pieces they must or must not hold. The scripts are not run, so how they behave
 * in a page is outside these tests. The tests share no state and can run in any order.
 */
#include "shell_webkit/webkit_bridge.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace corvanta::shell::webkit {
namespace {

TEST(WebKitBridge, ReadsCallsWithArgumentsOrBytes) {
  auto m = read_message(R"({"token":"t1","cmd":"native_x","args":{"a":1}})");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->token, "t1");
  EXPECT_EQ(m->command, "native_x");
  EXPECT_EQ(std::get<Json>(m->payload), Json::parse(R"({"a":1})"));

  // With neither arguments nor bytes the payload is an empty object, unlike the explicit null
  // below, which stays null.
  auto none = read_message(R"({"token":"t","cmd":"c"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<Json>(none->payload), Json::object());

  auto nulls = read_message(R"({"token":"t","cmd":"c","args":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(std::get<Json>(nulls->payload).is_null()) << "null is handed on for the router to judge";

  // AAEC decodes to 00 01 02 and /w== to the single byte ff.
  auto bytes = read_message(R"({"token":"t","cmd":"native_media_write_bytes","bytes":"AAEC/w==",)"
                            R"("headers":{"x-offset":"5","x-id":"u"}})");
  ASSERT_TRUE(bytes) << bytes.error();
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(std::get<Bytes>(bytes->payload), std::string("\x00\x01\x02\xff", 4));
  ASSERT_EQ(bytes->headers.size(), 2u);
  // The headers keep the order they were sent in; sorted by name, x-id would come first.
  EXPECT_EQ(bytes->headers[0], (std::pair<std::string, std::string>{"x-offset", "5"}));
}

// A member sent twice counts once, the last one, as the router and every record reader read it:
// a page cannot show one command or token to the checks and another to the router.
TEST(WebKitBridge, ADuplicatedMemberIsReadByTheLast) {
  // The two args differ in type as well, so a reader that took the first would hand on the number
  // 1.
  auto m = read_message(R"({"token":"guess","cmd":"native_nope","args":1,"token":"t2","cmd":"native_x",)"
                        R"("args":{"b":2}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->token, "t2");
  EXPECT_EQ(m->command, "native_x");
  EXPECT_EQ(std::get<Json>(m->payload), Json::parse(R"({"b":2})"));
  // The last one decides the type check too.
  EXPECT_FALSE(read_message(R"({"token":"t","cmd":"c","cmd":5})"));
  // A wrong type in an earlier copy does no harm once the last one is a string.
  EXPECT_TRUE(read_message(R"({"token":5,"token":"t","cmd":"c"})"));
}

TEST(WebKitBridge, RefusesMalformedCalls) {
  // The payload cases carry a good token and command, so that they fail for the payload alone.
  // Empty args beside empty bytes is still refused: what counts is that both are present.
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"cmd":"c"})",
      R"({"token":1,"cmd":"c"})",
      R"({"token":"t"})",
      R"({"token":"t","cmd":5})",
      R"({"token":"t","cmd":"c","args":{},"bytes":""})",
      R"({"token":"t","cmd":"c","bytes":5})",
      R"({"token":"t","cmd":"c","bytes":"@@@"})",
      R"({"token":"t","cmd":"c","headers":[]})",
      R"({"token":"t","cmd":"c","headers":{"a":1}})",
  };
  for (const char* c : cases) EXPECT_FALSE(read_message(c)) << c;
}

TEST(WebKitBridge, RepliesAreOneJsonText) {
  // These compare exact text, so member order and the absence of spaces are checked too.
  EXPECT_EQ(reply_text(true, Json::parse(R"({"connect":false})")), R"({"ok":true,"value":{"connect":false}})");
  EXPECT_EQ(reply_text(false, Json("Command x not found")), R"({"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(reply_text(true, Json(nullptr)), R"({"ok":true,"value":null})");
  // Text that is not UTF-8 cannot cross into the page: the call is rejected instead.
  EXPECT_EQ(reply_text(true, Json(std::string("\xff\xfe"))),
            R"({"ok":false,"error":"The answer is not valid JSON text."})");
}

TEST(WebKitBridge, EventScriptsCarryTheTokenAndALiteralPayload) {
  auto script = event_script("abc123", "kvx-local-store-health", Json::parse(R"({"note":"a\u2028b","n":1})"));
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("window.__corvanta_deliver_abc123"), std::string::npos);
  EXPECT_NE(script->find(R"("kvx-local-store-health")"), std::string::npos);
  EXPECT_NE(script->find(R"(\u2028)"), std::string::npos);
  EXPECT_EQ(script->find("\xE2\x80\xA8"), std::string::npos);
  // The byte c3 opens a two-byte character that is never completed.
  EXPECT_FALSE(event_script("t", "e", Json(std::string("\xc3"))));
  // An event name is data too: quotes in it cannot end the string.
  auto odd = event_script("t", "a'\");x(", Json(nullptr));
  ASSERT_TRUE(odd);
  // Only the double quote gains a backslash, since the literal is written in double quotes and the
  // single one is harmless there.
  EXPECT_NE(odd->find(R"("a'\");x(")"), std::string::npos);
}

TEST(WebKitBridge, TheInjectedScriptIsBoundToOneWindowAndTheAppOrigin) {
  std::string a = bridge_script("tokA");
  // The quotes on both sides make this match the token variable, not the delivery function's name.
  EXPECT_NE(a.find("'tokA'"), std::string::npos);
  EXPECT_NE(a.find("__corvanta_deliver_tokA"), std::string::npos);
  EXPECT_EQ(a.find("TOKEN"), std::string::npos);
  EXPECT_NE(a.find("window.top !== window.self"), std::string::npos);
  EXPECT_NE(a.find("'corvanta:'"), std::string::npos);
  EXPECT_NE(new_token(), new_token());
  EXPECT_EQ(new_token().size(), 32u);
}

}  // namespace
}  // namespace corvanta::shell::webkit
