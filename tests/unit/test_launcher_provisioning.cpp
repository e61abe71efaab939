// Provisioning helpers and child handling: platform strings, version probe
// parsing, safe names, published digests, archive reading, captured output,
// and running a program with a time-out.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/archive_unpack.h"
#include "launcher/child_process.h"
#include "launcher/launcher_exit.h"
#include "launcher/provisioning.h"
#include "launcher/release_client.h"
#include "launcher/supervisor.h"

using namespace corvane;

namespace {

// Each case maps an OS name and a machine name to the expected platform string. The last two cases
// expect an empty string, so an unsupported machine (riscv64) or OS (FreeBSD) gives no name at all
// rather than a near match.
TEST(Provisioning, PlatformStrings) {
  struct Case {
    const char* os;
    const char* machine;
    const char* expected;
  };
  const Case cases[] = {
      {"Linux", "x86_64", "linux-amd64"},
      {"Linux", "aarch64", "linux-arm64"},
      {"Linux", "armv7l", "linux-arm"},
      {"Darwin", "arm64", "darwin-arm64"},
      {"Windows", "AMD64", "windows-amd64"},
      {"Linux", "riscv64", ""},
      {"FreeBSD", "amd64", ""},
  };
  // The streamed OS and machine names identify a failing case, since the loop gives no other
  // label.
  for (const auto& c : cases)
    EXPECT_EQ(platform_string(c.os, c.machine), c.expected) << c.os << " " << c.machine;
}

TEST(Provisioning, VersionTagSafeNamesAndDigestFiles) {
  // A tag is a "v" followed by three dot-separated numbers. In "vv1.2 then v10.20.30-rc1" the
  // malformed early candidate is skipped and the "-rc1" after the third number is dropped. "7.6.0"
  // has no leading v and "v1.2" has only two parts, so both give an empty result.
  const std::pair<const char*, const char*> versions[] = {
      {"oauth2-proxy v7.15.3 (built with go1.22)", "v7.15.3"},
      {"version v7.6.0\n", "v7.6.0"},
      {"vv1.2 then v10.20.30-rc1", "v10.20.30"},
      {"7.6.0", ""},
      {"v1.2", ""},
  };
  for (const auto& [text, tag] : versions) EXPECT_EQ(find_version_tag(text), tag) << text;

  // Names that can escape or split a path are refused: empty, "..", a path with ".." segments, a
  // backslash, a newline and an embedded NUL. "x..y" being refused shows ".." is rejected anywhere
  // in the name, not only as a whole segment. The NUL case passes an explicit length of 5 so the
  // bytes after the NUL stay in the string.
  const std::pair<std::string, bool> names[] = {
      {"v7.15.3", true},
      {"oauth2-proxy-v7.15.3.linux-amd64.tar.gz", true},
      {"", false},
      {"..", false},
      {"v1/../../etc", false},
      {"a\\b", false},
      {"bad\nname", false},
      {std::string("nul\0x", 5), false},
      {"x..y", false},
  };
  for (const auto& [name, plain] : names) EXPECT_EQ(is_plain_name(name), plain) << name;

  // Two 64-character digests that differ, so a two-line listing can show that the line for the
  // requested file is the one chosen.
  const std::string hex(64, 'a');
  const std::string other(64, 'b');
  // The text-mode separator ("  name") and the binary-mode separator (" *name") are both accepted,
  // and the entry whose name matches is picked even when it is not the first line.
  EXPECT_EQ(parse_sha256sum(hex + "  x.tar.gz\n", "x.tar.gz"), hex);
  EXPECT_EQ(parse_sha256sum(other + " *y.tar.gz\n" + hex + " *x.tar.gz\n", "x.tar.gz"), hex);
  // A bare digest with no file name is accepted and lowercased: "ABC" plus 61 F's comes back as
  // "abc" plus 61 f's.
  EXPECT_EQ(parse_sha256sum("ABC" + std::string(61, 'F') + "\n", "x.tar.gz"),
            "abc" + std::string(61, 'f'));
  // A digest listed under a different name gives an empty string, as does a line that is not a
  // digest at all.
  EXPECT_EQ(parse_sha256sum(hex + "  dir/oauth2-proxy\n", "x.tar.gz"), "");
  EXPECT_EQ(parse_sha256sum("not a digest\n", "x.tar.gz"), "");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The space becomes %20 and the slash becomes %2F, while letters, digits and dots pass
  // unchanged.
  EXPECT_EQ(encode_path_segment("v1.0 /x"), "v1.0%20%2Fx");
}

// One member to write into a test archive; content is ignored for directories.
struct Entry {
  std::string path;
  unsigned type;        // AE_IFREG, AE_IFDIR, AE_IFLNK
  std::string content;  // file content or symlink target
};

// Builds an archive in memory with libarchive, either as zip or as gzip-compressed restricted pax
// tar. Return values are not checked, so a write problem surfaces later as a mismatch in the
// calling test.
std::string make_archive(bool zip, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  // 1 << 20 is 1,048,576 bytes. archive_write_open_memory writes into this fixed buffer without
  // growing it, so each test archive must fit inside it.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    // Every member gets mode 0755, so regular files look executable.
    archive_entry_set_perm(entry.get(), 0755);
    // A symlink carries its target in the header and has size 0. Directories also get size 0, so
    // only regular files are followed by data.
    if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry.get(), e.content.c_str());
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_size(entry.get(),
                             e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_write_header(a.get(), entry.get());
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing flushes the gzip stream and the archive trailer and updates used; reading used earlier
  // would give a truncated archive.
  archive_write_close(a.get());
  return std::string(buffer.data(), used);
}

// Exactly one of content and fatal is set per case: content when extraction must succeed, fatal
// holding the exact LauncherExit message when it must stop.
struct ExtractCase {
  const char* name;
  bool zip;
  std::vector<Entry> entries;
  const char* content;  // expected content, nullptr when fatal
  const char* fatal;
};

// Cases cover a nested member found by its base name, the first of two matches winning, a symlink
// resolved against its own directory ("real" inside d/), a directory or dangling link stopping
// with a read error, and absence stopping with a message that names either the archive or the zip.
TEST(Provisioning, ExtractsTheExecutableOrStops) {
  const std::vector<std::string> names = {"oauth2-proxy"};
  const ExtractCase cases[] = {
      {"tar nested",
       false,
       {{"oauth2-proxy-v1.linux-amd64/", AE_IFDIR, ""},
        {"oauth2-proxy-v1.linux-amd64/oauth2-proxy", AE_IFREG, "BIN"}},
       "BIN",
       nullptr},
      {"tar first match wins",
       false,
       {{"a/oauth2-proxy", AE_IFREG, "ONE"}, {"b/oauth2-proxy", AE_IFREG, "TWO"}},
       "ONE",
       nullptr},
      {"tar symlink followed",
       false,
       {{"d/real", AE_IFREG, "REAL"}, {"d/oauth2-proxy", AE_IFLNK, "real"}},
       "REAL",
       nullptr},
      {"tar member without content",
       false,
       {{"x/oauth2-proxy", AE_IFDIR, ""}},
       nullptr,
       "Could not read oauth2-proxy binary from archive"},
      {"tar dangling link",
       false,
       {{"x/oauth2-proxy", AE_IFLNK, "../missing"}},
       nullptr,
       "Could not read oauth2-proxy binary from archive"},
      {"tar without executable",
       false,
       {{"README.md", AE_IFREG, "x"}},
       nullptr,
       "oauth2-proxy binary not found inside the downloaded archive"},
      {"zip nested", true, {{"dir/oauth2-proxy", AE_IFREG, "ZIPBIN"}}, "ZIPBIN", nullptr},
      {"zip without executable",
       true,
       {{"dir/other", AE_IFREG, "x"}},
       nullptr,
       "oauth2-proxy binary not found inside the downloaded zip"},
  };
  for (const auto& c : cases) {
    const std::string data = make_archive(c.zip, c.entries);
    // An unexpected return fails at the first ASSERT_NE and an unexpected LauncherExit fails at
    // the one in the catch; either aborts the test with the case name.
    try {
      const ExtractedFile file = extract_executable(data, c.zip, names);
      ASSERT_NE(c.content, nullptr) << c.name << " should have stopped";
      EXPECT_EQ(file.error, "") << c.name;
      EXPECT_EQ(file.content, c.content) << c.name;
    } catch (const LauncherExit& e) {
      ASSERT_NE(c.fatal, nullptr) << c.name << ": " << e.message;
      EXPECT_EQ(e.message, c.fatal) << c.name;
    }
  }
  // Not an archive at all: a failure value, not a fatal stop.
  EXPECT_NE(extract_executable("garbage bytes", false, names).error, "");
  EXPECT_NE(extract_executable("garbage bytes", true, names).error, "");
}

TEST(Supervision, CapturedLinesAreTrimmedAndSanitized) {
  struct Case {
    std::string captured;
    std::vector<std::string> lines;
  };
  // Whitespace-only input gives no lines. Leading and trailing blank lines are dropped, but an
  // interior blank line is kept. CRLF, a lone CR and LF each end a line, and an invalid 0xFF byte
  // becomes the UTF-8 replacement character. The strings are split into concatenated literals
  // because a hex escape consumes every following hex digit, so "\x1cd" would be read as a single
  // escape.
  const Case cases[] = {
      {" \n\t ", {}},
      {"\nfirst\r\nsecond\rthird\n\n", {"first", "second", "third"}},
      {"bad \xff byte", {"bad \xEF\xBF\xBD byte"}},
      {"a\n\nb", {"a", "", "b"}},
      // Every Unicode line boundary ends a line, not only LF and CR.
      {std::string("a\vb\fc\x1c") + "d\x1d" + "e\x1e" + "f", {"a", "b", "c", "d", "e", "f"}},
      {std::string("nel\xC2\x85") + "ls\xE2\x80\xA8" + "ps\xE2\x80\xA9" + "end",
       {"nel", "ls", "ps", "end"}},
      // Other characters sharing those lead bytes stay inside the line.
      {"\xC2\xA9 \xE2\x80\x94 x", {"\xC2\xA9 \xE2\x80\x94 x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(captured_lines(c.captured), c.lines) << c.captured;
}

// Exit code 3 would mean the flag was set before any signal, and 4 would mean the raised SIGTERM
// was not seen. Exit code 0 requires run() to return 0 once a stop is already pending.
TEST(Supervision, StopSignalIsVisibleBeforeTheSupervisionLoop) {
  // In a child process: the handlers and their flag are process-wide.
  EXPECT_EXIT(
      {
        Supervisor supervisor("/proc/self/exe");
        supervisor.install_signal_handlers();
        if (supervisor.stop_requested()) ::_exit(3);
        ::raise(SIGTERM);
        ::_exit(supervisor.stop_requested() ? supervisor.run() : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Standard output and standard error come back separately. A program that cannot start gives
// nullopt, and so does one that outlives the time-out. "exec sleep 30" replaces the shell, so no
// shell process sits between run_program and sleep. The 10-second bound shows the 300 ms limit
// ended the wait long before sleep would finish.
TEST(Supervision, RunProgramCapturesBothStreamsAndHonoursTheTimeout) {
  const auto out =
      run_program("/bin/sh", {"-c", "echo out; echo err >&2"}, std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_FALSE(run_program("/nonexistent/program", {}, std::chrono::seconds(10)).has_value());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      run_program("/bin/sh", {"-c", "exec sleep 30"}, std::chrono::milliseconds(300)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// poll reports a normal exit as its status and a death by signal as the negated signal number, so
// "kill -9 $$" gives -9. Each child is polled every 5 ms until a code appears or the 20-second
// deadline passes.
TEST(Supervision, ChildExitCodesAndStop) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -9}};
  for (const auto& c : cases) {
    // argv repeats "sh" as argv[0], separately from the executable path.
    SpawnSpec spec{"/bin/sh", {"sh", "-c", c.script}, {}, -1, -1, -1};
    auto [pid, failure] = spawn_process(spec);
    ASSERT_GT(pid, 0);
    ChildProcess child(pid, "t", std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<int> code;
    while (!(code = child.poll()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(code, c.code) << c.script;
  }
  SpawnSpec missing{"/nonexistent/program", {"x"}, {}, -1, -1, -1};
  auto [pid, failure] = spawn_process(missing);
  // A missing executable is reported at spawn time as pid -1 with ENOENT in failure.error, not as
  // a child that later exits.
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(failure.error, ENOENT);

  // A child that ignores SIGTERM is killed once the grace period ends.
  auto capture = make_capture_file();
  ASSERT_TRUE(capture.has_value());
  // trap '' TERM makes the shell ignore SIGTERM. "ready" is printed after the trap is set, so
  // waiting for it in the capture ensures stop's SIGTERM arrives only once it is already ignored.
  // The capture descriptor takes the first of the three trailing slots.
  SpawnSpec stubborn{"/bin/sh", {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                     {},        capture->get(),
                     -1,        -1};
  auto [spid, sfailure] = spawn_process(stubborn);
  ASSERT_GT(spid, 0);
  ChildProcess child(spid, "stubborn", std::move(capture));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (child.captured_output().find("ready") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child outlasts the 200 ms grace, so it must end by SIGKILL, which poll reports as -9. The
  // same deadline bounds both waits.
  child.stop(std::chrono::milliseconds(200));
  std::optional<int> code;
  while (!(code = child.poll()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(code, -9);
}

}  // namespace
