/*
 * Provides ASCII-only text helpers for case, trimming, splitting and integer parsing, plus UTF-8
 * checking. utf8_sequence classifies one sequence at a time. It serves both is_valid_utf8, which
 * stops at the first bad sequence, and sanitize_utf8, which replaces each ill-formed part with
 * U+FFFD and carries on.
 */
#include "common/text.h"

#include <cctype>
#include <charconv>

namespace corvane {

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
// Only ASCII letters change, so the results do not depend on the locale and multi-byte UTF-8 is
// left untouched.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) {
  return std::string(trim_view(s));
}

std::string rstrip_chars(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// At least one part is always returned: "" gives [""], "a..b" gives ["a", "", "b"], and a trailing
// separator adds an empty last part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// from_chars does not accept a leading "+", so it is removed by hand after the surrounding
// whitespace is trimmed. Overflow, trailing characters or empty text give nullopt, so " +42 "
// gives 42 and "42x" gives nothing.
std::optional<long long> parse_int(std::string_view s) {
  s = trim_view(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // "+-5" is no number
  }
  if (s.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

namespace {
// Examines the UTF-8 sequence at s[i]. Returns its length when valid; else
// returns 0 and sets `bad` to the length of the maximal ill-formed subpart
// (the bytes that one U+FFFD replaces, as decoders do).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the first continuation byte: E0 and F0 rule out overlong forms, ED rules
  // out surrogates, and F4 rules out values above U+10FFFF. Lead bytes C0, C1, F5 and above, as
  // well as stray continuation bytes, fail with bad set to 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char lo_k = (k == 1) ? lo : 0x80, hi_k = (k == 1) ? hi : 0xBF;
    if (b(i + k) < lo_k || b(i + k) > hi_k) return 0;
    // bad grows with each accepted continuation byte, so E2 82 followed by "A" fails with bad set
    // to 2, and the sanitizer resumes at the "A".
    bad = k + 1;
  }
  return need + 1;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping bad bytes instead of one lets a single replacement stand for a whole truncated
      // sequence.
      i += bad;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace corvane
