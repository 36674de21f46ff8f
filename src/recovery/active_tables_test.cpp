/*
 * Checks how a whole partitioned store is read and validated: global entities from files in
 * global/, show-scoped ones through a manifest in index/ and parts under shows/. Each test starts
 * from the same small store, then changes files or adds a marker. Two readers run side by side,
 * active_tables giving JSON values and active_rows giving held rows, and they must agree on both
 * content and error text. The store starts without layout.json, so no entity is required until a
 * test writes one.
 */
#include "storage/active_tables.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "recovery/stage_test_fixture.hpp"
#include "store/store_files.hpp"
#include "store/store_split_disk.hpp"

namespace corvanta::store_split_stage::testing {
namespace {

using store_split_disk::Disk;

// Serves as the generation in file names and, behind kBackupPrefix, as the backup folder's name.
constexpr const char* kGen = "0b6f3c1e-6a55-4d8e-9f7a-2f4c1d2e3b4a";

// A small partitioned store written by the engine: two shows, Team rows in both, settings.
class ActiveTest : public DataDir {
 public:
  // Both folders are made by hand because the readers refuse a root that lacks index/. Global
  // tables are written as plain files, while Team goes through Disk so that its manifest and parts
  // are the engine's own.
  void SetUp() override {
    DataDir::SetUp();
    ASSERT_TRUE(fs::make_dirs(in_root("global")));
    ASSERT_TRUE(fs::make_dirs(in_root("index")));
    ASSERT_TRUE(store_files::write(in_root("global/GameSession.json"), *json::parse(R"([{"id":"s1"},{"id":"s2"}])")));
    ASSERT_TRUE(store_files::write(in_root("global/AppSettings.json"), *json::parse(R"([{"id":"a"}])")));
    // Loading succeeds although Team has no files yet; the commit below creates them.
    auto team = Disk::load(root, "Team", Scope::ByGameSession);
    ASSERT_TRUE(team) << team.error();
    // t3 has no game_session_id, so it belongs to neither show and must still come back with the
    // others.
    ASSERT_TRUE(team->disk.commit(*json::parse(
        R"([{"game_session_id":"s1","id":"t1"},{"game_session_id":"s2","id":"t2"},{"id":"t3"}])")));
  }
};

TEST_F(ActiveTest, ReadsTheWholeStore) {
  auto tables = active_tables(root, scopes);
  ASSERT_TRUE(tables) << tables.error();
  std::vector<std::string> names;
  for (const auto& [entity, rows] : *tables) names.push_back(entity);
  // Entities of the scope table that have no files, such as RoundState, are left out of the result
  // and do not appear as empty tables.
  EXPECT_EQ(names, (std::vector<std::string>{"AppSettings", "GameSession", "Team"}));
  // The rows come back in the order they were committed, although they belong to different shows.
  EXPECT_EQ(json::compact(tables->at("Team")),
            R"([{"game_session_id":"s1","id":"t1"},{"game_session_id":"s2","id":"t2"},{"id":"t3"}])");
  // Without a marker nothing is required, but the start-up check needs one.
  EXPECT_EQ(error_of(validate_active_entities(root, scopes)), "Partitioned storage has no valid activation marker.");
}

// A reading that only compares holds a show-scoped entity as its stored rows, the loads it made
// beside them, and compares each row as json::equal compares its value: through the row's bytes
// when the other side's canonical form is exactly them, else as values.
TEST_F(ActiveTest, HeldRowsCompareAsTheirValues) {
  // Optional output of active_rows, which also accepts a null pointer, as further down.
  LoadedDisks disks;
  auto held = active_rows(root, scopes, &disks);
  ASSERT_TRUE(held) << held.error();
  auto tables = active_tables(root, scopes);
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_TRUE(same_tables(*held, *tables));
  ASSERT_TRUE(held->at("Team").stored);
  // A global entity is not held as stored rows, so stored is false for it.
  EXPECT_FALSE(held->at("GameSession").stored);
  // Counted from the scope table and not from the files: only Team has files here, yet the
  // show-scoped entities without any must have their load in disks too.
  std::size_t scoped = 0;
  for (const auto& [entity, scope] : scopes) scoped += scope != Scope::Global;
  EXPECT_EQ(disks.size(), scoped) << "one load per show-scoped entity";
  ASSERT_TRUE(disks.contains("Team"));

  // Rows whose stored bytes and the value compared are and are not each other's canonical form.
  auto team = Disk::load(root, "Team", Scope::ByGameSession);
  ASSERT_TRUE(team);
  // The members are deliberately out of order, so the stored bytes checked below differ from this
  // text.
  ASSERT_TRUE(team->disk.commit(*json::parse(R"([{"id":"z","n":0.0,"b":1,"a":[2,{"y":1,"x":-3}]}])")));
  held = active_rows(root, scopes, nullptr);
  ASSERT_TRUE(held) << held.error();
  // A reference into held, which must not be assigned again while rows is in use.
  const HeldTable& rows = held->at("Team");
  // Taken as a copy, because the table set it comes from is a temporary that ends with this
  // statement.
  const Json values = active_tables(root, scopes).value().at("Team");
  ASSERT_EQ(rows.rows.size(), 1u);
  // Members are stored sorted at each level and without spaces, and 0.0 keeps its fraction, so it
  // stays distinct from the integer 0.
  EXPECT_EQ(rows.rows[0]->bytes(), R"({"a":[2,{"x":-3,"y":1}],"b":1,"id":"z","n":0.0})");
  // Number types count: 1.0 does not equal the stored 1, nor 0 the stored 0.0, while -0.0 equals
  // 0.0. The last cases differ in shape: a missing member, an extra row, no rows, and an object
  // where an array is needed.
  const struct {
    const char* value;
    bool same;
  } cases[] = {
      {R"([{"a":[2,{"x":-3,"y":1}],"b":1,"id":"z","n":0.0}])", true},    // the bytes themselves
      {R"([{"n":0.0,"id":"z","b":1,"a":[2,{"y":1,"x":-3}]}])", true},    // members in another order
      {R"([{"a":[2,{"x":-3,"y":1}],"b":9,"b":1,"id":"z","n":0.0}])", true},  // the last of a repeat
      {R"([{"a":[2,{"x":-3,"y":1}],"b":1,"id":"z","n":-0.0}])", true},   // equal, another text
      {R"([{"a":[2,{"x":-3,"y":1}],"b":1.0,"id":"z","n":0.0}])", false},  // a float is no integer
      {R"([{"a":[2,{"x":-3,"y":1}],"b":1,"id":"z","n":0}])", false},
      {R"([{"a":[2,{"x":-3,"y":1}],"b":1,"id":"z"}])", false},
      {R"([{"a":[2,{"x":-3,"y":1}],"b":1,"id":"z","n":0.0},{"id":"w"}])", false},
      {R"([])", false},
      {R"({"id":"z"})", false},
  };
  for (const auto& c : cases) {
    const Json value = *json::parse(c.value);
    EXPECT_EQ(same_rows(rows, value), c.same) << c.value;
    // The same answer must come from comparing plain values, so a shortcut through the bytes can
    // never change a result.
    EXPECT_EQ(same_rows(rows, value), json::equal(values, value)) << c.value;
  }
}

TEST_F(ActiveTest, MisplacedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ActiveTest&)> arrange;
    std::string error;  // empty: accepted
  };
  // rel is captured by value because the returned function outlives this call. The content is a
  // valid empty table, so only the name and place can cause a refusal.
  auto file = [](std::string rel) { return [rel](ActiveTest& t) { put(t.in_root(rel), "[]"); }; };
  // A generation file in global/ is accepted for show-scoped Team but refused for global
  // GameSession. Names that do not end in .json, such as .bak and .tmp, are passed over.
  const std::vector<Case> cases = {
      {"show-scoped entity as a global file", file("global/Team.json"), "Unexpected active entity: Team."},
      {"global entity as a manifest", file("index/GameSession.json"), "Unexpected active entity: GameSession."},
      {"generation file of a global entity", file(std::string("global/GameSession.") + kGen + ".json"),
       std::string("Unexpected active entity: GameSession.") + kGen + "."},
      {"unknown entity", file("global/Nope.json"), "Unexpected active entity: Nope."},
      {"a folder", [](ActiveTest& t) { ASSERT_TRUE(fs::make_dirs(t.in_root("index/Stray.json"))); },
       "Unexpected active entity: Stray."},
      {"a link named like an entity",
       [](ActiveTest& t) {
         // The link leads to a valid table beside it, so its content cannot be the reason for the
         // refusal.
         ASSERT_EQ(::symlink("GameSession.json", t.in_root("global/User.json").c_str()), 0);
       },
       "Unexpected active entity: User."},
      {"stem not UTF-8", file("index/\xfe.json"), "Invalid active filename."},
      {"partition file of a show-scoped entity", file(std::string("global/Team.") + kGen + ".json"), ""},
      {"backup rotations and staged copies", file("global/GameSession.json.bak"), ""},
      {"staged manifest copy", file(std::string("index/Team.json.") + kGen + ".tmp"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring by removing new entries is enough only while the cases add files and never alter
    // existing ones.
    const Tree before = tree(root);
    c.arrange(*this);
    auto got = active_tables(root, scopes);
    auto held = active_rows(root, scopes, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
      EXPECT_TRUE(held) << held.error();
    } else {
      EXPECT_EQ(error_of(got), c.error);
      EXPECT_EQ(error_of(held), c.error);
    }
    // Put the store back as it was.
    for (const auto& [rel, content] : tree(root))
      if (!before.contains(rel)) (void)fs::remove_all(in_root(rel));
  }
}

TEST_F(ActiveTest, RequiredEntitiesMustKeepTheirFiles) {
  ActiveLayout layout;
  layout.backup_folder = std::string(kBackupPrefix) + kGen;
  layout.initial_entities = {"AppSettings", "GameSession", "RoundState", "Team"};
  put(in_root("layout.json"), file_form(layout));
  // RoundState was migrated empty: its manifest must still be there.
  EXPECT_EQ(error_of(active_tables(root, scopes)), "Saved data RoundState is missing from the active partitioned layout.");
  auto round = Disk::load(root, "RoundState", Scope::ByGameSession);
  ASSERT_TRUE(round);
  // Committing no rows still writes a manifest, which is what tells a table that is empty from one
  // that is lost.
  ASSERT_TRUE(round->disk.commit(Json::array()));
  ASSERT_TRUE(validate_active_entities(root, scopes));
  EXPECT_TRUE(active_tables(root, scopes)->at("RoundState").empty());

  ASSERT_TRUE(fs::unlink(in_root("global/GameSession.json")));
  const std::string missing = "Saved data GameSession is missing from the active partitioned layout.";
  EXPECT_EQ(error_of(active_tables(root, scopes)), missing);
  EXPECT_EQ(error_of(validate_active_entity(root, "GameSession", Scope::Global)), missing);
  // The single check looks at the named entity alone, so Team passes while GameSession is missing.
  EXPECT_TRUE(validate_active_entity(root, "Team", Scope::ByGameSession));

  // GameSession's file is still gone, yet the unknown name is what gets reported: names are
  // checked before files.
  layout.initial_entities.insert("NotAnEntity");
  put(in_root("layout.json"), file_form(layout));
  EXPECT_EQ(error_of(active_tables(root, scopes)), "Active layout references an unknown entity.");
}

TEST_F(ActiveTest, DamagedPartsAndMissingFoldersFail) {
  // The marker names no initial entities, so the failures below come from the damage and not from
  // a requirement.
  ActiveLayout layout;
  layout.backup_folder = std::string(kBackupPrefix) + kGen;
  put(in_root("layout.json"), file_form(layout));
  ASSERT_TRUE(validate_active_entity(root, "Team", Scope::ByGameSession));

  // Flip one byte of one show part: the engine's hash check catches it.
  const std::string show_dir = in_root("shows/" + store_split_scopes::show_folder("s1").value());
  auto names = fs::list_dir(show_dir);
  // Show s1 has one Team row and no other show-scoped data, hence exactly one part.
  ASSERT_TRUE(names && names->size() == 1);
  std::string bytes = slurp(show_dir + "/" + names->front());
  // Flipping the lowest bit of the middle byte keeps the length, so comparing sizes would not
  // notice it.
  bytes[bytes.size() / 2] ^= 1;
  put(show_dir + "/" + names->front(), bytes);
  EXPECT_FALSE(validate_active_entity(root, "Team", Scope::ByGameSession));
  EXPECT_FALSE(active_tables(root, scopes));
  EXPECT_EQ(error_of(active_rows(root, scopes, nullptr)), error_of(active_tables(root, scopes)));

  // The part is still damaged, but the missing folder is reported, so the folders are checked
  // first.
  ASSERT_TRUE(fs::remove_all(in_root("index")));
  EXPECT_EQ(error_of(active_tables(root, scopes)), "Partitioned storage directories are missing.");
  EXPECT_EQ(error_of(active_rows(root, scopes, nullptr)), "Partitioned storage directories are missing.");
  EXPECT_EQ(error_of(validate_active_entity(root, "Team", Scope::ByGameSession)),
            "Partitioned storage directories are missing.");
  // Reading and validating must not create the folder again, which would hide the loss.
  EXPECT_FALSE(present(in_root("index")));
}

}  // namespace
}  // namespace corvanta::store_split_stage::testing
