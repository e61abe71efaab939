#pragma once
// POSIX shell word splitting without expansion, for extra command-line
// arguments written in a settings value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits `text` into words as a POSIX shell would (XCU 2.2 and 2.6.5):
// blanks and line breaks separate words; single quotes keep everything up to
// the next single quote; inside double quotes a backslash escapes only
// $ ` " \ and a line break; elsewhere a backslash escapes the next character;
// backslash + line break joins lines. Nothing is expanded and "#" is an
// ordinary character. Absent when a quote is left open or the text ends in
// an escaping backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace corvane
