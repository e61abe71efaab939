/*
 * Converts bytes to and from base64 in the standard and URL-safe alphabets, percent-encodes return
 * paths and form data, parses query strings and escapes HTML. encode64 and decode64 hold the
 * base64 logic once, and the public functions choose the alphabet; value_of maps a symbol back
 * through the same table. form_decode feeds parse_query and passes its bytes through
 * sanitize_utf8, so decoded names and values come out as valid UTF-8.
 */
#include "common/encoding.h"

#include <array>
#include <cctype>

#include "common/text.h"

namespace corvane {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789ABCDEF";

// Each group of three bytes becomes one 24-bit value cut into four 6-bit indices. A short tail is
// padded: two bytes such as "Ma" give three symbols and "=", and one byte gives two symbols and
// "==". The output length is therefore always a multiple of four, which the reserve computes in
// advance.
std::string encode64(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A linear search over the 64 symbols; -1 marks a character that decode64 skips. Comparing
// alphabet pointers works because decode64 is only called with kStd or kUrl.
int value_of(char c, const char* alphabet) {
  for (int k = 0; k < 64; ++k) {
    if (alphabet[k] == c) return k;
  }
  // The URL-safe reader also takes "+" and "/" for 62 and 63, as common
  // decoders do after translating the URL-safe characters.
  if (alphabet == kUrl && c == '+') return 62;
  if (alphabet == kUrl && c == '/') return 63;
  return -1;
}

// Decodes base64, skipping characters outside the alphabet (padding aside).
// Like the lenient decoders of scripting languages, a quantum that is cut
// short or mis-padded is a failure.
std::optional<std::string> decode64(std::string_view in, const char* alphabet) {
  std::string out;
  // acc gathers 6-bit symbols and bits counts those not yet emitted, so whenever 8 or more are
  // pending the top pending byte is written; older bits shifted out of acc's top are never read
  // again.
  unsigned acc = 0;
  int bits = 0;
  int quantum = 0;  // symbols in the current group of four
  std::size_t pads = 0;
  for (char c : in) {
    if (c == '=') {
      if (quantum < 2) {
        // Padding where no data can end: tolerated only after a full group.
        if (quantum == 0) continue;
        return std::nullopt;
      }
      // Padding closes the group once symbols plus pads reach four: two symbols with "==" or three
      // with "=". Resetting acc and bits drops the leftover 4 or 2 bits, so "TQ==" yields the one
      // byte made from its first 12 bits.
      ++pads;
      if (quantum + static_cast<int>(pads) == 4) {
        quantum = 0;
        pads = 0;
        acc = 0;
        bits = 0;
      }
      continue;
    }
    int v = value_of(c, alphabet);
    if (v < 0) continue;
    // A non-zero pad count here means the group was never closed, as in "TQ=Q".
    if (pads > 0) return std::nullopt;  // data after a partial padding
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Ending inside a group or in a partly padded group fails, so unpadded input of length 4k+2 or
  // 4k+3 is rejected; empty input gives an empty string.
  if (quantum != 0 || pads != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode64(bytes, kStd);
}
std::string base64url_encode(std::string_view bytes) {
  return encode64(bytes, kUrl);
}
std::optional<std::string> base64_decode(std::string_view text) {
  return decode64(text, kStd);
}
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode64(text, kUrl);
}

// Each byte outside letters, digits and URL_SAFE becomes %XX with upper-case hex, so a two-byte
// UTF-8 character yields two escapes. "%" itself is kept, so escapes already in the path pass
// through unchanged.
std::string encode_return_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || URL_SAFE.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Blanks become "+" rather than %20, matching what form_decode reads back; "a b&c" gives
// "a+b%26c".
std::string form_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Pairs are joined by "&" in the given order, with names and values encoded alike; an empty vector
// gives "".
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" is decoded only when two hex digits of either case follow; otherwise, as with "%zz" or
    // "%4" at the end, it is kept literally. After decoding, the index skips both digits.
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Percent escapes can produce bytes that are not UTF-8, so the result is sanitized; "%FF" alone
  // gives one replacement character.
  return sanitize_utf8(bytes);
}

// Each "&"-separated part is split at its first "=", so "a=b=c" gives name "a" and value "b=c".
// Empty parts from "&&" are skipped, and "x" alone gives ("x", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& part : split(query, '&')) {
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      pairs.emplace_back(form_decode(part), "");
    } else {
      pairs.emplace_back(form_decode(std::string_view(part).substr(0, eq)),
                         form_decode(std::string_view(part).substr(eq + 1)));
    }
  }
  return pairs;
}

// The single quote uses a hex character reference; every other byte, non-ASCII included, is copied
// unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace corvane
