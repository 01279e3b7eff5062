/*
 * Runs read_program_options over a table of argument lists and compares its whole answer: whether
 * the program starts, its exit code, and the exact text for standard output and for errors. The
 * function only returns these, so nothing is printed or exited here. A second test ties the help
 * text to the options, since the table compares help with program_usage_text() itself and would
 * pass whatever that text said.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vq-app/shell/program_options.hpp"

namespace {

using vq::app::shell::program_usage_text;
using vq::app::shell::read_program_options;

TEST(ProgramOptions, WhatTheCommandLineDoes) {
  // In these rows a start goes with code 0 and no text, help and version with code 0 and text in
  // out, and a refusal with code 2 and text in err. "-session" is taken only with exactly one
  // value after it; with none or two it is refused as an unknown option.
  const struct {
    std::vector<std::string> args;
    bool start;
    int code;
    std::string out;  // "usage": the help text
    std::string err;
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"-session", "10d8f2a7c3"}, true, 0, "", ""},  // restored by the desktop's session manager
      {{"--help"}, false, 0, "usage", ""},
      {{"-h"}, false, 0, "usage", ""},
      {{"--version"}, false, 0, "Velmarquin 1.2.3\nLicense: GPL-3.0-or-later\n", ""},
      {{"--verbose"}, false, 2, "", "Velmarquin: unknown option '--verbose'; see Velmarquin --help\n"},
      {{"-help"}, false, 2, "", "Velmarquin: unknown option '-help'; see Velmarquin --help\n"},
      {{"--Help"}, false, 2, "", "Velmarquin: unknown option '--Help'; see Velmarquin --help\n"},
      {{"-"}, false, 2, "", "Velmarquin: unknown option '-'; see Velmarquin --help\n"},
      {{"--"}, false, 2, "", "Velmarquin: unknown option '--'; see Velmarquin --help\n"},
      {{"-session"}, false, 2, "", "Velmarquin: unknown option '-session'; see Velmarquin --help\n"},
      {{"-session", "a", "b"}, false, 2, "", "Velmarquin: unknown option '-session'; see Velmarquin --help\n"},
      {{"1234567890"}, false, 2, "", "Velmarquin: unexpected argument '1234567890'; see Velmarquin --help\n"},
      {{""}, false, 2, "", "Velmarquin: unexpected argument ''; see Velmarquin --help\n"},
      {{"--help", "--version"}, false, 2, "", "Velmarquin: unknown word '--version' after --help\nusage: Velmarquin --help\n"},
      {{"--version", "x"}, false, 2, "", "Velmarquin: unknown word 'x' after --version\nusage: Velmarquin --version\n"},
      {{"-h", "--help"}, false, 2, "", "Velmarquin: unknown word '--help' after -h\nusage: Velmarquin --help\n"},
      // a word from outside is shown without its control characters, and cut short
      {{"--\x1b[2Jx\n"}, false, 2, "", "Velmarquin: unknown option '--[2Jx'; see Velmarquin --help\n"},
      {{std::string(100, 'a')}, false, 2, "",
       "Velmarquin: unexpected argument '" + std::string(40, 'a') + "'; see Velmarquin --help\n"},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty argument visible in a failure message: {""} shows as "[]", while an
    // empty list shows nothing.
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    const auto got = read_program_options(c.args, "1.2.3");
    EXPECT_EQ(got.start, c.start) << name;
    EXPECT_EQ(got.code, c.code) << name;
    EXPECT_EQ(got.out, c.out == "usage" ? program_usage_text() : c.out) << name;
    EXPECT_EQ(got.err, c.err) << name;
  }
}

TEST(ProgramOptions, HelpNamesEveryOptionTaken) {
  const std::string text = program_usage_text();
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // check.
  EXPECT_EQ(text.rfind("usage: Velmarquin [--help | --version]\n", 0), 0u);
  for (const char* option : {"--help, -h", "--version"}) EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace
