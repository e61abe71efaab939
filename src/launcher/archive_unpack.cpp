/*
 * Pulls one executable out of an in-memory zip or tar release archive using libarchive. Each
 * lookup is a fresh scan from the first entry: scan opens a reader over the same bytes, turns each
 * header into a Member with a normalized path and link target, and hands it to a visitor that may
 * read the entry's data and stop. For tar, extract_executable repeats such scans to follow a
 * matched link to its target, up to 8 hops, and reads content only from a regular file that is not
 * a hard link. Read failures come back in ExtractedFile::error; a missing or unusable member ends
 * the launcher through _die.
 */
#include "launcher/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "launcher/launcher_exit.h"
#include "launcher/release_client.h"

namespace corvane {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Tar reading enables every compression filter libarchive supports, so compressed and plain
// tarballs both work; the zip reader uses no filter.
ArchivePtr open_archive(std::string_view data, bool zip) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return a;
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_all(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    // Keep the handle so that the caller can read the error text.
  }
  return a;
}

// Trailing slashes are dropped first, so "dir/oauth2-proxy/" yields "oauth2-proxy"; a path without
// a slash is returned whole.
std::string last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Collapses "." and ".." and repeated "/" so that link targets compare with
// member names.
std::string normalize(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Running up to pos == size also takes the last part; for "a/./b//../c" the parts are a, b, then
  // ".." drops b, giving "a/c". A leading "/" and any ".." above the top vanish, so "/usr/bin"
  // becomes "usr/bin".
  while (pos <= path.size()) {
    const auto next = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

struct Member {
  std::string path;
  mode_t type = 0;
  std::string link;  // normalized target of a link, empty otherwise
  // True for a hard link; its entry's own data is never read, only that of the member it names.
  bool hardlink = false;
};

// Reads the data of the current entry, bounded like downloads are.
std::optional<std::string> read_data(archive* a, std::string& error) {
  std::string content;
  char buf[65536];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      error = archive_error(a);
      return std::nullopt;
    }
    // Checked before appending, so content never exceeds MAX_DOWNLOAD_BYTES; a member of exactly
    // that size is accepted.
    if (content.size() + static_cast<std::size_t>(n) > MAX_DOWNLOAD_BYTES) {
      error = "archive member exceeds " + std::to_string(MAX_DOWNLOAD_BYTES) + " bytes";
      return std::nullopt;
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Scans the archive; `visit` returns true to stop at the current entry.
template <typename Visit>
std::string scan(std::string_view data, bool zip, Visit visit) {
  ArchivePtr a = open_archive(data, zip);
  if (!a) return "cannot create an archive reader";
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return "";
    // Entries read with ARCHIVE_OK or ARCHIVE_WARN are visited; only failed or fatal header reads
    // end the scan, returning libarchive's error text.
    if (r < ARCHIVE_WARN) return archive_error(a.get());
    Member m;
    m.path = normalize(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    m.type = archive_entry_filetype(entry);
    if (const char* hl = archive_entry_hardlink(entry)) {
      m.link = normalize(hl);
      m.hardlink = true;
    } else if (m.type == AE_IFLNK && archive_entry_symlink(entry) != nullptr) {
      const auto slash = m.path.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : m.path.substr(0, slash);
      const std::string target = archive_entry_symlink(entry);
      // A relative symlink resolves against the member's directory: "bin/tool" pointing to
      // "../lib/tool" gives "bin/../lib/tool", normalized to "lib/tool"; an absolute target loses
      // its leading slash and so compares with member names too.
      m.link = normalize(target.starts_with("/") ? target : dir + "/" + target);
    }
    if (visit(a.get(), m)) return "";
  }
}

}  // namespace

ExtractedFile extract_executable(std::string_view data, bool zip,
                                 const std::vector<std::string>& names) {
  ExtractedFile result;
  auto wanted = [&](const Member& m) {
    return std::find(names.begin(), names.end(), last_component(m.path)) != names.end();
  };

  if (zip) {
    bool found = false;
    std::string read_error;
    // Zip entries are taken as found, with no link following: the first non-directory whose last
    // component matches is read and the scan stops.
    std::string error = scan(data, true, [&](archive* a, const Member& m) {
      if (m.type == AE_IFDIR || !wanted(m)) return false;
      found = true;
      if (auto content = read_data(a, read_error)) result.content = std::move(*content);
      return true;
    });
    // A read failure of the matched member surfaces only when the scan itself succeeded.
    if (error.empty()) error = read_error;
    if (!error.empty()) {
      result.error = error;
      return result;
    }
    if (!found) _die("oauth2-proxy binary not found inside the downloaded zip");
    return result;
  }

  // The first member accepted by `accept`; a regular file's content is kept.
  std::string error;
  auto find_member = [&](const std::function<bool(const Member&)>& accept) {
    std::optional<Member> found_member;
    std::string read_error;
    error = scan(data, false, [&](archive* a, const Member& m) {
      if (!accept(m)) return false;
      found_member = m;
      // Links and other types are recorded but not read; the content comes from the member the hop
      // loop ends on.
      if (m.type == AE_IFREG && !m.hardlink) {
        if (auto content = read_data(a, read_error)) result.content = std::move(*content);
      }
      return true;
    });
    if (error.empty()) error = read_error;
    return found_member;
  };
  std::optional<Member> chosen = find_member(wanted);
  if (!error.empty()) {
    result.error = error;
    return result;
  }
  if (!chosen) _die("oauth2-proxy binary not found inside the downloaded archive");
  // Follow links inside the archive to the regular file they name (a bounded
  // number of hops, so a link cycle ends).
  for (int hops = 0; hops < 8 && !chosen->link.empty(); ++hops) {
    const std::string target = chosen->link;
    // Each hop rescans from the first entry, so a target may lie before or after the link;
    // matching is on the exact normalized path.
    std::optional<Member> next = find_member([&](const Member& m) { return m.path == target; });
    if (!error.empty()) {
      result.error = error;
      return result;
    }
    // A target absent from the archive stops the walk with the link still chosen, which the check
    // below rejects.
    if (!next) break;
    chosen = next;
  }
  // Passes only when the walk ended on a regular file, whose data the last find_member stored in
  // result.content.
  if (chosen->type != AE_IFREG || !chosen->link.empty())
    _die("Could not read oauth2-proxy binary from archive");
  return result;
}

}  // namespace corvane
