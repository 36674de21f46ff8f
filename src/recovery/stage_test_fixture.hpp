#pragma once
// Test support for the migration tests: a temporary data folder with a flat store laid out by
// hand (raw bytes, so byte-for-byte claims can be checked), a snapshot of a folder tree, and the
// sample library of a few shows that the end-to-end and crash tests migrate. Members are public
// so that table cases (lambdas taking the fixture) can lay out files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/json.hpp"
#include "recovery/store_split_stage.hpp"
#include "store/store_split_scopes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/child.hpp"

namespace corvanta::store_split_stage::testing {

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error();
}

inline void put(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(fs::make_dirs(fs::parent_dir(path)));
  ASSERT_TRUE(fs::atomic_replace(path, bytes));
}

inline std::string slurp(const std::string& path) {
  auto bytes = fs::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

inline bool present(const std::string& path) {
  struct ::stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Relative path -> content ("<dir>" for a folder, "<link>target" for a link), every level.
using Tree = std::map<std::string, std::string>;

inline void walk(const std::string& root, const std::string& rel, Tree& out) {
  auto names = fs::list_dir(rel.empty() ? root : root + "/" + rel);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + r;
    auto st = fs::lstat(path);
    if (!st) continue;
    if (st->kind == fs::Kind::dir) {
      out[r] = "<dir>";
      walk(root, r, out);
    } else if (st->kind == fs::Kind::symlink) {
      out[r] = "<link>" + fs::RealFs::instance().readlink(path).value_or("?");
    } else {
      out[r] = slurp(path);
    }
  }
}

inline Tree tree(const std::string& root) {
  Tree out;
  walk(root, "", out);
  return out;
}

// Entries of the data folder whose names start with `prefix`.
inline std::vector<std::string> entries_with(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& name : fs::list_dir(dir).value_or(std::vector<std::string>{}))
    if (name.starts_with(prefix)) out.push_back(name);
  return out;
}

// A library of three shows as the older release leaves it: members in no particular order,
// white space, a float, non-ASCII text, rows of an unknown show, empty tables, backup rotations,
// the lock file and the lock folder.
inline const std::map<std::string, std::string>& sample_flat_files() {
  static const std::map<std::string, std::string> files = {
      {"GameSession.json",
       R"([{"name":"Quiz Night","id":"show-a"},{"id":"show-b","name":"Bingo \u00e9t\u00e9"},)"
       R"({"id":"venue:show-c","name":"Feud"}])"},
      {"GameSession.json.bak", R"([{"id":"show-a","name":"Quiz"}])"},
      {"Team.json",
       "[\n {\"id\":\"t1\",\"game_session_id\":\"show-a\",\"score\":1.0},\n"
       " {\"score\":7,\"id\":\"t2\",\"game_session_id\":\"show-b\"},\n"
       " {\"id\":\"t3\",\"game_session_id\":\"venue:show-c\",\"members\":[\"Ann\",\"Bo\"]},\n"
       " {\"id\":\"t4\",\"name\":\"house team\"},\n"
       " {\"id\":\"t5\",\"game_session_id\":\"ghost\"}\n]\n"},
      {"Team.json.bak", R"([{"id":"t1"}])"},
      {"Team.json.bak.1", "[]"},
      {"ScoreEvent.json",
       R"([{"id":"e1","game_session_id":"show-a","points":-3,"at":1700000000000},)"
       R"({"id":"e2","game_session_id":"show-a","points":2.5,"note":"caf\u00e9 \ud83c\udf89"}])"},
      {"AppSettings.json", R"([{"id":"settings","theme":"dark","volume":0.75}])"},
      {"RoundState.json", "[]"},
      {"User.json", "[ ]"},
  };
  return files;
}

class DataDir : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(fs::make_dirs(flat)); }

  std::string in_flat(const std::string& name) const { return flat + "/" + name; }
  std::string in_root(const std::string& rel) const { return root + "/" + rel; }

  void put_sample() {
    for (const auto& [name, bytes] : sample_flat_files()) put(in_flat(name), bytes);
    put(in_flat(".corvanta-instance.lock"), "");
    ASSERT_TRUE(fs::make_dirs(in_flat(".locks")));
    put(in_flat(".locks/Team.json"), "");
  }

  // The tables the flat store holds, read by the same reader the migration uses.
  TableSet flat_tables() {
    auto files = inventory(flat);
    EXPECT_TRUE(files) << error_of(files);
    auto tables = load_flat(flat, files.value_or(Inventory{}), scopes);
    EXPECT_TRUE(tables) << error_of(tables);
    return tables.value_or(TableSet{});
  }

  // The whole partitioned store verified as the start-up check does, and its tables.
  TableSet verified_tables() {
    Status st = validate_active_entities(root, scopes);
    EXPECT_TRUE(st) << error_of(st);
    auto tables = active_tables(root, scopes);
    EXPECT_TRUE(tables) << error_of(tables);
    return tables.value_or(TableSet{});
  }

  Result<std::string> activate() { return activate_locked(flat, scopes); }

  const ScopeTable scopes = store_split_scopes::scopes();
  const corvanta::testing::TempDir dir_{"stage"};
  const std::string data = dir_.path();
  const std::string flat = dir_ / "local-first";
  const std::string root = dir_ / "local-first-v2";
};

// Runs `body` in a forked child and answers its exit code, or -1 when the child did not exit by
// itself: a short deadline ends a child whose step blocked, so a hang fails the test instead of
// stalling it.
inline int exit_code_in_child(const std::function<int()>& body) {
  const int status = corvanta::testing::run_in_child(body, {.deadline = std::chrono::seconds(10)});
  return corvanta::testing::exit_code(status);
}

// A file system on which the first lstat of one path (the listing's or the probe's) sees the
// plain file of `size` bytes that stood there, and every later call sees what stands there now:
// a file swapped between the check and the read.
class SwappedAfterProbe : public fs::FaultFs {
 public:
  SwappedAfterProbe(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  Result<fs::Stat> lstat(const std::string& path) override {
    auto st = FaultFs::lstat(path);
    if (path == path_ && st && !probed_) {
      probed_ = true;
      st->exists = true;
      st->kind = fs::Kind::file;
      st->size = size_;
    }
    return st;
  }

 private:
  std::string path_;
  std::uint64_t size_;
  bool probed_ = false;
};

// Semantic equality of two table sets, row by row (member order ignored, 1 is not 1.0).
inline bool same_tables(const TableSet& a, const TableSet& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !json::equal(x->second, y->second)) return false;
  return true;
}

}  // namespace corvanta::store_split_stage::testing
