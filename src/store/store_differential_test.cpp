// The store writer against a reference model: seeded random sequences of puts, patches,
// compare-patches, deletes, clears and flushes, on both layouts. After every step each file the
// writer keeps must hold exactly the bytes the model says (single files: the compact array;
// show-scoped entities: a manifest naming exactly the planned parts, each part file the compact
// rows that hash to the manifest's digest), and a snapshot must give the model's records. A
// second run crashes forked children inside and between steps, as a power cut would, and checks
// that the reopened store holds the state before or after the interrupted step, then goes on
// from there in a new store.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/failpoint.hpp"
#include "platform/fs.hpp"
#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "platform/json.hpp"
#include "store/store_differential_model.hpp"
#include "store/store_split_disk.hpp"
#include "store/store_split_manifest.hpp"
#include "store/store_split_scopes.hpp"
#include "store/store_test_files.hpp"
#include "store/store_writer.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::store_writer::differential {
namespace {

using store_split_disk::Manifest;
using store_split_disk::Part;
using store_split_scopes::Scope;
using store_testing::error_of;

// GameSession holds the shows; Team and QuickpickGame belong to a show through game_session_id,
// StackRiskSession through game_session_id else session_id; StudioGame is a global entity.
const std::vector<std::string> kEntities = {"GameSession", "Team", "QuickpickGame",
                                            "StackRiskSession", "StudioGame"};

// Distinct even when folded to lower case, so any of them may be added beside the others.
const std::vector<std::string> kShows = {"s1", "s2", "Show-3", "q:4", "x_5", "late:6"};
const std::vector<std::string> kRecordIds = {"t1", "t2", "t3", "t4", "t5", "t6",
                                             "équipe", " a ", "🎲", "Z-9"};

// Time as the writer sees it, set from the step number before each step: a child replaying steps
// sees the same clock as the parent would, and backups rotate every few dozen steps.
class StepClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override {
    return base_ + std::chrono::seconds(offset_s_.load());
  }
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + offset_s_.load()));
  }
  void at_step(std::size_t step) { offset_s_ = static_cast<std::int64_t>(61 * (step / 25)); }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_s_{0};
};

struct Step {
  enum class Kind { mutate, flush, forced_flush };
  Kind kind = Kind::mutate;
  std::string entity;
  Mutation mutation;
  bool durable = true;
  std::optional<std::string> refusal;  // what the model says the writer answers
};

std::string describe(const Step& step) {
  if (step.kind == Step::Kind::flush) return "flush";
  if (step.kind == Step::Kind::forced_flush) return "forced flush";
  return std::visit(
      [&](const auto& form) -> std::string {
        using Form = std::decay_t<decltype(form)>;
        std::string head = step.entity + " ";
        if constexpr (std::is_same_v<Form, Mutation::Put>) {
          return head + "put " + json::compact(Model::array_of(form.records));
        } else if constexpr (std::is_same_v<Form, Mutation::Patch>) {
          return head + "patch " + form.id + " " + json::compact(form.patch);
        } else if constexpr (std::is_same_v<Form, Mutation::ComparePatch>) {
          return head + "compare-patch " + json::compact(form.where) + " " + json::compact(form.patch);
        } else if constexpr (std::is_same_v<Form, Mutation::Delete>) {
          Json ids = Json::array();
          for (const auto& i : form.ids) ids.push_back(i);
          return head + "delete " + json::compact(ids);
        } else {
          return head + "clear";
        }
      },
      step.mutation.form);
}

// Random steps that stay inside what the writer accepts as files (show fields are always valid
// show ids or empty), with the refusals the mutation rules give mixed in.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Step next(const Model& model, std::size_t index) {
    // The first steps write every entity once, so that a crash later never meets an entity whose
    // first file was cut short.
    if (index < kEntities.size()) {
      const std::string& entity = kEntities[index];
      return mutate(entity, Mutation{Mutation::Put{{record(entity, pick(ids_of(entity)))}}});
    }
    const int roll = below(100);
    if (roll < 3) return Step{Step::Kind::flush};
    if (roll < 6) return Step{Step::Kind::forced_flush};
    const std::string entity = pick_entity();
    const std::vector<Json>& rows = model.rows(entity);
    const int form = below(100);
    if (form < 40) return mutate(entity, put(entity, rows));
    if (form < 62) return mutate(entity, patch(entity, rows));
    if (form < 77) return mutate(entity, compare_patch(entity, rows));
    if (form < 96) return mutate(entity, remove(entity, rows));
    return mutate(entity, Mutation{Mutation::Clear{}});
  }

 private:
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }

  Step mutate(const std::string& entity, Mutation mutation) {
    Step step;
    step.entity = entity;
    step.mutation = std::move(mutation);
    // Without a live show every change is written at once, whether asked durable or not.
    step.durable = chance(50);
    return step;
  }

  std::string pick_entity() {
    const int roll = below(100);
    if (roll < 22) return "GameSession";
    if (roll < 55) return "Team";
    if (roll < 75) return "QuickpickGame";
    if (roll < 90) return "StackRiskSession";
    return "StudioGame";
  }

  const std::vector<std::string>& ids_of(const std::string& entity) {
    return entity == "GameSession" ? kShows : kRecordIds;
  }

  std::vector<std::string> show_fields(const std::string& entity) {
    if (entity == "Team" || entity == "QuickpickGame") return {"game_session_id"};
    if (entity == "StackRiskSession") return {"game_session_id", "session_id"};
    return {};
  }

  // A show field's value: a show (known or not yet), one no record will ever hold, or no show.
  Json show_value() {
    const int roll = below(10);
    if (roll < 6) return pick(kShows);
    if (roll < 7) return "ghost:9";
    if (roll < 8) return "";
    return nullptr;
  }

  std::string text() {
    static const std::vector<std::string> texts = {
        "", "plain", "Grüße", "日本語の題", "🎲🎯", "quote \" and \\ slash", "line\nbreak\ttab",
        std::string("nul\x01" "ctl"), "</script>", "\u2028sep"};
    return pick(texts);
  }

  Json scalar() {
    switch (below(9)) {
      case 0: return static_cast<std::uint64_t>(below(1000));
      case 1: return -static_cast<std::int64_t>(below(1000)) - 1;
      case 2: return std::uint64_t{18446744073709551615ull};
      case 3: {
        static const std::vector<double> floats = {0.5, -2.25, 1e300, 3.0, -0.0, 1.0 / 3.0, 6.02e-23};
        return pick(floats);
      }
      case 4: return chance(50);
      case 5: return nullptr;
      default: return text();
    }
  }

  // Members are inserted in a random order, so only canonicalisation makes the bytes agree.
  Json object_of(std::vector<std::pair<std::string, Json>> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    Json out = Json::object();
    for (auto& [key, value] : members) out[key] = std::move(value);
    return out;
  }

  Json value(int depth) {
    const int roll = below(10);
    if (depth > 0 && roll < 2) {
      static const std::vector<std::string> keys = {"y", "x", "b", "a", "é", "B", "_"};
      std::vector<std::pair<std::string, Json>> members;
      std::set<std::string> used;
      for (int n = below(4); n >= 0; --n) {
        const std::string& k = pick(keys);
        if (used.insert(k).second) members.emplace_back(k, value(depth - 1));
      }
      return object_of(std::move(members));
    }
    if (depth > 0 && roll < 3) {
      Json list = Json::array();
      for (int n = below(3); n > 0; --n) list.push_back(value(depth - 1));
      return list;
    }
    return scalar();
  }

  std::vector<std::pair<std::string, Json>> free_members(std::set<std::string>& used) {
    static const std::vector<std::string> keys = {"name", "score", "b", "a", "Z", "é", "zz", "_k",
                                                  "nested", "list"};
    std::vector<std::pair<std::string, Json>> members;
    for (int n = below(4); n > 0; --n) {
      const std::string& k = pick(keys);
      if (used.insert(k).second) members.emplace_back(k, value(2));
    }
    return members;
  }

  Json record(const std::string& entity, const std::string& id) {
    std::set<std::string> used = {"id"};
    std::vector<std::pair<std::string, Json>> members = {{"id", id}};
    for (const std::string& field : show_fields(entity)) {
      used.insert(field);
      if (!chance(15)) members.emplace_back(field, show_value());
    }
    if (entity == "QuickpickGame") {
      used.insert({"studio_game_id", "revision"});
      if (chance(60)) members.emplace_back("studio_game_id", chance(50) ? "sg-1" : "");
      if (chance(80)) {
        static const std::vector<Json> revisions = {0u, 1u, 2u, 3u, -1, 2.5};
        members.emplace_back("revision", pick(revisions));
      }
    }
    for (auto& m : free_members(used)) members.push_back(std::move(m));
    return object_of(std::move(members));
  }

  // An existing record again with its members in reverse order: a put that changes nothing.
  static Json reordered(const Json& row) {
    Json out = Json::object();
    std::vector<std::pair<std::string, Json>> members;
    for (const auto& [key, value] : row.items()) members.emplace_back(key, value);
    std::reverse(members.begin(), members.end());
    for (auto& [key, value] : members) out[key] = std::move(value);
    return out;
  }

  Mutation put(const std::string& entity, const std::vector<Json>& rows) {
    std::vector<Json> records;
    for (int n = 1 + below(4); n > 0; --n) {
      const int roll = below(100);
      if (roll < 20 && !rows.empty()) {
        records.push_back(reordered(pick(rows)));
      } else if (roll < 32 && !records.empty()) {
        // The same id again inside one put.
        const Json* rid = json::member(pick(records), "id");
        records.push_back(record(entity, rid && rid->is_string() ? rid->get<std::string>() : "t1"));
      } else if (roll < 37) {
        // Records without a usable id are passed over.
        static const std::vector<Json> bad = {"", "  ", "\t", 7, nullptr};
        Json r = record(entity, "t1");
        if (chance(25)) r.erase("id");
        else r["id"] = pick(bad);
        records.push_back(std::move(r));
      } else if (roll < 40 && entity == "GameSession") {
        // New shows the writer refuses: an unportable id, or one that differs from a show it
        // holds in case only (only while it holds it: accepted, it would clash by case with the
        // show fields the other entities are given).
        const bool holds_s1 = std::any_of(rows.begin(), rows.end(),
                                          [](const Json& r) { return model_id(r) == "s1"; });
        records.push_back(record(entity, holds_s1 && chance(50) ? "S1" : "bad id!"));
      } else {
        records.push_back(record(entity, pick(ids_of(entity))));
      }
    }
    return Mutation{Mutation::Put{std::move(records)}};
  }

  Json patch_object(const std::string& entity) {
    std::set<std::string> used;
    std::vector<std::pair<std::string, Json>> members;
    for (const std::string& field : show_fields(entity))
      if (chance(35) && used.insert(field).second) members.emplace_back(field, show_value());
    if (entity == "QuickpickGame") {
      if (chance(40)) members.emplace_back("revision", static_cast<std::uint64_t>(below(5)));
      if (chance(25)) members.emplace_back("studio_game_id", chance(50) ? "sg-2" : "");
      used.insert({"revision", "studio_game_id"});
    }
    // An id in a patch is never applied.
    if (chance(10)) members.emplace_back("id", "renamed");
    used.insert("id");
    for (auto& m : free_members(used)) members.push_back(std::move(m));
    if (members.empty()) members.emplace_back("score", value(1));
    return object_of(std::move(members));
  }

  std::string existing_or_any(const std::string& entity, const std::vector<Json>& rows) {
    if (!rows.empty() && chance(85)) {
      if (auto rid = model_id(pick(rows))) return *rid;
    }
    return pick(ids_of(entity));
  }

  Mutation patch(const std::string& entity, const std::vector<Json>& rows) {
    Json p = chance(4) ? Json(3) : patch_object(entity);
    return Mutation{Mutation::Patch{existing_or_any(entity, rows), std::move(p)}};
  }

  Mutation compare_patch(const std::string& entity, const std::vector<Json>& rows) {
    Json where = Json::object();
    const int roll = below(100);
    if (roll < 4) {
      where = Json::array();
    } else if (roll < 14) {
      // No conditions: every record.
    } else if (roll < 50 && !show_fields(entity).empty()) {
      where["game_session_id"] = show_value();
    } else if (!rows.empty()) {
      // One or two members of an existing record, nested values in another member order.
      const Json& row = pick(rows);
      std::vector<std::pair<std::string, Json>> members;
      for (const auto& [key, v] : row.items())
        if (key != "id" || chance(30)) members.emplace_back(key, v.is_object() ? reordered(v) : v);
      std::shuffle(members.begin(), members.end(), rng_);
      members.resize(std::min<std::size_t>(members.size(), 1 + below(2)));
      where = object_of(std::move(members));
    } else {
      where["name"] = "plain";
    }
    Json p = chance(4) ? Json::array() : patch_object(entity);
    return Mutation{Mutation::ComparePatch{std::move(where), std::move(p)}};
  }

  Mutation remove(const std::string& entity, const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    for (int n = 1 + below(3); n > 0; --n) ids.push_back(existing_or_any(entity, rows));
    return Mutation{Mutation::Delete{std::move(ids)}};
  }

  std::mt19937_64 rng_;
};

// One seeded sequence with the model's state after every step: states[k] after k steps.
struct Sequence {
  std::vector<Step> steps;   // steps[k - 1] leads from states[k - 1] to states[k]
  std::vector<Model> states;
};

Sequence make_sequence(std::uint64_t seed, std::size_t length) {
  Generator gen(seed);
  Sequence seq;
  seq.states.emplace_back();
  for (std::size_t k = 0; k < length; ++k) {
    Model model = seq.states.back();
    Step step = gen.next(model, k);
    if (step.kind == Step::Kind::mutate) step.refusal = model.apply(step.entity, step.mutation);
    seq.steps.push_back(std::move(step));
    seq.states.push_back(std::move(model));
  }
  return seq;
}

// What one step did, as plain text: the refusal, or a failure the model does not expect.
struct Ran {
  std::optional<std::string> refusal;
  std::optional<std::string> fault;
};

Ran run_step(Store& store, const Step& step) {
  Ran ran;
  if (step.kind != Step::Kind::mutate) {
    auto health = store.flush(step.kind == Step::Kind::forced_flush);
    if (!health) ran.fault = "flush failed: " + health.error();
    return ran;
  }
  auto outcome = store.mutate(step.entity, step.mutation, step.durable, "differential", {});
  if (!outcome) ran.refusal = outcome.error();
  else if (!outcome->durable) ran.fault = "the change was not on disk when mutate returned";
  return ran;
}

struct Params {
  Layout layout;
  std::uint64_t seed;
};

std::string name_of(const ::testing::TestParamInfo<Params>& info) {
  return std::string(info.param.layout == Layout::flat ? "flat" : "partitioned") + "_seed" +
         std::to_string(info.param.seed);
}

class StoreDifferentialTest : public ::testing::TestWithParam<Params> {
 protected:
  void SetUp() override {
    dir_.emplace("differential");
    layout_ = GetParam().layout;
    root_ = dir_->path() + (layout_ == Layout::flat ? "/local-first" : "/local-first-v2");
    ASSERT_TRUE(fs::make_dirs(root_));
    if (layout_ == Layout::partitioned) {
      ASSERT_TRUE(fs::make_dirs(root_ + "/global"));
      ASSERT_TRUE(fs::make_dirs(root_ + "/index"));
    }
    clock_ = std::make_shared<StepClock>();
  }

  std::shared_ptr<Store> open() { return open(root_); }
  std::shared_ptr<Store> open(const std::string& root) {
    Options options{clock_, {}};
    if (layout_ == Layout::flat) return Store::flat(root, options);
    return Store::partitioned(root, store_split_scopes::scopes(), {}, options);
  }

  bool show_scoped(const std::string& entity) const {
    return layout_ == Layout::partitioned && store_split_scopes::scopes().at(entity) != Scope::Global;
  }

  std::string single_file(const std::string& entity) const {
    return layout_ == Layout::flat ? root_ + "/" + entity + ".json"
                                   : root_ + "/global/" + entity + ".json";
  }

  std::string manifest_path(const std::string& entity) const {
    return store_split_disk::manifest_file(root_, entity);
  }

  // Runs the step and checks its answer against the model's.
  void expect_step(Store& store, const Step& step) {
    Ran ran = run_step(store, step);
    EXPECT_FALSE(ran.fault) << *ran.fault;
    EXPECT_EQ(ran.refusal, step.refusal);
  }

  // Every single file seen so far, per entity: what a backup may hold.
  void remember(const Model& model) {
    for (const auto& [entity, table] : model.tables)
      if (table.written) history_[entity].insert(Model::file_bytes(table.rows));
  }

  void expect_snapshots(Store& store, const Model& model) {
    for (const std::string& entity : kEntities) {
      auto snapshot = store.read_snapshot(entity);
      ASSERT_TRUE(snapshot) << entity << ": " << snapshot.error();
      EXPECT_EQ(json::compact(to_array(snapshot->rows)), Model::file_bytes(model.rows(entity)))
          << entity;
    }
  }

  // What a check covers: every entity or the one a step changed, and whether it also looks for
  // leftovers (staged copies, generation files no manifest names) and at the backups. A crash
  // may leave leftovers for good, so checks after crashes do not.
  struct Check {
    bool strict = false;
    std::string entity;  // empty: every entity
    bool covers(const std::string& e) const { return entity.empty() || entity == e; }
  };
  static Check lenient() { return {}; }
  static Check all() { return {true, {}}; }
  static Check only(const Step& step) {
    return step.kind == Step::Kind::mutate ? Check{true, step.entity} : all();
  }

  // Each file the check covers equals the model; a strict one also finds nothing left over and
  // backups that hold earlier contents.
  void expect_files(const Model& model, const Check& check) {
    for (const std::string& entity : kEntities) {
      if (!check.covers(entity)) continue;
      SCOPED_TRACE(entity);
      auto it = model.tables.find(entity);
      const bool written = it != model.tables.end() && it->second.written;
      if (show_scoped(entity)) {
        expect_parts(model, entity, written, check.strict);
        continue;
      }
      const std::string path = single_file(entity);
      auto bytes = fs::read_if_exists(path);
      ASSERT_TRUE(bytes) << bytes.error();
      if (!written) {
        EXPECT_FALSE(bytes->has_value()) << path << " exists before any change";
        continue;
      }
      ASSERT_TRUE(bytes->has_value()) << path << " is missing";
      EXPECT_EQ(**bytes, Model::file_bytes(it->second.rows));
      if (!check.strict) continue;
      for (const char* suffix : {".bak", ".bak.1"}) {
        auto backup = fs::read_if_exists(path + suffix);
        ASSERT_TRUE(backup) << backup.error();
        if (backup->has_value()) {
          EXPECT_TRUE(history_[entity].contains(**backup))
              << path << suffix << " holds what the entity never held: " << **backup;
        }
      }
    }
    if (check.strict) expect_no_staged_copies();
  }

  // The disk's records as one text: each single file's bytes, each manifest's order and parts
  // with their files' bytes. Equal to model_digest exactly when the disk holds that state.
  std::string disk_digest() {
    std::string out;
    for (const std::string& entity : kEntities) {
      out += entity + ":";
      if (!show_scoped(entity)) {
        auto bytes = fs::read_if_exists(single_file(entity));
        out += !bytes ? "unreadable" : bytes->has_value() ? **bytes : "absent";
      } else if (auto present = fs::exists(manifest_path(entity)); !present || !*present) {
        out += "absent";
      } else if (auto m = store_split_disk::read_manifest(manifest_path(entity), entity); !m) {
        out += "unreadable";
      } else {
        for (const std::string& rid : m->order) out += rid + ",";
        for (const Part& part : m->parts) {
          auto file = store_split_disk::file(root_, entity, part);
          auto bytes = file ? fs::read_file(*file) : Result<std::string>(fail(file.error()));
          out += "|" + part.show_id.value_or("") + "=" + (bytes ? *bytes : "unreadable");
        }
      }
      out += "\n";
    }
    return out;
  }

  std::string model_digest(const Model& model) {
    std::string out;
    for (const std::string& entity : kEntities) {
      out += entity + ":";
      auto it = model.tables.find(entity);
      if (it == model.tables.end() || !it->second.written) {
        out += "absent";
      } else if (!show_scoped(entity)) {
        out += Model::file_bytes(it->second.rows);
      } else {
        for (const Json& r : it->second.rows) out += *model_id(r) + ",";
        auto parts = model.parts(entity);
        if (!parts) return "model: " + parts.error();
        for (const auto& [key, rows] : *parts)
          out += "|" + key.show_id.value_or("") + "=" + json::compact(rows);
      }
      out += "\n";
    }
    return out;
  }

  void expect_no_staged_copies() {
    for (const std::string& dir :
         layout_ == Layout::flat ? std::vector<std::string>{root_}
                                 : std::vector<std::string>{root_ + "/global", root_ + "/index"}) {
      auto names = fs::list_dir(dir);
      ASSERT_TRUE(names) << names.error();
      for (const std::string& name : *names)
        EXPECT_FALSE(name.ends_with(".tmp")) << dir << "/" << name << " was left behind";
    }
  }

  // Generation files of the entity on disk, relative to the root.
  std::set<std::string> generation_files(const std::string& entity) {
    std::set<std::string> found;
    auto take = [&](const std::string& rel) {
      auto names = fs::list_dir(root_ + "/" + rel);
      if (!names) return;
      for (const std::string& name : *names)
        if (name.size() == entity.size() + 1 + 36 + 5 && name.starts_with(entity + ".") &&
            name.ends_with(".json"))
          found.insert(rel + "/" + name);
    };
    take("global");
    if (auto shows = fs::list_dir(root_ + "/shows"))
      for (const std::string& folder : *shows) take("shows/" + folder);
    return found;
  }

  void expect_parts(const Model& model, const std::string& entity, bool written, bool strict) {
    const std::string path = manifest_path(entity);
    auto bytes = fs::read_if_exists(path);
    ASSERT_TRUE(bytes) << bytes.error();
    if (!written) {
      EXPECT_FALSE(bytes->has_value()) << path << " exists before any change";
      EXPECT_TRUE(generation_files(entity).empty());
      return;
    }
    ASSERT_TRUE(bytes->has_value()) << path << " is missing";
    auto manifest = store_split_disk::read_manifest(path, entity);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(**bytes, store_split_disk::manifest_bytes(*manifest));
    EXPECT_EQ(manifest->id, "manifest");
    EXPECT_EQ(manifest->version, 2u);
    EXPECT_EQ(manifest->entity, entity);

    const std::vector<Json>& rows = model.rows(entity);
    std::vector<std::string> order;
    for (const Json& r : rows) order.push_back(*model_id(r));
    EXPECT_EQ(manifest->order, order);

    auto expected = model.parts(entity);
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_EQ(manifest->parts.size(), expected->size()) << **bytes;
    for (std::size_t k = 0; k < expected->size(); ++k) {
      const Part& part = manifest->parts[k];
      const auto& [key, part_rows] = (*expected)[k];
      SCOPED_TRACE("part " + key.show_id.value_or("<global>"));
      EXPECT_EQ(part.show_id, key.show_id);
      std::vector<std::string> ids;
      for (const Json& r : part_rows) ids.push_back(*model_id(r));
      EXPECT_EQ(part.ids, ids);
      auto file = store_split_disk::file(root_, entity, part);
      ASSERT_TRUE(file) << file.error();
      auto part_bytes = fs::read_file(*file);
      ASSERT_TRUE(part_bytes) << part_bytes.error();
      EXPECT_EQ(*part_bytes, json::compact(part_rows));
      EXPECT_EQ(hash::sha256_hex(*part_bytes), part.sha256);
    }

    // Every generation the manifest or a backup of it names is there; with `strict`, nothing else.
    std::set<std::string> named;
    for (const std::string& p : {path, path + ".bak", path + ".bak.1"}) {
      auto m = store_split_disk::read_manifest(p, entity);
      ASSERT_TRUE(m) << p << ": " << m.error();
      for (const Part& part : m->parts) {
        auto file = store_split_disk::file(root_, entity, part);
        ASSERT_TRUE(file) << file.error();
        named.insert(file->substr(root_.size() + 1));
      }
    }
    for (const std::string& f : named) {
      auto present = fs::exists(root_ + "/" + f);
      EXPECT_TRUE(present && *present) << f << " is missing";
    }
    if (strict) {
      EXPECT_EQ(generation_files(entity), named);
    }
  }

  // Runs steps (from, to] in a forked child over `root` under the fault file system; with
  // `crash_at`, the child ends at that disk-changing call as a power cut would. Answers the wait
  // status and the number of disk changes seen after each step.
  struct Window {
    int status = 0;
    std::vector<int> changes;
  };
  Window run_window(const std::string& root, const Sequence& seq, std::size_t from, std::size_t to,
                    int crash_at) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = corvanta::testing::start_child([&] {
      ::close(fds[0]);
      fs::FaultFs faults;
      faults.set_power_loss(true);
      if (crash_at > 0) faults.crash_at_change(crash_at);
      fs::ScopedFs scoped(faults);
      auto store = open(root);
      auto report = [&] {
        const int n = faults.changes_seen();
        (void)!::write(fds[1], &n, sizeof n);
      };
      for (std::size_t k = from + 1; k <= to; ++k) {
        clock_->at_step(k);
        (void)run_step(*store, seq.steps[k - 1]);
        report();
      }
    });
    ::close(fds[1]);
    Window w;
    int n = 0;
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) w.changes.push_back(n);
    ::close(fds[0]);
    w.status = corvanta::testing::wait_child(pid);
    return w;
  }

  std::optional<corvanta::testing::TempDir> dir_;
  Layout layout_ = Layout::flat;
  std::string root_;
  std::shared_ptr<StepClock> clock_;
  std::map<std::string, std::set<std::string>> history_;
};

// Every step, in one store with a close and reopen now and then: files and snapshots equal the
// model after each, and a close changes none of them.
TEST_P(StoreDifferentialTest, EveryStepWritesExactlyTheModelsBytes) {
  const Sequence seq = make_sequence(GetParam().seed, 250);
  auto store = open();
  for (std::size_t k = 1; k <= seq.steps.size(); ++k) {
    const Step& step = seq.steps[k - 1];
    SCOPED_TRACE("step " + std::to_string(k) + ": " + describe(step));
    clock_->at_step(k);
    expect_step(*store, step);
    remember(seq.states[k]);
    expect_files(seq.states[k], k % 10 == 0 ? all() : only(step));
    expect_snapshots(*store, seq.states[k]);
    if (k % 100 == 0) {
      auto closed = store->close();
      ASSERT_TRUE(closed) << closed.error();
      expect_files(seq.states[k], all());
      store = open();
      expect_snapshots(*store, seq.states[k]);
    }
    if (HasFailure()) return;
  }
  auto closed = store->close();
  ASSERT_TRUE(closed) << closed.error();
  expect_files(seq.states.back(), all());
}

// Children crash inside a window of steps, at a random disk change or right at the first change
// of a step (between two steps). The reopened store holds the state before or after the step
// the crash fell in, the files say so byte for byte, and a new store goes on from that state.
// Its own seeds: each crash window costs two forked children.
class StoreDifferentialCrashTest : public StoreDifferentialTest {};

TEST_P(StoreDifferentialCrashTest, CrashesLeaveTheStateBeforeOrAfterTheInterruptedStep) {
  const Sequence seq = make_sequence(GetParam().seed, 100);
  constexpr std::size_t kWindow = 3;
  std::mt19937_64 rng(GetParam().seed * 7919 + 1);
  std::size_t at = 0;  // the disk holds seq.states[at]
  std::shared_ptr<Store> store = open();
  int windows = 0;
  while (at < seq.steps.size()) {
    // Steps in this process until the next window.
    const std::size_t until = std::min(seq.steps.size(), at + 5);
    for (; at < until; ++at) {
      SCOPED_TRACE("step " + std::to_string(at + 1) + ": " + describe(seq.steps[at]));
      clock_->at_step(at + 1);
      expect_step(*store, seq.steps[at]);
      expect_files(seq.states[at + 1], lenient());
      expect_snapshots(*store, seq.states[at + 1]);
      if (HasFailure()) return;
    }
    if (at == seq.steps.size()) break;

    // Every change is on disk already; the store goes without a close, whose backup rotation
    // would only add disk changes that no step makes.
    store.reset();
    const std::size_t to = std::min(seq.steps.size(), at + kWindow);
    // Counted on a copy: the counting run really writes, and the crash must start from
    // states[at].
    const std::string copy = dir_->path() + "/counting";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(root_, copy, std::filesystem::copy_options::recursive);
    const Window counted = run_window(copy, seq, at, to, 0);
    ASSERT_TRUE(WIFEXITED(counted.status) && WEXITSTATUS(counted.status) == 0) << counted.status;
    ASSERT_EQ(counted.changes.size(), to - at);
    const int total = counted.changes.back();
    ASSERT_GT(total, 0);
    int crash_at;
    if (++windows % 2 == 0) {
      // The first change of a step, so the crash falls between it and the one before.
      std::vector<int> starts = {1};
      for (std::size_t j = 0; j + 1 < counted.changes.size(); ++j)
        if (counted.changes[j] < total) starts.push_back(counted.changes[j] + 1);
      crash_at = starts[rng() % starts.size()];
    } else {
      crash_at = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(total));
    }
    // The step the crash fell in.
    std::size_t inside = 0;
    while (counted.changes[inside] < crash_at) ++inside;
    const std::size_t before = at + inside;
    const std::size_t after = before + 1;
    SCOPED_TRACE("crash at disk change " + std::to_string(crash_at) + " of " + std::to_string(total) +
                 ", inside step " + std::to_string(after) + ": " + describe(seq.steps[before]));

    const Window crashed = run_window(root_, seq, at, to, crash_at);
    ASSERT_TRUE(WIFEXITED(crashed.status) &&
                WEXITSTATUS(crashed.status) == failpoint::kDefaultExitCode)
        << "the child was not ended where asked: " << crashed.status;

    // The files decide which state it is: a step may leave the records as they were and still
    // write (a show-scoped entity re-split after the shows changed).
    const std::string disk = disk_digest();
    if (disk == model_digest(seq.states[after])) {
      at = after;
    } else if (disk == model_digest(seq.states[before])) {
      at = before;
    } else {
      FAIL() << "the disk holds neither the state before nor after the step:\n"
             << disk << "before:\n" << model_digest(seq.states[before]) << "after:\n"
             << model_digest(seq.states[after]);
    }
    store = open();
    expect_snapshots(*store, seq.states[at]);
    expect_files(seq.states[at], lenient());
    if (HasFailure()) return;
  }
  auto closed = store->close();
  ASSERT_TRUE(closed) << closed.error();
  expect_files(seq.states.back(), lenient());
  EXPECT_GE(windows, 10);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreDifferentialTest,
                         ::testing::Values(Params{Layout::flat, 1}, Params{Layout::flat, 2},
                                           Params{Layout::flat, 3}, Params{Layout::partitioned, 1},
                                           Params{Layout::partitioned, 2},
                                           Params{Layout::partitioned, 3}),
                         name_of);

INSTANTIATE_TEST_SUITE_P(Seeds, StoreDifferentialCrashTest,
                         ::testing::Values(Params{Layout::flat, 4}, Params{Layout::flat, 5},
                                           Params{Layout::partitioned, 4},
                                           Params{Layout::partitioned, 5}),
                         name_of);

}  // namespace
}  // namespace corvanta::store_writer::differential
