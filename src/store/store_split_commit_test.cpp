#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

constexpr const char* kUnconfirmed =
    "Partition commit could not be confirmed; close and reopen before using this entity.";

class SplitCommitTest : public SplitRoot {
 protected:
  void SetUp() override {
    SplitRoot::SetUp();
    set_shows({"s1", "s2"});
  }
  Json reload_rows() { return load().rows; }
  std::string manifest_text() const { return read_text(manifest_path()); }
  std::string file_of(const Disk& d, const Partition& key) const {
    for (const Part& p : d.manifest.parts)
      if (part_key(kEntity, p) == key) return file(root, kEntity, p)->substr(root.size() + 1);
    return "<none>";
  }
};

const Json kBase = rows({row("a1", "s1", 1), row("g1", ""), row("a2", "s1", 2), row("b1", "s2", 3)});

TEST_F(SplitCommitTest, FirstCommitOfNothingLeavesEmptyManifestAndItsBackup) {
  Disk d = commit_fresh(Json::array());
  const std::string empty = manifest_bytes(empty_manifest(kEntity));
  EXPECT_EQ(manifest_text(), empty);
  EXPECT_EQ(read_text(manifest_path() + ".bak"), empty);
  EXPECT_EQ(*fs::list_dir(path("index")),
            (std::vector<std::string>{".locks", "Team.json", "Team.json.bak"}));
  EXPECT_TRUE(generation_files().empty());
  EXPECT_EQ(d.manifest_cache.current_bytes, empty);
}

TEST_F(SplitCommitTest, CommitRoundTripsAndWritesTheFormat) {
  Disk d = commit_fresh(kBase);
  EXPECT_EQ(reload_rows(), kBase);
  EXPECT_EQ(generation_files().size(), 3u);  // global, s1, s2
  const std::string text = manifest_text();
  EXPECT_TRUE(text.starts_with(R"([{"id":"manifest","version":2,"entity":"Team","parts":[{"show_id":null,"generation":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("order":["a1","g1","a2","b1"]}])")) << text;
  EXPECT_EQ(d.manifest_cache.current_bytes, text);
  // Parts are stored in canonical compact form, rows in entity order.
  EXPECT_EQ(read_text(path(file_of(d, Partition::show("s1", kEntity)))),
            R"([{"game_session_id":"s1","id":"a1","v":1},{"game_session_id":"s1","id":"a2","v":2}])");
}

TEST_F(SplitCommitTest, UnchangedRowsWriteNothing) {
  commit_fresh(kBase);
  Disk d = load().disk;
  const auto before = generation_files();
  const std::string manifest = manifest_text();
  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    ASSERT_TRUE(d.commit(kBase));
    ASSERT_TRUE(d.commit_touched(kBase, {"a1", "b1"}, {"s1", "s2"}));
  }
  EXPECT_TRUE(recorder.calls_of({fs::Op::write, fs::Op::rename, fs::Op::unlink}).empty());
  EXPECT_EQ(generation_files(), before);
  EXPECT_EQ(manifest_text(), manifest);
}

TEST_F(SplitCommitTest, OneFieldChangeRewritesOnePart) {
  Disk d = commit_fresh(kBase);
  const std::string old_s1 = file_of(d, Partition::show("s1", kEntity));
  const std::string old_global = file_of(d, Partition::global(kEntity));
  Json next = kBase;
  next[0]["v"] = 10;
  ASSERT_TRUE(d.commit(next));
  const std::string new_s1 = file_of(d, Partition::show("s1", kEntity));
  EXPECT_NE(new_s1, old_s1);
  EXPECT_TRUE(new_s1.starts_with("shows/s-7331/"));
  EXPECT_EQ(file_of(d, Partition::global(kEntity)), old_global);
  // No backup names the old s1 generation (the backup is the first, empty manifest).
  EXPECT_EQ(generation_files().size(), 3u);
  EXPECT_FALSE(generation_files().contains(old_s1));
  EXPECT_EQ(reload_rows(), next);

  // Once a checkpoint has put the current manifest into E.json.bak, its generations outlive it.
  ASSERT_TRUE(d.checkpoint());
  next[0]["v"] = 11;
  ASSERT_TRUE(d.commit(next));
  EXPECT_TRUE(generation_files().contains(new_s1));
  EXPECT_EQ(generation_files().size(), 4u);
  EXPECT_EQ(reload_rows(), next);
}

TEST_F(SplitCommitTest, RowsMoveBetweenShowsAndToGlobalForUnknownShows) {
  Disk d = commit_fresh(kBase);
  const std::string old_s1 = file_of(d, Partition::show("s1", kEntity));
  const std::string old_s2 = file_of(d, Partition::show("s2", kEntity));
  const std::string old_g = file_of(d, Partition::global(kEntity));
  Json next = kBase;
  next[0]["game_session_id"] = "s2";
  ASSERT_TRUE(d.commit(next));
  EXPECT_NE(file_of(d, Partition::show("s1", kEntity)), old_s1);
  EXPECT_NE(file_of(d, Partition::show("s2", kEntity)), old_s2);
  EXPECT_EQ(file_of(d, Partition::global(kEntity)), old_g);
  EXPECT_EQ(d.id_index->at("a1"), Partition::show("s2", kEntity));

  // s9 has no GameSession record: the row lives in the global part.
  next[0]["game_session_id"] = "s9";
  ASSERT_TRUE(d.commit(next));
  EXPECT_EQ(d.id_index->at("a1"), Partition::global(kEntity));
  EXPECT_NE(file_of(d, Partition::global(kEntity)), old_g);
  EXPECT_EQ(reload_rows(), next);
}

TEST_F(SplitCommitTest, DroppingAndReordering) {
  Disk d = commit_fresh(kBase);
  // The last record of s2 goes: its part leaves the manifest and its file the disk.
  Json next = rows({kBase[0], kBase[1], kBase[2]});
  ASSERT_TRUE(d.commit(next));
  EXPECT_EQ(file_of(d, Partition::show("s2", kEntity)), "<none>");
  EXPECT_EQ(d.manifest.parts.size(), 2u);
  EXPECT_EQ(generation_files().size(), 2u);

  // A new order without new content: same part files, new `order`.
  const auto files = generation_files();
  next = rows({kBase[1], kBase[0], kBase[2]});
  ASSERT_TRUE(d.commit(next));
  EXPECT_EQ(generation_files(), files);
  EXPECT_EQ(d.manifest.order, (std::vector<std::string>{"g1", "a1", "a2"}));
  EXPECT_EQ(reload_rows(), next);

  // Everything gone: the manifest stays, empty.
  ASSERT_TRUE(d.commit(Json::array()));
  EXPECT_TRUE(generation_files().empty());
  EXPECT_EQ(manifest_text(), manifest_bytes(empty_manifest(kEntity)));
}

TEST_F(SplitCommitTest, BackupsRotateAtMostOncePerMinute) {
  Disk d = commit_fresh(kBase);
  const std::string first_bak = read_text(manifest_path() + ".bak");
  Json next = kBase;
  next[0]["v"] = 5;
  ASSERT_TRUE(d.commit(next));
  next[0]["v"] = 6;
  ASSERT_TRUE(d.commit(next));
  EXPECT_EQ(read_text(manifest_path() + ".bak"), first_bak);
  EXPECT_FALSE(fs::exists(manifest_path() + ".bak.1").value());

  const std::string before = manifest_text();
  d.last_checkpoint_time -= std::chrono::seconds(60);
  next[0]["v"] = 7;
  ASSERT_TRUE(d.commit(next));
  EXPECT_EQ(read_text(manifest_path() + ".bak"), before);
  EXPECT_EQ(read_text(manifest_path() + ".bak.1"), first_bak);
  EXPECT_EQ(*d.backup, *read_manifest(manifest_path() + ".bak", kEntity));
  // The generations the rotated backup names are still on disk.
  for (const std::string& f : files_named_by(".bak")) EXPECT_TRUE(generation_files().contains(f)) << f;
}

TEST_F(SplitCommitTest, AnotherWritersCommitIsNeverOverwritten) {
  commit_fresh(kBase);
  Disk mine = load().disk;
  Disk theirs = load().disk;
  Json their_rows = kBase;
  their_rows[1]["v"] = 99;
  ASSERT_TRUE(theirs.commit(their_rows));
  const auto files = generation_files();
  const std::string manifest = manifest_text();

  Json my_rows = kBase;
  my_rows[0]["v"] = 42;
  Status st = mine.commit(my_rows);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Partition manifest changed; reopen store before saving.");
  EXPECT_EQ(generation_files(), files);
  EXPECT_EQ(manifest_text(), manifest);
}

// Commits someone else's change at the moment our commit asks for the manifest's lock, after our
// unlocked look at the manifest.
class RacingFs : public fs::FaultFs {
 public:
  std::function<void()> before_manifest_lock;
  Result<bool> flock(const fs::File& file, bool exclusive, bool non_blocking) override {
    if (before_manifest_lock && file.path().ends_with("/index/.locks/Team.json"))
      std::exchange(before_manifest_lock, nullptr)();
    return FaultFs::flock(file, exclusive, non_blocking);
  }
};

TEST_F(SplitCommitTest, ManifestIsComparedAgainUnderTheLock) {
  commit_fresh(kBase);
  Disk mine = load().disk;
  Disk theirs = load().disk;
  Json their_rows = kBase;
  their_rows[1]["v"] = 99;
  RacingFs racing;
  racing.before_manifest_lock = [&] { ASSERT_TRUE(theirs.commit(their_rows)); };
  Json my_rows = kBase;
  my_rows[0]["v"] = 42;
  Status st;
  {
    fs::ScopedFs scoped(racing);
    st = mine.commit(my_rows);
  }
  EXPECT_FALSE(racing.before_manifest_lock);  // the race did run
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Partition manifest changed; reopen store before saving.");
  EXPECT_EQ(reload_rows(), their_rows);
}

TEST_F(SplitCommitTest, FailedManifestInstallMakesTheDiskUnconfirmed) {
  struct Case {
    const char* name;
    fs::Op op;
    int nth;
    bool new_manifest_in_place;
  };
  // The rename is the manifest's own; the second fsync under index/ is its folder's, after the
  // rename.
  for (const Case& c : {Case{"rename fails", fs::Op::rename, 1, false},
                        Case{"folder flush fails", fs::Op::fsync, 2, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::remove_all(root));
    ASSERT_TRUE(fs::make_dirs(path("global")));
    set_shows({"s1", "s2"});
    Disk d = commit_fresh(kBase);
    const auto files = generation_files();
    Json next = kBase;
    next[0]["v"] = 8;
    fs::FaultFs faults;
    faults.fail_nth(c.op, c.nth, EIO, root + "/index");
    Status st;
    {
      fs::ScopedFs scoped(faults);
      st = d.commit(next);
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(d.unconfirmed);
    EXPECT_EQ(generation_files().size(), files.size() + 1);  // the new s1 part stays, unnamed or not
    EXPECT_EQ(error_of(d.commit(next)), kUnconfirmed);
    EXPECT_EQ(error_of(d.commit_touched(next, {"a1"}, {"s1", "s2"})), kUnconfirmed);
    EXPECT_EQ(error_of(d.checkpoint()), kUnconfirmed);
    EXPECT_EQ(error_of(d.ensure_healthy()), kUnconfirmed);
    EXPECT_EQ(reload_rows(), c.new_manifest_in_place ? next : kBase);
  }
}

TEST_F(SplitCommitTest, TouchedCommitRewritesOnlyTouchedParts) {
  commit_fresh(kBase);
  Disk d = load().disk;
  const std::set<std::string> known = {"s1", "s2"};
  // Just loaded: everything is re-partitioned once, which here changes nothing.
  ASSERT_TRUE(d.commit_touched(kBase, {}, known));
  EXPECT_EQ(d.known_shows, known);
  const std::string s2 = file_of(d, Partition::show("s2", kEntity));
  const std::string g = file_of(d, Partition::global(kEntity));

  Json next = kBase;
  next[2]["v"] = 20;
  ASSERT_TRUE(d.commit_touched(next, {"a2"}, known));
  EXPECT_EQ(file_of(d, Partition::show("s2", kEntity)), s2);
  EXPECT_EQ(file_of(d, Partition::global(kEntity)), g);
  EXPECT_EQ(reload_rows(), next);

  // A new record of an unknown show lands in the global part...
  next.push_back(row("c1", "s3", 1));
  ASSERT_TRUE(d.commit_touched(next, {"c1"}, known));
  EXPECT_EQ(d.id_index->at("c1"), Partition::global(kEntity));
  // ...and moves to its show's part once the show exists, without being touched again.
  ASSERT_TRUE(d.commit_touched(next, {}, {"s1", "s2", "s3"}));
  EXPECT_EQ(d.id_index->at("c1"), Partition::show("s3", kEntity));
  EXPECT_EQ(reload_rows(), next);

  // A removed record: its part is rewritten without it.
  Json fewer = rows({next[0], next[1], next[3], next[4]});
  ASSERT_TRUE(d.commit_touched(fewer, {"a2"}, {"s1", "s2", "s3"}));
  EXPECT_FALSE(d.id_index->contains("a2"));
  EXPECT_EQ(reload_rows(), fewer);
}

TEST_F(SplitCommitTest, RefusedCommitsWriteNothing) {
  commit_fresh(kBase);
  Disk d = load().disk;
  ASSERT_TRUE(d.commit_touched(kBase, {}, {"s1", "s2"}));
  const auto files = generation_files();
  const std::string manifest = manifest_text();
  Json untracked = kBase;
  untracked.push_back(row("new", "s1"));
  Json bad_id = kBase;
  bad_id[0]["id"] = 5;
  Json twice = kBase;
  twice.push_back(row("a1", "s2"));
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"row neither touched nor known", [&] { return d.commit_touched(untracked, {}, {"s1", "s2"}); },
       "Missing partition membership."},
      {"touched row without string id", [&] { return d.commit_touched(bad_id, {"a1"}, {"s1", "s2"}); },
       "Invalid partition row id."},
      {"whole commit without string id", [&] { return d.commit(bad_id); },
       "Missing or invalid record id; no migration planned."},
      {"two rows with one id", [&] { return d.commit_touched(twice, {"a1"}, {"s1", "s2"}); },
       "Duplicate ID across partitions."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.expected);
    EXPECT_FALSE(d.unconfirmed);
    EXPECT_EQ(generation_files(), files);
    EXPECT_EQ(manifest_text(), manifest);
  }
}

TEST_F(SplitCommitTest, PartsAndFoldersAreDurableBeforeTheManifestAndDeletionsAfter) {
  set_shows({"s1", "s2", "s3"});
  Disk d = commit_fresh(kBase);
  const std::set<std::string> old_files = generation_files();
  // s1 changes, s2 loses its only row, s3 is a new show folder.
  Json next = rows({kBase[0], kBase[1], kBase[2], row("c1", "s3")});
  next[0]["v"] = 9;
  fs::FaultFs recorder;
  {
    fs::ScopedFs scoped(recorder);
    ASSERT_TRUE(d.commit(next));
  }
  const auto calls = recorder.calls();
  auto first = [&](fs::Op op, const std::string& p, std::size_t from = 0) {
    for (std::size_t k = from; k < calls.size(); ++k)
      if (calls[k].op == op && calls[k].path == p) return k;
    return calls.size();
  };
  std::size_t manifest_rename = calls.size();
  for (std::size_t k = 0; k < calls.size(); ++k)
    if (calls[k].op == fs::Op::rename && calls[k].path2 == manifest_path()) manifest_rename = k;
  ASSERT_LT(manifest_rename, calls.size());

  std::set<std::string> created;
  for (const std::string& f : generation_files())
    if (!old_files.contains(f)) created.insert(f);
  ASSERT_EQ(created.size(), 2u);  // s1 and s3
  for (const std::string& rel : created) {
    SCOPED_TRACE(rel);
    const std::string p = path(rel);
    std::size_t synced = first(fs::Op::fsync, p);
    EXPECT_LT(synced, manifest_rename);
    EXPECT_LT(first(fs::Op::fsync, fs::parent_dir(p), synced), manifest_rename);
  }
  // The new show folder itself is flushed into shows/.
  std::size_t made = first(fs::Op::mkdir, path("shows/s-7333"));
  EXPECT_LT(made, manifest_rename);
  EXPECT_LT(first(fs::Op::fsync, path("shows"), made), manifest_rename);

  std::vector<std::string> removed;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (calls[k].op != fs::Op::unlink || !old_files.contains(calls[k].path.substr(root.size() + 1)))
      continue;
    EXPECT_GT(k, manifest_rename) << calls[k].path;
    removed.push_back(calls[k].path);
  }
  EXPECT_EQ(removed.size(), 2u);  // the old s1 and s2 parts
}

// Parts of a mebibyte and more take their digests while their bytes are written; the manifest
// installed, the one held and the parts' entries reused by the next commit all carry the real
// digests, in the right parts.
TEST_F(SplitCommitTest, LargePartsCarryTheDigestsOfTheirBytes) {
  const std::set<std::string> known = {"s1", "s2"};
  Json big = Json::array();
  for (int k = 0; k < 1200; ++k) {
    Json r = row((k % 2 ? "b" : "a") + std::to_string(k), k % 2 ? "s2" : "s1", k);
    r["pad"] = std::string(2000, static_cast<char>('a' + k % 26));
    big.push_back(json::canonical(std::move(r)));
  }
  big.push_back(row("g1", ""));
  commit_fresh(Json::array());
  Disk d = load().disk;

  auto expect_digests_of_files = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string text = manifest_text();
    EXPECT_EQ(text.find("pending"), std::string::npos);
    EXPECT_EQ(d.manifest_cache.current_bytes, text);
    auto on_disk = read_manifest(manifest_path(), kEntity);
    ASSERT_TRUE(on_disk) << on_disk.error();
    ASSERT_EQ(on_disk->parts.size(), 3u);
    for (const Part& p : on_disk->parts)
      EXPECT_EQ(p.sha256, hash::sha256_hex(read_text(*file(root, kEntity, p))));
    for (std::size_t k = 0; k < d.manifest.parts.size(); ++k)
      EXPECT_EQ(d.manifest.parts[k].sha256, on_disk->parts[k].sha256);
  };

  ASSERT_TRUE(d.commit_touched(big, {}, known));  // both show parts large, the global one small
  expect_digests_of_files("first commit");
  EXPECT_EQ(reload_rows(), big);

  // Only s1 changes: the s2 entry is carried over from the last commit, s1 gets a new digest.
  big[0]["v"] = -1;
  const std::string s2 = file_of(d, Partition::show("s2", kEntity));
  ASSERT_TRUE(d.commit_touched(big, {"a0"}, known));
  EXPECT_EQ(file_of(d, Partition::show("s2", kEntity)), s2);
  expect_digests_of_files("one large part changed");
  EXPECT_EQ(reload_rows(), big);

  // A commit that changes nothing large still installs a manifest that loads.
  big[big.size() - 1]["v"] = 7;
  ASSERT_TRUE(d.commit_touched(big, {"g1"}, known));
  expect_digests_of_files("small part changed");
  EXPECT_EQ(reload_rows(), big);
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing
