// The list parsers: M3U lines and titles, the vdjfolder reader's refusals (entities, repeated
// attributes, references, a second top-level element), and a bounded random mutation run of both.

#include "music/virtualdj_playlist.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvanta::virtualdj_playlist {
namespace {

using Entries = std::vector<Entry>;

// An EXPECT failure does not end the test, so a refused parse goes on with an empty list. The
// error text is read only when the expectation fails, as the message is built in the failing
// branch.
Entries must_parse(const std::string& text, bool vdjfolder) {
  auto r = parse(text, vdjfolder);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : Entries{};
}

// Only the XML reader is asked, as M3U parsing refuses nothing. When a text is accepted against
// expectation, the empty string keeps the caller's comparison from matching.
std::string error_of(const std::string& text) {
  auto r = parse(text, true);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error();
}

TEST(M3u, LinesTitlesAndMarks) {
  struct Case {
    const char* name;
    std::string text;
    Entries want;
  };
  // In the byte order mark row the literal is split because \xBF followed by the letter a would
  // read as one longer hex escape. The title with a leading space shows that only the whole line
  // is trimmed, not the part after the comma.
  const std::vector<Case> cases{
      {"empty", "", {}},
      {"lf", "a.mp3\nb.mp3\n", {{"a.mp3", ""}, {"b.mp3", ""}}},
      {"crlf and no final newline", "a.mp3\r\nb.mp3", {{"a.mp3", ""}, {"b.mp3", ""}}},
      {"byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "a.mp3\n", {{"a.mp3", ""}}},
      {"unicode white space trimmed", "\xE2\x80\x83 a b.mp3\t\xC2\xA0\n", {{"a b.mp3", ""}}},
      {"extended header and comments", "#EXTM3U\n# comment\n\nx.mp3\n", {{"x.mp3", ""}}},
      {"title keeps its leading space", "#EXTINF:123, Artist - Song\nx.mp3\n", {{"x.mp3", " Artist - Song"}}},
      {"title after the first comma", "#EXTINF:1,a,b\nx.mp3\n", {{"x.mp3", "a,b"}}},
      {"no comma gives no title", "#EXTINF:123\nx.mp3\n", {{"x.mp3", ""}}},
      {"a later extinf replaces", "#EXTINF:1,one\n#EXTINF:2,two\nx.mp3\ny.mp3\n", {{"x.mp3", "two"}, {"y.mp3", ""}}},
      {"comments keep the pending title", "#EXTINF:1,t\n#x\n\nx.mp3\n", {{"x.mp3", "t"}}},
      {"lower-case extinf is a comment", "#extinf:1,t\nx.mp3\n", {{"x.mp3", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(must_parse(c.text, false), c.want) << c.name;
}

TEST(Vdjfolder, EntriesFromFilePathAttributes) {
  struct Case {
    const char* name;
    std::string text;
    Entries want;
  };
  // In the row with two paths the names differ in case, so they are not a repeat and the later one
  // counts. "&#32;" is a space and "&#x41;" is 4 * 16 + 1 = 65, the letter A. CR LF becomes one
  // space, not two.
  const std::vector<Case> cases{
      {"empty element", R"(<VirtualFolder><song FilePath="/m/a.mp3"/></VirtualFolder>)", {{"/m/a.mp3", ""}}},
      {"lower-case name counts", R"(<f><s filepath="/m/a.mp3"/></f>)", {{"/m/a.mp3", ""}}},
      {"the last of two counts", R"(<f><s FilePath="/a.mp3" filepath="/b.mp3"/></f>)", {{"/b.mp3", ""}}},
      {"root element too", R"(<s FilePath="/r.mp3"><t FilePath="/t.mp3"/></s>)", {{"/r.mp3", ""}, {"/t.mp3", ""}}},
      {"references decoded", R"(<f><s FilePath="/a&amp;b&#32;&#x41;&lt;&gt;&quot;&apos;.mp3"/></f>)",
       {{"/a&b A<>\"'.mp3", ""}}},
      {"tab cr lf become spaces", "<f><s FilePath=\"/a\tb\r\nc.mp3\"/></f>", {{"/a b c.mp3", ""}}},
      {"empty value is an entry", R"(<f><s FilePath=""/></f>)", {{"", ""}}},
      {"no file path", R"(<f><s Other="x"/><filter query="y"/></f>)", {}},
      {"document order", R"(<f><a FilePath="1"><b FilePath="2"/></a><c FilePath="3"/></f>)",
       {{"1", ""}, {"2", ""}, {"3", ""}}},
      {"comments, text, declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><f>text<s FilePath=\"x\"/></f>",
       {{"x", ""}}},
      {"doctype without entities", R"(<!DOCTYPE f [<!ELEMENT f ANY>]><f><s FilePath="x"/></f>)", {{"x", ""}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(must_parse(c.text, true), c.want) << c.name;
}

TEST(Vdjfolder, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // exact, or a prefix when it ends in '*'
  };
  // The entity rows use the entity as well, yet expect the document type's message, because the
  // top level is checked before attribute values are decoded. The NUL row gives its length, 3 + 1
  // + 4 = 8, since the literal would otherwise end at the NUL. 0x110000 is one past the last code
  // point and 0xD800 is the first surrogate.
  const std::vector<Case> cases{
      {"mismatched end tag", "<f><s></t></f>", "Invalid VirtualDJ list: Start-end tags mismatch at offset *"},
      {"unclosed attribute", "<f a=\"x></f>", "Invalid VirtualDJ list: *"},
      {"second top-level element", "<f/><g/>", "Invalid VirtualDJ list: more than one top-level element"},
      {"internal entity", R"(<!DOCTYPE f [<!ENTITY e "x">]><f FilePath="&e;"/>)",
       "Invalid VirtualDJ list: the document type declares an entity"},
      {"external entity", R"(<!DOCTYPE f [<!ENTITY e SYSTEM "file:///etc/passwd">]><f FilePath="&e;"/>)",
       "Invalid VirtualDJ list: the document type declares an entity"},
      {"billion laughs",
       R"(<!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><l FilePath="&b;"/>)",
       "Invalid VirtualDJ list: the document type declares an entity"},
      {"nul byte", std::string("<f>\0</f>", 8), "Invalid VirtualDJ list: NUL character at offset 3"},
      {"repeated attribute", R"(<f><s FilePath="a" FilePath="b"/></f>)", "Repeated attribute name"},
      {"repeated other attribute", R"(<f><s x="a" x="b"/></f>)", "Repeated attribute name"},
      {"undeclared entity", R"(<f><s FilePath="&nbsp;"/></f>)", "Undeclared entity reference in attribute value"},
      {"bare ampersand", R"(<f><s FilePath="a & b"/></f>)", "Undeclared entity reference in attribute value"},
      {"reference to nul", R"(<f><s FilePath="&#0;"/></f>)", "Invalid character reference in attribute value"},
      {"reference to a surrogate", R"(<f><s FilePath="&#xD800;"/></f>)",
       "Invalid character reference in attribute value"},
      {"reference past unicode", R"(<f><s FilePath="&#x110000;"/></f>)",
       "Invalid character reference in attribute value"},
      {"reference to a control", R"(<f><s FilePath="&#1;"/></f>)", "Invalid character reference in attribute value"},
      {"empty reference", R"(<f><s FilePath="&#;"/></f>)", "Invalid character reference in attribute value"},
      {"raw less-than", R"(<f><s FilePath="a<b"/></f>)", "Character '<' in attribute value"},
      {"other attribute checked too", R"(<f><s x="&bad;" FilePath="a"/></f>)",
       "Undeclared entity reference in attribute value"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.text);
    // The star marks rows whose text ends in the reader's own words or offset; it is cut off
    // before the prefix is compared.
    if (c.error.ends_with('*'))
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.error) << c.name;
  }
}

// Nesting as deep as an 8 MiB file allows is read without recursion, in document order.
TEST(Vdjfolder, DeepNestingIsReadWithoutRecursion) {
  // A level costs three bytes to open and four to close, so the text is 7,000,000 bytes plus the
  // innermost element, which the spare 32 covers. A walk with a call per level would need a
  // million stack frames.
  constexpr std::size_t kDepth = 1000000;
  std::string text;
  text.reserve(kDepth * 7 + 32);
  for (std::size_t k = 0; k < kDepth; ++k) text += "<a>";
  text += R"(<s FilePath="/deep.mp3"/>)";
  for (std::size_t k = 0; k < kDepth; ++k) text += "</a>";
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(must_parse(text, true), (Entries{{"/deep.mp3", ""}}));
}

// Random damage to valid lists of both kinds: every outcome is an answer, in bounded time, and the
// entries are never longer than the input (nothing is expanded). The test program's time-out
// bounds the run.
TEST(Parsers, RandomMutationsEndWithAnAnswer) {
  // Rounds take the seeds in turn, so the first two get 6667 rounds and the third 6666.
  const std::vector<std::string> seeds{
      "#EXTM3U\n#EXTINF:12, A - B\n/m/a.mp3\r\nrel/b.flac\nhttp://x/y\n",
      R"(<?xml version="1.0"?><VirtualFolder><song FilePath="/m/a&amp;b.mp3" a="1"/><x><song filepath="c.mp3"/></x></VirtualFolder>)",
      R"(<!DOCTYPE f [<!ELEMENT f ANY>]><f><s FilePath="&#x41;&#66;"/></f>)",
  };
  const std::string alphabet = "<>/&;#x\"'=! \t\r\n[]?-abcFilePath\xEF\xBB\xBF\0";
  // A fixed seed makes the same build repeat the same inputs, so a failing round can be run again.
  std::mt19937 gen(20261227);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(gen() % 8);
    // An erase can empty the text; going on would take a remainder by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = gen() % text.size();
      switch (gen() % 4) {
        case 0: text.erase(at, 1 + gen() % 4); break;
        case 1: text.insert(at, 1, alphabet[gen() % alphabet.size()]); break;
        case 2: text[at] = alphabet[gen() % alphabet.size()]; break;
        // Copies 1 to 16 bytes from anywhere in the text, which can repeat tags and attributes.
        // substr, like erase above, stops at the end of the text by itself.
        default: text.insert(at, text.substr(gen() % text.size(), 1 + gen() % 16)); break;
      }
    }
    for (bool vdjfolder : {false, true}) {
      // parse takes its own copy, so the XML reader's overwriting does not touch `text` for the
      // size check below.
      auto r = parse(text, vdjfolder);
      if (!vdjfolder) {
        EXPECT_TRUE(r.has_value());
      }
      if (r) {
        // A reference is longer than what it stands for: "&lt;" is four bytes for one, and
        // "&#x10000;" is nine for four.
        for (const Entry& e : *r) EXPECT_LE(e.text.size(), text.size());
      }
    }
  }
}

}  // namespace
}  // namespace corvanta::virtualdj_playlist
