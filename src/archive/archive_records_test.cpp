/*
 * Checks the transaction records without running a transaction: id forms, strict JSON readers, the
 * version and protection rules, hashes, file checks and the table sets that `target` plans. The
 * plain tests push literal case tables through one function and compare the text from `error_of`,
 * where "<success>" stands for a result without an error. The `ArchiveFiles` tests share the
 * tables, scopes and data folder of the `Library` fixture, and take a real archive from
 * `prepare_archive` before they hash, write or restore it. Expected digests are computed from
 * built text, which holds the streamed hashes to the bytes a file would contain.
 */
#include "archive/archive_records.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/archive_test_fixture.hpp"
#include "platform/hash.hpp"
#include "store/store_show_archive.hpp"

namespace corvanta::archive_transaction {
namespace {

using testing::error_of;
using testing::Library;

// A text that does not parse is reported as a failure here and replaced by a default Json, so the
// caller never dereferences an error.
Json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

TEST(ArchiveIds, OnlyTheExactLowerCaseFormIsCanonical) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string v1 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::string bad(kInvalidId);
  struct Case {
    std::string text, expected;
  };
  // Several bad texts keep the right length of 36, so a length check alone would let them through:
  // "../" replaces the first three characters, "/" replaces the last, and the NUL replaces the
  // digit at index 10. The NUL case is built as a std::string because a C string would end there.
  for (const Case& c : std::vector<Case>{
           {id, "<success>"},
           {v1, "<success>"},
           {"0F8FAD5B-D9CB-469F-A165-70867728950E", bad},
           {"0f8fad5bd9cb469fa16570867728950e", bad},
           {"{" + id + "}", bad},
           {" " + id, bad},
           {id + " ", bad},
           {"", bad},
           {"../" + id.substr(3), bad},
           {id.substr(0, 35) + "/", bad},
           {std::string(id).replace(10, 1, std::string(1, '\0')), bad},
           {"..", bad},
       }) {
    EXPECT_EQ(error_of(canonical(c.text)), c.expected) << c.text;
    // The folder lookup has to refuse with the same text as `canonical`, so no path is ever formed
    // from an id such as "..".
    EXPECT_EQ(error_of(folder("/data", c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(*folder("/data", id), "/data/local-first-archive-" + id);
}

// A supported combination to bend: version 2 with `recovery`, not restoring. Each hash member
// repeats its own letter 64 times, the length of a SHA-256 in hex, so two members swapped in
// writing or reading would break equality.
Intent sample_intent() {
  return Intent{.version = 2, .id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                .rollback = "local-first-rollback-6ba7b810-9dad-41d1-80b4-00c04fd430c8",
                .recovery = std::string(64, 'a'), .layout = std::string(64, 'b'),
                .before = std::string(64, 'c'), .after = std::string(64, 'd'),
                .archive = std::string(64, 'e')};
}

TEST(ArchiveIntent, AbsentOptionalsAreLeftOutAndTheReadersAreStrict) {
  Intent v1 = sample_intent();
  v1.version = 1;
  v1.recovery.reset();
  const std::string text = json::compact(to_json(v1));
  EXPECT_EQ(text.find("recovery"), std::string::npos);
  EXPECT_EQ(text.find("restore_from"), std::string::npos);
  Intent back = *read_intent(parse(text));
  EXPECT_EQ(back, v1);
  EXPECT_EQ(hash(back), hash(v1));
  EXPECT_EQ(hash(v1), hash::sha256_hex(text));

  // The writer leaves an absent optional out, but the reader also has to take an explicit null as
  // absent, so both spellings give an equal Intent.
  Json with_nulls = to_json(v1);
  with_nulls["recovery"] = nullptr;
  with_nulls["restore_from"] = nullptr;
  EXPECT_EQ(*read_intent(with_nulls), v1);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string base = json::compact(to_json(sample_intent()));
  // The object's text without its outer braces, so that a case can splice members in before
  // closing it again.
  const std::string body = base.substr(1, base.size() - 2);
  // The repeated `id` must survive `json::parse`, or the reader could not report it. The mistyped
  // case cuts up to the first comma, which drops `"version":2`, and puts the string "2" in its
  // place; this works only while `version` is written first.
  for (const Case& c : std::vector<Case>{
           {"unknown member", "{" + body + ",\"extra\":1}", "unknown field `extra`"},
           {"repeated member", "{" + body + ",\"id\":\"x\"}", "duplicate field `id`"},
           {"missing member", R"({"version":2})", "missing field `id`"},
           {"mistyped", "{\"version\":\"2\"," + body.substr(body.find(",") + 1) + "}", "invalid type"},
       }) {
    auto r = read_intent(parse(c.text));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(ArchiveIntent, TheVersionTableDecidesWhatIsSupported) {
  struct Case {
    std::uint32_t version;
    bool recovery, restoring, restore_from, supported;
  };
  // Each refused row breaks one rule where it can: {2, true, false, true} names a `restore_from`
  // without restoring, {3, true, true, true} is a delete that restores, and {4, true, false,
  // false} would pass if its version were 2.
  for (const Case& c : std::vector<Case>{
           {1, false, false, false, true}, {1, false, true, true, true},
           {1, true, false, false, false}, {1, false, true, false, false},
           {2, true, false, false, true},  {2, true, true, true, true},
           {2, false, false, false, false}, {2, true, false, true, false},
           {3, true, false, false, true},  {3, true, true, true, false},
           {3, false, false, false, false}, {4, true, false, false, false},
           {0, false, false, false, false},
       }) {
    Intent intent = sample_intent();
    intent.version = c.version;
    // The sample starts with `recovery` and without `restore_from`, so one flag takes a member
    // away while the other adds one.
    if (!c.recovery) intent.recovery.reset();
    intent.restoring = c.restoring;
    if (c.restore_from) intent.restore_from = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(supported(intent), c.supported)
        << c.version << c.recovery << c.restoring << c.restore_from;
  }
}

TEST(ArchiveIntent, GroupIntentsAreReadStrictlyToo) {
  GroupIntent group{.bulk = 1, .id = "0f8fad5b-d9cb-469f-a165-70867728950e", .rollback = "r",
                    .recovery = "h", .layout = "l", .before = "b", .after = "a",
                    .archives = {GroupShow{.id = "i", .show_id = "s", .archive = "x"}}};
  EXPECT_EQ(*read_group_intent(to_json(group)), group);
  Json extra = to_json(group);
  // Strictness has to reach into the elements of `archives`, not just the outer object.
  extra["archives"][0]["more"] = 1;
  EXPECT_TRUE(error_of(read_group_intent(extra)).starts_with("unknown field `more`"));
  Json no_recovery = to_json(group);
  // `recovery` is a plain string in a group, so a null is a type error here, while in an Intent it
  // reads as absent.
  no_recovery["recovery"] = nullptr;
  EXPECT_NE(error_of(read_group_intent(no_recovery)).find("invalid type"), std::string::npos);
}

TEST(ArchiveGuard, ProtectedShowsFollowEachRuleExactly) {
  const std::string no(kProtected);
  struct Case {
    const char* row;
    std::string expected;
  };
  // The fields are judged differently. `id` ignores case but not spaces, so "starter " passes,
  // while `title` ignores both, and only as a whole word, so "starters" passes. `session_kind`
  // must match in exact case. `starter_protected` protects with whatever value is present other
  // than false, even null, 0 or "no". `starter_role` protects once it is a non-empty string.
  // `name` counts even beside a harmless title, and a `show_code` that is a number is passed over.
  for (const Case& c : std::vector<Case>{
           {R"({"id":"Starter"})", no},
           {R"({"id":"STARTER"})", no},
           {R"({"id":"starter "})", "<success>"},
           {R"({"id":"s1","title":"  Starter  "})", no},
           {R"({"id":"s1","session_kind":"Freeplay"})", "<success>"},
           {R"({"id":"s1","session_kind":"freeplay"})", no},
           {R"({"id":"s1","starter_protected":false})", "<success>"},
           {R"({"id":"s1","starter_protected":null})", no},
           {R"({"id":"s1","starter_protected":0})", no},
           {R"({"id":"s1","starter_protected":"no"})", no},
           {R"({"id":"s1","starter_role":""})", "<success>"},
           {R"({"id":"s1","starter_role":"host"})", no},
           {R"({"id":"s1","title":"Quiz","name":"starter"})", no},
           {R"({"id":"s1","show_code":5})", "<success>"},
           {R"({"id":"s1","show_code":"STARTER"})", no},
           {R"({"id":"s1","title":"starters"})", "<success>"},
           {R"({"id":"s1"})", "<success>"},
       }) {
    EXPECT_EQ(error_of(guard_session(parse(c.row))), c.expected) << c.row;
  }
  // A row without an id fails too, but with a message of its own, so a damaged row is not mistaken
  // for a protected show.
  EXPECT_NE(error_of(guard_session(parse(R"({"title":"x"})"))), "<success>");
  EXPECT_NE(error_of(guard_session(parse(R"({"title":"x"})"))), no);
}

class ArchiveFiles : public Library {};

TEST_F(ArchiveFiles, HashesStreamTheSameBytesAsTheFiles) {
  auto prepared = store_show_archive::prepare_archive(tables(), scopes, "show-a");
  ASSERT_TRUE(prepared) << prepared.error();
  const Archive& archive = prepared->archive;
  const std::string bytes = store_show_archive::serialise(archive);
  EXPECT_EQ(archive_hash(archive, false), hash::sha256_hex(bytes));
  // The deleted form wraps the same bytes in a tagged array, so one show never has the same
  // fingerprint as an archive and as a delete.
  EXPECT_EQ(archive_hash(archive, true), hash::sha256_hex("[\"deleted-local-show\"," + bytes + "]"));
  EXPECT_NE(archive_hash(archive, true), archive_hash(archive, false));

  TableSet t = tables();
  Json whole = Json::object();
  for (const auto& [entity, rows] : t) whole[entity] = json::canonical(rows);
  EXPECT_EQ(hash(t), hash::sha256_hex(json::compact(whole)));

  ASSERT_TRUE(fs::make_dirs(data + "/a"));
  ASSERT_TRUE(write(data + "/a/show.json", archive));
  EXPECT_EQ(*fs::read_file(data + "/a/show.json"), bytes);
  auto back = read_archive_file(data + "/a/show.json");
  ASSERT_TRUE(back) << back.error();
  // Hashing what was read back shows that the round trip through the file loses nothing the
  // fingerprint covers.
  EXPECT_EQ(archive_hash(*back, false), archive_hash(archive, false));
  auto st = fs::lstat(data + "/a/show.json");
  EXPECT_EQ(st->mode & 0777, 0600u);
}

TEST_F(ArchiveFiles, LinksFoldersAndReceiptsAreJudgedByWhatTheyAre) {
  ASSERT_TRUE(fs::make_dirs(data + "/real"));
  ASSERT_TRUE(fs::create_exclusive(data + "/real/show.json", "{}"));
  ASSERT_EQ(::symlink((data + "/real").c_str(), (data + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((data + "/real/show.json").c_str(), (data + "/real/linked.json").c_str()), 0);
  EXPECT_EQ(error_of(real_directory(data + "/real")), "<success>");
  EXPECT_EQ(error_of(real_directory(data + "/link")), kRedirectedDir);
  EXPECT_EQ(error_of(real_directory(data + "/real/show.json")), kRedirectedDir);
  EXPECT_NE(error_of(real_directory(data + "/missing")), "<success>");
  // The link leads to a regular file with valid JSON, so the refusal can only come from looking at
  // the entry itself. "{}" passes below because `read_value` asks for JSON, not for a complete
  // Archive.
  EXPECT_EQ(error_of(read_value(data + "/real/linked.json")), kNotRegularFile);
  EXPECT_EQ(error_of(read_value(data + "/real")), kNotRegularFile);
  EXPECT_EQ(error_of(read_value(data + "/real/show.json")), "<success>");

  // No entry is a success holding an empty optional; an entry of the wrong kind is an error and
  // must not pass for "never restored".
  auto none = restored_receipt(data + "/real");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(fs::make_dirs(data + "/real/restored.json"));
  EXPECT_EQ(error_of(restored_receipt(data + "/real")), kInvalidRestored);
}

TEST_F(ArchiveFiles, TargetRemovesOrRestoresExactlyTheShow) {
  const TableSet before = tables();
  auto prepared = store_show_archive::prepare_archive(before, scopes, "show-a");
  ASSERT_TRUE(prepared);
  auto after = target(before, scopes, prepared->archive, false);
  ASSERT_TRUE(after) << after.error();
  // `target` splits the tables again and has to arrive at the same remainder as `prepare_archive`.
  // The show owns one of three GameLog rows, hence 2 here and 3 after the restore.
  EXPECT_EQ(hash(*after), hash(prepared->remaining));
  EXPECT_EQ(after->at("GameLog").size(), 2u);

  auto restored = target(*after, scopes, prepared->archive, true);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("GameLog").size(), 3u);

  // The show gained a row since show.json was written.
  TableSet grown = before;
  grown["GameLog"].push_back(Json{{"id", "log-new"}, {"game_session_id", "show-a"}});
  EXPECT_EQ(error_of(target(grown, scopes, prepared->archive, false)), kShowChanged);

  // Restoring into a library that holds a record id of the archive.
  EXPECT_NE(error_of(target(before, scopes, prepared->archive, true)).find("Restore would overwrite"),
            std::string::npos);

  // Restoring while the library meanwhile holds rows placed by the restored show's id.
  TableSet owned = *after;
  // The new row's id clashes with nothing in the archive, but its `game_session_id` names the show
  // being restored, so merging would hand an existing row to that show.
  owned["Message"].push_back(Json{{"id", "msg-other"}, {"game_session_id", "show-a"}});
  EXPECT_EQ(error_of(target(owned, scopes, prepared->archive, true)), kOwnershipChange);

  // A protected show is refused before anything is planned.
  Archive starter = prepared->archive;
  // The changed row also no longer matches the show in `before`, so receiving the protection text
  // shows that the guard runs ahead of the comparison.
  starter.records["GameSession"][0]["starter_role"] = "host";
  EXPECT_EQ(error_of(target(before, scopes, starter, false)), kProtected);
}

}  // namespace
}  // namespace corvanta::archive_transaction
