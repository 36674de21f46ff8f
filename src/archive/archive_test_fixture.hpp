/*
 * Builds a small library on disk before each test and gives tests helpers to commit rows, read the
 * tables back and look for leftover folders. The order inside build matters: the folders, the
 * storage record, the layout marker and the GameSession file come first, then the show-scoped
 * tables are committed through the disk engine, and the retry journal is opened last. The paths
 * and the scope table are shared members, so helpers and tests work on the same store.
 */
#pragma once
// A data folder holding a migrated partitioned library with its byte backup, its storage identity
// and an opened retry journal, for the show transaction tests. Shows are GameSession rows; each
// show gets rows of the show-scoped GameLog and Message, and AppSettings holds a global row.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_records.hpp"
#include "archive/store_archive_transaction.hpp"
#include "journal/replica_engine.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "storage/active_layout.hpp"
#include "storage/active_tables.hpp"
#include "storage/storage_identity.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::archive_transaction::testing {

template <class T>
std::string error_of(const Result<T>& r) {
  // Success maps to a fixed marker, so one string comparison covers both outcomes and a failed
  // expectation prints the actual message.
  return r ? std::string("<success>") : r.error();
}

inline Json show_row(const std::string& id, const std::string& title) {
  return Json{{"id", id}, {"owner_id", "owner-1"}, {"title", title}};
}

class Library : public ::testing::Test {
 public:
  void SetUp() override { build({"show-a", "show-b", "show-c"}); }

  // A fresh library with these shows (existing content of the data folder is removed).
  void build(const std::vector<std::string>& shows) {
    // Also clears whatever an earlier build or transaction left behind. The backup name is a
    // member, so a second build reuses it.
    std::filesystem::remove_all(data);
    ASSERT_TRUE(fs::make_dirs(data + "/local-first"));
    ASSERT_TRUE(fs::make_dirs(data + "/" + backup));
    ASSERT_TRUE(fs::make_dirs(store + "/global"));
    ASSERT_TRUE(store_split_stage::record_installation(store));
    store_split_stage::ActiveLayout layout{.backup_folder = backup};
    ASSERT_TRUE(store_files::install(store + "/layout.json", store_split_stage::file_form(layout)));
    Json sessions = Json::array();
    Json logs = Json::array();
    Json messages = Json::array();
    for (const std::string& show : shows) {
      // Show "show-a" yields the session row "show-a" plus "log-show-a" and "msg-show-a", both
      // pointing back to it through game_session_id.
      sessions.push_back(show_row(show, "Title " + show));
      logs.push_back(Json{{"id", "log-" + show}, {"game_session_id", show}, {"text", "x"}});
      messages.push_back(Json{{"id", "msg-" + show}, {"game_session_id", show}});
    }
    // Must be on disk before the commits below, because show partitions are placed by the
    // sessions.
    ASSERT_TRUE(store_files::write(store + "/global/GameSession.json", sessions));
    ASSERT_TRUE(store_files::write(store + "/global/AppSettings.json",
                                   Json::array({Json{{"id", "settings"}, {"theme", "dark"}}})));
    commit("GameLog", logs);
    commit("Message", messages);
    auto opened = store_replica_journal::execute(
        store, store_replica_journal::Request{store_replica_journal::OpenRequest{}});
    ASSERT_TRUE(opened) << opened.error();
  }

  // `rows` is the whole new content of the entity, not an addition. A fatal assertion here returns
  // from this helper alone, so build still runs its next step.
  void commit(const std::string& entity, const Json& rows) {
    auto loaded = store_split_disk::Disk::load(store, entity, scopes.at(entity));
    ASSERT_TRUE(loaded) << loaded.error();
    auto committed = loaded->disk.commit(rows);
    ASSERT_TRUE(committed) << committed.error();
  }

  // A failed read is recorded as a test failure and yields an empty set, so the test body carries
  // on.
  TableSet tables() const {
    auto t = store_split_stage::active_tables(store, scopes);
    EXPECT_TRUE(t) << t.error();
    return t.value_or(TableSet{});
  }

  bool present(const std::string& path) const {
    auto st = fs::lstat(path);
    return st && st->exists;
  }

  // Returns bare names, not paths; a folder that cannot be listed gives an empty list.
  std::vector<std::string> named(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& name : fs::list_dir(data).value_or(std::vector<std::string>{}))
      if (name.starts_with(prefix)) out.push_back(name);
    return out;
  }

  std::string pending() const { return data + "/" + std::string(kPendingFile); }

  // Members initialise in declaration order and the later paths are built from the earlier ones,
  // so this order must stay.
  corvanta::testing::TempDir tmp{"archive"};
  std::string data = tmp / "data";
  std::string store = data + "/local-first-v2";
  std::string backup = "local-first-before-split-" + uuid::new_v4();
  ScopeTable scopes = store_split_scopes::scopes();
};

}  // namespace corvanta::archive_transaction::testing
