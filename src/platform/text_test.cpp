/*
 * Pins down the text helpers with tables of input and expected output: ASCII case folding, lossy
 * UTF-8 repair, Unicode lower-casing, file name extensions and white space trimming. Bytes outside
 * ASCII are spelled as hex escapes, so a case does not depend on how the source is encoded.
 * Malformed input is treated differently by each helper: lower repairs it as lossy_utf8 does,
 * media_extension answers with nothing, and trim_white_space leaves it in place.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace corvanta::text {
namespace {

// A macro rather than a constant, so that it joins the literals beside it at compile time, as in
// "a" R. Literals such as "\xC3" "b" are split because b is a hex digit and would otherwise be
// read as part of the escape.
#define R "\xEF\xBF\xBD"  // U+FFFD

// The one ASCII case rule of protocol text: only A-Z and a-z change, every other byte (a UTF-8
// letter's bytes, a NUL) stays itself, and a comparison reads every byte of both texts.
TEST(AsciiCase, OnlyLatinLettersFoldAndEveryByteCounts) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // The cases with a NUL inside use the s suffix, because a plain literal converted to
    // std::string would be cut at the NUL.
    std::string text, lower, upper;
  };
  const Case cases[] = {
      {"letters both ways", "Song.MP3 [Live] zZ@`[{", "song.mp3 [live] zz@`[{", "SONG.MP3 [LIVE] ZZ@`[{"},
      {"UTF-8 letters untouched", "Caf\xC3\x89 \xC3\xA9", "caf\xC3\x89 \xC3\xA9", "CAF\xC3\x89 \xC3\xA9"},
      {"bytes no locale may fold", "\xC0\xDE\xE0\xFE\xFF", "\xC0\xDE\xE0\xFE\xFF", "\xC0\xDE\xE0\xFE\xFF"},
      {"a NUL inside", "A\0B"s, "a\0b"s, "A\0B"s},
      {"hex digest", "AbCdEf09", "abcdef09", "ABCDEF09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.name;
    std::string upper;
    for (char ch : c.text) upper += ascii_upper(ch);
    EXPECT_EQ(upper, c.upper) << c.name;
    EXPECT_TRUE(iequals_ascii(c.lower, c.upper)) << c.name;
  }
  // The counter is an int because a char cannot reach 256, so the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(is_ascii_letter(c), (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) << b;
  }

  struct Same {
    std::string a, b;
    bool equal;
  };
  // "Location" against "Locations" catches a comparison that stops at the shorter text, and the
  // last pair differs only after its NUL, which a C string comparison would miss.
  const Same pairs[] = {
      {"Content-Length", "content-length", true},
      {"Location", "Locations", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é differ: no Unicode folding here
      {"Loc\0ation"s, "Loc\0ATION"s, true},
      {"Loc\0ation"s, "Loc\0other"s, false},  // a NUL ends nothing
  };
  for (const auto& p : pairs) EXPECT_EQ(iequals_ascii(p.a, p.b), p.equal) << p.a << " / " << p.b;
}

TEST(LossyUtf8, EachMalformedStretchIsOneReplacementByTheMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string out;
  };
  // One replacement stands for the longest run that could still have begun a valid sequence. In E2
  // 82 41 the first two bytes are such a run, so they give one U+FFFD and the A survives. In E0 80
  // 80 the second byte may not follow E0, so E0 stands alone and each 80 is replaced by itself:
  // three in all.
  const Case cases[] = {
      {"empty", "", ""},
      {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4\xF4\x8F\xBF\xBF", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4\xF4\x8F\xBF\xBF"},
      {"a real U+FFFD stays", R "x", R "x"},
      {"cut-off two bytes at the end", "a\xC3", "a" R},
      {"cut-off three bytes at the end", "a\xE2\x82", "a" R},
      {"cut-off four bytes at the end", "a\xF0\x9F\x8E", "a" R},
      {"cut-off two bytes before text", "\xC3" "b", R "b"},
      {"cut-off three bytes before text", "\xE2\x82" "b", R "b"},
      {"cut-off four bytes before text", "\xF0\x9F\x8E" "b", R "b"},
      {"cut-off prefixes back to back", "\xE2\x82\xF0\x9F\x8E\xC3", R R R},
      {"lone continuation bytes", "\x80\xBF" "a\x80", R R "a" R},
      {"overlong C0 80", "\xC0\x80", R R},
      {"overlong C1 BF", "\xC1\xBF", R R},
      {"overlong E0 80 80", "\xE0\x80\x80", R R R},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", R R R R},
      {"surrogate ED A0 80", "\xED\xA0\x80", R R R},
      {"last surrogate ED BF BF", "\xED\xBF\xBF", R R R},
      {"beyond U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", R R R R},
      {"lead bytes F5 to FF", "\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF", R R R R R R R R R R R},
      {"F5 with continuations", "\xF5\x80\x80\x80", R R R R},
      {"good start, bad third byte", "\xE2\x82" "A", R "A"},
      {"good start, new lead inside", "\xE2\xC3\xA9", R "\xC3\xA9"},
      // The mixed example of the Unicode standard's chapter on conformance (U+FFFD substitution).
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" R R R "b" R "c" R R "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = lossy_utf8(c.bytes);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(utf8::valid(out));
    // A second pass must change nothing, since U+FFFD is itself valid UTF-8.
    EXPECT_EQ(lossy_utf8(out), out);
  }
}

TEST(Lower, FullUnicodeLowerCasingInTheRootLocale) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "Song.MP3 [Live] 2024", "song.mp3 [live] 2024"},
      {"empty", "", ""},
      {"latin accents", "\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},            // ÀÉÎ -> àéî
      {"dotted capital I", "\xC4\xB0", "i\xCC\x87"},                                      // İ -> i + U+0307
      {"dotless i stays", "\xC4\xB1", "\xC4\xB1"},                                        // ı
      {"greek final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"greek inner sigma", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                      // ΣΑ -> σα
      {"cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},               // МИР -> мир
      {"outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                        // Deseret 𐐀 -> 𐐨
      {"mixed with ascii", "Caf\xC3\x89 NOIR", "caf\xC3\xA9 noir"},
      {"invalid input lower-cased in its lossy form", "AB\xC0\x80\xC3\x89\xE2\x82", "ab" R R "\xC3\xA9" R},
      {"invalid ascii-looking input", "A\xFF", "a" R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower(c.in), c.out);
  }
}

TEST(Lower, TextThatGrowsWhenLowerCased) {
  // Every "İ" becomes two code points (three bytes from two), so the result outgrows the input.
  std::string in, out;
  // The input is 2000 bytes and the result 3000, so a buffer sized to the input and not grown
  // would fail here.
  for (int k = 0; k < 1000; ++k) {
    in += "\xC4\xB0";
    out += "i\xCC\x87";
  }
  EXPECT_EQ(lower(in), out);
}

TEST(MediaExtension, ThePartAfterTheLastDotLowerCased) {
  struct Case {
    std::string name;
    std::string extension;
  };
  // A dot at the very start does not begin an extension: ".mp3" gives nothing, while in "..mp3"
  // the last dot is the second character and "mp3" follows it. An extension with malformed bytes
  // gives an empty text, not a repaired one.
  const Case cases[] = {
      {"Song.MP3", "mp3"},
      {".mp3", ""},
      {"a.", ""},
      {"a.b.MP4", "mp4"},
      {"noext", ""},
      {"", ""},
      {".", ""},
      {"..mp3", "mp3"},
      {"._song.mp3", "mp3"},
      {"song.mp3.part", "part"},
      {"clip.\xC3\x89MP", "\xC3\xA9mp"},  // clip.ÉMP
      {"bad.m\xFFp3", ""},
      {"bad.\xC3", ""},
      {"ba\xFF" "d.mp3", "mp3"},  // only the extension has to be UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_extension(c.name), c.extension);
  }
}

TEST(TrimWhiteSpace, IsTheUtf8OneAndLeavesMalformedBytesAlone) {
  // U+3000 at the front and U+00A0 with the newline at the end are removed; the space between a
  // and b stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
  // An overlong form of a space is no space.
  EXPECT_EQ(trim_white_space("\xC0\xA0x\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");
}

#undef R

}  // namespace
}  // namespace corvanta::text
