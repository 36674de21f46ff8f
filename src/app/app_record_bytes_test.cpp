// The start-up check's progress as the web application receives it, pinned as literals.
#include <gtest/gtest.h>

#include "app/startup_state.hpp"
#include "platform/json.hpp"

namespace corvanta {
namespace {

// The comparison is on the exact string, so a change in key order or number format fails here, as
// does dropping an unset field instead of printing null.
TEST(AppRecordBytes, StartupProgress) {
  StartupProgress failed;
  failed.phase = "error";
  // The accented letter is given as its two UTF-8 bytes and expected back unescaped, while the
  // quotes, the backslash and the newline must come back escaped.
  failed.detail = "Checking \"Team\" \\ Caf\xC3\xA9\n";
  failed.checked = 3;
  // The largest unsigned 64-bit value, 2^64 - 1. It must print digit for digit; a detour through a
  // double would round it up to 18446744073709551616.
  failed.total = 18446744073709551615u;
  failed.bytes = 4096;
  failed.error = "Corvanta cannot save in /m/\xE2\x98\x95: Permission denied. Allow folder access and retry.";
  failed.warnings = {{"/m/Sound Effects/a\x01.mp3", "a\x01.mp3", "bad \"header\""}, {"", "", ""}};
  failed.repair_entity = "\xC3\x89quipe";
  StartupProgress ready;
  ready.phase = "ready";
  // Cleared explicitly because a fresh StartupProgress already carries the waiting text seen in
  // the initial case.
  ready.detail = "";
  const struct {
    const char* name;
    StartupProgress progress;
    std::string_view bytes;
  } cases[] = {
      {"initial", StartupProgress{},
       R"({"phase":"idle","detail":"Waiting to prepare this computer","checked":0,"total":0,"bytes":0,)"
       R"("error":null,"warnings":[],"repairEntity":null})"},
      {"failed with warnings", failed,
       R"({"phase":"error","detail":"Checking \"Team\" \\ Café\n","checked":3,"total":18446744073709551615,)"
       R"("bytes":4096,"error":"Corvanta cannot save in /m/☕: Permission denied. Allow folder access and retry.",)"
       R"("warnings":[{"path":"/m/Sound Effects/a\u0001.mp3","name":"a\u0001.mp3","message":"bad \"header\""},)"
       R"({"path":"","name":"","message":""}],"repairEntity":"Équipe"})"},
      {"ready", ready,
       R"({"phase":"ready","detail":"","checked":0,"total":0,"bytes":0,"error":null,"warnings":[],)"
       R"("repairEntity":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(to_json(c.progress)), c.bytes) << c.name;
  EXPECT_EQ(json::compact(to_json(StartupMediaWarning{"/p", "n", "m\t"})),
            R"({"path":"/p","name":"n","message":"m\t"})");
}

}  // namespace
}  // namespace corvanta
