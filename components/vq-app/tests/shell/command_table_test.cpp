/*
 * Holds the shell's command and permission tables against the list in documented_commands.hpp, and
 * checks which window labels count as console or border windows. Commands are looked up by name
 * and compared in arguments, place of running and payload; permissions are compared by identifier.
 * A new command therefore needs an entry in both tables and in the documented list, and the counts
 * here have to be raised with it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "documented_commands.hpp"
#include "vq-app/shell/command_table.hpp"
#include "vq-app/shell/window_labels.hpp"

namespace {

using namespace vq::app::shell;
using namespace vq::app::shell::testing;

TEST(CommandTable, HasTheDocumentedCommandsWithTheirArgumentsAndRuns) {
  const auto table = command_table();
  // Both sizes are fixed because the loop runs only from the table to the documented list; a
  // documented command absent from the table shows up in the count.
  ASSERT_EQ(table.size(), 54u);
  ASSERT_EQ(documented_commands().size(), 54u);
  for (const CommandInfo& command : table) {
    SCOPED_TRACE(std::string(command.name));
    const auto it = documented_commands().find(std::string(command.name));
    ASSERT_NE(it, documented_commands().end());
    const std::vector<std::string> arguments(command.arguments.begin(), command.arguments.end());
    EXPECT_EQ(arguments, it->second.arguments);
    EXPECT_EQ(command.runs, it->second.runs);
    // Compares addresses, not contents: the lookup must return this very entry, which also rules
    // out a second entry with the same name.
    EXPECT_EQ(find_command(command.name), &command);
    // recording_write is the one command that takes a raw body, and the one with a header name.
    const bool raw = command.name == "recording_write";
    EXPECT_EQ(command.payload, raw ? PayloadKind::raw_body : PayloadKind::json);
    EXPECT_EQ(command.header, raw ? "vq-recording" : "");
  }
}

TEST(PermissionTable, HasOneEntryPerCommandAndTheShellsThreePermissions) {
  const auto table = permission_table();
  // 54 commands and the listen, unlisten and close-window permissions make 57.
  ASSERT_EQ(table.size(), 57u);
  std::set<std::string> identifiers;
  for (const auto& entry : table) {
    identifiers.insert(std::string(entry.identifier));
    EXPECT_TRUE(entry.app_content_only) << entry.identifier;
  }
  // A set drops duplicates, so 57 names from 57 entries means that no identifier is used twice.
  EXPECT_EQ(identifiers.size(), 57u);
  for (const auto& [name, expected] : documented_commands()) EXPECT_EQ(identifiers.count(name), 1u) << name;
  for (auto core : {kListenPermission, kUnlistenPermission, kCloseWindowPermission}) {
    EXPECT_EQ(identifiers.count(std::string(core)), 1u) << core;
  }
}

TEST(WindowLabels, ConsoleWindowsAreTheTechnicianAndSessionsWithAUuid) {
  // After session- comes a UUID in groups of 8-4-4-4-12 hex digits, in either case. Its version
  // digits do not matter, since one made of zeros passes. The fixed part of the label must match
  // in lower case.
  const struct {
    const char* label;
    bool console;
  } cases[] = {
      {"technician", true},
      {"session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", true},
      {"session-3F2B8C1E-9D4A-4E6B-8A1F-0C2D3E4F5A6B", true},
      {"session-00000000-0000-0000-0000-000000000000", true},
      {"session-notauuid", false},
      {"session-", false},
      {"session-3f2b8c1e9d4a4e6b8a1f0c2d3e4f5a6b", false},      // no hyphens
      {"session-{3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b}", false},  // braces
      {"session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6", false},    // one digit short
      {"session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b0", false},  // one digit long
      {"session-3f2b8c1e-9d4a-4e6b-8a1f_0c2d3e4f5a6b", false},
      {"session-3g2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", false},   // not hex
      {"Session-3f2b8c1e-9d4a-4e6b-8a1f-0c2d3e4f5a6b", false},
      {"technician ", false},
      {"Technician", false},
      {"main", false},
      {"indicator", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_console_window(c.label), c.console) << c.label;
}

TEST(WindowLabels, BorderLabelsAreTheFrameAndTheNumberedFrames) {
  EXPECT_TRUE(is_border_label("border"));
  EXPECT_TRUE(is_border_label("border-window-0"));
  EXPECT_TRUE(is_border_label("border-window-12"));
  // The number may be absent: the prefix border-window- is enough. Plain border, by contrast, has
  // to match as a whole.
  EXPECT_TRUE(is_border_label("border-window-"));
  EXPECT_FALSE(is_border_label("borders"));
  EXPECT_FALSE(is_border_label("border-1"));
  EXPECT_FALSE(is_border_label("Border"));
  EXPECT_FALSE(is_border_label("main"));
}

}  // namespace
