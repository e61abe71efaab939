/*
 * Makes sure an oauth2-proxy executable exists at paths.exe and, when asked, matches a pinned or
 * the latest release. manage takes one of three paths. If nothing is installed, it restores from
 * the per-platform cache or downloads. If a pin differs from the tag in the installed binary's
 * --version output, it reinstalls. Otherwise it checks the latest release. Each archive is
 * downloaded into a TempDir and checked against the release's SHA-256 digest before anything is
 * written; the extracted executable replaces paths.exe by rename and is then copied into the cache
 * under its tag. Recoverable failures travel as ProvisionError; _die throws LauncherExit, which
 * _manage_oauth2_proxy does not catch.
 */
#include "launcher/provisioning.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/console.h"
#include "common/text.h"
#include "launcher/archive_unpack.h"
#include "launcher/child_process.h"
#include "launcher/launcher_exit.h"
#include "launcher/release_client.h"
#include "launcher/temp_files.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Sent as a header with every API and download request.
constexpr const char* USER_AGENT = "User-Agent: corvane-emulator";
constexpr long FEED_TIMEOUT_SECONDS = 30;
// A release lookup gets 30 seconds, an archive or checksum download 60.
constexpr long DOWNLOAD_TIMEOUT_SECONDS = 60;
// Limit for running the installed binary with --version.
constexpr auto PROBE_TIMEOUT = std::chrono::seconds(5);

// A failure that the start-up sequence reports as "Failed to manage
// oauth2-proxy: ..."; carries the HTTP status when one caused it.
class ProvisionError : public std::runtime_error {
 public:
  // Status 0 means the failure had no HTTP status (transport, file or parse problem); manage looks
  // for 403 and _install_from_known_tag for 404.
  explicit ProvisionError(const std::string& what, long status = 0)
      : std::runtime_error(what), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// A temporary directory removed with everything in it on every path out.
class TempDir {
 public:
  TempDir() {
    std::string pattern = temp_name_template("corvane-oauth2-proxy");
    // Failure throws before any download starts.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw ProvisionError("cannot create a temporary directory: " +
                           std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  // Copying is deleted so exactly one destructor removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Removal errors are ignored, so the destructor never throws during unwinding.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Control characters shown as \xNN so that a hostile name cannot rewrite
// the console.
std::string printable(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // Bytes below 0x20 and DEL become escapes, e.g. a newline prints as "\x0a"; bytes 0x80 and
    // above pass through.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void require_plain(std::string_view what, std::string_view name) {
  // The refusal goes through _die, ending the launcher with status 1 rather than returning a
  // provisioning message.
  if (!is_plain_name(name)) {
    _die("Refusing to use the " + std::string(what) + " '" + printable(name) +
         "' in a file path: it is not a plain file name");
  }
}

std::string read_file(const fs::path& path) {
  // Reads the whole file into memory in binary mode.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProvisionError("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const fs::path& path, std::string_view data, bool executable) {
  // O_TRUNC overwrites an existing file; the 0666 mode is reduced by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ProvisionError("cannot write " + path.string() + ": " + std::strerror(errno));
  UniqueFd owner(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // Interrupted writes are retried and short writes continue where they stopped; 0 bytes written
    // counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ProvisionError("cannot write " + path.string() + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  struct stat st {};
  // Adds execute permission for owner, group and others to the existing mode; fstat or fchmod
  // failure is ignored.
  if (executable && ::fstat(fd, &st) == 0) ::fchmod(fd, (st.st_mode & 07777) | 0111);
}

// Replaces `target` as a whole: written beside it, then renamed over it, so
// a running copy is never truncated and a failed write leaves it as it was.
void replace_file(const fs::path& target, std::string_view data, bool executable) {
  // The temporary is named target plus ".partial-<pid>" in the same directory, so the rename stays
  // within one file system.
  fs::path temp = target;
  temp += ".partial-" + std::to_string(::getpid());
  try {
    write_file(temp, data, executable);
    fs::rename(temp, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  // Directories that already exist are not an error.
  fs::create_directories(dir, ec);
  if (ec) throw ProvisionError("cannot create " + dir.string() + ": " + ec.message());
}

bool is_hex_digest(std::string_view s) {
  // Exactly 64 hex characters in either case; a "sha256:" prefix must be stripped first.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string json_text(const json& obj, const char* key) {
  // Gives "" for a non-object, a missing key or a non-string value, so callers treat all three
  // alike.
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : "";
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (name.ends_with(s)) return true;
  }
  return false;
}

// Holds a reference to the caller's ProvisioningPaths, so it must not outlive them;
// _manage_oauth2_proxy uses it only as a temporary.
class Provisioner {
 public:
  Provisioner(const ProvisioningPaths& paths, std::string platform)
      : paths_(paths), platform_(std::move(platform)) {}

  void manage(std::string_view pinned, bool auto_update);

 private:
  json _fetch_release(std::string_view version);
  std::string _get_installed_version();
  fs::path _cache_binary_path(std::string_view version);
  bool _restore_cached_binary(std::string_view version);
  void _save_binary_to_cache(std::string_view version);
  void _download_file(const std::string& url, const fs::path& destination);
  void _install_from_release(const json& release);
  void _install_from_known_tag(std::string_view tag);
  void verify_and_unpack(const fs::path& archive_path, std::string_view expected_digest);
  std::string published_digest(const json& assets, const json& asset, const fs::path& work);
  std::vector<std::string> executable_names() const;
  // An empty platform is fatal only on the paths that download or use the cache.
  void require_platform() const {
    if (platform_.empty()) _die(PLATFORM_ERR);
  }

  const ProvisioningPaths& paths_;
  std::string platform_;
};

// No version asks for the latest release; otherwise the tag is path-encoded, e.g. "v7.6.0" gives
// ".../releases/tags/v7.6.0".
json Provisioner::_fetch_release(std::string_view version) {
  const std::string url =
      github_api_base() + "/repos/oauth2-proxy/oauth2-proxy/releases/" +
      (version.empty() ? std::string("latest") : "tags/" + encode_path_segment(version));
  HttpGet get{
      url, {"Accept: application/vnd.github+json", USER_AGENT}, FEED_TIMEOUT_SECONDS, false};
  // Transport errors and non-success statuses both throw; only the latter carry the status.
  HttpResponse r = http_get(get, paths_.ca_file);
  if (!r.error.empty()) throw ProvisionError(r.error);
  if (!r.ok())
    throw ProvisionError("HTTP Error " + std::to_string(r.status) + " for " + url, r.status);
  // Parsed without exceptions; malformed JSON or a non-object body becomes a ProvisionError.
  json release = json::parse(r.body, nullptr, false);
  if (release.is_discarded() || !release.is_object())
    throw ProvisionError("invalid release JSON from " + url);
  return release;
}

std::string Provisioner::_get_installed_version() {
  // Both streams are searched for the tag; a binary that cannot be run gives "", shown as unknown.
  const auto output = run_program(paths_.exe, {"--version"}, PROBE_TIMEOUT);
  if (!output) return "";
  return find_version_tag(output->out + output->err);
}

fs::path Provisioner::_cache_binary_path(std::string_view version) {
  // Both parts become path components, so each must be a plain name; e.g. "linux-amd64" and
  // "v7.6.0" give <cache>/linux-amd64/v7.6.0/oauth2-proxy.
  require_plain("platform", platform_);
  require_plain("version", version);
  return fs::path(paths_.cache_dir) / platform_ / std::string(version) / "oauth2-proxy";
}

bool Provisioner::_restore_cached_binary(std::string_view version) {
  const fs::path cached = _cache_binary_path(version);
  std::error_code ec;
  // A missing cache entry returns false so manage goes on to download.
  if (!fs::is_regular_file(cached, ec)) return false;
  create_dirs(fs::path(paths_.exe).parent_path());
  // Goes through replace_file, so an existing exe is swapped by rename rather than overwritten in
  // place.
  replace_file(paths_.exe, read_file(cached), true);
  print_out("[start] Restored oauth2-proxy " + std::string(version) + " from local cache");
  return true;
}

void Provisioner::_save_binary_to_cache(std::string_view version) {
  std::error_code ec;
  // Nothing is cached for an empty tag or when no executable is installed.
  if (version.empty() || !fs::is_regular_file(paths_.exe, ec)) return;
  const fs::path cached = _cache_binary_path(version);
  create_dirs(cached.parent_path());
  replace_file(cached, read_file(paths_.exe), true);
}

void Provisioner::_download_file(const std::string& url, const fs::path& destination) {
  // The whole body is held in memory and written without execute permission.
  HttpGet get{url, {USER_AGENT}, DOWNLOAD_TIMEOUT_SECONDS, true};
  HttpResponse r = http_get(get, paths_.ca_file);
  if (!r.error.empty()) throw ProvisionError(r.error);
  if (!r.ok())
    throw ProvisionError("HTTP Error " + std::to_string(r.status) + " for " + url, r.status);
  write_file(destination, r.body, false);
}

std::vector<std::string> Provisioner::executable_names() const {
  // Windows platforms accept both names; others only oauth2-proxy.
  if (platform_.starts_with("windows")) return {"oauth2-proxy.exe", "oauth2-proxy"};
  return {"oauth2-proxy"};
}

std::string Provisioner::published_digest(const json& assets, const json& asset,
                                          const fs::path& work) {
  // The asset's own "digest" field wins when it has a "sha256:" prefix (any case) followed by 64
  // hex digits.
  const std::string digest = json_text(asset, "digest");
  if (istarts_with(digest, "sha256:") && is_hex_digest(digest.substr(7)))
    return to_lower(digest.substr(7));
  const std::string name = json_text(asset, "name");
  // Otherwise a sibling asset named "<asset>-sha256sum.txt" is downloaded into the work directory
  // and searched; with neither, "" is returned and verification refuses the install.
  const std::string sum_name = name + "-sha256sum.txt";
  for (const auto& other : assets) {
    if (json_text(other, "name") != sum_name) continue;
    const fs::path sum_path = work / "sha256sum.txt";
    _download_file(json_text(other, "browser_download_url"), sum_path);
    return parse_sha256sum(read_file(sum_path), name);
  }
  return "";
}

void Provisioner::verify_and_unpack(const fs::path& archive_path,
                                    std::string_view expected_digest) {
  const std::string name = archive_path.filename().string();
  if (expected_digest.empty())
    _die("Cannot verify " + name + ": the release publishes no SHA-256 digest for it");
  const std::string data = read_file(archive_path);
  const std::string actual = sha256_hex(data);
  // The computed digest is compared with the lower-cased expected one; a mismatch stops the
  // launcher before anything is extracted or written.
  if (actual != to_lower(expected_digest)) {
    _die("SHA-256 digest of " + name + " does not match the release (expected " +
         std::string(expected_digest) + ", got " + actual + "); nothing was installed");
  }
  // Chosen by file name: ".zip" is read as zip, anything else as a gzip tarball.
  const bool zip = name.ends_with(".zip");
  ExtractedFile file = extract_executable(data, zip, executable_names());
  if (!file.error.empty()) throw ProvisionError("cannot read " + name + ": " + file.error);
  // Execute permission is added for zip archives too: without it the
  // installed file could not be started on this platform.
  replace_file(paths_.exe, file.content, true);
}

void Provisioner::_install_from_release(const json& release) {
  const std::string tag = json_text(release, "tag_name");
  // A release without an assets array yields no candidates and ends in the "No asset found" error.
  const json assets = (release.contains("assets") && release["assets"].is_array())
                          ? release["assets"]
                          : json::array();
  std::vector<const json*> candidates;
  for (const auto& asset : assets) {
    const std::string name = json_text(asset, "name");
    // Candidates contain the platform string and end in a known archive suffix, kept in the
    // release's asset order.
    if (name.find(platform_) != std::string::npos &&
        ends_with_any(name, {".zip", ".tar.gz", ".tgz"})) {
      candidates.push_back(&asset);
    }
  }
  // e.g. for "linux-amd64" with both ".tgz" and ".tar.gz" assets the .tar.gz one is chosen;
  // without a preferred one the first candidate is used.
  const std::string_view preferred = platform_.starts_with("windows") ? ".zip" : ".tar.gz";
  const json* chosen = nullptr;
  for (const json* c : candidates) {
    if (json_text(*c, "name").ends_with(preferred)) {
      chosen = c;
      break;
    }
  }
  if (chosen == nullptr && !candidates.empty()) chosen = candidates.front();
  if (chosen == nullptr) _die("No asset found for platform '" + platform_ + "' in release " + tag);
  const std::string name = json_text(*chosen, "name");
  require_plain("asset name", name);
  // An empty tag is allowed; it only skips the cache save below.
  if (!tag.empty()) require_plain("release tag", tag);

  print_out("[start] Downloading " + name + " (" + tag + ") ...");
  create_dirs(fs::path(paths_.exe).parent_path());
  {
    // Scoped so the work directory is removed before the new binary is copied into the cache.
    TempDir work;
    const fs::path archive_path = work.path() / name;
    _download_file(json_text(*chosen, "browser_download_url"), archive_path);
    verify_and_unpack(archive_path, published_digest(assets, *chosen, work.path()));
  }
  _save_binary_to_cache(tag);
  print_out("[start] oauth2-proxy " + tag + " installed at " + paths_.exe);
}

void Provisioner::_install_from_known_tag(std::string_view tag) {
  require_plain("platform", platform_);
  // Asset names are built from tag and platform here, since no release listing is available.
  const std::string base = github_download_base() +
                           "/oauth2-proxy/oauth2-proxy/releases/download/" +
                           encode_path_segment(tag) + "/";
  create_dirs(fs::path(paths_.exe).parent_path());
  TempDir work;
  std::string found;
  // Tried in this order on every platform, e.g. tag "v7.6.0" on "linux-amd64" tries
  // "oauth2-proxy-v7.6.0.linux-amd64.zip" first; a 404 moves on, any other failure propagates.
  for (const char* kind : {".zip", ".tar.gz", ".tgz"}) {
    const std::string name = "oauth2-proxy-" + std::string(tag) + "." + platform_ + kind;
    try {
      _download_file(base + encode_path_segment(name), work.path() / name);
      found = name;
      break;
    } catch (const ProvisionError& e) {
      if (e.status() != 404) throw;
    }
  }
  if (found.empty()) {
    _die("No downloadable asset found for platform '" + platform_ + "' in release " +
         std::string(tag));
  }
  print_out("[start] Downloading " + found + " (" + std::string(tag) + ") ...");
  std::string digest;
  const fs::path sum_path = work.path() / "sha256sum.txt";
  try {
    // A 404 for the checksum file leaves the digest empty, which verify_and_unpack then refuses.
    _download_file(base + encode_path_segment(found + "-sha256sum.txt"), sum_path);
    digest = parse_sha256sum(read_file(sum_path), found);
  } catch (const ProvisionError& e) {
    if (e.status() != 404) throw;
  }
  verify_and_unpack(work.path() / found, digest);
  _save_binary_to_cache(tag);
  print_out("[start] oauth2-proxy " + std::string(tag) + " installed at " + paths_.exe);
}

void Provisioner::manage(std::string_view pinned, bool auto_update) {
  std::error_code ec;
  // An error while checking counts as not installed.
  const bool installed = fs::exists(paths_.exe, ec);
  if (!installed) {
    require_platform();
    // Without a pin the default version's cache entry is tried, although the download below asks
    // for the latest release.
    const std::string fallback(pinned.empty() ? DEFAULT_OAUTH2_PROXY_VERSION : pinned);
    if (_restore_cached_binary(fallback)) return;
    print_out("[start] oauth2-proxy not found. Downloading " +
              std::string(pinned.empty() ? "latest" : pinned) + "...");
    try {
      _install_from_release(_fetch_release(pinned));
    } catch (const ProvisionError& e) {
      // Only an unpinned lookup answered with HTTP 403 falls back to the default version; anything
      // else propagates.
      if (e.status() != 403 || !pinned.empty()) throw;
      print_err(
          "[start] GitHub API rate limit hit while resolving latest version; falling back to " +
          std::string(DEFAULT_OAUTH2_PROXY_VERSION));
      _install_from_known_tag(DEFAULT_OAUTH2_PROXY_VERSION);
    }
    return;
  }

  if (!pinned.empty()) {
    const std::string current = _get_installed_version();
    // Compared exactly with the "v"-prefixed tag from the --version output, e.g. pin "v7.6.0"
    // matches output "oauth2-proxy v7.6.0 ...".
    if (current == pinned) {
      print_out("[start] oauth2-proxy " + current + " (pinned)");
      return;
    }
    require_platform();
    print_out("[start] oauth2-proxy version mismatch (" +
              (current.empty() ? std::string("?") : current) + " \u2192 " + std::string(pinned) +
              "), updating...");
    // A pinned mismatch downloads directly, without consulting the cache.
    _install_from_release(_fetch_release(pinned));
    return;
  }

  print_out("[start] Checking for oauth2-proxy updates...");
  json release;
  try {
    // Any ProvisionError from the lookup, HTTP errors included, is reported as a skipped check and
    // the installed binary is kept.
    release = _fetch_release("");
  } catch (const ProvisionError&) {
    print_out("[start] Skipped update check (network unavailable)");
    return;
  }
  const std::string latest = json_text(release, "tag_name");
  const std::string current = _get_installed_version();
  // An empty latest tag also counts as up to date.
  if (latest.empty() || latest == current) {
    print_out("[start] oauth2-proxy " + current + " (up to date)");
    return;
  }
  if (auto_update) {
    require_platform();
    print_out("[start] Updating oauth2-proxy: " + (current.empty() ? std::string("?") : current) +
              " \u2192 " + latest);
    // Installs the release already fetched, so no second lookup is made.
    _install_from_release(release);
    return;
  }
  print_err("[start] oauth2-proxy " + current + " is installed (latest: " + latest +
            "). Set OAUTH2_PROXY_AUTO_UPDATE = true in config.toml to update automatically.");
}

std::string home_dir() {
  // HOME wins when set and non-empty, then the password database, then the current directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return ".";
}

}  // namespace

// Case-insensitive on both parts, e.g. ("Linux", "x86_64") gives "linux-amd64" and ("Darwin",
// "arm64") gives "darwin-arm64"; an unmapped OS or machine gives "".
std::string platform_string(std::string_view os_name, std::string_view machine) {
  const std::string os = to_lower(os_name);
  std::string os_str;
  if (os == "linux") os_str = "linux";
  if (os == "darwin") os_str = "darwin";
  if (os == "windows") os_str = "windows";
  const std::string m = to_lower(machine);
  std::string arch_str;
  if (m == "amd64" || m == "x86_64") arch_str = "amd64";
  if (m == "arm64" || m == "aarch64") arch_str = "arm64";
  if (m == "armv7l") arch_str = "arm";
  if (os_str.empty() || arch_str.empty()) return "";
  return os_str + "-" + arch_str;
}

std::string _detect_platform() {
  utsname u{};
  // A failing uname gives "", the same as an unknown platform.
  if (::uname(&u) != 0) return "";
  return platform_string(u.sysname, u.machine);
}

// e.g. with XDG_CACHE_HOME unset and HOME /home/u this gives
// /home/u/.cache/corvane-emulator/oauth2-proxy.
std::string default_cache_dir() {
  fs::path base;
#if defined(__APPLE__)
  base = fs::path(home_dir()) / "Library" / "Caches";
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  base = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : fs::path(home_dir()) / ".cache";
#endif
  return (base / "corvane-emulator" / "oauth2-proxy").string();
}

// Returns the first "v<digits>.<digits>.<digits>", cut after the third number, e.g. "oauth2-proxy
// v7.6.0-rc1 (built)" gives "v7.6.0"; a "v" followed by anything else is skipped and the search
// resumes at the next "v".
std::string find_version_tag(std::string_view text) {
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  for (std::size_t start = text.find('v'); start != std::string_view::npos;
       start = text.find('v', start + 1)) {
    std::size_t i = start + 1;
    // Each of the first two groups needs at least one digit and a following dot, so "v7.6" and
    // "v7..0" fail.
    if (!digits(i) || i >= text.size() || text[i++] != '.') continue;
    if (!digits(i) || i >= text.size() || text[i++] != '.') continue;
    if (!digits(i)) continue;
    return std::string(text.substr(start, i - start));
  }
  return "";
}

bool is_plain_name(std::string_view name) {
  // e.g. "v7.6.0" passes, while "", "../x", "a..b" and "a/b" are rejected.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
  });
}

std::string parse_sha256sum(std::string_view text, std::string_view asset_name) {
  std::vector<std::pair<std::string, std::string>> entries;  // (digest, file name)
  for (const auto& raw : split(text, '\n')) {
    const std::string line = trim(raw);
    const auto gap = line.find_first_of(" \t");
    const std::string digest = line.substr(0, gap);
    if (!is_hex_digest(digest)) continue;
    std::string file = gap == std::string::npos ? "" : trim(line.substr(gap));
    if (!file.empty() && file.front() == '*') file.erase(0, 1);  // binary-mode marker
    entries.emplace_back(to_lower(digest), file);
  }
  for (const auto& [digest, file] : entries) {
    // The first entry whose name equals the asset, or whose last path part does (e.g.
    // "dist/<asset>"), wins.
    if (file == asset_name || fs::path(file).filename() == asset_name) return digest;
  }
  // A file holding one bare digest (no file name) speaks for the asset alone.
  return (entries.size() == 1 && entries.front().second.empty()) ? entries.front().first : "";
}

// Success gives nullopt; ProvisionError and other standard exceptions become the returned message,
// which the caller prefixes with "Failed to manage oauth2-proxy: "; LauncherExit from _die is not
// a std::exception and passes through.
std::optional<std::string> _manage_oauth2_proxy(const ProvisioningPaths& paths,
                                                std::string_view platform_str,
                                                std::string_view pinned, bool auto_update) {
  try {
    Provisioner(paths, std::string(platform_str)).manage(pinned, auto_update);
    return std::nullopt;
  } catch (const ProvisionError& e) {
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace corvane
