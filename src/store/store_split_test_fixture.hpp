#pragma once
// Test fixture for the partitioned layout: a temporary root with a GameSession file, rows of a
// show-scoped entity, and views of what lies on disk (generation files, the manifests and the
// generations they name). Used only by the *_test.cpp files beside it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "store/store_files.hpp"
#include "store/store_row.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_test_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_split_disk::testing {

using store_testing::error_of;
using store_testing::read_text;
using store_testing::write_text;

inline constexpr const char* kEntity = "Team";

// A row of the entity: {"game_session_id":..,"id":..,"v":..}; an empty show leaves the field out.
inline Json row(const std::string& id, const std::string& show, int v = 0) {
  Json r = Json::object();
  r["id"] = id;
  if (!show.empty()) r["game_session_id"] = show;
  r["v"] = v;
  // Stored rows come back with their members in ascending order; build them that way.
  return json::canonical(std::move(r));
}

inline Json rows(std::initializer_list<Json> list) {
  Json out = Json::array();
  for (const Json& r : list) out.push_back(r);
  return out;
}

// The writer's rows for `state`: a record whose bytes did not change stays the same object.
// Every row it handed over stays alive, as the rows of the last commit do in the writer.
class Writer {
 public:
  store_row::Rows rows_of(const Json& state) {
    store_row::Rows out;
    for (const Json& value : state) {
      store_row::Row fresh = store_row::StoredRow::of(value);
      auto [it, added] = held_.try_emplace(value["id"].get<std::string>(), fresh);
      if (!added && it->second->bytes() != fresh->bytes()) it->second = fresh;
      out.push_back(it->second);
    }
    given_.insert(given_.end(), out.begin(), out.end());
    return out;
  }
  // Every row made again as a new object with the same bytes, and held from now on.
  store_row::Rows made_again(const Json& state) {
    store_row::Rows out = store_row::to_rows(state);
    for (const store_row::Row& r : out) held_[std::string(*r->id())] = r;
    given_.insert(given_.end(), out.begin(), out.end());
    return out;
  }

 private:
  std::map<std::string, store_row::Row> held_;
  store_row::Rows given_;
};

class SplitRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("split");
    root = dir_->path() + "/local-first-v2";
    ASSERT_TRUE(fs::make_dirs(root + "/global"));
    temp = dir_->path();
  }
  void TearDown() override { dir_.reset(); }

  std::string path(const std::string& rel) const { return root + "/" + rel; }
  std::string manifest_path() const { return manifest_file(root, kEntity); }

  // The shows that exist: GameSession records with these ids.
  void set_shows(const std::vector<std::string>& ids) {
    Json sessions = Json::array();
    for (const auto& id : ids) sessions.push_back(Json{{"id", id}});
    ASSERT_TRUE(store_files::write(path("global/GameSession.json"), sessions));
  }

  Disk::Loaded load() {
    auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded) return {};
    return std::move(*loaded);
  }

  // Loads, commits `next`, and checks the round trip.
  Disk commit_fresh(const Json& next) {
    Disk disk = load().disk;
    Status st = disk.commit(next);
    EXPECT_TRUE(st) << st.error();
    return disk;
  }

  // Every generation file of the entity on disk (paths relative to the root).
  std::set<std::string> generation_files() const {
    std::set<std::string> out;
    auto scan = [&](const std::string& rel) {
      auto names = fs::list_dir(path(rel));
      if (!names) return;
      for (const auto& n : *names)
        if (n.starts_with(std::string(kEntity) + ".") && n.ends_with(".json") &&
            n.size() == std::string(kEntity).size() + 1 + 36 + 5)
          out.insert(rel + "/" + n);
    };
    scan("global");
    if (auto shows = fs::list_dir(path("shows")))
      for (const auto& f : *shows) scan("shows/" + f);
    return out;
  }

  // The generation files named by the manifest and both backups that parse.
  std::set<std::string> named_files() const {
    std::set<std::string> out;
    for (const char* suffix : {"", ".bak", ".bak.1"}) {
      auto m = read_manifest(manifest_path() + suffix, kEntity);
      if (!m) continue;
      for (const Part& p : m->parts) {
        auto f = file(root, kEntity, p);
        if (f) out.insert(f->substr(root.size() + 1));
      }
    }
    return out;
  }

  std::set<std::string> files_named_by(const std::string& manifest_suffix) const {
    std::set<std::string> out;
    auto m = read_manifest(manifest_path() + manifest_suffix, kEntity);
    if (!m) return out;
    for (const Part& p : m->parts)
      if (auto f = file(root, kEntity, p)) out.insert(f->substr(root.size() + 1));
    return out;
  }

  std::optional<corvanta::testing::TempDir> dir_;
  std::string temp;
  std::string root;
};

}  // namespace corvanta::store_split_disk::testing
