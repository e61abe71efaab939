/*
 * Generates the OAuth2 cookie secret, stores it in the TOML settings file, masks secret settings
 * in the verbose listing, and checks a custom CA bundle before any outbound request.
 * `_ensure_cookie_secret` drives the secret path: it generates a value, reads the existing file,
 * has `place_cookie_secret` rewrite it, then writes the result back. `place_cookie_secret`
 * combines a toml++ parse (`shape_of`, which finds where tables begin and whether the key exists)
 * with a plain line scan that keeps the file's other bytes and its line endings unchanged. Every
 * unrecoverable failure ends the launcher through `_die`.
 */
#include "launcher/config_services.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "common/console.h"
#include "common/encoding.h"
#include "common/text.h"
#include "launcher/launcher_exit.h"

namespace corvane {
namespace {

// The alternatives of `_SECRET_KEY_RE`, with "API_?KEY" and "PRIVATE_?KEY"
// spelled out; names are compared upper-cased.
constexpr std::string_view SECRET_MARKERS[] = {
    "SECRET",      "PASSWORD",   "TOKEN",      "APIKEY", "API_KEY",    "PRIVATEKEY",
    "PRIVATE_KEY", "CREDENTIAL", "PASSPHRASE", "SALT",   "SIGNING_KEY"};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A line that assigns the cookie secret: optional indentation, the key, optional
// blanks, "=". A longer key such as OAUTH2_PROXY_COOKIE_SECRET_FILE does not count.
bool is_secret_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  // Only the exact key counts: for "OAUTH2_PROXY_COOKIE_SECRET_FILE = x" the character after the
  // key is "_", which is neither a blank nor "=", so the result is false.
  if (line.substr(i, COOKIE_SECRET_KEY.size()) != COOKIE_SECRET_KEY) return false;
  i += COOKIE_SECRET_KEY.size();
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size() && line[i] == '=';
}

struct DocumentShape {
  // 1-based line of the first table header ("[x]" or "[[x]]"); lines from
  // here on belong to tables, not to the top level.
  std::size_t first_table_line = std::numeric_limits<std::size_t>::max();
  // True when the parsed top level holds the key in any spelling, including a quoted key that
  // `is_secret_line` does not recognise.
  bool has_key = false;
};

// Only top-level entries are visited. The earliest line of a standard table or of any
// array-of-tables element becomes `first_table_line`, and lines whose position toml++ reports as 0
// are ignored. Inline tables are skipped because `x = {...}` is a top-level assignment, not a
// header. Without any table the maximum stays, so every line counts as top level.
DocumentShape shape_of(std::string_view text) {
  DocumentShape shape;
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return shape;  // the loader has already accepted the file; treat it as flat
  }
  auto note = [&](const toml::node& node) {
    const auto line = static_cast<std::size_t>(node.source().begin.line);
    if (line > 0) shape.first_table_line = std::min(shape.first_table_line, line);
  };
  for (auto&& [key, node] : doc) {
    if (key.str() == COOKIE_SECRET_KEY) shape.has_key = true;
    if (const auto* table = node.as_table(); table && !table->is_inline()) note(*table);
    if (node.is_array_of_tables()) {
      for (const auto& element : *node.as_array()) note(element);
    }
  }
  return shape;
}

// The value goes into a basic TOML string unescaped; standard base64 output contains no quote or
// backslash.
std::string secret_line(std::string_view secret) {
  return std::string(COOKIE_SECRET_KEY) + " = \"" + std::string(secret) + "\"";
}

std::string read_text_file(const std::string& path) {
  // Binary mode keeps "\r" bytes, so `place_cookie_secret` can preserve CRLF line endings.
  std::ifstream in(path, std::ios::binary);
  if (!in) _die("Cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) _die("Cannot read " + path);
  return buf.str();
}

// Writes the whole text. A file created here is readable and writable by its
// owner only: it holds the cookie secret. An existing file keeps its mode.
void write_text_file(const std::string& path, std::string_view text) {
  // Mode 0600 applies only when the file is created; O_TRUNC empties an existing file, and
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _die("Cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also ends the loop as an error instead of spinning; errno is saved first
    // because `close` may overwrite it.
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      _die("Cannot write " + path + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported too, since a delayed write error can surface there.
  if (::close(fd) != 0) _die("Cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

// Substring match on the upper-cased name: "idp_google_client_secret" contains "SECRET" and is
// masked, as is any name that merely contains "SALT" or "TOKEN".
bool is_secret_key(std::string_view name) {
  const std::string upper = to_upper(name);
  return std::any_of(std::begin(SECRET_MARKERS), std::end(SECRET_MARKERS),
                     [&](std::string_view m) { return upper.find(m) != std::string::npos; });
}

std::string generate_cookie_secret() {
  // Sixteen bytes encode to 24 base64 characters ending in "=="; `RAND_bytes` signals success with
  // 1.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    _die("Cannot generate a cookie secret: no secure random source");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::optional<std::string> place_cookie_secret(std::string_view text, std::string_view secret) {
  const DocumentShape shape = shape_of(text);
  const std::string line_text = secret_line(secret);
  std::string out;
  out.reserve(text.size() + line_text.size() + 2);
  bool replaced = false;
  std::size_t line_no = 1;
  std::size_t pos = 0;
  std::size_t table_offset = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The line is matched without its "\r", but the "\r" is written back after the replacement.
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    // The offset is taken in `out`, not `text`, because earlier replacements may have changed the
    // length.
    if (line_no == shape.first_table_line) table_offset = out.size();
    if (line_no < shape.first_table_line && is_secret_line(line)) {
      out += line_text;
      if (cr) out += '\r';
      // Appends the original terminator, which is empty on a last line without a newline.
      out.append(text.substr(end, next - end));
      replaced = true;
    } else {
      out.append(text.substr(pos, next - pos));
    }
    pos = next;
    ++line_no;
  }
  if (replaced) return out;
  // The key is present but in no form the line scan can match, so appending would define it twice.
  if (shape.has_key) return std::nullopt;
  if (table_offset != std::string_view::npos) {
    out.insert(table_offset, line_text + "\n");
    return out;
  }
  // The leading "\n" keeps the new line separate even when the text has no final newline; empty
  // text becomes "\nOAUTH2_PROXY_COOKIE_SECRET = \"...\"\n".
  out += "\n" + line_text + "\n";
  return out;
}

void _ensure_cookie_secret(SettingsMap& env, const std::string& config_file) {
  // A non-empty secret already in `env` leaves the file untouched.
  if (!env.get(COOKIE_SECRET_KEY).empty()) return;
  const std::string secret = generate_cookie_secret();
  env.set(COOKIE_SECRET_KEY, secret);

  std::error_code ec;
  const bool exists = std::filesystem::exists(config_file, ec);
  const std::string text = exists ? read_text_file(config_file) : std::string();
  const std::optional<std::string> updated = place_cookie_secret(text, secret);
  if (!updated) {
    _die(config_file + " sets " + std::string(COOKIE_SECRET_KEY) +
         " in a form that cannot be rewritten; write it as a plain top-level line or set a value");
  }
  write_text_file(config_file, *updated);
  const std::string name = std::filesystem::path(config_file).filename().string();
  print_out("[start] OAUTH2_PROXY_COOKIE_SECRET was not set \u2014 generated and saved to " + name);
}

void _print_verbose_config(const SettingsMap& env, const std::string& config_file) {
  print_out("[start] Config file : " + config_file);
  print_out("[start] --- Resolved configuration (secrets masked) ---");
  std::vector<std::pair<std::string, std::string>> sorted = env.entries();
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : sorted) {
    // Values are sorted by key and masked as "***" whenever the name matches `is_secret_key`.
    print_out("[start]   " + key + " = " + (is_secret_key(key) ? std::string("***") : value));
  }
  print_out("[start] ---");
}

std::optional<std::string> _configure_ssl(std::string_view ca_bundle) {
  if (ca_bundle.empty()) return std::nullopt;  // libcurl's default: the system store
  const std::string path(ca_bundle);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) _die("SSL_CA_BUNDLE file not found: " + path);
  // Load it once here so that a bundle without any certificate stops the
  // launcher before the first request rather than failing it obscurely.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // `is_regular_file` rejects a directory or special file that `exists` accepts.
  if (!store || !std::filesystem::is_regular_file(path, ec) ||
      X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    _die("SSL_CA_BUNDLE could not be loaded as a PEM certificate file: " + path);
  }
  print_out("[start] Using custom CA bundle: " + path);
  return path;
}

}  // namespace corvane
