// The bytes the music records are written as, and the messages their readers give, pinned as
// literals: the formats of libraries.json and catalog.json, and the command replies built from
// the same records. Every writer of a record (the value, its compact text, the appended form)
// must give these bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "music/music_library.hpp"
#include "music/virtualdj_catalog.hpp"
#include "platform/json.hpp"
#include "tests/support/json_fixtures.hpp"

namespace corvanta {
namespace {

using corvanta::testing::kEscapes;
using corvanta::testing::kEscapesJson;
using corvanta::testing::kNonAscii;
using corvanta::testing::must_parse;

using music_library::Library;
using music_library::Track;
using virtualdj::Catalog;
using virtualdj::VdjList;
using virtualdj::VdjTrack;

// Every field differs from its default, so a key that is left out or swapped changes the bytes.
// The designated initialisers must follow the order in which the struct declares its fields.
Track filled_track() {
  return Track{.id = "lib-1:a/" + kNonAscii,
               .title = kEscapes,
               .source = "local_folder",
               .file_name = kNonAscii + ".mp3",
               .library_id = "lib-1",
               .relative_path = "a/x.mp3",
               .file_size = 18446744073709551615ull,
               .modified_ms = 1700000000123,
               .fingerprint = std::string(8, 'f'),
               .local_path = "/music/a/x.mp3",
               .availability = "drive_offline"};
}

// The non-ASCII text is spelled out here while the record takes it from kNonAscii, so escaping it
// would break the match. kEscapesJson brings its own quotes, which is why none stand around it.
const std::string kFilledTrack =
    R"({"id":"lib-1:a/Café € 🎵","title":)" + kEscapesJson +
    R"(,"source":"local_folder","file_name":"Café € 🎵.mp3","library_id":"lib-1","relative_path":"a/x.mp3",)"
    R"("file_size":18446744073709551615,"modified_ms":1700000000123,"fingerprint":"ffffffff",)"
    R"("local_path":"/music/a/x.mp3","availability":"drive_offline"})";
// Empty texts and zeros are still written: a default track has all its keys.
const std::string kEmptyTrack =
    R"({"id":"","title":"","source":"","file_name":"","library_id":"","relative_path":"","file_size":0,)"
    R"("modified_ms":0,"fingerprint":"","local_path":"","availability":""})";

// Covers an empty string among the forgotten paths and a default track after a filled one, so
// separators and empty elements are pinned as well.
Library filled_library() {
  return Library{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                 .name = "Music " + kNonAscii,
                 .root = "/media/" + kEscapes,
                 .forgotten = {"old/" + kNonAscii, kEscapes, ""},
                 .tracks = {filled_track(), Track{}},
                 .online = true};
}

// Must stay below the two track texts: strings like these are initialised in the order of their
// definition within the file. The substr(1) drops the opening quote of kEscapesJson, because the
// root's string is already open at `/media/`.
const std::string kFilledLibrary =
    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Music Café € 🎵","root":"/media/)" +
    kEscapesJson.substr(1) + R"(,"forgotten":["old/Café € 🎵",)" + kEscapesJson + R"(,""],"tracks":[)" +
    kFilledTrack + "," + kEmptyTrack + R"(],"online":true})";
const std::string kEmptyLibrary = R"({"id":"","name":"","root":"","forgotten":[],"tracks":[],"online":false})";

// Sends each record through the direct text, the value made compact, the appended form and the
// reader; the first three must agree byte for byte and the last must give the record back.
TEST(MusicRecordBytes, TracksAndLibrariesAreWrittenAsBefore) {
  struct Case {
    const char* what;
    Library library;
    std::string bytes;
  };
  const Case cases[] = {
      {"filled", filled_library(), kFilledLibrary},
      {"empty", Library{}, kEmptyLibrary},
      {"one empty track", Library{.id = "x", .tracks = {Track{}}},
       R"({"id":"x","name":"","root":"","forgotten":[],"tracks":[)" + kEmptyTrack + R"(],"online":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(music_library::to_json_text(c.library), c.bytes);
    EXPECT_EQ(json::compact(music_library::to_json(c.library)), c.bytes);
    // Starting from a non-empty string shows that appending keeps what is already there, as the
    // list writer relies on when it puts its bracket and commas in first.
    std::string appended = "[";
    music_library::append_json(appended, c.library);
    EXPECT_EQ(appended, "[" + c.bytes);
    EXPECT_EQ(Library::read(must_parse(c.bytes)), c.library);
  }
  for (const Track& t : {filled_track(), Track{}}) {
    // The loop variable alone does not tell which text belongs to it, so a comparison with a
    // default track picks it.
    const std::string& bytes = t == Track{} ? kEmptyTrack : kFilledTrack;
    EXPECT_EQ(json::compact(music_library::to_json(t)), bytes);
    std::string appended;
    music_library::append_json(appended, t);
    EXPECT_EQ(appended, bytes);
    EXPECT_EQ(Track::read(must_parse(bytes)), t);
  }
  // Two elements are needed to see the comma between libraries; the empty list below shows that
  // none is written without them.
  const std::vector<Library> list{filled_library(), Library{}};
  const std::string list_bytes = "[" + kFilledLibrary + "," + kEmptyLibrary + "]";
  EXPECT_EQ(music_library::to_json_text(list), list_bytes);
  EXPECT_EQ(json::compact(music_library::to_json(list)), list_bytes);
  EXPECT_EQ(music_library::parse_libraries(list_bytes), list);
  EXPECT_EQ(music_library::to_json_text(std::vector<Library>{}), "[]");
}

// Readers return either a record or a message, so one expected string can stand for both outcomes.
struct ReadCase {
  std::string text;
  std::string error;  // empty: reads
};

TEST(MusicRecordBytes, TrackAndLibraryReadersKeepTheirMessages) {
  // An empty object reads because no key of a track is required, yet a key that is present must
  // have the right type: null does not count as absent. Other JSON kinds are refused with the name
  // of the struct.
  const ReadCase tracks[] = {
      {R"({})", ""},
      {R"({"unknown":[1],"id":"a"})", ""},
      {R"([])", "invalid type: sequence, expected struct Track"},
      {R"("t")", "invalid type: string \"t\", expected struct Track"},
      {R"({"title":null})", "key `title`: invalid type: null, expected a string"},
      {R"({"availability":5})", "key `availability`: invalid type: integer `5`, expected a string"},
      {R"({"file_size":"1"})", "key `file_size`: invalid type: string \"1\", expected u64"},
      {R"({"modified_ms":-5})", "key `modified_ms`: invalid value: integer `-5`, expected u64"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
  };
  for (const ReadCase& c : tracks) {
    auto r = Track::read(must_parse(c.text));
    // Success is mapped to the empty string, so a case fails when a bad record is accepted, when a
    // good one is refused, and when the wording changes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
  // Left open after `root`; the cases that add a repeated, wrong or missing key finish the object
  // themselves.
  const std::string head = R"({"id":"a","name":"n","root":"/r",)";
  // With several faults the declared order of the keys decides, not the order in the text:
  // `{"name":1,"tracks":"x"}` reports the missing `id`, though both keys present have a wrong
  // type. A bad track is named by its index, as in "track 1" for the second, while a bad forgotten
  // path is named by its key without one.
  const ReadCase libraries[] = {
      {head + R"("tracks":[],"online":true})", ""},
      {head + R"("forgotten":[],"tracks":[{}],"online":false,"x":null})", ""},
      {R"({"name":1,"tracks":"x"})", "missing field `id`"},
      {R"({"id":"a","root":"/r","tracks":[],"online":true})", "missing field `name`"},
      {R"({"id":"a","name":"n","tracks":[],"online":true})", "missing field `root`"},
      {head + R"("online":true})", "missing field `tracks`"},
      {head + R"("tracks":[]})", "missing field `online`"},
      {R"({"id":7,"name":"n","root":"/r","tracks":[],"online":true})",
       "key `id`: invalid type: integer `7`, expected a string"},
      {head + R"("forgotten":{},"tracks":[],"online":true})", "key `forgotten`: invalid type: map, expected a sequence"},
      {head + R"("forgotten":["a",1],"tracks":[],"online":true})",
       "key `forgotten`: invalid type: integer `1`, expected a string"},
      {head + R"("tracks":"x","online":true})", "key `tracks`: invalid type: string \"x\", expected a sequence"},
      {head + R"("tracks":[{},1],"online":true})", "track 1: invalid type: integer `1`, expected struct Track"},
      {head + R"("tracks":[{"title":false}],"online":true})",
       "track 0: key `title`: invalid type: boolean `false`, expected a string"},
      {head + R"("tracks":[],"online":1})", "key `online`: invalid type: integer `1`, expected a boolean"},
      {head + R"("tracks":[],"tracks":[],"online":true})", "duplicate field `tracks`"},
      {R"([])", "invalid type: sequence, expected struct Library"},
  };
  for (const ReadCase& c : libraries) {
    auto r = Library::read(must_parse(c.text));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

// The backslashes of the Windows-style path appear doubled in the JSON below, and the é, € and
// note in the same string do not change, so one field shows both treatments.
VdjTrack filled_vdj_track() {
  return VdjTrack{.id = "vdj:0123",
                  .virtualdj_id = "C:\\Music\\" + kNonAscii,
                  .title = kEscapes,
                  .source = "virtualdj",
                  .file_name = kNonAscii + ".mp3",
                  .local_path = "/music/x.mp3",
                  .availability = "missing"};
}

// The second list and the second track are defaults, and an empty warning sits between two filled
// ones, so neither empty records nor empty strings may be dropped from the arrays.
Catalog filled_catalog() {
  return Catalog{.root = "/home/dj/" + kNonAscii,
                 .lists = {VdjList{.id = "vdj:1",
                                   .name = "Warm " + kNonAscii,
                                   .kind = "Playlist",
                                   .tracks = {filled_vdj_track(), VdjTrack{}},
                                   .warning = kEscapes},
                           VdjList{}},
                 .warnings = {kEscapes, "", kNonAscii}};
}

// The catalogue counterpart of the libraries test, pinning the text, the value and the way back.
TEST(MusicRecordBytes, TheVirtualDjCatalogIsWrittenAsBefore) {
  // The kEscapesJson pieces stand where a complete string belongs, quotes included. The default
  // track still shows its seven keys and the default list its five.
  const std::string filled =
      R"({"root":"/home/dj/Café € 🎵","lists":[{"id":"vdj:1","name":"Warm Café € 🎵","kind":"Playlist","tracks":[)"
      R"({"id":"vdj:0123","virtualdj_id":"C:\\Music\\Café € 🎵","title":)" +
      kEscapesJson +
      R"(,"source":"virtualdj","file_name":"Café € 🎵.mp3","local_path":"/music/x.mp3","availability":"missing"},)"
      R"({"id":"","virtualdj_id":"","title":"","source":"","file_name":"","local_path":"","availability":""}],)"
      R"("warning":)" +
      kEscapesJson + R"(},{"id":"","name":"","kind":"","tracks":[],"warning":""}],"warnings":[)" + kEscapesJson +
      R"(,"","Café € 🎵"]})";
  struct Case {
    const char* what;
    Catalog catalog;
    std::string bytes;
  };
  const Case cases[] = {
      {"filled", filled_catalog(), filled},
      {"empty", Catalog{}, R"({"root":"","lists":[],"warnings":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Direct text and compacted value are separate routes to the same bytes; a difference would
    // make the stored catalogue and a command reply disagree.
    EXPECT_EQ(virtualdj::to_json_text(c.catalog), c.bytes);
    EXPECT_EQ(json::compact(virtualdj::to_json(c.catalog)), c.bytes);
    // Reading back compares whole records, which catches a key that is written correctly but read
    // into the wrong field.
    EXPECT_EQ(virtualdj::parse_catalog(c.bytes), c.catalog);
  }
}

TEST(MusicRecordBytes, TheVirtualDjReaderKeepsItsMessages) {
  // All seven keys are given because, unlike a music track, a track of this catalogue must have
  // them: `{"id":"i"}` is refused below for its missing `virtualdj_id`.
  const std::string track = R"({"id":"i","virtualdj_id":"v","title":"t","source":"s","file_name":"f",)"
                            R"("local_path":"p","availability":"a"})";
  // Takes the tracks as raw JSON, so a case can pass an array, a broken track or a plain 7 and
  // leave the rest of the list valid.
  const auto list = [](std::string tracks) {
    return R"({"id":"l","name":"n","kind":"Playlist","tracks":)" + tracks + R"(,"warning":""})";
  };
  // Wraps raw JSON in the same way one level up; with root and warnings valid, a message can come
  // just from the lists.
  const auto catalog = [](std::string lists) { return R"({"root":"/r","lists":)" + lists + R"(,"warnings":[]})"; };
  // Messages gain one prefix for each level, so a fault in the second track of the first list
  // reads "lists 0: tracks 1: ...". In the last case the title is null and four later keys are
  // absent; the title is reported, since the first fault in declared order wins. An unknown key
  // such as `later` is accepted.
  const ReadCase cases[] = {
      {catalog("[" + list("[" + track + "]") + "]"), ""},
      {R"({"root":"/r","lists":[],"warnings":[],"later":{}})", ""},
      {"5", "invalid type: integer `5`, expected struct Catalog"},
      {R"({"lists":[],"warnings":[]})", "missing field `root`"},
      {R"({"root":null,"lists":[],"warnings":[]})", "key `root`: invalid type: null, expected a string"},
      {R"({"root":"/r","warnings":[]})", "missing field `lists`"},
      {R"({"root":"/r","lists":{},"warnings":[]})", "key `lists`: invalid type: map, expected a sequence"},
      {R"({"root":"/r","lists":[]})", "missing field `warnings`"},
      {R"({"root":"/r","lists":[],"warnings":["a",2]})", "warnings 1: invalid type: integer `2`, expected a string"},
      {R"({"root":"/r","lists":[],"warnings":"w"})", "key `warnings`: invalid type: string \"w\", expected a sequence"},
      {R"({"root":"/r","root":"/s","lists":[],"warnings":[]})", "duplicate field `root`"},
      {catalog(R"(["x"])"), "lists 0: invalid type: string \"x\", expected struct VdjList"},
      {catalog(R"([{"id":"l","name":"n","tracks":[],"warning":""}])"), "lists 0: missing field `kind`"},
      {catalog("[" + list("[]") + R"(,{"id":"l","name":"n","kind":"k","tracks":[],"warning":1}])"),
       "lists 1: key `warning`: invalid type: integer `1`, expected a string"},
      {catalog("[" + list("7") + "]"), "lists 0: key `tracks`: invalid type: integer `7`, expected a sequence"},
      {catalog("[" + list("[" + track + R"(,{"id":"i"}])") + "]"), "lists 0: tracks 1: missing field `virtualdj_id`"},
      {catalog("[" + list(R"([{"id":"i","virtualdj_id":"v","title":null}])") + "]"),
       "lists 0: tracks 0: key `title`: invalid type: null, expected a string"},
  };
  for (const ReadCase& c : cases) {
    // Goes through the text parser rather than a record reader, so these are the messages a caller
    // gets for a whole stored catalogue.
    auto r = virtualdj::parse_catalog(c.text);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvanta
