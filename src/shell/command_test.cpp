/*
 * Checks how a Call reads arguments from JSON and bytes payloads, down to the exact fault texts,
 * and how the catalogue registers and finds commands. The Call tests build their calls through a
 * fixture and read them directly, so no handler, router or event loop takes part.
 */
#include "shell/command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

#include "shell/headless_shell.hpp"

namespace corvanta::command {
namespace {

// A shell that is never run: the handle only needs something to point at.
struct Fixture {
  // The headless shell is built on the two ends of a fresh pipe, so the tests leave the process's
  // own input and output alone.
  Fixture() {
    if (pipe(fds) != 0) std::abort();
    shell = std::make_unique<shell::HeadlessShell>(fds[0], fds[1]);
    app = std::make_unique<AppHandle>(*shell, AppIdentity{"com.corvanta.test", "Corvanta", "0"});
  }
  // The order matters: the handle refers to the shell, and the shell was given the descriptors.
  // Members would be destroyed only after this body, so without the resets the pipe would close
  // under a living shell.
  ~Fixture() {
    app.reset();
    shell.reset();
    close(fds[0]);
    close(fds[1]);
  }
  // The Call keeps a reference to the fixture's handle, so the fixture must outlive it.
  Call call(const std::string& name, std::variant<Json, shell::Bytes> payload) {
    shell::Invocation inv;
    inv.command = name;
    inv.payload = std::move(payload);
    inv.window = "main";
    // Call::promise() dereferences its pointer unchecked, so even a call that nobody answers gets
    // a promise; this one ignores its outcome.
    inv.promise = std::make_shared<shell::Promise>([](bool, const Json&) {});
    return Call(*app, std::move(inv));
  }
  int fds[2];
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<AppHandle> app;
};

// Null and a missing key give the same empty optional, but a present value of the wrong type is
// still a fault, not an absent value.
TEST(Call, OptionalArgumentsTreatNullAsAbsent) {
  Fixture f;
  auto call = f.call("cmd", Json{{"retry", nullptr}, {"kind", "x"}});
  EXPECT_EQ(call.opt<bool>("retry").value(), std::nullopt);
  EXPECT_EQ(call.opt<bool>("missing").value(), std::nullopt);
  EXPECT_EQ(call.opt<std::string>("kind").value(), std::optional<std::string>("x"));
  auto wrong = call.opt<bool>("kind");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid args `kind` for command `cmd`: invalid type: string \"x\", expected a boolean");
}

// Null counts as a present value, so the type's reader decides: Json takes it, while a list or a
// double reports "invalid type". Only a key that is not there gives the "missing required key"
// text.
TEST(Call, RequiredJsonValueAcceptsNullOtherTypesDoNot) {
  Fixture f;
  auto call = f.call("cmd", Json{{"message", nullptr}, {"labels", nullptr}, {"width", nullptr}});
  EXPECT_TRUE(call.arg<Json>("message").value().is_null());
  EXPECT_EQ(call.arg<std::vector<std::string>>("labels").error(),
            "invalid args `labels` for command `cmd`: invalid type: null, expected a sequence");
  EXPECT_EQ(call.arg<double>("width").error(), "invalid args `width` for command `cmd`: invalid type: null, expected f64");
  EXPECT_EQ(call.arg<Json>("absent").error(),
            "invalid args `absent` for command `cmd`: command cmd missing required key absent");
}

// The requested type decides, not the way the number is written: 3 reads as the double 3.0 and as
// the unsigned 3, while -1 is refused for an unsigned type. One wrong element, the 2 among
// strings, fails the whole list.
TEST(Call, NumbersAndListsAreReadByTheirKind) {
  Fixture f;
  auto call = f.call("cmd", Json::parse(R"({"n":1.5,"u":3,"neg":-1,"list":["a",2]})"));
  EXPECT_EQ(call.arg<double>("n").value(), 1.5);
  EXPECT_EQ(call.arg<double>("u").value(), 3.0);
  EXPECT_EQ(call.arg<uint64_t>("u").value(), 3u);
  EXPECT_EQ(call.arg<uint64_t>("neg").error(),
            "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected u64");
  EXPECT_FALSE(call.arg<std::vector<std::string>>("list"));
}

// Even an optional argument fails here, because lookup refuses a bytes payload before it considers
// whether the key is missing.
TEST(Call, EveryKeyOfABytesPayloadIsAFault) {
  Fixture f;
  auto call = f.call("native_media_write_bytes", shell::Bytes("raw"));
  ASSERT_NE(call.bytes(), nullptr);
  EXPECT_EQ(*call.bytes(), "raw");
  EXPECT_EQ(call.opt<bool>("x").error(),
            "invalid args `x` for command `native_media_write_bytes`: command native_media_write_bytes expected "
            "a value for key x but the IPC call used a bytes payload");
}

// Parsed with the project's own json::parse, since the duplicate is settled there, before a Call
// sees the payload.
TEST(Call, AKeySentTwiceCountsOnceLastWins) {
  Fixture f;
  auto parsed = json::parse(R"({"active":true,"active":false})");
  ASSERT_TRUE(parsed);
  auto call = f.call("cmd", *parsed);
  EXPECT_EQ(call.arg<bool>("active").value(), false);
}

// Differences in case, a space at either end, a name one letter short and the empty name must all
// miss.
TEST(Catalogue, FindsOnlyExactNames) {
  Catalogue c;
  c.add("native_playback_set", Kind::Router, [](Call&) { return nothing(); });
  EXPECT_NE(c.find("native_playback_set"), nullptr);
  for (auto name : {"Native_playback_set", "native_playback_set ", " native_playback_set", "native_playback_se", ""})
    EXPECT_EQ(c.find(name), nullptr) << name;
}

TEST(Catalogue, ABlockingCommandIsAnAsyncCommandMarkedAsBlocking) {
  Catalogue c;
  c.add("native_plain", Kind::Async, [](Call&) { return nothing(); });
  c.add_blocking("native_store_work", [](Call&) { return nothing(); });
  ASSERT_NE(c.find("native_plain"), nullptr);
  ASSERT_NE(c.find("native_store_work"), nullptr);
  EXPECT_EQ(c.find("native_plain")->kind, Kind::Async);
  EXPECT_FALSE(c.find("native_plain")->blocks);
  EXPECT_EQ(c.find("native_store_work")->kind, Kind::Async);
  EXPECT_TRUE(c.find("native_store_work")->blocks);
  // The refused duplicate must leave the first registration as it was: add throws before
  // add_blocking reaches the flag, so blocks stays false.
  EXPECT_THROW(c.add_blocking("native_plain", [](Call&) { return nothing(); }), std::logic_error);
  EXPECT_FALSE(c.find("native_plain")->blocks);
}

}  // namespace
}  // namespace corvanta::command
