/*
 * Gives a journal test a prepared store root and a short way to drive `execute` against it, then
 * to look at the files left behind. SetUp makes the folder and records the installation in it
 * before the test body runs, so `open` can be called at once. The free helpers turn results and
 * files into plain values, with marker texts for success and for a failed read.
 */
#pragma once
// A partitioned store root with its storage identity in a temporary data folder, and small
// builders of mutation records, for the retry journal's tests.

#include <gtest/gtest.h>

#include <string>

#include "journal/replica_engine.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "storage/storage_identity.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_replica_journal::testing {

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error();
}

inline Json parse(std::string_view text) {
  auto v = json::parse(text);
  // Bad text marks the test as failed but does not stop it; the caller goes on with a null value.
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

inline Json create(std::string mutation, std::uint64_t revision, std::string local, std::string entity = "Team") {
  return Json{{"mutationId", std::move(mutation)}, {"revision", revision}, {"op", "create"},
              {"entity", std::move(entity)}, {"localId", std::move(local)}, {"payload", Json{{"name", "A"}}}};
}

inline Json update(std::string mutation, std::uint64_t revision, std::string id, std::string entity = "Team") {
  return Json{{"mutationId", std::move(mutation)}, {"revision", revision}, {"op", "update"},
              {"entity", std::move(entity)}, {"id", std::move(id)}, {"patch", Json{{"name", "B"}}}};
}

inline std::string slurp(const std::string& path) {
  auto bytes = fs::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

inline bool present(const std::string& path) {
  // lstat does not follow links, so a symbolic link counts as present even when its target is
  // gone.
  auto st = fs::lstat(path);
  return st && st->exists;
}

class StoreRoot : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(fs::make_dirs(root));
    ASSERT_TRUE(store_split_stage::record_installation(root));
  }

  // The names in the root that start with `prefix`.
  std::vector<std::string> named(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& name : fs::list_dir(root).value_or(std::vector<std::string>{}))
      if (name.starts_with(prefix)) out.push_back(name);
    return out;
  }

  Result<ReplicaImage> open(const Legacy& legacy = {}) { return execute(root, Request{OpenRequest{legacy}}); }

  // Members are initialised in this order: `root` is built from `tmp`, and `journal` from `root`.
  corvanta::testing::TempDir tmp{"journal"};
  std::string root = tmp / "local-first-v2";
  std::string journal = journal_path(root);
};

}  // namespace corvanta::store_replica_journal::testing
