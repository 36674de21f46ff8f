/*
 * Exercises how a partitioned entity is read back from disk: a full load, and a scoped query that
 * opens selected part files. Builder writes part files and a manifest straight into the test root,
 * so a layout can be wrong in ways a normal commit would not produce. Tests then run Disk::load,
 * Disk::read_candidates_from_disk or both, and compare rows or exact error text. A part file has
 * to be written before the manifest that names it, because its generation and checksum are fixed
 * at that moment. Table-driven tests share one root and clear what the previous case left before
 * the next one starts.
 */
#include "store/store_split_disk.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <functional>

#include "platform/fs_fault.hpp"
#include "platform/hash.hpp"
#include "store/store_split_test_fixture.hpp"

namespace corvanta::store_split_disk::testing {
namespace {

// Hand-built layouts: part files written directly, manifests as raw JSON, so each case can
// break exactly one thing.
struct Builder {
  std::string root;

  // Writes one part file and returns the manifest entry that matches it. The checksum is taken
  // over the same compact bytes that go to disk, and ids follow row order, so the pair is
  // consistent until a case changes one side. Each row needs a string id here; a case that wants a
  // row without one must overwrite the file afterwards.
  Part put(std::optional<std::string> show, const Json& part_rows) {
    Part p;
    p.show_id = std::move(show);
    p.generation = uuid::new_v4();
    std::string bytes = json::compact(part_rows);
    p.sha256 = hash::sha256_hex(bytes);
    for (const Json& r : part_rows) p.ids.push_back(r["id"].get<std::string>());
    write_text(*file(root, kEntity, p), bytes);
    return p;
  }

  // A global part is written with an explicit null show_id rather than by leaving the member out.
  // The omitted form has a case of its own.
  static Json part_json(const Part& p) {
    return Json{{"show_id", p.show_id ? Json(*p.show_id) : Json(nullptr)},
                {"generation", p.generation},
                {"sha256", p.sha256},
                {"ids", p.ids}};
  }

  // The order is passed in rather than derived from the parts, so a caller can make it disagree
  // with their ids.
  static Json manifest(const std::vector<Part>& parts, const std::vector<std::string>& order) {
    Json ps = Json::array();
    for (const Part& p : parts) ps.push_back(part_json(p));
    return Json{{"id", "manifest"}, {"version", 2}, {"entity", kEntity}, {"parts", ps},
                {"order", order}};
  }

  // The manifest file holds an array of exactly one record, hence the wrapping. Cases that need
  // another record count go through write_raw_manifest.
  void write_manifest(const Json& object) {
    write_text(manifest_file(root, kEntity), json::compact(Json::array({object})));
  }
  void write_raw_manifest(const std::string& text) { write_text(manifest_file(root, kEntity), text); }

  // A valid two-part layout: global g1, show s1 with a1 and a2; `edit` bends the manifest.
  void standard(const std::function<void(Json&, std::vector<Part>&)>& edit = {}) {
    std::vector<Part> parts = {put(std::nullopt, rows({row("g1", "")})),
                               put("s1", rows({row("a1", "s1"), row("a2", "s1")}))};
    // The order interleaves the two parts: a2 from s1, then g1 from global, then a1 from s1.
    // Reading the parts one after another would give g1, a1, a2, so a loader that ignored the
    // order would be noticed.
    Json m = manifest(parts, {"a2", "g1", "a1"});
    // By now the part files are written and the manifest is built from them. Just the Json is
    // written afterwards, so a change an edit makes to the Part vector does not reach disk.
    if (edit) edit(m, parts);
    write_manifest(m);
  }
};

class SplitDiskTest : public SplitRoot {};

TEST_F(SplitDiskTest, EmptyRootLoadsEmptyAndCreatesIndex) {
  // The query runs first, while the root itself is absent, because the load below creates the
  // index folder.
  ASSERT_TRUE(fs::remove_all(root));
  auto q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "game_session_id", "s1");
  ASSERT_TRUE(q) << q.error();
  EXPECT_TRUE(q->empty());

  auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->disk.manifest, empty_manifest(kEntity));
  EXPECT_TRUE(loaded->rows.empty());
  EXPECT_TRUE(loaded->disk.parts.empty());
  EXPECT_FALSE(loaded->disk.manifest_cache.current_bytes);
  EXPECT_EQ(fs::stat(path("index"))->kind, fs::Kind::dir);
  EXPECT_FALSE(fs::exists(manifest_path()).value());

  // Asked again now that the index folder exists but still holds no manifest: that state is empty
  // too, not damage.
  q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "id", "x");
  ASSERT_TRUE(q) << q.error();
  EXPECT_TRUE(q->empty());
}

// Without a manifest, a file counts as a lost generation by its name and place alone: the entity's
// name, then a UUID, inside global or a show folder. Upper-case and braced UUIDs count as well,
// although a manifest that spells a generation in upper case is refused.
TEST_F(SplitDiskTest, GenerationFilesWithoutManifestAreDamage) {
  const std::string g = uuid::new_v4();
  std::string upper = g;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string file;
    bool damage;
  };
  const Case cases[] = {
      {"global/Team." + g + ".json", true},
      {"shows/s-7331/Team." + upper + ".json", true},
      {"shows/s-7332/Team.{" + g + "}.json", true},
      {"global/Team.json", false},
      {"global/Team.not-a-uuid.json", false},
      {"global/Other." + g + ".json", false},
      {"shows/Team." + g + ".json", false},  // not inside a show folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(fs::remove_all(root));
    // The content is a valid empty array in each case, so the verdict can't come from the bytes.
    write_text(path(c.file), "[]");
    auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
    auto query = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "id", "x");
    if (c.damage) {
      // Load and query word this refusal differently, so the two messages are checked separately.
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "Missing manifest for existing partition generations.");
      ASSERT_FALSE(query);
      EXPECT_EQ(query.error(), "Missing manifest for existing partitions.");
    } else {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_TRUE(loaded->rows.empty());
      EXPECT_TRUE(query) << query.error();
    }
  }
}

TEST_F(SplitDiskTest, LoadRefusesEveryInconsistency) {
  using Edit = std::function<void(Builder&)>;
  struct Case {
    const char* name;
    Edit setup;
    std::string expected;  // empty: loads
  };
  // Turns a change to the manifest into a full setup: the standard layout is written with that one
  // change applied.
  auto edit = [](std::function<void(Json&, std::vector<Part>&)> f) -> Edit {
    return [f](Builder& b) { b.standard(f); };
  };
  const Case cases[] = {
      {"valid", edit({}), ""},
      {"empty array", [](Builder& b) { b.write_raw_manifest("[]"); },
       "Invalid partition manifest record count."},
      {"two objects",
       [](Builder& b) {
         Json m = Builder::manifest({}, {});
         b.write_raw_manifest(json::compact(Json::array({m, m})));
       },
       "Invalid partition manifest record count."},
      {"version 1", edit([](Json& m, auto&) { m["version"] = 1; }), "Wrong partition manifest identity."},
      {"capitalised id", edit([](Json& m, auto&) { m["id"] = "Manifest"; }),
       "Wrong partition manifest identity."},
      {"other entity", edit([](Json& m, auto&) { m["entity"] = "Hopper"; }),
       "Wrong partition manifest identity."},
      {"unknown member", edit([](Json& m, auto&) { m["extra"] = Json::array({1}); }), ""},
      {"members reversed",
       edit([](Json& m, auto&) {
         Json r = Json::object();
         const auto& members = m.get_ref<const Json::object_t&>();
         for (auto it = members.rbegin(); it != members.rend(); ++it) r[it->first] = it->second;
         m = r;
       }),
       ""},
      {"parts reversed",
       edit([](Json& m, auto&) {
         // Order names ids, not positions in parts, so swapping the two entries leaves the layout
         // valid.
         std::swap(m["parts"][0], m["parts"][1]);
       }),
       ""},
      {"missing order", edit([](Json& m, auto&) { m.erase("order"); }), "missing field `order`"},
      {"missing show_id is global", edit([](Json& m, auto&) { m["parts"][0].erase("show_id"); }), ""},
      {"missing sha256", edit([](Json& m, auto&) { m["parts"][1].erase("sha256"); }),
       "missing field `sha256`"},
      {"upper-case generation",
       edit([](Json& m, auto&) {
         std::string g = m["parts"][1]["generation"];
         for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["parts"][1]["generation"] = g;
       }),
       "Invalid partition manifest path."},
      {"reserved show id", edit([](Json& m, auto&) { m["parts"][1]["show_id"] = "con"; }),
       "Invalid partition manifest path."},
      {"duplicate partition",
       [](Builder& b) {
         // The two parts differ in generation and ids, so the repeated show is the one conflict
         // between them.
         Part one = b.put("s1", rows({row("a1", "s1")}));
         Part two = b.put("s1", rows({row("a2", "s1")}));
         b.write_manifest(Builder::manifest({one, two}, {"a1", "a2"}));
       },
       "Duplicate partition in manifest."},
      {"id in two parts",
       [](Builder& b) {
         Part g = b.put(std::nullopt, rows({row("a1", "")}));
         Part s = b.put("s1", rows({row("a1", "s1")}));
         // a1 is listed twice on purpose: two ids in the parts against two entries in the order,
         // so the counts agree and the duplicate across parts is what gets reported.
         b.write_manifest(Builder::manifest({g, s}, {"a1", "a1"}));
       },
       "Duplicate ID across partitions."},
      {"order too long", edit([](Json& m, auto&) { m["order"].push_back("a1"); }),
       "Partition manifest order count mismatch."},
      {"order repeats one id", edit([](Json& m, auto&) { m["order"] = Json::array({"a1", "a1", "g1"}); }),
       "Partition manifest contains duplicate or unknown ID."},
      {"order names unknown id", edit([](Json& m, auto&) { m["order"][0] = "zz"; }),
       "Partition manifest contains duplicate or unknown ID."},
      {"show part row of another show",
       [](Builder& b) {
         Part s = b.put("s1", rows({row("a1", "s2")}));
         b.write_manifest(Builder::manifest({s}, {"a1"}));
       },
       "Manifest partitions disagree with row scopes."},
      {"show part row of no show",
       [](Builder& b) {
         Part s = b.put("s1", rows({row("a1", "")}));
         b.write_manifest(Builder::manifest({s}, {"a1"}));
       },
       "Manifest partitions disagree with row scopes."},
      {"global part row naming a show",
       [](Builder& b) {
         // The opposite direction is allowed: a row that names a show may lie in the global part,
         // as happens when its show is not known to the writer.
         Part g = b.put(std::nullopt, rows({row("a1", "s2")}));
         b.write_manifest(Builder::manifest({g}, {"a1"}));
       },
       ""},
      {"ids in another order",
       edit([](Json& m, auto&) { m["parts"][1]["ids"] = Json::array({"a2", "a1"}); }),
       "Partition IDs disagree with its manifest."},
      {"row without id",
       [](Builder& b) {
         // A good part is written first to get a valid entry, then its file is replaced by a row
         // without an id. The checksum is recomputed for the new bytes; otherwise the load would
         // stop at the mismatch and not reach the id check.
         Part s = b.put(std::nullopt, rows({row("a1", "")}));
         Json bad = Json::array({Json{{"name", "x"}}});
         std::string bytes = json::compact(bad);
         s.sha256 = hash::sha256_hex(bytes);
         write_text(*file(b.root, kEntity, s), bytes);
         b.write_manifest(Builder::manifest({s}, {"a1"}));
       },
       "Invalid partition row id."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::remove_all(root));
    Builder b{root};
    c.setup(b);
    auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      // The standard layout gives 3 and 3; the single global part gives 1 and 1.
      EXPECT_EQ(loaded->rows.size(), loaded->disk.manifest.order.size());
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.expected);
    }
  }
}

// Whatever was put where a manifest belongs, reading it neither hangs (a FIFO) nor takes all
// memory (a device, a huge file): it is refused with the reader's message and nothing changes.
TEST_F(SplitDiskTest, AManifestThatIsNotASmallRegularFileIsRefused) {
  Builder{root}.standard();
  const std::string manifest = manifest_path();
  const std::string copy = path("manifest-copy.json");
  // The valid manifest is moved aside, not deleted: one case links to it, and it is put back for
  // the backup check at the end.
  ASSERT_TRUE(fs::rename(manifest, copy));
  const std::string cannot = "Cannot read " + manifest + ": ";
  struct Case {
    const char* name;
    std::function<void()> put;
    std::string expected;  // empty: loads
  };
  const std::vector<Case> cases{
      {"fifo", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, cannot + "Not a regular file"},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", manifest); },
       cannot + "Not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(manifest); }, cannot + "Not a regular file"},
      {"larger than any manifest",
       [&] {
         write_text(manifest, "[");
         // Growing the file by resizing reaches one byte past the limit without the test having to
         // build that much text.
         std::filesystem::resize_file(manifest, kManifestLimit + 1);
       },
       cannot + "File too large"},
      // Read through, as every entity file is.
      {"link to a valid manifest", [&] { std::filesystem::create_symlink(copy, manifest); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.put();
    // Taken after the case's object is in place, so the later comparison shows whether the load or
    // the query added or removed generation files.
    const auto before = generation_files();
    auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
    auto queried = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "game_session_id", "s1");
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->rows.size(), 3u);
      ASSERT_TRUE(queried) << queried.error();
    } else {
      EXPECT_EQ(error_of(loaded), c.expected);
      EXPECT_EQ(error_of(queried), c.expected);
    }
    EXPECT_EQ(generation_files(), before);
    // Clears the FIFO, link, folder or file so the next case can use the same path. For the links
    // it has to remove the link and leave the target, since the copy is renamed back below.
    ASSERT_TRUE(fs::remove_all(manifest));
  }
  // A backup that is no regular file is no backup; the manifest still loads.
  ASSERT_TRUE(fs::rename(copy, manifest));
  ASSERT_EQ(::mkfifo((manifest + ".bak").c_str(), 0600), 0);
  auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->disk.backup);
}

TEST_F(SplitDiskTest, LoadGivesRowsInManifestOrderWithIndex) {
  Builder b{root};
  b.standard();
  auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  // The manifest's order, a2, g1, a1, and not the order of the rows within the part files.
  EXPECT_EQ(loaded->rows, rows({row("a2", "s1"), row("g1", ""), row("a1", "s1")}));
  const Disk& d = loaded->disk;
  ASSERT_EQ(d.parts.size(), 2u);
  EXPECT_EQ(d.id_index->at("a1"), Partition::show("s1", kEntity));
  EXPECT_EQ(d.id_index->at("g1"), Partition::global(kEntity));
  EXPECT_TRUE(d.manifest_cache.current_bytes);
  EXPECT_TRUE(d.manifest_cache.rows.empty());  // not kept
  EXPECT_FALSE(d.known_shows);
  EXPECT_FALSE(d.unconfirmed);
}

TEST_F(SplitDiskTest, PartFileDamageIsFound) {
  struct Case {
    const char* name;
    std::function<void(const std::string& part_path)> damage;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"one flipped byte",
       [](const std::string& p) {
         std::string bytes = read_text(p);
         // Flipping the lowest bit of the middle byte keeps the length the same, so the size gives
         // no hint of the damage.
         bytes[bytes.size() / 2] ^= 0x01;
         ASSERT_TRUE(fs::unlink(p));
         write_text(p, bytes);
       },
       "Partition content checksum mismatch."},
      {"symlink to a valid copy",
       [](const std::string& p) {
         // The link leads to the original bytes, whose checksum would still match; the refusal
         // rests on the file type alone.
         ASSERT_TRUE(fs::rename(p, p + ".copy"));
         ASSERT_TRUE(fs::current().symlink(p + ".copy", p));
       },
       "Invalid partition file type."},
      {"folder in its place",
       [](const std::string& p) {
         ASSERT_TRUE(fs::unlink(p));
         ASSERT_TRUE(fs::make_dirs(p));
       },
       "Invalid partition file type."},
      {"missing", [](const std::string& p) { ASSERT_TRUE(fs::unlink(p)); },
       "Missing partition file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::remove_all(root));
    Builder b{root};
    b.standard();
    auto m = read_manifest(manifest_path(), kEntity);
    ASSERT_TRUE(m);
    // The generation is random, so the path is worked out from the manifest. Index 1 is the s1
    // part, as standard puts the global part first, and it is also the part the query below needs.
    const std::string part_path = *file(root, kEntity, m->parts[1]);
    c.damage(part_path);
    auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.expected_prefix)) << loaded.error();
    // The query reads the same part and checks it the same way.
    auto q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "game_session_id", "s1");
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().starts_with(c.expected_prefix)) << q.error();
  }
}

TEST_F(SplitDiskTest, DamagedBackupIsIgnoredAndProtectsNothing) {
  Builder b{root};
  // This generation is named by the older backup alone; the manifest written by standard below has
  // new ones.
  Part old = b.put("s1", rows({row("a1", "s1")}));
  write_text(manifest_path() + ".bak.1", json::compact(Json::array({Builder::manifest({old}, {"a1"})})));
  write_text(manifest_path() + ".bak", "[{\"id\":\"manifest\"");  // cut short
  b.standard();
  auto loaded = Disk::load(root, kEntity, Scope::ByGameSession);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->disk.backup);
  ASSERT_TRUE(loaded->disk.backup_1);
  EXPECT_FALSE(loaded->disk.manifest_cache.checkpoint_bytes);
  // The set equals the one generation from the readable backup. The cut-short backup adds none,
  // and the current manifest's own generations are not in it.
  EXPECT_EQ(loaded->disk.protected_generations, std::set<std::string>{old.generation});
}

TEST_F(SplitDiskTest, ScopedQueryReadsOnlyThePartsThatCanMatch) {
  Builder b{root};
  Json odd = row("g2", "");
  odd["game_session_id"] = 7;  // not a string: may belong anywhere, so it is a candidate
  // g3 names s1 but lies in the global part, so a query for s1 has to read that part as well as
  // the s1 part.
  Part g = b.put(std::nullopt, rows({row("g1", ""), odd, row("g3", "s1")}));
  Part s1 = b.put("s1", rows({row("a1", "s1"), row("a2", "s1")}));
  Part s2 = b.put("s2", rows({row("b1", "s2")}));
  b.write_manifest(Builder::manifest({g, s1, s2}, {"a2", "b1", "g3", "g1", "g2", "a1"}));
  const std::string s2_file = *file(root, kEntity, s2);
  const std::string s1_file = *file(root, kEntity, s1);

  // No fault is set on it; it serves to record which paths are opened or read.
  fs::FaultFs recorder;
  auto opened = [&](const std::string& p) {
    for (const auto& c : recorder.calls_of({fs::Op::open, fs::Op::read_all}))
      if (c.path == p) return true;
    return false;
  };
  {
    fs::ScopedFs scoped(recorder);
    auto q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "game_session_id", "s1");
    ASSERT_TRUE(q) << q.error();
    // From the order a2, b1, g3, g1, g2, a1 the query drops b1, which is in the unread s2 part,
    // and g1, which names no show. The rest keep their manifest order.
    EXPECT_EQ(*q, rows({row("a2", "s1"), row("g3", "s1"), odd, row("a1", "s1")}));
    EXPECT_FALSE(opened(s2_file));
    EXPECT_TRUE(opened(s1_file));

    // Calls from the previous query are dropped, or its opening of the s1 file would fail the
    // check below.
    recorder.clear_calls();
    // The manifest lists each part's ids, so a lookup by id can pass over the s1 part without
    // opening it.
    q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "id", "b1");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(*q, rows({row("b1", "s2")}));
    EXPECT_FALSE(opened(s1_file));

    // session_id is not this entity's show field: every part may hold a match.
    recorder.clear_calls();
    q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "session_id", "s1");
    ASSERT_TRUE(q) << q.error();
    EXPECT_TRUE(q->empty());
    EXPECT_TRUE(opened(s1_file));
    EXPECT_TRUE(opened(s2_file));
  }
}

TEST_F(SplitDiskTest, ScopedQueryRefusals) {
  struct Case {
    const char* entity;
    const char* field;
    const char* value;
  };
  // Each case breaks one argument: a field that can't be queried, an empty value, and an entity
  // name containing a slash.
  for (const Case& c : {Case{kEntity, "title", "x"}, Case{kEntity, "id", ""}, Case{"a/b", "id", "x"}}) {
    SCOPED_TRACE(c.field);
    auto q = Disk::read_candidates_from_disk(root, c.entity, Scope::ByGameSession, c.field, c.value);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "Invalid local scoped query.");
  }
  EXPECT_EQ(error_of(Disk::load(root, "a/b", Scope::ByGameSession)), "Invalid partition entity.");

  Builder b{root};
  // The same id in the global part and the show part: only the query sees both.
  Part g = b.put(std::nullopt, rows({row("a1", "s1")}));
  // Both rows name s1, so both are candidates and collide in the result. A full load refuses a
  // repeated id with a different message.
  Part s = b.put("s1", rows({row("a1", "s1")}));
  b.write_manifest(Builder::manifest({g, s}, {"a1", "a1"}));
  auto q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "game_session_id", "s1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "Duplicate scoped record.");

  // a1 matches the query, but the order lists just zz, so the row has no place in the result. The
  // query reports this rather than leaving the row out.
  b.write_manifest(Builder::manifest({s}, {"zz"}));
  q = Disk::read_candidates_from_disk(root, kEntity, Scope::ByGameSession, "game_session_id", "s1");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "Scoped manifest omitted a record.");
}

}  // namespace
}  // namespace corvanta::store_split_disk::testing
