/*
 * Pins down the text, the hash and the reading of the activation marker, layout.json in the
 * storage root. The first test works on strings alone. The others put an entry at the marker's
 * path and then ask active_marker, required_entities or ensure_required about the root. Error
 * texts are compared in full except for JSON syntax errors, so rewording a message fails these
 * tests.
 */
#include "storage/active_layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/hash.hpp"
#include "recovery/stage_test_fixture.hpp"

namespace corvanta::store_split_stage::testing {
namespace {

// A valid folder name, a fixed prefix followed by a UUID. Cases below append to it to get names
// that must be refused.
constexpr const char* kBackup = "local-first-before-split-0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a";

// Team is given first, yet both written forms list GameSession first: initial_entities is an
// ordered std::set, so the order of insertion never reaches the text or the hash.
ActiveLayout sample_layout() {
  ActiveLayout layout;
  layout.backup_folder = kBackup;
  layout.initial_entities = {"Team", "GameSession"};
  return layout;
}

TEST(ActiveLayoutForms, FileAndHashFormsAreFixed) {
  const ActiveLayout layout = sample_layout();
  // The file form is indented by two spaces and ends at the brace, without a newline.
  EXPECT_EQ(file_form(layout),
            "{\n  \"version\": 2,\n  \"state\": \"active\",\n  \"backup_folder\": \"" + std::string(kBackup) +
                "\",\n  \"initial_entities\": [\n    \"GameSession\",\n    \"Team\"\n  ]\n}");
  const std::string compact = "{\"version\":2,\"state\":\"active\",\"backup_folder\":\"" + std::string(kBackup) +
                              "\",\"initial_entities\":[\"GameSession\",\"Team\"]}";
  // The hash covers this compact text and not the bytes of the file, so the file's indentation
  // does not enter it.
  EXPECT_EQ(hash_form(layout), compact);
  EXPECT_EQ(layout_hash(layout), hash::sha256_hex(compact));

  ActiveLayout empty = layout;
  empty.initial_entities.clear();
  // An empty set stays on one line as [] instead of opening an indented list.
  EXPECT_TRUE(file_form(empty).ends_with("\"initial_entities\": []\n}"));
  EXPECT_EQ(*parse_layout(file_form(layout)), layout);
}

class MarkerTest : public DataDir {
 public:
  void SetUp() override {
    DataDir::SetUp();
    ASSERT_TRUE(fs::make_dirs(root));
  }
  // Replaces the whole file, so the cases of a table can follow each other without cleaning up.
  void marker(const std::string& text) { put(in_root("layout.json"), text); }
};

TEST_F(MarkerTest, MarkerReadingTable) {
  // The valid backup_folder member, spliced into the cases that test some other member.
  const std::string b = std::string("\"backup_folder\":\"") + kBackup + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // An object of the right shape with an unacceptable value gets the general message, as version 3
  // does. A missing, repeated or wrongly typed field is named instead, as with version "2" given
  // as a string.
  const std::vector<Case> cases = {
      {"members in any order, extra key",
       "{\"initial_entities\":[\"Team\",\"Team\"],\"extra\":1,\"state\":\"active\"," + b + ",\"version\":2}", ""},
      {"braced upper-case uuid", R"({"version":2,"state":"active","backup_folder":"local-first-before-split-{0B6F3C1E-6A55-4D8E-9F7A-2F4C1D2E3B4A}","initial_entities":[]})", ""},
      {"version 3", "{\"version\":3,\"state\":\"active\"," + b + ",\"initial_entities\":[]}",
       "Invalid active storage marker."},
      {"not active", "{\"version\":2,\"state\":\"staged\"," + b + ",\"initial_entities\":[]}",
       "Invalid active storage marker."},
      {"suffix not a uuid",
       R"({"version":2,"state":"active","backup_folder":"local-first-before-split-x","initial_entities":[]})",
       "Invalid active storage marker."},
      {"uuid with trailing data",
       "{\"version\":2,\"state\":\"active\",\"backup_folder\":\"" + std::string(kBackup) + "x\",\"initial_entities\":[]}",
       "Invalid active storage marker."},
      {"a path out of the data folder",
       R"({"version":2,"state":"active","backup_folder":"local-first-before-split-0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a/../../etc","initial_entities":[]})",
       "Invalid active storage marker."},
      {"NUL inside",
       "{\"version\":2,\"state\":\"active\",\"backup_folder\":\"" + std::string(kBackup) + "\\u0000\",\"initial_entities\":[]}",
       "Invalid active storage marker."},
      {"no initial_entities", "{\"version\":2,\"state\":\"active\"," + b + "}", "missing field `initial_entities`"},
      {"the staging marker",
       staging_marker(StagingCounts{1, 2, 3}), "missing field `backup_folder`"},
      {"repeated field", "{\"version\":2,\"version\":2,\"state\":\"active\"," + b + ",\"initial_entities\":[]}",
       "duplicate field `version`"},
      {"wrong type", "{\"version\":\"2\",\"state\":\"active\"," + b + ",\"initial_entities\":[]}",
       "invalid type: string \"2\", expected u32"},
      {"trailing data", "{\"version\":2,\"state\":\"active\"," + b + ",\"initial_entities\":[]} x", "<parse>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marker(c.text);
    auto got = active_marker(root);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else if (c.error == "<parse>") {
      EXPECT_FALSE(got);
      // Only the position phrase is checked here, since the rest of a syntax error's wording is
      // not part of what this table fixes.
      EXPECT_NE(error_of(got).find(" at line "), std::string::npos) << error_of(got);
    } else {
      EXPECT_EQ(error_of(got), c.error);
    }
  }
  // Repeated names are accepted and collapse in the set: ["Team","Team"] reads back as {"Team"}.
  marker("{\"initial_entities\":[\"Team\",\"Team\"],\"state\":\"active\"," + b + ",\"version\":2}");
  EXPECT_EQ(active_marker(root)->initial_entities, std::set<std::string>{"Team"});
}

// The marker is read where it lies and only as a plain file of a marker's size; anything else in
// its place answers at once, with the marker's own message.
TEST_F(MarkerTest, AnythingButAPlainMarkerFileIsNoMarker) {
  const std::string good = file_form(sample_layout());
  // The copy lies outside the root and holds valid bytes, so the link to it can be refused only
  // for being a link.
  const std::string copy = data + "/copy-of-layout.json";
  put(copy, good);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
  };
  // Opening a FIFO without a writer can block, and /dev/zero never ends, so a reader that trusted
  // the path could hang here instead of failing. The padding is 5 << 20 = 5242880 newlines, which
  // JSON allows as white space, leaving the size as the only ground for refusal.
  const std::vector<Case> cases = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"a link to a valid marker", [&](const std::string& p) { ASSERT_EQ(::symlink(copy.c_str(), p.c_str()), 0); }},
      {"a dangling link", [&](const std::string& p) { ASSERT_EQ(::symlink("gone.json", p.c_str()), 0); }},
      {"a folder", [](const std::string& p) { ASSERT_TRUE(fs::make_dirs(p)); }},
      {"a valid marker padded past any marker's size",
       [&](const std::string& p) { put(p, good + std::string(std::size_t{5} << 20, '\n')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry of the previous case has to go first: mkfifo and symlink fail on a name that
    // exists.
    const std::string path = in_root("layout.json");
    (void)fs::remove_all(path);
    c.arrange(path);
    EXPECT_EQ(error_of(active_marker(root)), "Partitioned storage has no valid activation marker.");
  }
  // The same bytes in a plain file are the marker.
  (void)fs::remove_all(in_root("layout.json"));
  marker(good);
  // A failed reading becomes a default layout, which differs from the sample and so shows up as a
  // mismatch.
  EXPECT_EQ(active_marker(root).value_or(ActiveLayout{}), sample_layout());
}

TEST_F(MarkerTest, RequiredEntitiesFollowTheMarker) {
  // No marker: nothing required.
  auto none = required_entities(root);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // Only an absent marker means that nothing is required. A folder in its place is an error, so a
  // damaged marker cannot switch the requirement off.
  ASSERT_TRUE(fs::make_dirs(in_root("layout.json")));
  EXPECT_EQ(error_of(required_entities(root)), "Partitioned storage has no valid activation marker.");
  ASSERT_TRUE(fs::remove_all(in_root("layout.json")));

  marker(file_form(sample_layout()));
  EXPECT_EQ(*required_entities(root), (std::set<std::string>{"GameSession", "Team"}));
  const std::set<std::string> required = {"GameSession", "Team"};
  // The entity is required but has no file yet. The empty table written next is enough to satisfy
  // the check.
  EXPECT_EQ(error_of(ensure_required(root, "GameSession", Scope::Global, required)),
            "Saved data GameSession is missing from the active partitioned layout.");
  put(in_root("global/GameSession.json"), "[]");
  EXPECT_TRUE(ensure_required(root, "GameSession", Scope::Global, required));
  // A show-scoped entity is required through its manifest, not a global file.
  put(in_root("global/Team.json"), "[]");
  EXPECT_EQ(error_of(ensure_required(root, "Team", Scope::ByGameSession, required)),
            "Saved data Team is missing from the active partitioned layout.");
  // AppSettings has no file either, but it is not in the required set, so its absence is accepted.
  EXPECT_TRUE(ensure_required(root, "AppSettings", Scope::Global, required));
}

}  // namespace
}  // namespace corvanta::store_split_stage::testing
