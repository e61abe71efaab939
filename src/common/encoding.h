#pragma once
// Encodings: base64, percent and form encoding, query parsing, HTML escaping.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

std::string base64_encode(std::string_view bytes);     // standard alphabet, padded
std::string base64url_encode(std::string_view bytes);  // URL-safe alphabet, padded
// Standard alphabet; characters outside it are skipped; wrong padding fails.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet; characters outside it are skipped.
std::optional<std::string> base64url_decode(std::string_view text);

// Characters kept by the return-path encoding besides letters and digits.
inline constexpr std::string_view URL_SAFE = "/?:=&%-._~";
// Percent-encodes a return path byte-wise over UTF-8, upper-case hex,
// keeping ASCII letters, digits and URL_SAFE.
std::string encode_return_path(std::string_view path);

// Form encoding: letters, digits, "_.-~" kept, blank as "+", the rest %XX.
std::string form_encode(std::string_view s);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Form decoding of one component: "+" is a blank, %XX decoded, invalid UTF-8
// becomes U+FFFD.
std::string form_decode(std::string_view s);
// Parses a query string into pairs; empty pairs skipped, a pair without "="
// has the empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Replaces & < > " ' with character references.
std::string html_escape(std::string_view s);

}  // namespace corvane
