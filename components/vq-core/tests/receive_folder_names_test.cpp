/*
 * Checks the functions that turn a file name from outside into one plain name for the receive
 * folder, split off its extension and recognise programs. Fixed tables pin down single rules, and
 * a seeded random run then strings awkward fragments together and checks properties that must hold
 * for whatever comes out. The functions are called on strings alone, and no test here creates a
 * file. Cleaning is also run on its own output, since a name may be cleaned more than once.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vq-core/receive_folder.hpp"

namespace {

using vq::core::clean_file_name;
using vq::core::is_program_name;
using vq::core::split_file_extension;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Counts the bytes that do not have the form 10xxxxxx, which is one per character in valid UTF-8.
// U+00E9 is C3 A9: C3 counts, A9 does not, so the result is 1. A stray continuation byte would
// count as nothing, so the figure means characters only for well-formed text.
std::size_t scalar_count(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The input is a std::string rather than a C string so that a case can carry a NUL byte in the
// middle, given with an explicit length.
struct CleanCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(CleanFileName, MakesSafeNames) {
  // Some rows fix the order of the steps. "x.vqpart." must become "x_vqpart": if the suffix were
  // looked for before the trailing dot is trimmed, the result would end in ".vqpart", the ending
  // of unfinished files.
  const CleanCase cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"windows path", "C:\\temp\\a/b.txt", "b.txt"},
      {"climbing path", "../../etc/passwd", "passwd"},
      {"climbing backslashes", "..\\..\\x", "x"},
      {"dot", ".", "file"},
      {"dot dot", "..", "file"},
      {"dots", "...", "file"},
      {"ends in a separator", "folder/", "file"},
      {"empty", "", "file"},
      {"windows-refused characters", "a<b>c?.txt", "a_b_c_.txt"},
      {"more refused characters", "x:y|z*\"q\"", "x_y_z__q_"},
      {"reserved device", "con.txt", "_con.txt"},
      {"reserved with space before the dot", "CON .log", "_CON .log"},
      {"not reserved", "conx.txt", "conx.txt"},
      {"reserved with superscript digit", "lpt\u00B9.txt", "_lpt\u00B9.txt"},
      {"reserved alone", "NUL", "_NUL"},
      {"reserved conin", "conin$.dat", "_conin$.dat"},
      {"com0", "COM0", "_COM0"},
      {"two digits are no device", "com10", "com10"},
      {"spaces and dots only", "  . . ", "file"},
      {"trailing dot", "notes.", "notes"},
      {"leading spaces", "   lead.txt", "lead.txt"},
      {"space runs", "a \u00A0 \u2003b", "a b"},
      {"controls and invisible characters", "a\x01" "b\x7f\u200B" "c\u202E" "d\uFEFF.txt", "abcd.txt"},
      {"newline and tab", "a\nb\tc", "abc"},
      {"NUL byte", std::string("a\0b", 3), "ab"},
      {"bytes that are not UTF-8", "\xff\xfe" "abc", "\uFFFD\uFFFD" "abc"},
      {"truncated sequence", "ab\xE2\x82", "ab\uFFFD\uFFFD"},
      {"hidden file", ".bashrc", "bashrc"},
      {"leading dot after a path", "/home/x/.profile", "profile"},
      {"leading dots and spaces", ". .. .x.txt", "x.txt"},
      {"part-file form", ".0123456789abcdef.vqpart", "0123456789abcdef_vqpart"},
      {"part-file suffix in any case", "notes.VQPART", "notes_VQPART"},
      {"part-file suffix after a cut", "x.vqpart.", "x_vqpart"},
      {"suffix inside the name stays", "a.vqpart.txt", "a.vqpart.txt"},
      {"tag characters", "a\U000E0041b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.what;
}

TEST(CleanFileName, ShortensLongNamesKeepingTheExtension) {
  // 250 characters with the extension pdf: 196 of the stem, a dot and pdf.
  const std::string stem = repeat("a", 246);
  EXPECT_EQ(clean_file_name(stem + ".pdf"), repeat("a", 196) + ".pdf");
  // An extension of 20 characters is no extension worth keeping: the first 200 characters.
  const std::string long_ext = repeat("b", 229) + "." + repeat("c", 20);
  // The whole name has 229 + 1 + 20 = 250 characters. The cut at 200 falls among the b's, so
  // neither the dot nor the c's remain.
  EXPECT_EQ(clean_file_name(long_ext), long_ext.substr(0, 200));
  // Two-byte characters: at most 249 bytes, cut on a character, the extension kept.
  EXPECT_EQ(clean_file_name(repeat("\u00E9", 200)), repeat("\u00E9", 124));
  // Only 184 characters, but 364 bytes, so the byte limit decides. The extension takes 4 of the
  // 249 bytes, and the 245 left hold 122 whole two-byte characters, 248 bytes in all.
  EXPECT_EQ(clean_file_name(repeat("\u00E9", 180) + ".txt"), repeat("\u00E9", 122) + ".txt");
  // Four-byte characters.
  EXPECT_EQ(clean_file_name(repeat("\U0001F600", 100)), repeat("\U0001F600", 62));
  // A cut that leaves a trailing dot or space trims it.
  EXPECT_EQ(clean_file_name(repeat("x", 199) + ". " + repeat("y", 20)), repeat("x", 199));
}

// Whatever comes in, the result is one name inside the folder that a numbered variant still fits.
TEST(CleanFileName, NeverLeavesTheFolder) {
  // A fixed seed with a generator whose output the standard defines, reduced by a plain remainder,
  // gives the same names on each run, so a failing name can be reproduced.
  std::mt19937 random(7);
  const std::string pieces[] = {"/",  "\\", ".",  "..", " ",  "\0", "a", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xff",
                                "\x80", ":", "con", ".vqpart", "0123456789abcdef", "\u200B", "\u3000", "\n", "~", "$HOME"};
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    // From 0 to 89 fragments: none gives the empty name, and many long ones run well past both
    // length limits.
    const int count = static_cast<int>(random() % 90);
    for (int i = 0; i < count; ++i) {
      const auto& piece = pieces[random() % std::size(pieces)];
      // The "\0" entry in the table is built from a C string and so is empty. It is turned back
      // into a single NUL byte here; without this the NUL check below would test nothing.
      name.append(piece.empty() ? std::string(1, '\0') : piece);
    }
    const auto cleaned = clean_file_name(name);
    ASSERT_FALSE(cleaned.empty());
    ASSERT_NE(cleaned, ".");
    ASSERT_NE(cleaned, "..");
    ASSERT_EQ(cleaned.find('/'), std::string::npos) << name;
    ASSERT_EQ(cleaned.find('\0'), std::string::npos) << name;
    ASSERT_LE(cleaned.size(), vq::core::kMaxCleanNameBytes) << name;
    // Both limits are checked because either can be the one that bites: plain ASCII reaches the
    // character limit first, four-byte characters the byte limit.
    ASSERT_LE(scalar_count(cleaned), vq::core::kMaxCleanNameChars) << name;
    ASSERT_NE(cleaned.back(), '.');
    ASSERT_NE(cleaned.front(), '.') << name;
    ASSERT_FALSE(cleaned.ends_with(".vqpart")) << name;
    // A second pass must find nothing to do, which also means that trimming after a cut cannot
    // expose something that an earlier step would have changed.
    ASSERT_EQ(clean_file_name(cleaned), cleaned) << "cleaning is stable for " << name;
  }
}

TEST(SplitFileExtension, SplitsAtTheLastDotUnlessItLeads) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"report.pdf", "report", "pdf"}, {".bashrc", ".bashrc", ""}, {"a.", "a", ""},
      {"a.b.c", "a.b", "c"},           {"noext", "noext", ""},     {"", "", ""},
  };
  // "a." and "a" give the same pair, so the parts do not always join back into the original name.
  // In ".bashrc" the only dot leads, so the whole name is the stem.
  for (const auto& [name, stem, ext] : cases)
    EXPECT_EQ(split_file_extension(name), std::make_pair(std::string(stem), std::string(ext))) << name;
}

TEST(IsProgramName, KnowsProgramsOfBothSystems) {
  // Case does not matter, and the bare ".exe" counts as a program although split_file_extension
  // treats a leading dot as part of the stem.
  for (const char* yes : {"Setup.EXE", "x.Ps1", "backup.7z", ".exe", "run.sh", "tool.AppImage", "app.desktop",
                          "setup.run", "fw.bin", "pkg.deb", "lib.so", "x.settingcontent-ms"})
    EXPECT_TRUE(is_program_name(yes)) << yes;
  // The end of the name decides: "a.exe.txt" is text, and "exe" without a dot has no extension at
  // all.
  for (const char* no : {"a.exe.txt", "exe", "photo.jpg", "", "notes", "x.exe_", "archive.tar"})
    EXPECT_FALSE(is_program_name(no)) << no;
}

}  // namespace
