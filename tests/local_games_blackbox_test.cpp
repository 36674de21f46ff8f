// Local web games as a script driving the headless program sees them: registering descriptors
// through the file chooser (answered with dialog-answers), the registry files that result, the
// game list, and opening from the producer and viewer windows, with installed games answered by a
// fake game in this process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "games/installed_game_test_fixture.hpp"
#include "headless_driver.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/x_server.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace corvanta::testing {
namespace {

namespace fsys = std::filesystem;

// These sentences are compared whole with what the program answers, so a wording change in the
// program has to be made here too. Some hold the curly apostrophe ’, which a plain one does not
// match.
const std::string kBadName = "Choose corva-game.json or a game’s .corva-game.json file.";
const std::string kUnsupported = "This local game format is not supported.";
const std::string kFields = "The game needs a title, producer page and viewer page.";
const std::string kShortTitle = "The game needs a short title.";
const std::string kNotPage = "Choose complete game pages ending in .html or .htm.";
const std::string kTooLarge = "The local game descriptor is too large.";
const std::string kInvalidJson = "The local game descriptor contains invalid JSON.";
const std::string kOutsideFolder = "Choose a file inside the selected game folder.";
const std::string kNotInside = "The file must be inside the selected game folder.";
const std::string kConnectionFormat = "Invalid game connection format.";
const std::string kVersion = "Choose a version 1 installed game connection.";
const std::string kTitleOrPort = "The installed game title or local port is invalid.";
const std::string kIdentity = "Invalid installed game identity.";
const std::string kIdentityChanged = "The installed game identity changed. Select a new game descriptor to register it.";
const std::string kInconsistent = "The computer’s local game registration is inconsistent.";
const std::string kMoved = "The game file moved. Choose it again on this computer.";
const std::string kMissing = "The local game file is missing. Locate it on this computer.";

// Turns either outcome into one string, so a single comparison checks both the success flag and
// the content. A null value gives "null" and a refusal gives "error: " plus its sentence; an
// answer without "ok" counts as a refusal.
std::string answer_text(const Json& answer) {
  if (answer.value("ok", false)) return answer["value"].dump();
  return "error: " + answer.value("error", std::string("<none>"));
}

// Missing parent folders are made first, and a file already there is emptied and rewritten, which
// is how the tests change a descriptor or a registration in place. The stream is a temporary, so
// the text is written out before the function returns.
void put(const fsys::path& path, std::string_view text) {
  fsys::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Kind and version stay fixed, so a test varies just the port, the key and the title. The title
// goes in as given, outer spaces included, because some tests check what becomes of them.
std::string connection_text(std::uint16_t port, const std::string& key, std::string title = "Quiz Night") {
  return json::compact(Json{{"kind", "installed"}, {"version", 1}, {"title", title}, {"port", port}, {"publicKey", key}});
}

// A test gets a home folder and a running program of its own. Its helpers work from two sides:
// choose, list and open go through the program's commands, while registry_files and registration
// read the disk, so a test can compare the answer with what was stored.
class LocalGames : public ::testing::Test {
 protected:
  // The windows must exist before a command is sent in their name. "viewer-" is the viewer prefix
  // with nothing after it, and "producer-tools" is a label that the command permission check turns
  // away.
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
    // The folder has to exist before it can be made canonical. The canonical form matters because
    // registrations store the real path: were the temporary folder reached through a link,
    // comparisons with paths built from games_ would fail.
    fsys::create_directories(home_.root() + "/games");
    games_ = fsys::canonical(home_.root() + "/games").string();
    program_->send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
    program_->send(Json{{"op", "create-window"}, {"label", "viewer-"}, {"url", "index.html"}});
    program_->send(Json{{"op", "create-window"}, {"label", "producer-tools"}, {"url", "index.html"}});
  }

  std::string registry() const { return home_.app_data() + "/registered-local-games"; }
  // A registry folder that does not exist counts as empty, so "nothing was written" holds whether
  // or not the program made the folder. The names are sorted because directory iteration has no
  // fixed order.
  std::vector<std::string> registry_files() const {
    std::vector<std::string> out;
    if (!fsys::exists(registry())) return out;
    for (const auto& e : fsys::directory_iterator(registry())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A folder game under games/<name>/ with two pages and the descriptor text given.
  std::string folder_game(const std::string& name, const std::string& descriptor_text,
                          const std::string& descriptor_name = "corva-game.json") {
    const fsys::path dir = fsys::path(games_) / name;
    // Both pages are written even when the descriptor names others, so a case fails for the one
    // thing it changes and not for an absent page. A second call with the same name rewrites the
    // descriptor at the same path.
    put(dir / "producer.html", "<p>producer</p>");
    put(dir / "viewer.html", "<p>viewer</p>");
    put(dir / descriptor_name, descriptor_text);
    return (dir / descriptor_name).string();
  }
  std::string simple_folder_game(const std::string& name, const std::string& title = "Quiz") {
    return folder_game(name, json::compact(Json{{"title", title}, {"producer", "producer.html"}, {"viewer", "viewer.html"}}));
  }

  // The answer has to be queued before the command runs, because the command opens the dialog that
  // takes it. A null answer stands for cancelling. Tests of a refusal that comes before the dialog
  // invoke the command directly and queue nothing.
  Json choose(const Json& answer, const std::string& window = "main") {
    program_->send(Json{{"op", "dialog-answers"}, {"answers", Json::array({answer})}});
    return program_->invoke("local_game_choose", Json::object(), window);
  }
  Json list(const std::string& window = "main") { return program_->invoke("local_game_list", Json::object(), window); }
  Json open(const std::string& id, const std::string& window = "main") {
    return program_->invoke("local_game_open", Json{{"id", id}}, window);
  }
  // Reads the record from the disk without asking the program, so a test sees what was really
  // stored, such as the port, which the answer to choosing a game does not carry.
  Json registration(const std::string& id) const {
    std::ifstream in(registry() + "/" + id + ".json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Json::parse(text);
  }

  // Declared before program_ because members are destroyed in reverse order: the program goes
  // first, while the home it runs in still exists.
  TempHome home_;
  std::unique_ptr<Program> program_;
  std::string games_;
};

// Gives the expected sentence the same prefix that answer_text puts on a refusal.
std::string quoted(const std::string& text) { return "error: " + text; }

// The cases run one after another in the same program, each in a folder named after it, so the
// names must differ. The registry is looked at once, after the last case: a single file there
// means that some refusal came too late.
TEST_F(LocalGames, DescriptorRefusalsLeaveNoRegistryFile) {
  // Two valid page fields shared by the cases that are about something else, so the pages cannot
  // be the reason for those refusals.
  const std::string pages = R"("producer":"producer.html","viewer":"viewer.html")";
  // A well-formed key, so the installed cases that use it are refused for their version, port or
  // title and not for the key.
  const std::string key = TestKey().public_base64();
  struct Case {
    std::string name;
    std::string descriptor_name;
    std::string text;
    std::string error;
  };
  // Trailing spaces keep the JSON valid, so size alone can be the reason for refusing these 16385
  // bytes. The next test has 16384 bytes accepted, which puts the limit exactly between the two.
  std::string big = R"({"title":"Quiz",)" + pages + "}";
  big.append(16385 - big.size(), ' ');
  // Several cases sit on a boundary. A title of 239 letters between two spaces is 241 bytes and is
  // refused, so the length counts before trimming; the next test accepts 238 letters plus two
  // spaces, 240 bytes. Installed version 2 is refused as a wrong version, but 256, one more than
  // eight bits can hold, as a wrong format. An array of two strings is refused where one of three
  // is accepted.
  const std::vector<Case> cases{
      {"name-in-capitals", "corva-game.JSON", "{\"title\":\"Q\"," + pages + "}", kBadName},
      {"name-without-dot", "my-corva-game.json", "{\"title\":\"Q\"," + pages + "}", kBadName},
      {"plain-json", "game.json", "{\"title\":\"Q\"," + pages + "}", kBadName},
      {"kind-capital-installed", "corva-game.json", "{\"kind\":\"Installed\",\"title\":\"Q\"," + pages + "}", kUnsupported},
      {"kind-number", "corva-game.json", "{\"kind\":1,\"title\":\"Q\"," + pages + "}", kUnsupported},
      {"kind-null", "corva-game.json", "{\"kind\":null,\"title\":\"Q\"," + pages + "}", kUnsupported},
      {"no-viewer", "corva-game.json", R"({"title":"Q","producer":"producer.html"})", kFields},
      {"title-number", "corva-game.json", "{\"title\":7," + pages + "}", kFields},
      {"two-strings", "corva-game.json", R"(["Q","producer.html"])", kFields},
      {"not-an-object", "corva-game.json", R"("Q")", kFields},
      {"title-one-space", "corva-game.json", "{\"title\":\" \"," + pages + "}", kShortTitle},
      {"title-241-bytes", "corva-game.json", "{\"title\":\"" + std::string(241, 'q') + "\"," + pages + "}", kShortTitle},
      {"title-239-wrapped-in-spaces", "corva-game.json",
       "{\"title\":\" " + std::string(239, 'q') + " \"," + pages + "}", kShortTitle},
      {"page-php", "corva-game.json", R"({"title":"Q","producer":"index.php","viewer":"viewer.html"})", kNotPage},
      {"page-link-to-text", "corva-game.json", R"({"title":"Q","producer":"link.html","viewer":"viewer.html"})", kNotPage},
      {"page-missing", "corva-game.json", R"({"title":"Q","producer":"gone.html","viewer":"viewer.html"})",
       "The game file gone.html is missing."},
      {"page-up-and-out", "corva-game.json", R"({"title":"Q","producer":"../x.html","viewer":"viewer.html"})",
       kOutsideFolder},
      {"page-hidden", "corva-game.json", R"({"title":"Q","producer":".p.html","viewer":"viewer.html"})", kOutsideFolder},
      {"page-folder", "corva-game.json", R"({"title":"Q","producer":"dir.html","viewer":"viewer.html"})", kNotInside},
      {"16385-bytes", "corva-game.json", big, kTooLarge},
      {"bad-json", "corva-game.json", R"({"title":"Q",)", kInvalidJson},
      {"installed-version-2", "corva-game.json",
       R"({"kind":"installed","version":2,"title":"Q","port":2048,"publicKey":")" + key + "\"}", kVersion},
      {"installed-port-1023", "corva-game.json",
       R"({"kind":"installed","version":1,"title":"Q","port":1023,"publicKey":")" + key + "\"}", kTitleOrPort},
      {"installed-title-161", "corva-game.json",
       R"({"kind":"installed","version":1,"title":")" + std::string(161, 'q') + R"(","port":2048,"publicKey":")" +
           key + "\"}",
       kTitleOrPort},
      {"installed-short-key", "corva-game.json",
       R"({"kind":"installed","version":1,"title":"Q","port":2048,"publicKey":"AAAA"})", kIdentity},
      {"installed-version-256", "corva-game.json",
       R"({"kind":"installed","version":256,"title":"Q","port":2048,"publicKey":")" + key + "\"}", kConnectionFormat},
      {"installed-missing-key", "corva-game.json", R"({"kind":"installed","version":1,"title":"Q","port":2048})",
       kConnectionFormat},
  };
  for (const auto& c : cases) {
    const std::string path = folder_game(c.name, c.text, c.descriptor_name);
    // These extra files go into each case's folder, though few cases name them, so that one loop
    // serves the whole table. They let the page cases fail for the intended reason; without
    // index.php, for example, its case could be refused for a missing file instead.
    put(fsys::path(games_) / c.name / "index.php", "<?php");
    put(fsys::path(games_) / c.name / "notes.txt", "text");
    // The link's own name ends in .html but its target is a text file. The expected refusal shows
    // that the target's ending decides, not the link's.
    fsys::create_symlink("notes.txt", fsys::path(games_) / c.name / "link.html");
    // A folder whose name ends in .html passes a check of the ending, so its case reaches the
    // later check that the page is a file inside the game folder.
    fsys::create_directories(fsys::path(games_) / c.name / "dir.html");
    put(fsys::path(games_) / c.name / ".p.html", "hidden");
    EXPECT_EQ(answer_text(choose(path)), quoted(c.error)) << c.name;
  }
  // Reports one failure per leftover file, so the names show which step wrote them.
  for (const auto& name : registry_files()) ADD_FAILURE() << "left behind: " << name;
}

TEST_F(LocalGames, AcceptedDescriptorsRegisterUnderTheirRealPath) {
  std::string exact = R"({"title":"Quiz","producer":"producer.html","viewer":"viewer.html"})";
  // Pads the descriptor to the largest accepted size, 16384 bytes, one less than the refused case
  // above.
  exact.append(16384 - exact.size(), ' ');
  struct Case {
    std::string name, descriptor_name, text, title;
  };
  // The counterparts of the refusals: the three accepted forms of file name, an explicit "folder"
  // kind, the array form in the order title, producer, viewer, and endings in mixed case. The last
  // field is the title expected in the answer, trimmed where the descriptor has outer spaces.
  const std::vector<Case> cases{
      {"plain", "corva-game.json", R"({"title":"Quiz","producer":"producer.html","viewer":"viewer.html"})", "Quiz"},
      {"dot-name", ".corva-game.json", R"({"title":"Dot","producer":"producer.html","viewer":"viewer.html"})", "Dot"},
      {"named", "Quiz.corva-game.json", R"({"title":"Named","producer":"producer.html","viewer":"viewer.html"})",
       "Named"},
      {"kind-folder", "corva-game.json",
       R"({"kind":"folder","title":"Kind","producer":"producer.html","viewer":"viewer.html"})", "Kind"},
      {"array-form", "corva-game.json", R"(["Array","producer.html","viewer.html"])", "Array"},
      {"title-240-with-spaces", "corva-game.json",
       "{\"title\":\" " + std::string(238, 'q') + " \",\"producer\":\"producer.html\",\"viewer\":\"viewer.html\"}",
       std::string(238, 'q')},
      {"16384-bytes", "corva-game.json", exact, "Quiz"},
      {"capital-extensions", "corva-game.json", R"({"title":"Caps","producer":"index.HTML","viewer":"view.Htm"})",
       "Caps"},
  };
  // Collects the ports over the whole loop; inserting one that is already there reports false,
  // which is how two games sharing a port would show.
  std::set<std::uint64_t> ports;
  for (const auto& c : cases) {
    const std::string path = folder_game(c.name, c.text, c.descriptor_name);
    put(fsys::path(games_) / c.name / "index.HTML", "<p>");
    put(fsys::path(games_) / c.name / "view.Htm", "<p>");
    const Json answer = choose(path);
    ASSERT_TRUE(answer.value("ok", false)) << c.name << ": " << answer_text(answer);
    EXPECT_EQ(answer["value"]["title"], c.title) << c.name;
    const std::string id = answer["value"]["id"];
    // Parsing and printing returns the same text only if the id is already in the standard
    // spelling. This matters because the id is also the name of the registration file.
    EXPECT_EQ(uuid::parse(id)->str(), id);
    const Json stored = registration(id);
    EXPECT_EQ(stored["descriptor"], path) << c.name;
    // A folder game is served by the program, so its record has a port and a null key. An
    // installed game's record is the other way round: a key and a null port.
    EXPECT_TRUE(stored["port"].is_number_unsigned()) << c.name;
    EXPECT_TRUE(stored["public_key"].is_null()) << c.name;
    // Later registrations never take a port another one holds.
    EXPECT_TRUE(ports.insert(stored["port"].get<std::uint64_t>()).second) << c.name;
  }

  // Reached through a link to its folder, a descriptor registers under its real path.
  fsys::create_directory_symlink(fsys::path(games_) / "plain", fsys::path(games_) / "linked");
  // A folder of its own rather than one from the loop, because a descriptor that is already
  // registered would answer with its earlier id and say nothing about the path taken through a
  // link.
  simple_folder_game("through-link");
  fsys::create_directory_symlink(fsys::path(games_) / "through-link", fsys::path(games_) / "alias");
  const Json linked = choose(games_ + "/alias/corva-game.json");
  ASSERT_TRUE(linked.value("ok", false)) << answer_text(linked);
  EXPECT_EQ(registration(linked["value"]["id"])["descriptor"], games_ + "/through-link/corva-game.json");

  // The file holds exactly the record, compact, members in order.
  const std::string id = linked["value"]["id"];
  // Compared as raw text, since parsing would hide the order of the members and any extra spaces.
  // The port is the program's choice, so the expected text takes it from the record itself.
  std::ifstream in(registry() + "/" + id + ".json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"id":")" + id + R"(","title":"Quiz","descriptor":")" + games_ +
                      R"(/through-link/corva-game.json","port":)" +
                      std::to_string(registration(id)["port"].get<int>()) + R"(,"public_key":null})");
  // A file with another ending would be something left over from writing a registration.
  for (const auto& name : registry_files()) EXPECT_TRUE(name.ends_with(".json")) << name;
}

TEST_F(LocalGames, CancellingAndOtherWindowsWriteNothing) {
  // Gathers the dialogs from everything the program has reported so far. Calling it again and
  // comparing the count shows whether a later command opened another one.
  auto dialogs = [&] {
    std::vector<Json> shown;
    for (const Json& line : program_->seen())
      if (line.contains("dialog")) shown.push_back(line["dialog"]);
    return shown;
  };
  // Cancelling is a success with a null value, not an error.
  EXPECT_EQ(answer_text(choose(nullptr)), "null");
  const auto first = dialogs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(json::compact(first[0]), R"({"kind":"open-file","title":"Choose the local game's corva-game.json",)"
                                     R"("defaultPath":null,"filters":[{"name":"Local game descriptor",)"
                                     R"("extensions":["json"]}],"parent":"main"})");
  // Refused before any dialog shows.
  EXPECT_EQ(answer_text(program_->invoke("local_game_choose", Json::object(), "viewer-1")),
            quoted("Choose a game in Producer."));
  // Still the one dialog from the cancelled choice, so the viewer's request was turned down before
  // anything was shown.
  EXPECT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(answer_text(list("viewer-1")), quoted("Open the game list in Producer."));
  // A chosen file that is not there (any more) gets the system's own words.
  EXPECT_EQ(answer_text(choose(games_ + "/gone/corva-game.json")),
            quoted(games_ + "/gone/corva-game.json: No such file or directory"));
  EXPECT_TRUE(registry_files().empty());
  // With nothing registered the list is an empty array and not an error.
  EXPECT_EQ(answer_text(list()), "[]");
}

TEST_F(LocalGames, TheSameDescriptorAgainGivesTheSameIdAndWritesNothing) {
  const std::string path = simple_folder_game("game", "Quiz");
  const Json first = choose(path);
  ASSERT_TRUE(first.value("ok", false)) << answer_text(first);
  const std::string id = first["value"]["id"];
  const std::string file = registry() + "/" + id + ".json";
  // Inode and modification time together catch both ways of rewriting: replacing the file by a
  // rename gives a new inode, and writing into it changes the time.
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // Same path, new title. The path decides which game it is, so the answer below has the old id
  // with the new title trimmed, while the stored record and the list keep "Quiz".
  simple_folder_game("game", "  Quiz Night ");
  const Json again = choose(path);
  EXPECT_EQ(answer_text(again), json::compact(Json{{"id", id}, {"title", "Quiz Night"}}));
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(registry_files(), std::vector<std::string>{id + ".json"});
  // The list keeps the title that was registered.
  EXPECT_EQ(answer_text(list()), json::compact(Json::array({Json{{"id", id}, {"title", "Quiz"}}})));

  // The same path now holding an installed game's connection is another game.
  const TestKey key;
  // The stored record has no key, and the descriptor at its path now brings one. That counts as a
  // changed identity, so the existing id is not handed to the other game.
  put(path, connection_text(2048, key.public_base64()));
  EXPECT_EQ(answer_text(choose(path)), quoted(kIdentityChanged));
}

TEST_F(LocalGames, AnInstalledGameKeepsItsKeyAndAChangedKeyIsRefused) {
  const TestKey key;
  // An installed game needs no pages beside its descriptor, which holds just the connection.
  const fsys::path path = fsys::path(games_) / "installed" / "quiz.corva-game.json";
  put(path, connection_text(2048, key.public_base64(), " Quiz "));
  const Json first = choose(path.string());
  ASSERT_TRUE(first.value("ok", false)) << answer_text(first);
  EXPECT_EQ(first["value"]["title"], " Quiz ");  // an installed title as written
  const Json stored = registration(first["value"]["id"]);
  // The port is not copied into the record; it stays in the connection file.
  EXPECT_TRUE(stored["port"].is_null());
  EXPECT_EQ(stored["public_key"], key.public_base64());

  EXPECT_EQ(answer_text(choose(path.string())), answer_text(first));
  // Thirty-two bytes is the length of a real key, so this one passes the format check and is
  // refused for being different. A short one would get the sentence about an invalid identity
  // instead.
  std::string other(32, '\x07');
  put(path, connection_text(2048, base64::encode(other)));
  EXPECT_EQ(answer_text(choose(path.string())), quoted(kIdentityChanged));
  EXPECT_EQ(registry_files().size(), 1u);
}

TEST_F(LocalGames, TheListIsOrderedByLowerCasedTitleThenIdAndSkipsForeignFiles) {
  fsys::create_directories(registry());
  // Written in an order that is neither by title nor by id. "Alpha" and "alpha" are equal once
  // lower-cased, so their ids decide and the one ending in 1 comes first. The É is a separate
  // literal because the c of "cole" would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> entries{
      {"00000000-0000-4000-8000-000000000003", "beta"},
      {"00000000-0000-4000-8000-000000000002", "alpha"},
      {"00000000-0000-4000-8000-000000000001", "Alpha"},
      {"00000000-0000-4000-8000-000000000004", "\xC3\x89" "cole"},  // É sorts after the ASCII letters
  };
  // These records have no port and no key, which shows that listing does not depend on them.
  for (const auto& [id, title] : entries)
    put(registry() + "/" + id + ".json",
        json::compact(Json{{"id", id}, {"title", title}, {"descriptor", "/nowhere/corva-game.json"}}));
  // Three names that must be passed over: one that is not an id, one with another ending, and one
  // with the ending in capitals. None of them holds a record, so they have to be skipped by name.
  put(registry() + "/notes.json", "not a registration");
  put(registry() + "/00000000-0000-4000-8000-000000000009.tmp", "half");
  put(registry() + "/00000000-0000-4000-8000-000000000008.JSON", "capitals");
  const Json listed = list();
  ASSERT_TRUE(listed.value("ok", false)) << answer_text(listed);
  std::vector<std::string> titles;
  for (const auto& g : listed["value"]) titles.push_back(g["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "alpha", "beta", "\xC3\x89" "cole"}));

  // An id that differs from its file's name spoils the whole list, and every registration.
  put(registry() + "/00000000-0000-4000-8000-000000000005.json",
      json::compact(Json{{"id", "00000000-0000-4000-8000-000000000006"}, {"title", "x"}, {"descriptor", "/d"}}));
  // The good files from above are still there, yet the list is refused as a whole rather than
  // shortened. Choosing a new, valid game is refused for the same reason.
  EXPECT_EQ(answer_text(list()), quoted(kInconsistent));
  EXPECT_EQ(answer_text(choose(simple_folder_game("game"))), quoted(kInconsistent));
}

TEST_F(LocalGames, OpeningChecksTheWindowAndTheId) {
  // Well formed but not registered, so it passes the check of the id's form and shows which check
  // comes next for each window.
  const std::string some = "00000000-0000-4000-8000-00000000000a";
  // A window outside the command capability never reaches the command (its own window rule is
  // the unit test's); either way it is refused.
  EXPECT_EQ(answer_text(open(some, "producer-tools")),
            quoted("Command local_game_open not allowed for window producer-tools."));
  EXPECT_EQ(answer_text(open("not-a-uuid")), quoted("Select a registered local game."));
  EXPECT_EQ(answer_text(open(some, "viewer-1")), quoted("Select this game in Producer first."));
  EXPECT_EQ(answer_text(open(some, "viewer-")), quoted("Select this game in Producer first."));
  // The same id gets a different answer from the producer window: a viewer is turned away because
  // no game is active, while the producer gets as far as looking for the registration.
  EXPECT_EQ(answer_text(open(some)), quoted(kMissing));
}

TEST_F(LocalGames, AFolderRegistrationWithoutAUsablePortMustBeRegisteredAgain) {
  const Json chosen = choose(simple_folder_game("game"));
  ASSERT_TRUE(chosen.value("ok", false)) << answer_text(chosen);
  const std::string id = chosen["value"]["id"];
  Json stored = registration(id);
  // The record is edited while the program runs, which works because opening reads it from the
  // disk again. A port that is absent and a port of 0 are treated alike.
  stored.erase("port");
  put(registry() + "/" + id + ".json", json::compact(stored));
  EXPECT_EQ(answer_text(open(id)), quoted("Re-register this game folder."));
  stored["port"] = 0;
  put(registry() + "/" + id + ".json", json::compact(stored));
  EXPECT_EQ(answer_text(open(id)), quoted("Re-register this game folder."));

  // A registration written under another spelling of the id is not this one.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file keeps its name and only the id inside changes. The port is still 0 here, so getting
  // this sentence and not the one about registering again also shows that the id is checked before
  // the port.
  stored["id"] = upper;
  put(registry() + "/" + id + ".json", json::compact(stored));
  EXPECT_EQ(answer_text(open(id)), quoted("The local game registration does not match."));
}

TEST_F(LocalGames, AnInstalledGameOpensThroughItsHandshakeFromProducerAndItsViewer) {
  FakeGame game;
  const fsys::path path = fsys::path(games_) / "installed" / "corva-game.json";
  // The descriptor points at the fake game listening in this process and carries its key, so the
  // handshake can succeed. The outer spaces in the title are there to show that the opened title
  // comes without them.
  put(path, connection_text(game.port(), game.key().public_base64(), "  Quiz Night  "));
  const Json chosen = choose(path.string());
  ASSERT_TRUE(chosen.value("ok", false)) << answer_text(chosen);
  const std::string id = chosen["value"]["id"];
  // The opening accepts this loose spelling, but its answer gives the id in the standard one.
  std::string loose;  // upper case, no hyphens
  for (char c : id)
    if (c != '-') loose += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string origin = "http://127.0.0.1:" + std::to_string(game.port());
  const std::string expected = json::compact(Json{{"id", id},
                                                  {"title", "Quiz Night"},
                                                  {"producerUrl", origin + "/app/producer.html"},
                                                  {"viewerUrl", origin + "/app/viewer.html"}});
  // The producer must open the game first; only then may a viewer open it, and it gets the same
  // answer.
  EXPECT_EQ(answer_text(open(loose)), expected);
  EXPECT_EQ(answer_text(open(id, "viewer-1")), expected);
  const auto challenges = game.challenges();
  ASSERT_EQ(challenges.size(), 2u);  // the viewer's opening asked the game again
  // Each opening has to send a fresh challenge, or an answer recorded earlier could be used again.
  EXPECT_NE(challenges[0], challenges[1]);

  // A viewer asking for another game, and a game whose connection file changed key.
  EXPECT_EQ(answer_text(open("00000000-0000-4000-8000-00000000000b", "viewer-1")),
            quoted("Select this game in Producer first."));
  // The registration still holds the first key, so the file and the record now disagree. The game
  // itself has not changed; the mismatch alone is enough to refuse.
  put(path, connection_text(game.port(), base64::encode(std::string(32, '\x07'))));
  EXPECT_EQ(answer_text(open(id)), quoted("The installed game identity has changed. Choose its new descriptor."));
  // The failed opening left the game active: its viewer still opens it once the file is back.
  put(path, connection_text(game.port(), game.key().public_base64(), "  Quiz Night  "));
  EXPECT_EQ(answer_text(open(id, "viewer-1")), expected);
}

TEST_F(LocalGames, AMovedDescriptorIsReportedAsMoved) {
  const std::string path = simple_folder_game("game");
  const Json chosen = choose(path);
  ASSERT_TRUE(chosen.value("ok", false)) << answer_text(chosen);
  const std::string id = chosen["value"]["id"];
  // The folder on the stored path replaced by a link to where it went.
  fsys::rename(fsys::path(games_) / "game", fsys::path(games_) / "moved");
  // The stored path leads to a readable descriptor again, but its real path is now under "moved".
  // That difference is what gets reported, so a link left in the old place does not hide the move.
  fsys::create_directory_symlink(fsys::path(games_) / "moved", fsys::path(games_) / "game");
  EXPECT_EQ(answer_text(open(id)), quoted(kMoved));
  // Removes the link and not the folder behind it. With nothing at the stored path the sentence is
  // the same, unlike that for an id without any registration.
  fsys::remove(fsys::path(games_) / "game");
  EXPECT_EQ(answer_text(open(id)), quoted(kMoved));
}


// A page fetched from a game address, as a browser on this computer asks for it; nothing when no
// server answers.
std::optional<loopback::Reply> fetch(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::size_t slash = url.find('/', prefix.size());
  const std::string port = url.substr(prefix.size(), slash - prefix.size());
  loopback::Client client(static_cast<std::uint16_t>(std::stoi(port)));
  // A refused connection gives an empty result instead of a failure, so a test can use it to show
  // that a server is gone.
  if (!client.connected()) return std::nullopt;
  if (!client.send("GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                   "\r\nConnection: close\r\n\r\n"))
    return std::nullopt;
  return client.read();
}

// Holds a loopback port the way another program would.
struct PortHolder {
  // Port 0 lets the system pick a free port, which getsockname then tells. The constructor cannot
  // return an error, so a test has to look at bound before relying on the port being held.
  explicit PortHolder(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Listening matters as well as binding: on Linux a listening socket keeps the port from
    // another listener even if that one sets SO_REUSEADDR.
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool bound = false;
};

TEST_F(LocalGames, AFolderGameIsServedOnItsPortAndReusedWhileActive) {
  // The page names hold a space and a non-ASCII letter to check the addresses built from them: the
  // space becomes %20, and é, the bytes C3 A9 in UTF-8, becomes %C3%A9.
  const std::string path = folder_game("quiz", json::compact(Json{{"title", "  Quiz  "},
                                                                   {"producer", "pages/My Page.html"},
                                                                   {"viewer", "caf\xC3\xA9.html"}}));
  put(fsys::path(games_) / "quiz" / "pages" / "My Page.html", "<p>producer page</p>");
  put(fsys::path(games_) / "quiz" / "caf\xC3\xA9.html", "<p>viewer page</p>");
  const Json chosen = choose(path);
  ASSERT_TRUE(chosen.value("ok", false)) << answer_text(chosen);
  const std::string id = chosen["value"]["id"];
  const std::string origin = "http://127.0.0.1:" + std::to_string(registration(id)["port"].get<int>());

  // Registered but not yet opened by the producer, so a viewer is refused even though the game
  // exists.
  EXPECT_EQ(answer_text(open(id, "viewer-1")), quoted("Select this game in Producer first."));
  // For a folder game the opened title keeps the descriptor's outer spaces, while the list below
  // shows the trimmed title stored at registration.
  const std::string expected = json::compact(Json{{"id", id},
                                                  {"title", "  Quiz  "},
                                                  {"producerUrl", origin + "/pages/My%20Page.html"},
                                                  {"viewerUrl", origin + "/caf%C3%A9.html"}});
  EXPECT_EQ(answer_text(open(id)), expected);
  EXPECT_EQ(answer_text(list()), json::compact(Json::array({Json{{"id", id}, {"title", "Quiz"}}})));
  auto page = fetch(origin + "/pages/My%20Page.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>producer page</p>");
  ASSERT_TRUE(fetch(origin + "/caf%C3%A9.html"));
  EXPECT_EQ(fetch(origin + "/caf%C3%A9.html")->body, "<p>viewer page</p>");

  // Opened again, from Producer or a Viewer, it is answered as it is: a second server on the
  // same port could not have started. The descriptor is not even read again.
  put(path, "not json any more");
  EXPECT_EQ(answer_text(open(id)), expected);
  EXPECT_EQ(answer_text(open(id, "viewer-1")), expected);
  EXPECT_EQ(fetch(origin + "/pages/My%20Page.html")->body, "<p>producer page</p>");
}

TEST_F(LocalGames, OpeningAnotherGameReplacesTheServerOnlyOnceTheNewOneIsUp) {
  const Json a = choose(simple_folder_game("a", "A"));
  const Json b = choose(simple_folder_game("b", "B"));
  ASSERT_TRUE(a.value("ok", false) && b.value("ok", false)) << answer_text(a) << answer_text(b);
  const std::string id_a = a["value"]["id"], id_b = b["value"]["id"];
  const std::uint16_t port_a = registration(id_a)["port"].get<std::uint16_t>();
  const std::uint16_t port_b = registration(id_b)["port"].get<std::uint16_t>();
  const Json opened_a = open(id_a);
  ASSERT_TRUE(opened_a.value("ok", false)) << answer_text(opened_a);
  const std::string page_a = opened_a["value"]["producerUrl"];

  // B's port held by another program: the opening fails with the server's sentence and A serves on.
  {
    // Holds B's port for this block only. It is released at the closing brace, so that B can start
    // on it at the end of the test.
    PortHolder other(port_b);
    ASSERT_TRUE(other.bound);
    EXPECT_EQ(answer_text(open(id_b)), quoted("Could not open this game's local port " + std::to_string(port_b) +
                                              ": Address already in use. Close the other program using it and retry."));
    ASSERT_TRUE(fetch(page_a));
    EXPECT_EQ(fetch(page_a)->status, 200);
    // A viewer can open only the active game, so this answer shows that the failed opening of B
    // did not make B active or clear A.
    EXPECT_EQ(answer_text(open(id_a, "viewer-1")), answer_text(opened_a));
  }

  // B given A's port: B must start while A still holds it, so it cannot, and A stays.
  Json stored_b = registration(id_b);
  stored_b["port"] = port_a;
  put(registry() + "/" + id_b + ".json", json::compact(stored_b));
  EXPECT_EQ(answer_text(open(id_b)), quoted("Could not open this game's local port " + std::to_string(port_a) +
                                            ": Address already in use. Close the other program using it and retry."));
  EXPECT_EQ(fetch(page_a)->status, 200);
  // Puts B's own port back, since the record on the disk is what the next opening reads.
  stored_b["port"] = port_b;
  put(registry() + "/" + id_b + ".json", json::compact(stored_b));

  // On its own port B starts, and then A's server is gone.
  const Json opened_b = open(id_b);
  ASSERT_TRUE(opened_b.value("ok", false)) << answer_text(opened_b);
  EXPECT_EQ(fetch(opened_b["value"]["producerUrl"])->status, 200);
  // The same address answered before, so an empty result now means that A's server has stopped and
  // its port is closed.
  EXPECT_FALSE(fetch(page_a));
  EXPECT_EQ(answer_text(open(id_a, "viewer-1")), quoted("Select this game in Producer first."));
}


// ---- A folder game's page in the producer window of the real desktop program ----
//
// The program on a display of its own (Xvfb), watched through the desktop shell's test-build trace
// and driven through its control channel, as the desktop shell's own black-box tests do; where no
// X server can be started, or the shell's test hooks are not built in, the test says so and skips.

#ifdef CORVANTA_FAILPOINTS
constexpr bool kShellHooksBuilt = true;
#else
// A constant rather than an #ifdef around the test, so the test is compiled in both kinds of build
// and decides at run time whether to skip.
constexpr bool kShellHooksBuilt = false;
#endif

// A file that does not exist reads as empty text, so the trace can be polled before the program
// has created it.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child with its standard input on a pipe and its output in files; it dies with the test.
class Spawned {
 public:
  // Arguments, environment and pointer arrays are prepared before the fork, leaving only system
  // calls to the child; after a fork in a process with several threads, allocating memory could
  // block for good. keep_fd names a descriptor that the child should inherit.
  Spawned(const std::vector<std::string>& argv_text, const std::map<std::string, std::string>& env,
          const std::string& err_path, int keep_fd = -1) {
    // Both ends close on exec, and dup2 makes a copy without that flag, so the program keeps just
    // its standard input. If it also held the write end, it would never see its input end. When
    // the pipe fails, pid_ and in_ stay -1 and the destructor has nothing to do.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = merged_env(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that ends after prctl was called. If the test ended
      // between the fork and that call, the parent id has already changed, and the child leaves by
      // itself.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in[0], 0);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(err, 2);
      // Clears the close-on-exec flag, in the child alone, so this one descriptor survives the
      // exec.
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err);
    in_ = in[1];
  }
  // Closes the input, asks the program to end, and waits up to ten seconds before killing it. Both
  // ways end in waitpid, so no zombie process is left behind.
  ~Spawned() {
    if (in_ >= 0) ::close(in_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // an exit request, as from the desktop
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // With WNOHANG the result is 0 only while the child is still running; its id or an error ends
    // the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid() const { return pid_; }
  void send(const Json& line) {
    // The newline ends the command, so each call sends one line. The odd-looking (void)! drops the
    // result of write, because GCC still warns about some ignored results after a plain cast to
    // void.
    const std::string text = json::compact(line) + "\n";
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// The shell's trace lines, read as the file grows; waits poll the file with a deadline.
std::optional<Json> wait_trace(const std::string& path, const std::function<bool(const Json&)>& match,
                               std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole file is read again on each pass, so a line written before the wait began is found
    // too. The first match in file order is returned.
    std::istringstream in(file_text(path));
    std::string line;
    while (std::getline(in, line)) {
      // The last line may be only half written when it is read. It does not parse then and is
      // skipped, and the next pass reads it whole.
      auto parsed = json::parse(line);
      if (parsed && match(*parsed)) return *parsed;
    }
    // The deadline is looked at after the scan, so a timeout of zero still reads the file once.
    // The last check of the desktop test relies on this to ask whether a line is there already.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

bool traced(const Json& l, const char* kind) { return l.value("trace", "") == kind; }

// Matches a traced test_report call by its step. The step is captured by copy because the returned
// function outlives the argument, and args is checked to be an object before a member is looked up
// in it.
std::function<bool(const Json&)> reported(const std::string& step) {
  return [step](const Json& l) {
    return traced(l, "call") && l.value("cmd", "") == "test_report" && l.contains("args") &&
           l["args"].is_object() && l["args"].value("step", "") == step;
  };
}

// What the game's page finds of the program's command channel, told to the page that framed it.
constexpr const char* kGameProbe = R"(<!doctype html><meta charset="utf-8"><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvanta;
const r = { step: 'game-page', invoke: typeof window.__CORVANTA__, handler: typeof h,
            deliver: Object.getOwnPropertyNames(window).filter(n => n.startsWith('__corvanta')).length };
const tell = () => parent.postMessage(JSON.stringify(r), '*');
if (h) h.postMessage(JSON.stringify({ token: 'guess', cmd: 'test_report', args: { step: 'forged-by-game' } }))
        .then(a => { r.reply = String(a); tell(); }, e => { r.reply = 'rejected: ' + e; tell(); });
else tell();
</script>)";

TEST(LocalGamesDesktop, AFolderGamePageInTheProducerWindowGetsNoCommandChannel) {
  if (!kShellHooksBuilt) GTEST_SKIP() << "the shell's test hooks are in test builds only";
  TempHome home;
  // Created before the program and so destroyed after it, which keeps the display up until the
  // program has ended.
  XServer display(1280, 800, home.root() + "/xvfb.log");
  if (display.display().empty()) GTEST_SKIP() << "no X server could be started: real windows are not tested here";

  // The game registered as the registry keeps it, with the probe as its producer page.
  fsys::create_directories(home.root() + "/games/probe");
  const std::string folder = fsys::canonical(home.root() + "/games/probe").string();
  put(folder + "/producer.html", kGameProbe);
  put(folder + "/viewer.html", "<p>viewer</p>");
  put(folder + "/corva-game.json", R"({"title":"Probe","producer":"producer.html","viewer":"viewer.html"})");
  const std::string id = uuid::new_v4();
  std::uint16_t port = 0;
  {
    // Asks the system for a free port and gives it up at the end of the block, because the program
    // itself must be able to listen on it when the game is opened.
    PortHolder probe(0);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port = ntohs(a.sin_port);
  }
  // Written before the program starts, which gives the game a known id and port without going
  // through the file chooser.
  put(home.app_data() + "/registered-local-games/" + id + ".json",
      json::compact(Json{{"id", id}, {"title", "Probe"}, {"descriptor", folder + "/corva-game.json"},
                         {"port", port}, {"public_key", nullptr}}));

  const std::string trace = home.root() + "/shell-trace.jsonl";
  auto env = home.env();
  env["DISPLAY"] = display.display();
  env["CORVANTA_SHELL_TRACE"] = trace;
  // Makes the program take its commands from standard input, the pipe that Spawned::send writes
  // to.
  env["CORVANTA_SHELL_CONTROL"] = "stdin";
  env["NO_AT_BRIDGE"] = "1";
  Spawned app({CORVANTA_BINARY}, env, home.root() + "/desktop-stderr.txt");
  // The script below uses the page's command object and document, so the main window has to finish
  // loading first. On a timeout the program's error output is shown with the failure.
  ASSERT_TRUE(wait_trace(trace, [](const Json& l) { return traced(l, "page-loaded") && l.value("label", "") == "main"; }))
      << file_text(home.root() + "/desktop-stderr.txt");

  // The producer page opens the game and shows its producer page in a frame, as the web
  // application does, and passes on what the game's page found.
  const std::string script = R"({
    const c = window.__CORVANTA__;
    window.addEventListener('message', e => c.invoke('test_report', JSON.parse(e.data)));
    c.invoke('local_game_open', { id: )" + Json(id).dump() + R"( }).then(g => {
      c.invoke('test_report', { step: 'opened', url: g.producerUrl });
      const f = document.createElement('iframe'); f.src = g.producerUrl; document.body.appendChild(f);
    }, e => c.invoke('test_report', { step: 'opened', error: String(e) }));
  })";
  // The script adds its message listener before it creates the frame, so the probe's single
  // message cannot arrive unheard.
  app.send(Json{{"op", "eval"}, {"window", "main"}, {"script", script}, {"id", 1}});
  auto opened = wait_trace(trace, reported("opened"));
  ASSERT_TRUE(opened) << file_text(home.root() + "/desktop-stderr.txt");
  // The address has the port from the hand-written record, which shows that the program serves the
  // registered game there. An opening that failed would have reported an error and no url, and
  // would stop the test here.
  ASSERT_EQ((*opened)["args"].value("url", ""), "http://127.0.0.1:" + std::to_string(port) + "/producer.html")
      << opened->dump();
  auto found = wait_trace(trace, reported("game-page"));
  ASSERT_TRUE(found) << file_text(home.root() + "/desktop-stderr.txt");
  // The probe reports typeof results, so absence arrives as the text "undefined". The deliver
  // count covers window properties whose names begin with __corvanta, and none may be visible to
  // the game's page.
  EXPECT_EQ((*found)["args"]["invoke"], "undefined") << found->dump();
  EXPECT_EQ((*found)["args"]["deliver"], 0);
  // The web view may still show the message handler object inside the frame. In that case the
  // probe has tried a call with a made-up token, and the reply must say that it is not available;
  // without a handler there is no reply to look at.
  if ((*found)["args"]["handler"] == "object") {
    EXPECT_NE((*found)["args"].value("reply", "").find("not available"), std::string::npos) << found->dump();
  }
  // The forged call never reached the router.
  EXPECT_FALSE(wait_trace(trace, reported("forged-by-game"), std::chrono::seconds(0)));
}

}  // namespace
}  // namespace corvanta::testing
