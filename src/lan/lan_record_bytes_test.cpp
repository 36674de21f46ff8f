// The Local Wi-Fi status as the windows receive it, and the requests they send, pinned as
// literals: member names, order, null for what is not set, and the readers' refusals.
#include <gtest/gtest.h>

#include "lan/local_wifi.hpp"
#include "platform/json.hpp"

namespace corvanta::local_wifi {
namespace {

// Three states of one record are checked: never started, running, and ended with its session id
// and port still set. The stopped and ended rows show that an empty address list is written as [],
// while an unset id or port is written as null.
TEST(LanRecordBytes, Status) {
  LanStatus running;
  running.running = true;
  // Covers both sides of string escaping: the two bytes C3 A9 (é) must come out as raw UTF-8,
  // while the quote, backslash and newline must each come out as a two-character escape.
  running.session_id = "show-\xC3\xA9\"\\\n";
  running.port = 8787;
  running.addresses = {"192.168.1.20", "10.0.0.2"};
  LanStatus ended = running;
  ended.running = false;
  ended.addresses.clear();
  const struct {
    const char* name;
    LanStatus status;
    std::string_view bytes;
  } cases[] = {
      {"stopped", LanStatus{}, R"({"running":false,"sessionId":null,"port":null,"addresses":[]})"},
      {"running", running,
       R"({"running":true,"sessionId":"show-é\"\\\n","port":8787,"addresses":["192.168.1.20","10.0.0.2"]})"},
      {"ended by itself", ended, R"({"running":false,"sessionId":"show-é\"\\\n","port":8787,"addresses":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.status.to_json()), c.bytes) << c.name;
}

// Parsing is expected to succeed even for the refusal cases, so the errors compared below come
// from T::read. This also means a repeated key must survive json::parse, or the duplicate field
// cases could not be reported.
template <class T>
Result<T> read_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return T::read(*v);
}

TEST(LanRecordBytes, RequestsReadObjectsAndArrays) {
  auto start = read_text<StartRequest>(R"({"port":9000,"sessionId":"s\u00e9","other":1})");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->session_id, "s\xC3\xA9");
  EXPECT_EQ(start->port, 9000);
  // In array form values go by position, session id first. The port may be left off the end and
  // then reads as nullopt.
  auto start_array = read_text<StartRequest>(R"(["s"])");
  ASSERT_TRUE(start_array) << start_array.error();
  EXPECT_EQ(start_array->port, std::nullopt);

  auto address = read_text<AddressRequest>(R"(["10.0.0.2"])");
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->address, "10.0.0.2");

  // `data` is carried as arbitrary JSON and must keep its key order: b stays ahead of a.
  auto reply = read_text<ReplyRequest>(R"({"id":"r1","status":200,"data":{"b":1,"a":[null]}})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, "r1");
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::compact(reply->data), R"({"b":1,"a":[null]})");
  // An explicit null counts as a value for `data`; leaving the key out is refused in the cases
  // below.
  auto reply_array = read_text<ReplyRequest>(R"(["r2",404,null])");
  ASSERT_TRUE(reply_array) << reply_array.error();
  EXPECT_TRUE(reply_array->data.is_null());
}

TEST(LanRecordBytes, RequestRefusals) {
  // A u16 ends at 65535, so 70000 is an invalid value, while "80" is an invalid type because
  // strings are not converted.
  const struct {
    const char* text;
    const char* error;
  } start_cases[] = {
      {R"({})", "missing field `sessionId`"},
      {R"({"sessionId":1})", "invalid type: integer `1`, expected a string"},
      {R"({"sessionId":"s","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"sessionId":"s","port":"80"})", R"(invalid type: string "80", expected u16)"},
      {R"({"sessionId":"s","sessionId":"t"})", "duplicate field `sessionId`"},
      {R"([])", "invalid length 0, expected struct StartRequest with 2 elements"},
      {R"(["s",1,2])", "invalid length 3, expected struct StartRequest with 2 elements"},
      {R"("s")", R"(invalid type: string "s", expected struct StartRequest)"},
  };
  for (const auto& c : start_cases) {
    auto r = read_text<StartRequest>(c.text);
    // ASSERT ends the test here if a read succeeds, so error() is only called on a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The unknown key `addr` is not itself reported; the refusal names the absent `address`.
  const struct {
    const char* text;
    const char* error;
  } address_cases[] = {
      {R"({"addr":"x"})", "missing field `address`"},
      {R"([null])", "invalid type: null, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected struct AddressRequest with 1 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct AddressRequest"},
  };
  for (const auto& c : address_cases) {
    auto r = read_text<AddressRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A status of 2.0 is refused by type although it is whole, and -1 by value. A short array
  // reports its length, where a short object names the missing field.
  const struct {
    const char* text;
    const char* error;
  } reply_cases[] = {
      {R"({"id":"r","status":200})", "missing field `data`"},
      {R"({"id":"r","data":1})", "missing field `status`"},
      {R"({"id":"r","status":-1,"data":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"r","status":2.0,"data":1})", "invalid type: floating point `2.0`, expected u16"},
      {R"(["r",200])", "invalid length 2, expected struct ReplyRequest with 3 elements"},
      {R"({"id":"r","status":200,"data":1,"data":2})", "duplicate field `data`"},
  };
  for (const auto& c : reply_cases) {
    auto r = read_text<ReplyRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvanta::local_wifi
