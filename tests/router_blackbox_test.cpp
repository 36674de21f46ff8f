// The command router, and the asset protocol that serves what commands grant, as a script
// driving the headless program sees them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "headless_driver.hpp"
#include "tests/support/test_files.hpp"
#include "platform/hash.hpp"

namespace corvanta::testing {
namespace {

// These two build an answer without its id, the form that outcome() reduces a real answer to.
Json rejected(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }
Json resolved(const Json& value) { return Json{{"ok", true}, {"value", value}}; }

// Only the id is dropped, so comparing the result with == also catches an unexpected extra member.
Json outcome(const Json& answer) {
  Json out = answer;
  out.erase("id");
  return out;
}

// Starts a fresh program on an empty home for each test. The home is declared first and so
// outlives the program.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(home_);
    ASSERT_TRUE(program_->wait_ready()) << program_->stderr_text();
  }
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(RouterTest, ArgumentFaultsAndUnknownNames) {
  const std::string kPlayback = "native_playback_set";
  struct Case {
    std::string cmd;
    Json args;
    std::string window;
    Json expected;
  };
  // Names are matched exactly: another case or a trailing space is an unknown command, and the
  // message repeats the name as sent, which is why two blanks precede "not found" in the third
  // case. For arguments, an absent key, a null and a wrong type each have their own wording. A
  // positional array counts as an absent key, and "session" is not taken for "sessionId".
  const std::vector<Case> cases{
      {"native_nope", Json::object(), "main", rejected("Command native_nope not found")},
      {"Native_playback_set", Json{{"active", false}}, "main", rejected("Command Native_playback_set not found")},
      {"native_playback_set ", Json{{"active", false}}, "main", rejected("Command native_playback_set  not found")},
      {kPlayback, Json::object(), "main",
       rejected("invalid args `active` for command `native_playback_set`: command native_playback_set "
                "missing required key active")},
      {kPlayback, Json{{"active", nullptr}}, "main",
       rejected("invalid args `active` for command `native_playback_set`: invalid type: null, expected a boolean")},
      {kPlayback, Json{{"active", "yes"}}, "main",
       rejected("invalid args `active` for command `native_playback_set`: invalid type: string \"yes\", "
                "expected a boolean")},
      {kPlayback, Json::array({true}), "main",
       rejected("invalid args `active` for command `native_playback_set`: command native_playback_set "
                "missing required key active")},
      {"mac_local_open_privacy", Json{{"permission", 7}}, "main",
       rejected("invalid args `permission` for command `mac_local_open_privacy`: invalid type: integer `7`, "
                "expected a string")},
      {"running_game_clear_show", Json{{"session", "s1"}}, "main",
       rejected("invalid args `sessionId` for command `running_game_clear_show`: command running_game_clear_show "
                "missing required key sessionId")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    EXPECT_EQ(outcome(program_->invoke(c.cmd, c.args, c.window)), c.expected);
  }
}

TEST_F(RouterTest, BytesPayloadIsAFaultForAJsonArgument) {
  // A bytes payload has no keys at all, and the router says so with a different ending from the
  // one for a JSON object that lacks the key.
  EXPECT_EQ(outcome(program_->invoke_bytes("native_playback_set", "abc")),
            rejected("invalid args `active` for command `native_playback_set`: command native_playback_set "
                     "expected a value for key active but the IPC call used a bytes payload"));
}

TEST_F(RouterTest, LocalGameCommandsCheckTheCallingWindow) {
  // The window has to exist before commands can be invoked from it.
  program_->send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  struct Case {
    std::string cmd;
    Json args;
    std::string window;
    Json expected;
  };
  const std::string kWindowsOnly = "Connecting a running game's Windows controls requires Corvanta for Windows.";
  // Most commands appear once from each window, so the difference in the answers comes from the
  // window alone. For running_game_disconnect the viewer hears the window sentence and not the
  // Windows one, which shows that the window is checked before the platform. Clearing a show that
  // was never opened resolves with null.
  const std::vector<Case> cases{
      {"mac_local_capabilities", Json::object(), "viewer-1", resolved(Json{{"connect", false}})},
      {"mac_local_capabilities", Json::object(), "main", resolved(Json{{"connect", false}})},
      {"mac_local_permissions", Json::object(), "viewer-1",
       rejected("Open the Local Game controls on the show computer.")},
      {"mac_local_permissions", Json::object(), "main",
       resolved(Json{{"screenRecording", false}, {"accessibility", false}})},
      {"mac_local_open_privacy", Json{{"permission", "screen"}}, "viewer-1",
       rejected("Open the Local Game controls on the show computer.")},
      {"running_game_disconnect", Json{{"gameId", "g"}}, "main", rejected(kWindowsOnly)},
      {"running_game_disconnect", Json{{"gameId", "g"}}, "viewer-1",
       rejected("Open the running game from the show computer.")},
      {"running_game_clear_show", Json{{"sessionId", "s1"}}, "main", resolved(nullptr)},
      {"running_game_clear_show", Json{{"sessionId", "s1"}}, "viewer-1",
       rejected("Open the running game from the show computer.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " from " + c.window);
    EXPECT_EQ(outcome(program_->invoke(c.cmd, c.args, c.window)), c.expected);
  }
}

TEST_F(RouterTest, WindowsWithoutTheCapabilityGetNoCommandChannel) {
  for (const std::string label : {"workshop-output-1", "karafun-remote", "corva-other"}) {
    program_->send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
    Json answer = program_->invoke("mac_local_capabilities", Json::object(), label);
    // Checks only that the call fails with some message; the exact sentences are in the next test.
    EXPECT_EQ(answer["ok"], false) << label;
    EXPECT_NE(answer.value("error", ""), "") << label;
  }
}

// A window of the program's own that has no command channel is told what the command tells any
// window it does not serve; a label the program never opens hears only the shell, and so does a
// command that serves every window.
TEST_F(RouterTest, WindowsWithoutTheCapabilityHearTheCommandsOwnSentence) {
  // guest-1 is opened as well, so its refusal below cannot come from the window being absent.
  for (const std::string label : {"workshop-output-1", "karafun-remote", "corva-other", "guest-1"})
    program_->send(Json{{"op", "create-window"}, {"label", label}, {"url", "index.html"}});
  struct Case {
    std::string cmd;
    std::string window;
    std::string error;
  };
  const std::string kGame = "0a1b2c3d-4e5f-4a6b-8c7d-9e8f7a6b5c4d";
  // The sentence depends on the command and not on the window: local_game_open tells
  // workshop-output-1 and karafun-remote the same thing. From guest-1 the same command gets the
  // shell's wording, which names both the command and the window.
  const std::vector<Case> cases{
      {"local_game_open", "workshop-output-1", "Open a local game from Producer or its Viewer."},
      {"local_game_open", "karafun-remote", "Open a local game from Producer or its Viewer."},
      {"local_game_list", "workshop-output-1", "Open the game list in Producer."},
      {"running_game_publish", "workshop-output-1", "Open the running game from the show computer."},
      {"running_game_clear_show", "karafun-remote", "Open the running game from the show computer."},
      {"running_game_windows", "corva-other", "Open the running game from the show computer."},
      {"running_game_view", "workshop-output-1", "Open the show's local Corva Viewer."},
      {"running_game_output", "karafun-remote", "Open the Corva Viewer."},
      {"mac_local_select_audience", "workshop-output-1", "Choose the audience window in Producer."},
      {"mac_local_permissions", "corva-other", "Open the Local Game controls on the show computer."},
      {"mac_local_windows", "karafun-remote", "Open the Local Game controls on the show computer."},
      {"game_display_status", "workshop-output-1", "Use the show computer to inspect game outputs."},
      {"local_game_open", "guest-1", "Command local_game_open not allowed for window guest-1."},
      {"running_game_publish", "guest-1", "Command running_game_publish not allowed for window guest-1."},
      {"mac_local_capabilities", "workshop-output-1",
       "Command mac_local_capabilities not allowed for window workshop-output-1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " from " + c.window);
    // Every command gets the same id under both key names. running_game_clear_show wants
    // sessionId, which is not sent, yet it answers with its window sentence, so the window is
    // refused before the arguments are read.
    EXPECT_EQ(outcome(program_->invoke(c.cmd, Json{{"id", kGame}, {"gameId", kGame}}, c.window)),
              rejected(c.error));
  }
}

TEST_F(RouterTest, PlaybackSwitchWritesAndRemovesTheMarker) {
  const std::string marker = home_.app_data() + "/local-playback-test";
  // Switching off something that was never on succeeds and creates nothing.
  EXPECT_EQ(outcome(program_->invoke("native_playback_set", Json{{"active", false}})), resolved(nullptr));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The second round shows that switching on again is accepted and rewrites the marker, since
  // appending would double its text.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome(program_->invoke("native_playback_set", Json{{"active", true}})), resolved(nullptr));
    EXPECT_EQ(read_all(marker), "local-playback-test-v1");
  }
  EXPECT_EQ(outcome(program_->invoke("native_playback_set", Json{{"active", false}})), resolved(nullptr));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A member sent twice counts once, the last one, as the router reads its arguments: the window
// a command is checked against and the command run are the ones the router acts on.
TEST_F(RouterTest, ADuplicatedMemberOfAnInvokeLineIsReadByTheLast) {
  // The viewer must be open, because three of the four lines name it and two are expected to be
  // answered as coming from it.
  program_->send(Json{{"op", "create-window"}, {"label", "viewer-1"}, {"url", "index.html"}});
  struct Case {
    std::string line;
    Json expected;
  };
  const std::vector<Case> cases{
      {R"({"op":"invoke","id":901,"window":"main","cmd":"mac_local_permissions","args":{},)"
       R"("window":"viewer-1","cmd":"mac_local_capabilities"})",
       resolved(Json{{"connect", false}})},
      {R"({"op":"invoke","id":902,"window":"main","window":"viewer-1","cmd":"mac_local_permissions","args":{}})",
       rejected("Open the Local Game controls on the show computer.")},
      {R"({"op":"invoke","id":903,"window":"viewer-1","window":"main","cmd":"mac_local_permissions","args":{}})",
       resolved(Json{{"screenRecording", false}, {"accessibility", false}})},
      {R"({"op":"invoke","id":904,"window":"main","cmd":"native_nope","cmd":"native_playback_set",)"
       R"("args":{"active":true},"args":{"active":false}})",
       resolved(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Sent as raw text, because a line built from a Json object would keep only one member of each
    // name.
    program_->send_raw(c.line + "\n");
    // The id appears once in each line, so reading it here does not depend on how this parser
    // treats duplicates.
    const Json id = Json::parse(c.line)["id"];
    // Other lines may arrive first, so the answer is picked by id. The type and key are tested
    // before the lookup because the predicate sees every line.
    auto answer = program_->wait_for([&](const Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; });
    ASSERT_TRUE(answer) << program_->stderr_text();
    EXPECT_EQ(outcome(*answer), c.expected);
  }
  // The last line sent active as true and then as false. A marker here would mean that the first
  // args had been used.
  EXPECT_FALSE(std::filesystem::exists(home_.app_data() + "/local-playback-test"));
}

// Encodes spaces only, as in "Game Media" to "Game%20Media"; other reserved characters pass
// through unchanged. Searching again from the same position is enough, since a "%" now stands
// there.
std::string percent_encode_spaces(std::string path) {
  for (size_t at = path.find(' '); at != std::string::npos; at = path.find(' ', at)) path.replace(at, 1, "%20");
  return path;
}

// The file the media library granted is served, and never what a link later put in its place
// names: neither when its folder nor when the file itself becomes a link out of the library.
TEST_F(RouterTest, AGrantedFileReplacedByALinkIsNotServed) {
  namespace fsys = std::filesystem;
  // The space in this folder name is what makes the encoding in fetch() necessary.
  const std::string folder = home_.root() + "/Documents/Corvanta/Game Media";
  const std::string outside = home_.root() + "/outside";
  fsys::create_directories(folder);
  fsys::create_directories(outside);
  const std::string bytes = "a clip";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // program looks for them.
  std::ofstream(folder + "/clip.mp4", std::ios::binary) << bytes;
  // Has the same name as the granted clip but other bytes. The link therefore leads to a real
  // file, and a 403 cannot be mistaken for a missing one.
  std::ofstream(outside + "/clip.mp4", std::ios::binary) << "private";
  // This call is what grants the path. Its size, 6 for "a clip", and its checksum both describe
  // the file written above.
  Json found = program_->invoke(
      "native_media_resolve", Json{{"request", Json{{"url", "/media/clip.mp4"},
                                                    {"filename", "clip.mp4"},
                                                    {"fileSizeBytes", bytes.size()},
                                                    {"checksumSha256", hash::sha256_hex(bytes)}}}});
  ASSERT_EQ(found["ok"], true) << found.dump();
  ASSERT_TRUE(found["value"]["path"].is_string()) << found.dump();
  const std::string granted = found["value"]["path"].get<std::string>();
  // Asks for the same granted path every time, so only the disk changes between calls. Replies are
  // recognised by their fetch member alone, which is why each is awaited before the next is sent.
  // Without a reply the result is null and the status check fails.
  auto fetch = [&] {
    program_->send(Json{{"op", "fetch"}, {"url", "asset://localhost" + percent_encode_spaces(granted)}});
    auto line = program_->wait_for([](const Json& j) { return j.is_object() && j.contains("fetch"); });
    return line ? (*line)["fetch"] : Json();
  };
  Json served = fetch();
  EXPECT_EQ(served["status"], 200) << served.dump();
  EXPECT_EQ(served["body"], bytes);

  // Resolved while the folder is still a real one. Once the link is in place, the same call would
  // lead to the outside folder.
  const std::string real = fsys::canonical(folder).string();
  fsys::rename(real, real + ".old");
  fsys::create_directory_symlink(outside, real);
  Json through_folder = fetch();
  EXPECT_EQ(through_folder["status"], 403) << through_folder.dump();
  EXPECT_EQ(through_folder["body"], "The path is outside the allowed scope.");

  // remove deletes the link itself and leaves its target alone. The real folder then goes back, so
  // that in the second half the file is the only link put in place.
  fsys::remove(real);
  fsys::rename(real + ".old", real);
  fsys::remove(real + "/clip.mp4");
  fsys::create_symlink(outside + "/clip.mp4", real + "/clip.mp4");
  Json through_file = fetch();
  EXPECT_EQ(through_file["status"], 403) << through_file.dump();
  EXPECT_EQ(through_file["body"], "The path is outside the allowed scope.");
}

}  // namespace
}  // namespace corvanta::testing
