/*
 * Checks the index as bytes on disk, as a cached snapshot and as a lookup table, then the
 * provenance records kept in the same map. Most of the index tests go through write_map and
 * read_map against real files, and look at the folder afterwards to see what was replaced, moved
 * or left alone. Where the order of system calls or a failing call matters, a FaultFs is scoped
 * around a single write_map. Cases that could hang or must die midway run in a child process,
 * whose exit code carries the verdict back.
 */
#include "media/media_index.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/media_provenance.hpp"
#include "media/media_test_fixture.hpp"
#include "platform/fs_fault.hpp"

namespace corvanta::media {
namespace {

using testing::put;
using testing::slurp;
using testing::reset_process_state;
using testing::in_child;
using ::testing::HasSubstr;

class Index : public testing::MediaFixture {};

TEST_F(Index, WrittenInItsExactForm) {
  IndexMap index{{"url::https://x/a.mp3", "Game Media/a.mp3"},
                 {"asset::s/\"q\"\\b", "SFX/\u00e9\t\x01.mp3"}};
  ASSERT_TRUE(write_map(app(), index));
  EXPECT_EQ(slurp(index_path()),
            "{\n"
            "  \"asset::s/\\\"q\\\"\\\\b\": \"SFX/\u00e9\\t\\u0001.mp3\",\n"
            "  \"url::https://x/a.mp3\": \"Game Media/a.mp3\"\n"
            "}");
  EXPECT_EQ(std::filesystem::status(index_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(parse_index(slurp(index_path())), index);
  // An empty map takes an early return in serialize_index; the general path would put a line break
  // between the braces.
  ASSERT_TRUE(write_map(app(), {}));
  EXPECT_EQ(slurp(index_path()), "{}");
}

TEST_F(Index, ContentThatIsNotAnObjectOfStringsReadsAsEmpty) {
  // One bad member drops the whole index, so the good "url::a" in the first text must not survive.
  // The empty text never reaches parse_index: an empty file has no stamp, and read_through_cache
  // stops there.
  const std::vector<std::string> bad{
      R"({"url::a":"x","b":1})", R"(["a"])", R"("a")", "", "{", R"({"a":"x"} {})", R"({"a":null})",
      R"({"a":{"b":"c"}})", "\xff",
  };
  for (const std::string& text : bad) {
    reset_process_state();
    put(index_path(), text);
    EXPECT_TRUE(read_map_snapshot(app(), media())->empty()) << text;
  }
  // Rejected texts never enter the cache, since the entry is assigned only after a successful
  // parse. The blank and the newline around the object are accepted.
  put(index_path(), " {\"a\":\"1\",\"a\":\"2\"}\n");
  EXPECT_EQ(read_map(app(), media()), (IndexMap{{"a", "2"}}));  // a later duplicate wins
  // The cache still holds the parse of the removed file, but it is consulted only after the file
  // has been opened and stamped, so it cannot answer for a missing one.
  std::filesystem::remove(index_path());
  EXPECT_TRUE(read_map_snapshot(app(), media())->empty());
}

TEST_F(Index, AWriteIsSeenThroughTheCache) {
  ASSERT_TRUE(write_map(app(), {{"a", "1"}}));
  Snapshot before = read_map_snapshot(app(), media());
  // Compares the two shared pointers, not the maps, so an equal but separately parsed index would
  // fail here.
  EXPECT_EQ(before, read_map_snapshot(app(), media()));  // shared, not parsed again
  // write_map leaves the cache alone; the renamed file has a new inode, so the stamp differs and
  // the next read parses it. The old map lives on through the pointer held in `before`.
  ASSERT_TRUE(write_map(app(), {{"a", "2"}}));
  EXPECT_EQ(read_map_snapshot(app(), media())->at("a"), "2");
  EXPECT_EQ(before->at("a"), "1");  // a published snapshot never changes

  // Another writer replacing the file is noticed by its stamp.
  std::string temp = index_path() + ".other";
  put(temp, R"({"a":"3"})");
  std::filesystem::rename(temp, index_path());
  EXPECT_EQ(read_map_snapshot(app(), media())->at("a"), "3");
}

TEST_F(Index, LegacyCopyOnlyForProductionAndOnlyUntilThePrivateFileExists) {
  put(in_media(".corvanta-media-map.json"), R"({"url::https://x/old.mp3":"Game Media/old.mp3"})");
  // The private file is missing and app() carries the production identifier, the two conditions
  // for reading the copy in the media folder.
  EXPECT_EQ(read_map(app(), media()).size(), 1u);

  AppHandle edition(headless(), AppIdentity{"com.corvanta.desktop.edition", "Corvanta Stage", "0"});
  EXPECT_TRUE(read_map_snapshot(edition, media())->empty());

  // write_map stores just what it is given and merges nothing. Once the private file exists the
  // legacy entries are out of sight, so a caller that wants to keep them has to start from
  // read_map.
  ASSERT_TRUE(write_map(app(), {{"new", "x"}}));
  EXPECT_EQ(read_map(app(), media()), (IndexMap{{"new", "x"}}));
  EXPECT_TRUE(std::filesystem::exists(in_media(".corvanta-media-map.json")));  // never removed
}

TEST_F(Index, WriteSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
  ASSERT_TRUE(write_map(app(), {}));  // the folders exist: only the write itself is recorded
  fs::FaultFs faults;
  {
    fs::ScopedFs scoped(faults);
    // The index already on disk is a valid `{}`, so nothing is set aside; otherwise that rename
    // would show up as a fourth call.
    ASSERT_TRUE(write_map(app(), {{"a", "1"}}));
  }
  std::string dir = fs::parent_dir(index_path());
  auto calls = faults.calls_of({fs::Op::fsync, fs::Op::rename});
  ASSERT_EQ(calls.size(), 3u);
  const std::string staged = calls[0].path;
  // The two dots are right: the staged name puts a dot before the index's own name, which already
  // begins with one.
  EXPECT_THAT(staged, ::testing::StartsWith(dir + "/..corvanta-media-map.json.tmp-"));
  // Syncing the data before the rename keeps the index name from pointing at unwritten bytes after
  // a crash; syncing the folder last makes the rename itself durable.
  EXPECT_EQ(calls[0], (fs::Call{fs::Op::fsync, staged, ""}));
  EXPECT_EQ(calls[1], (fs::Call{fs::Op::rename, staged, index_path()}));
  EXPECT_EQ(calls[2], (fs::Call{fs::Op::fsync, dir, ""}));
}

// Whatever an earlier write, a crash or a person left at the old fixed temporary name, the next
// write goes through and leaves it alone: staged files get fresh names, created exclusively.
TEST_F(Index, ALeftoverBesideTheIndexNeverBlocksAWrite) {
  const std::string dir = fs::parent_dir(index_path());
  const std::string leftover = dir + "/.corvanta-media-map.json.tmp";
  const std::string outside = root_ + "/outside.txt";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"folder", [&] { std::filesystem::create_directories(leftover + "/inner"); }},
      {"link to a file", [&] { std::filesystem::create_symlink(outside, leftover); }},
      {"link to a folder", [&] { std::filesystem::create_directory_symlink(root_, leftover); }},
      {"dangling link", [&] { std::filesystem::create_symlink(root_ + "/gone", leftover); }},
      {"stale file", [&] { put(leftover, "half a write"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symlink without following it, so clearing up after the link to root_
    // does not empty root_.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    put(outside, "not ours");
    c.make();
    // The counter gives each case its own URL, so an index surviving from the case before could
    // not pass for this one.
    const IndexMap index{{"url::https://x/" + std::to_string(++n), "Game Media/a.mp3"}};
    ASSERT_TRUE(write_map(app(), index));
    EXPECT_EQ(index_on_disk(), index);
    reset_process_state();
    EXPECT_EQ(read_map(app(), media()), index);
    EXPECT_EQ(slurp(outside), "not ours");
    // symlink_status looks at the link itself; a check that follows links would report the
    // dangling one as missing.
    EXPECT_TRUE(std::filesystem::symlink_status(leftover).type() != std::filesystem::file_type::not_found);
  }
}

TEST_F(Index, AFailedWriteKeepsTheOldIndex) {
  ASSERT_TRUE(write_map(app(), {{"a", "1"}}));
  fs::FaultFs faults;
  // The old index is valid and is not set aside, so the first rename is the one that would put the
  // staged file in place.
  faults.fail_nth(fs::Op::rename, 1, EIO);
  {
    fs::ScopedFs scoped(faults);
    auto st = write_map(app(), {{"a", "2"}});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error(), HasSubstr("Input/output error"));
  }
  reset_process_state();
  EXPECT_EQ(read_map(app(), media()), (IndexMap{{"a", "1"}}));
}

TEST_F(Index, ACrashDuringTheWriteLeavesTheOldOrTheNewIndex) {
  const IndexMap old_index{{"a", "1"}}, new_index{{"a", "2"}, {"b", "3"}};
  // The callbacks restore the old index, make the write that gets interrupted, and judge the
  // result. The last must accept both maps, because the crash may fall on either side of the
  // rename.
  testing::crash_at_every_change(
      [&] {
        reset_process_state();
        ASSERT_TRUE(write_map(app(), old_index));
      },
      [&] { (void)write_map(app(), new_index); },
      [&](int) {
        IndexMap now = read_map(app(), media());
        EXPECT_TRUE(now == old_index || now == new_index) << serialize_index(now);
        // Whatever the crash left beside the index, the next write goes through.
        ASSERT_TRUE(write_map(app(), new_index));
        reset_process_state();
        EXPECT_EQ(read_map(app(), media()), new_index);
      });
  if (failpoint::enabled) {
    ASSERT_TRUE(write_map(app(), old_index));
    // The failpoint sits after the durable write, so the child ends with 43 only if it got that
    // far; 0 would mean it was never hit. From that point the new index alone is acceptable.
    int code = in_child([&] {
      failpoint::arm("media.index.after_rename", 43);
      (void)write_map(app(), {{"a", "2"}});
      return 0;
    });
    EXPECT_EQ(code, 43);
    reset_process_state();
    EXPECT_EQ(read_map(app(), media()), (IndexMap{{"a", "2"}}));
  }
}

TEST_F(Index, AnUnreadableIndexIsSetAsideBeforeItIsReplaced) {
  const std::string broken = R"({"url::https://x/a.mp3":"Game Media/a.mp3","oops":1})";
  put(index_path(), broken);
  IndexMap index = read_map(app(), media());
  EXPECT_TRUE(index.empty());
  index["url::https://x/b.mp3"] = "Game Media/b.mp3";
  ASSERT_TRUE(write_map(app(), index));
  std::vector<std::string> aside;
  // The name set aside ends in a millisecond time, so it is found by its prefix.
  for (const auto& entry : std::filesystem::directory_iterator(fs::parent_dir(index_path())))
    if (entry.path().filename().string().starts_with(".corvanta-media-map.json.corrupt-"))
      aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), broken);
  EXPECT_EQ(index_on_disk(), index);

  // A valid index is replaced in place, nothing set aside.
  ASSERT_TRUE(write_map(app(), {}));
  // Counting every entry, not just the set-aside ones, also shows that no staged file stays behind
  // after a successful write.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fs::parent_dir(index_path()))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the index and the one set aside
}

// The index is a file this program keeps, but anything may lie at its path. Whatever it is, a read
// answers at once with an empty index (never waiting on a FIFO, following a link or reading past
// the bound), and the next write sets it aside and puts a real index in its place. Each case runs
// in a child, so a read that hangs fails the case instead of the whole run.
TEST_F(Index, WhatIsNotAKeptIndexReadsAsEmptyAtOnceAndIsSetAsideByTheNextWrite) {
  const std::string dir = fs::parent_dir(index_path());
  const std::string elsewhere = root_ + "/elsewhere.json";
  const std::string elsewhere_bytes = R"({"url::https://x/a.mp3":"Game Media/a.mp3"})";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  // Each entry defeats a plain open and read in its own way: a FIFO without a writer blocks,
  // /dev/zero never ends, and the link elsewhere leads to a valid index that must not be used. The
  // last is valid JSON after 33,554,432 spaces, 9 bytes over the bound, so its size alone makes it
  // read as empty.
  const std::vector<Case> cases{
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"link to an index elsewhere", [&](const std::string& p) { std::filesystem::create_symlink(elsewhere, p); }},
      {"dangling link", [&](const std::string& p) { std::filesystem::create_symlink(root_ + "/gone", p); }},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/inner"); }},
      {"over 32 MiB", [](const std::string& p) { put(p, std::string(32u << 20, ' ') + R"({"a":"1"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    put(elsewhere, elsewhere_bytes);
    c.make(index_path());
    // Taken without following links and compared with the set-aside entry below, which shows that
    // the object itself was moved and that there is exactly one.
    const auto kind = std::filesystem::symlink_status(index_path()).type();
    // The exit code names the stage that failed: 1 the first read, 2 the write, 3 reading the new
    // index back.
    int code = in_child([&] {
      reset_process_state();
      if (!read_map_snapshot(app(), media())->empty()) return 1;
      if (!write_map(app(), {{"k", "v"}})) return 2;
      reset_process_state();
      return read_map(app(), media()) == IndexMap{{"k", "v"}} ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(elsewhere), elsewhere_bytes);  // a link is moved, never what it points to
    std::vector<std::filesystem::file_type> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".corvanta-media-map.json.corrupt-"))
        aside.push_back(entry.symlink_status().type());
    EXPECT_EQ(aside, std::vector<std::filesystem::file_type>{kind});
  }

  // The legacy copy of a production build is read the same way, and never written or moved.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(media());
  const std::string legacy = in_media(".corvanta-media-map.json");
  ASSERT_EQ(::mkfifo(legacy.c_str(), 0600), 0);
  int code = in_child([&] {
    reset_process_state();
    return read_map_snapshot(app(), media())->empty() ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::filesystem::symlink_status(legacy).type(), std::filesystem::file_type::fifo);
}

TEST_F(Index, AliasesAndMappedRelative) {
  IndexMap index;
  // The URL is kept as given under its own key, while the url:: key has https and no query. The
  // asset key is trimmed and its backslash turned, so " s\a.mp3 " becomes "asset::s/a.mp3".
  EXPECT_TRUE(add_aliases(index, "http://x/a.mp3?t=1", std::string(" s\\a.mp3 "), "Game Media/a.mp3"));
  EXPECT_EQ(index, (IndexMap{{"http://x/a.mp3?t=1", "Game Media/a.mp3"},
                             {"url::https://x/a.mp3", "Game Media/a.mp3"},
                             {"asset::s/a.mp3", "Game Media/a.mp3"}}));
  // Both spellings of the asset key reduce to the same entry, and all three values already match,
  // so nothing counts as changed.
  EXPECT_FALSE(add_aliases(index, "http://x/a.mp3?t=1", std::string("s/a.mp3"), "Game Media/a.mp3"));
  EXPECT_TRUE(add_aliases(index, "https://x/a.mp3", std::string("  "), "Other/a.mp3"));
  EXPECT_EQ(index.at("url::https://x/a.mp3"), "Other/a.mp3");

  IndexMap lookup{{"u", "by-url"}, {"url::https://v", "by-alias"}, {"asset::k/x", "by-asset"}};
  EXPECT_EQ(mapped_relative(lookup, "u", std::nullopt), "by-url");
  EXPECT_EQ(mapped_relative(lookup, "http://v#f", std::nullopt), "by-alias");
  EXPECT_EQ(mapped_relative(lookup, "w", std::string("k\\x")), "by-asset");
  EXPECT_EQ(mapped_relative(lookup, "w", std::string(" ")), std::nullopt);
  EXPECT_EQ(mapped_relative({}, "u", std::nullopt), std::nullopt);
}

class Provenance : public testing::MediaFixture {};

TEST_F(Provenance, RecordsAndMatches) {
  const std::string file = in_media("Videos/a.mp4");
  put(file, "video");
  const std::string source = "https://x/a.mp4";
  auto stamp = media_provenance::stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_THAT(*stamp, ::testing::StartsWith("5:"));

  // Recording a new source drops the further sources of that path. The second key differs by one
  // trailing "x" and must stay, so a bare prefix match on the path would be too wide.
  IndexMap index{{media_provenance::alias_key("Videos/a.mp4", "https://old"), "1:1"},
                 {media_provenance::alias_key("Videos/a.mp4x", "https://keep"), "1:1"}};
  media_provenance::record(index, "Videos/a.mp4", source, file);
  EXPECT_EQ(index, (IndexMap{{"verified-source::Videos/a.mp4", source},
                             {"verified-file::Videos/a.mp4", *stamp},
                             {media_provenance::alias_key("Videos/a.mp4x", "https://keep"), "1:1"}}));
  EXPECT_TRUE(media_provenance::matches(index, "Videos/a.mp4", source, file));
  EXPECT_FALSE(media_provenance::matches(index, "Videos/a.mp4", "https://other", file));
  media_provenance::record_verified_alias(index, "Videos/a.mp4", "https://other", file);
  EXPECT_TRUE(media_provenance::matches(index, "Videos/a.mp4", "https://other", file));
  EXPECT_TRUE(media_provenance::unchanged(index, "Videos/a.mp4", file));

  // The length goes from 5 to 13 bytes, so the stamp differs even if both writes got the same
  // modification time.
  put(file, "video, edited");
  EXPECT_FALSE(media_provenance::matches(index, "Videos/a.mp4", source, file));
  EXPECT_FALSE(media_provenance::unchanged(index, "Videos/a.mp4", file));

  // An empty file sets the source but keeps the old file record, and never matches.
  put(file, "");
  media_provenance::record(index, "Videos/a.mp4", "https://new", file);
  EXPECT_EQ(index.at("verified-source::Videos/a.mp4"), "https://new");
  EXPECT_EQ(index.at("verified-file::Videos/a.mp4"), *stamp);
  EXPECT_FALSE(media_provenance::matches(index, "Videos/a.mp4", "https://new", file));

  // With no record for the path, a missing file counts as unchanged, and a file that turns up
  // there does not.
  EXPECT_TRUE(media_provenance::unchanged({}, "none.mp4", in_media("none.mp4")));
  put(in_media("none.mp4"), "x");
  EXPECT_FALSE(media_provenance::unchanged({}, "none.mp4", in_media("none.mp4")));
}

}  // namespace
}  // namespace corvanta::media
