// Support codes: ten digits a technician gives the person, typed in or carried in the
// name of the downloaded program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::app::shell {

// Surrounding Unicode white space is removed; then every ASCII digit counts, space,
// "-", "_" and U+00A0 are skipped, any other character refuses the text; exactly ten
// digits must remain. Gives the ten digits.
std::optional<std::string> parse_support_code(std::string_view text);

// The code in a program file name such as "Velmarquin-123 456 7890 (2)": the file
// name (last path component) is read as UTF-8 with invalid bytes replaced, its ASCII
// letters lower-cased, a ".exe" end dropped; it must start with "velmarquin"; a copy
// number "(1)" to "(999)" at its end is cut off; leading spaces, "-" and "_" go; the
// rest must be a support code.
std::optional<std::string> support_code_from_file_name(std::string_view program_path);

// This program's own path (the link /proc/self/exe), or nothing.
std::optional<std::string> own_program_path();

}  // namespace vq::app::shell
