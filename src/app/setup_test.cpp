/*
 * Runs setup_app against made-up embedded web applications and checks its message and whether the
 * main window came into being. A test describes the web application as a map from path to bytes,
 * carrying() turns that into the lookup setup_app expects, and run() gives it a new shell and
 * application handle. Data folders live under a temporary root, so the folders that setup creates
 * can be inspected on disk.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/config.hpp"
#include "local_store/local_store_state.hpp"
#include "recovery/storage_recovery_state.hpp"
#include "shell/headless_shell.hpp"
#include "platform/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvanta::app {
namespace {

namespace fsys = std::filesystem;

// These must equal the paths setup_app asks for: under any other spelling the lookup would answer
// the entry page and the marker would count as absent.
const std::string kSample = "/d1-sample-profile.json";
const std::string kRehearsal = "/desktop-rehearsal-identity.json";

// The embedded web application of a test build: what it carries, and the entry page for the rest.
AssetLookup carrying(std::map<std::string, std::string> files) {
  // The map is captured by value, so the lookup stays usable after the caller's argument is gone.
  return [files](std::string_view path) {
    auto it = files.find(std::string(path));
    // The text/html type is what tells setup that a marker is absent; the bytes are not looked at
    // for that.
    if (it == files.end()) return shell::Asset{"<!doctype html>", "text/html"};
    return shell::Asset{it->second, "application/json"};
  };
}

// Builds the marker that matches Sample D when given that copy's identifier and product name;
// extra then bends single fields to make a mismatch.
std::string sample_marker(const std::string& id, const std::string& product, Json extra = Json::object()) {
  Json m{{"identifier", id},
         {"productName", product},
         {"profile", "sample-matched"},
         {"appId", "cvt1samplematched0000m01"},
         {"origin", "https://sample-d.corvanta-test.example"},
         {"sourceSha", "053b55b25257ccfe35d61201c70f2e73d87271e3"},
         {"copyId", "sample-d"}};
  // Applied after the defaults, so extra wins: {"copyId": "sample-e"} replaces "sample-d", and a
  // null value stays in the object as null.
  for (auto& [k, v] : extra.items()) m[k] = v;
  return json::compact(m);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    ASSERT_EQ(pipe(fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // Setup's outcome for one identity and web application, and whether `main` exists afterwards.
  std::pair<Status, bool> run(const std::string& identifier, const std::string& product, const AssetLookup& assets) {
    // The handle refers to the shell, so the shell is declared first and destroyed last. Both are
    // local, which gives every call its own window list.
    shell::HeadlessShell shell(fds_[0], fds_[1]);
    AppHandle app(shell, AppIdentity{identifier, product, "0.2.496"});
    // Registered before setup_app runs, in the same order as manage_states does ahead of the event
    // loop.
    app.manage(std::make_shared<LocalStoreState>());
    app.manage(std::make_shared<storage_recovery::State>());
    Status st = setup_app(app, compiled_config().windows, assets);
    // The window is looked up while the shell still exists; the caller gets only the result.
    return {st, shell.has_window("main")};
  }

  // Has to stay above root_, which is initialised from it.
  const corvanta::testing::TempDir dir_{"setup"};
  const std::string root_ = dir_.path();
  int fds_[2];
};

TEST_F(Setup, BuildAndWebApplicationMustBelongToTheSameProfile) {
  const std::string kDiffer =
      "Native application and embedded frontend profiles differ. Rebuild the matching desktop profile.";
  const std::string kD = "com.corvanta.desktop.sample-d";
  const std::string kRehearsalId = "com.corvanta.desktop.rehearsal";
  const std::string kRehearsalOk = json::compact(Json{{"profile", "rehearsal"},
                                                      {"appId", "cvt1rehearsal00000000r01"},
                                                      {"origin", "https://rehearsal.corvanta-test.example"},
                                                      {"identifier", kRehearsalId},
                                                      {"productName", "Corvanta Rehearsal"},
                                                      {"build", "rehearsal-7"},
                                                      {"version", "0.2.496"}});
  struct Case {
    std::string name, identifier, product;
    // Path to content; an empty map makes every lookup answer the entry page, as if neither marker
    // were embedded.
    std::map<std::string, std::string> files;
    std::string error;  // empty: setup succeeds
  };
  // The sample cases fail at successive checks. "{" does not parse; "[1]" parses but has no
  // members, so no identifier is found; Sample E has the right identifier but the wrong product.
  // With copyId "sample-e" or null both of those match, and only the check bound to this copy
  // refuses, which is why the message changes. In the rehearsal case {"profile":"x"}, the missing
  // fields read as empty strings and validation refuses them.
  const std::vector<Case> cases{
      {"production", "com.corvanta.desktop", "Corvanta", {}, ""},
      {"unknown identity", "com.example.other", "Corvanta", {}, "Desktop application identity does not match its media namespace."},
      {"production with a sample marker", "com.corvanta.desktop", "Corvanta", {{kSample, "{}"}}, kDiffer},
      {"production with a rehearsal marker", "com.corvanta.desktop", "Corvanta", {{kRehearsal, "{}"}}, kDiffer},
      {"sample build without its marker", kD, "Corvanta Sample D", {}, kDiffer},
      {"unreadable sample marker", kD, "Corvanta Sample D", {{kSample, "{"}}, "D1 Sample marker unreadable"},
      {"sample marker that is no object", kD, "Corvanta Sample D", {{kSample, "[1]"}},
       "D1 embedded marker does not match this installed application."},
      {"sample marker of another product", kD, "Corvanta Sample D", {{kSample, sample_marker(kD, "Corvanta Sample E")}},
       "D1 embedded marker does not match this installed application."},
      {"sample marker of another copy", kD, "Corvanta Sample D",
       {{kSample, sample_marker(kD, "Corvanta Sample D", Json{{"copyId", "sample-e"}})}},
       "D1 embedded marker does not match the Sample D TEST copy."},
      {"sample marker without a copy id", kD, "Corvanta Sample D",
       {{kSample, sample_marker(kD, "Corvanta Sample D", Json{{"copyId", nullptr}})}},
       "D1 embedded marker does not match the Sample D TEST copy."},
      {"matching sample copy", kD, "Corvanta Sample D", {{kSample, sample_marker(kD, "Corvanta Sample D")}}, ""},
      {"rehearsal build without its marker", kRehearsalId, "Corvanta Rehearsal", {}, kDiffer},
      {"unreadable rehearsal marker", kRehearsalId, "Corvanta Rehearsal", {{kRehearsal, "nope"}},
       "Rehearsal TEST frontend identity is unreadable."},
      {"rehearsal marker of another build", kRehearsalId, "Corvanta Rehearsal", {{kRehearsal, R"({"profile":"x"})"}},
       "Rehearsal TEST frontend identity does not match this native application."},
      {"matching rehearsal", kRehearsalId, "Corvanta Rehearsal", {{kRehearsal, kRehearsalOk}}, ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto [st, main_exists] = run(c.identifier, c.product, carrying(c.files));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
      EXPECT_TRUE(main_exists);
    } else {
      // An assertion that ends the test, so error() is not read from a successful status; the
      // cases after it are then skipped.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
      // setup_app creates windows only after both marker checks, so a refusal must leave none
      // behind.
      EXPECT_FALSE(main_exists) << "no producer window may exist after a failed check";
    }
  }
}

// The type here carries a charset, unlike the plain "text/html" from carrying(), so this covers
// the prefix match on "text/html;" as well as the exact one.
TEST_F(Setup, AMarkerPathAnsweredWithTheEntryPageIsAbsent) {
  // The lookup answers every path with HTML, markers included: a production build starts.
  AssetLookup html = [](std::string_view) { return shell::Asset{"<html></html>", "text/html; charset=utf-8"}; };
  auto [st, main_exists] = run("com.corvanta.desktop", "Corvanta", html);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(main_exists);
}

TEST_F(Setup, SetupPreparesThePanicLogFolder) {
  auto [st, main_exists] = run("com.corvanta.desktop.qa", "Corvanta QA", carrying({}));
  ASSERT_TRUE(st) << st.error();
  // Setup ignores a failure to create this folder, so the status alone would not show it; the
  // folder itself has to be checked.
  EXPECT_TRUE(fsys::is_directory(root_ + "/data/com.corvanta.desktop.qa/logs"));
}

}  // namespace
}  // namespace corvanta::app
