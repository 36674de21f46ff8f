/*
 * Exercises the three levels of a profile check: reading and writing the binding, comparing
 * browser readbacks with an exit, and verifying a published profile on disk. The first two run on
 * plain values. The disk tests share one fixture that begins a pending intent over a real library,
 * then builds the exit copy, the profile folder, its binding and the ready link in that order. The
 * refusal table breaks one published profile per case and also compares the data folder before and
 * after, so a check that writes anything fails. The last test swaps the intent through a file
 * system override while the check is running.
 */
#include "recovery/legacy_exit_profile.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "platform/fs_fault.hpp"
#include "platform/uuid.hpp"
#include "recovery/legacy_exit_intent.hpp"
#include "recovery/legacy_exit_test_fixture.hpp"
#include "store/store_files.hpp"

namespace corvanta::legacy_exit::testing {
namespace {

using store_split_stage::testing::put;
using store_split_stage::testing::slurp;

constexpr const char* kFolder = "5d2e8f41-7a3c-4b9e-8d10-6c4f2a9b0e77";
// 64 characters, with other cases using 64 of 'c' or '0', so a mismatch is one of value and never
// of length.
const std::string kReceipt(64, 'b');

// Spells the stored form by hand, so encode() is compared with a fixed text and not with itself.
// The arguments go in unescaped, which lets a case place any folder text in the binding.
std::string binding_text(const std::string& receipt, const std::string& folder) {
  return R"({"version":1,"receipt":")" + receipt + R"(","folder":")" + folder + R"("})";
}

TEST(Binding, WrittenFormAndStrictReader) {
  const Binding binding{.version = 1, .receipt = kReceipt, .folder = kFolder};
  EXPECT_EQ(encode(binding), binding_text(kReceipt, kFolder));
  EXPECT_EQ(Binding::read(encode(binding)).value(), binding);

  // An empty `error` means the bytes must be readable.
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view error;
  };
  // These are 138 bytes: 36 of fixed text up to the end, 64 of receipt, 36 of folder and the
  // closing quote and brace. The "513 bytes" case therefore adds 375 spaces, which makes valid
  // JSON that is one byte over kBindingLimit, so only the size can refuse it.
  const std::string good = binding_text(kReceipt, kFolder);
  const std::vector<Case> cases = {
      // Readable, but not canonical: the profile check refuses these bytes by comparing.
      {"keys in another order", R"({"receipt":")" + kReceipt + R"(","version":1,"folder":")" + kFolder + R"("})", ""},
      {"white space", " " + good + "\n", ""},
      {"extra key", R"({"version":1,"receipt":"r","folder":"f","x":0})", kInvalidProfileReceipt},
      {"repeated key", R"({"version":1,"receipt":"r","receipt":"r","folder":"f"})", kInvalidProfileReceipt},
      {"missing folder", R"({"version":1,"receipt":"r"})", kInvalidProfileReceipt},
      {"version 256", R"({"version":256,"receipt":"r","folder":"f"})", kInvalidProfileReceipt},
      {"folder not a text", R"({"version":1,"receipt":"r","folder":1})", kInvalidProfileReceipt},
      {"array form", R"([1,"r","f"])", kInvalidProfileReceipt},
      {"not JSON", "{", kInvalidProfileReceipt},
      {"513 bytes", good + std::string(513 - good.size(), ' '), kInvalidProfileReceipt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Binding::read(c.bytes);
    // Success maps to an empty text, so one comparison covers both outcomes: an unexpected success
    // shows up as an empty text against the expected message.
    EXPECT_EQ(read ? std::string_view() : std::string_view(read.error()), c.error);
    if (read) {
      // Encoding the result must not give the input back. That difference is what a caller has to
      // rely on, because read() itself accepts these spellings.
      EXPECT_NE(encode(*read), c.bytes);
    }
  }
  // Another version still reads: the profile check refuses it by its value.
  EXPECT_EQ(Binding::read(R"({"version":7,"receipt":"r","folder":"f"})").value().version, 7);
}

TEST(CheckPair, Table) {
  // The original has no map while the target has "{}", so the cases can tell an absent value from
  // a present one in both directions: a map appearing in the older browser, and a map missing from
  // the target.
  const LegacyExit exit{.id = kFolder,
                        .receipt = kReceipt,
                        .original = {.queue = "[1]", .map = std::nullopt},
                        .target = {.queue = "[]", .map = "{}"}};
  const Observation observed{.marker = std::nullopt, .pair = exit.original};
  const Observation target{.marker = kReceipt, .pair = exit.target};
  // The same target state without the marker. It is right after clearing and wrong before, so the
  // table uses it with both values of `cleared`.
  const Observation cleared_target{.marker = std::nullopt, .pair = exit.target};
  struct Case {
    const char* name;
    Observation observed, target;
    bool cleared;
    bool holds;
  };
  // Each failing case differs from one of the two passing ones in a single respect: a marker, the
  // queue, the map or the `cleared` flag. An empty marker counts as a marker, so presence is what
  // matters for the older browser, not content.
  const std::vector<Case> cases = {
      {"before clearing", observed, target, false, true},
      {"after clearing", observed, cleared_target, true, true},
      {"observed browser carries a marker", {.marker = kReceipt, .pair = exit.original}, target, false, false},
      {"observed browser carries an empty marker", {.marker = "", .pair = exit.original}, target, false, false},
      {"observed queue differs", {.pair = {.queue = "[2]", .map = std::nullopt}}, target, false, false},
      {"observed map present where absent", {.pair = {.queue = "[1]", .map = "{}"}}, target, false, false},
      {"observed queue absent where present", {.pair = {}}, target, false, false},
      {"target marker missing before clearing", observed, cleared_target, false, false},
      {"target marker another receipt", observed, {.marker = std::string(64, 'c'), .pair = exit.target}, false, false},
      {"target marker still there after clearing", observed, target, true, false},
      {"target queue differs", observed, {.marker = kReceipt, .pair = {.queue = "[1]", .map = "{}"}}, false, false},
      {"target map absent", observed, {.marker = kReceipt, .pair = {.queue = "[]", .map = std::nullopt}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // check_pair() gives the same message whichever browser is wrong, so the table only needs to
    // say whether the pair holds.
    EXPECT_EQ(error_of(check_pair(exit, c.observed, c.target, c.cleared)),
              c.holds ? "<success>" : std::string(kProfilesChanged));
  }
  // Before a profile exists only the target browser is checked, and only in its uncleared form.
  EXPECT_EQ(error_of(check_target(exit, target)), "<success>");
  // The same readback passes check_pair() with `cleared` set. Here it is refused, and with the
  // target's own message instead of kProfilesChanged.
  EXPECT_EQ(error_of(check_target(exit, cleared_target)), kTargetMismatch);
  EXPECT_EQ(error_of(check_target(exit, Observation{.marker = kReceipt, .pair = exit.original})), kTargetMismatch);
}

// A pending intent over a real library, and a profile built by hand the way the broker
// publishes it: the exit copy, the profile folder with its store and binding, the ready link.
class PublishedProfile : public Rollback {
 protected:
  // The order matters: the exit supplies the id, receipt and both states that later steps use, the
  // profile folder must exist before its store is written, and bind() comes last because it links
  // a file inside that folder. RefusalsTable calls this again for every case, so each member has
  // to be assigned anew here.
  void SetUp() override {
    Rollback::SetUp();
    const std::string id = id_of(export_copy());
    auto begun = begin_locked(flat, scopes, id, untouched(), data);
    ASSERT_TRUE(begun) << begun.error();
    exit = *begun;
    observed = Observation{.marker = std::nullopt, .pair = exit.original};
    target = Observation{.marker = exit.receipt, .pair = exit.target};
    // A new folder name on each call, so a profile built by a repeated SetUp never has the path of
    // an earlier one.
    folder = uuid::new_v4();
    profile = profile_folder(data, folder);
    write_copy(candidate(data, exit));
    ASSERT_TRUE(fs::current().mkdir(profile, fs::owner_only_dir));
    write_copy(profile + "/local-first");
    bind(encode(Binding{.version = 1, .receipt = exit.receipt, .folder = folder}));
  }

  // Installs separate files on each call. The exit copy and the profile store thus hold equal
  // bytes without sharing a file, which verify_copy() demands by refusing an entry with more than
  // one link.
  void write_copy(const std::string& dir) {
    ASSERT_TRUE(fs::current().mkdir(dir, fs::owner_only_dir));
    for (const auto& [entity, rows] : tables())
      ASSERT_TRUE(store_files::install(dir + "/" + entity + ".json", copy_bytes(rows)));
  }
  // binding.json holds `bytes` and the ready file is its second name.
  void bind(const std::string& bytes) {
    // Both names go first. Creating a hard link fails if the new name already exists, and removing
    // a missing file is no error, so this works for the first binding and for every replacement.
    std::filesystem::remove(ready());
    std::filesystem::remove(profile + "/binding.json");
    put(profile + "/binding.json", bytes);
    std::filesystem::create_hard_link(profile + "/binding.json", ready());
  }
  std::string ready() const { return ready_file(data, exit); }
  std::string copy() const { return candidate(data, exit); }
  // Passes the fixture's current readbacks, so a test changes `observed` or `target` and then
  // calls this.
  Result<std::string> verify(bool cleared = false) {
    return verify_profile_locked(flat, scopes, observed, target, cleared);
  }

  LegacyExit exit;
  Observation observed, target;
  std::string folder, profile;
};

TEST_F(PublishedProfile, APublishedProfileVerifiesBeforeAndAfterClearing) {
  // Taken before the lock file is added, and compared only after that file is removed again, so
  // any other difference must come from the checks.
  const auto before = store_split_stage::testing::tree(data);
  EXPECT_EQ(verify().value_or("<error>"), profile);
  // The profile store's own instance lock is part of a running profile.
  put(profile + "/local-first/.corvanta-instance.lock", "");
  // Clearing is imitated by dropping the marker and keeping the pair. The same readback must then
  // pass with `cleared` and fail without it.
  target.marker.reset();
  EXPECT_EQ(verify(true).value_or("<error>"), profile);
  EXPECT_EQ(error_of(verify(false)), kProfilesChanged);
  std::filesystem::remove(profile + "/local-first/.corvanta-instance.lock");
  EXPECT_EQ(store_split_stage::testing::tree(data), before);
}

// Each refusal, in the order the checks run: every case breaks one thing of a published profile.
TEST_F(PublishedProfile, RefusalsTable) {
  const std::string upper = [&] {
    std::string out = folder;
    // toupper() is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }();
  const std::string good = encode(Binding{.version = 1, .receipt = exit.receipt, .folder = folder});
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  // The changes run later, after the SetUp of their own case. Members reached through the fixture,
  // such as `profile`, `exit` and ready(), are therefore those of the library just built, not of
  // the one that existed when this table was written.
  const std::vector<Case> cases = {
      {"no intent", [&] { std::filesystem::remove(data + "/" + std::string(kIntentFile)); },
       std::string(kMissingIntent)},
      {"the library moved after the begin",
       [&] { commit("GameLog", Json::array({Json{{"id", "log-show-a"}, {"game_session_id", "show-a"}, {"text", "y"}}})); },
       "Retry recovery file does not match the journal and flat export."},
      {"the older browser carries a marker", [&] { observed.marker = exit.receipt; }, std::string(kProfilesChanged)},
      {"the target browser lost its marker", [&] { target.marker.reset(); }, std::string(kProfilesChanged)},
      {"no ready file", [&] { std::filesystem::remove(ready()); }, std::string(kMissingProfileReceipt)},
      {"a ready file that is a link",
       [&] {
         std::filesystem::remove(ready());
         // The link leads to a valid binding, so a reader that followed it would accept the bytes.
         // The refusal rests on the kind of the entry.
         std::filesystem::create_symlink(profile + "/binding.json", ready());
       },
       std::string(kMissingProfileReceipt)},
      {"a ready folder",
       [&] {
         // The name exists but is a folder, which counts as no receipt at all.
         std::filesystem::remove(ready());
         std::filesystem::create_directory(ready());
       },
       std::string(kMissingProfileReceipt)},
      {"a 513-byte ready file", [&] { bind(good + std::string(513 - good.size(), ' ')); },
       std::string(kMissingProfileReceipt)},
      {"a ready file that does not parse", [&] { bind(good.substr(1)); }, std::string(kInvalidProfileReceipt)},
      {"a binding with an extra key", [&] { bind(good.substr(0, good.size() - 1) + R"(,"x":1})"); },
       std::string(kInvalidProfileReceipt)},
      {"version 2", [&] { bind(R"({"version":2)" + good.substr(12)); }, std::string(kMismatchedProfileReceipt)},
      {"another receipt", [&] { bind(binding_text(std::string(64, '0'), folder)); },
       std::string(kMismatchedProfileReceipt)},
      {"a folder in upper case",
       [&] {
         std::filesystem::rename(profile, profile_folder(data, upper));
         bind(binding_text(exit.receipt, upper));
       },
       std::string(kMismatchedProfileReceipt)},
      {"a folder that climbs out", [&] { bind(binding_text(exit.receipt, "../" + folder)); },
       std::string(kMismatchedProfileReceipt)},
      {"a trailing newline", [&] { bind(good + "\n"); }, std::string(kMismatchedProfileReceipt)},
      {"no profile folder",
[&] { std::filesystem::remove_all(profile); },
       std::string(kUnexpectedProfile)},
      {"a profile folder that is a link",
       [&] {
         // The moved folder is still complete and reachable through the link, so only the link
         // itself can be the reason for refusal.
         std::filesystem::rename(profile, data + "/elsewhere");
         std::filesystem::create_directory_symlink(data + "/elsewhere", profile);
       },
       std::string(kUnexpectedProfile)},
      {"a binding.json with other bytes",
       [&] {
         // Removing the name first detaches it from the ready file, which keeps the valid bytes.
         // An in-place write would change both names at once and the two would still agree.
         std::filesystem::remove(profile + "/binding.json");
         put(profile + "/binding.json", binding_text(exit.receipt, uuid::new_v4()));
       },
       std::string(kUnexpectedProfile)},
      {"no binding.json", [&] { std::filesystem::remove(profile + "/binding.json"); }, std::string(kUnexpectedProfile)},
      {"a binding.json that is a link",
       [&] {
         // Reads back the right bytes through the ready file, so comparing content alone would not
         // notice it.
         std::filesystem::remove(profile + "/binding.json");
         std::filesystem::create_symlink(ready(), profile + "/binding.json");
       },
       std::string(kUnexpectedProfile)},
      {"a third entry", [&] { put(profile + "/.DS_Store", ""); }, std::string(kUnexpectedProfile)},
      {"a profile store that is a file beside the binding",
       [&] {
         // The folder still has exactly its two expected names, so the listing passes and
         // verify_copy() is the one to refuse, because the store is not a folder.
         std::filesystem::remove_all(profile + "/local-first");
         put(profile + "/local-first", "");
       },
       std::string(kRedirectedCandidate)},
      {"no exit copy", [&] { std::filesystem::remove_all(copy()); }, std::string(kRedirectedCandidate)},
      {"an exit copy with a changed byte",
       [&] { put(copy() + "/AppSettings.json", R"([{"id":"settings","theme":"dork"}])"); }, std::string(kCopyReadback)},
      {"a profile store missing a table", [&] { std::filesystem::remove(profile + "/local-first/GameLog.json"); },
       std::string(kIncompleteCopy)},
      {"a profile store linked to the exit copy",
       [&] {
         // The bytes stay equal, but both names now report two links. verify_copy() checks the
         // link count before it reads any content, so this is reported as sharing and not as a
         // failed readback.
         std::filesystem::remove(profile + "/local-first/Message.json");
         std::filesystem::create_hard_link(copy() + "/Message.json", profile + "/local-first/Message.json");
       },
       std::string(kSharedFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh library, intent and profile
    // A failed ASSERT inside SetUp only returns from SetUp. Without this stop the case would
    // change and check a half-built profile.
    if (HasFatalFailure()) return;
    c.change();
    // Taken after the change, so the comparison below sees only what the check itself did.
    const auto before = store_split_stage::testing::tree(data);
    EXPECT_EQ(error_of(verify()), c.error);
    EXPECT_EQ(store_split_stage::testing::tree(data), before);
  }
}


// An intent swapped for another one while the profile is being checked (here: while its folder is
// listed) is caught by the last reading of the exit image, even though every file still matches.
class IntentSwap : public fs::FaultFs {
 public:
  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    // Swaps before handing the call on, and only for this exact path, so everything read earlier
    // in the check still saw the first intent.
    if (path == when_listing) {
      std::filesystem::remove(intent);
      put(intent, bytes);
    }
    return FaultFs::list_dir(path);
  }
  std::string when_listing, intent, bytes;
};

TEST_F(PublishedProfile, AnIntentSwappedDuringTheCheckIsCaught) {
  // A second copy of the same library, exported while no intent was pending.
  const std::string intent_file = data + "/" + std::string(kIntentFile);
  // The pending intent is set aside for the second export and put back afterwards, so the check
  // starts from the intent the profile was built for.
  const std::string sealed = slurp(intent_file);
  std::filesystem::remove(intent_file);
  const std::string other = id_of(export_copy());
  const LegacyExit second = legacy_exit_locked(flat, scopes, other).value();
  put(intent_file, sealed);

  IntentSwap swap;
  swap.when_listing = profile;
  swap.intent = intent_file;
  // A well-formed intent for a real exit of the same rows. It reads without error, which leaves
  // the differing receipt as the only sign of the swap.
  swap.bytes = encode(Intent{.version = 1, .id = second.id, .receipt = second.receipt});
  Result<std::string> verified = fail("not run");
  {
    // The override lasts for this one call, so the setup above and the comparison below use the
    // normal file system.
    fs::ScopedFs scoped(swap);
    verified = verify();
  }
  EXPECT_EQ(error_of(verified), kChangedDuringProfileVerification);
}

}  // namespace
}  // namespace corvanta::legacy_exit::testing
