#pragma once
// Small text helpers shared by every mode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
// Trims ASCII white space (blank, tab, CR, LF, FF, VT).
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string rstrip_chars(std::string_view s, char c);
std::vector<std::string> split(std::string_view s, char sep);
// Decimal integer with optional sign and surrounding white space; nothing else.
std::optional<long long> parse_int(std::string_view s);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

}  // namespace corvane
