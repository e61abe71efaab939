/*
 * Performs the launcher's outbound HTTP GETs through libcurl's easy interface and provides the
 * helpers around them: the API and download bases, which environment variables can override, a
 * lower-case SHA-256 hex digest and a URL path-segment encoder. http_get creates one easy handle
 * per call and points both the body and progress callbacks at a Transfer on its own stack. Once
 * the transfer ends, it turns the outcome into an HttpResponse: a size-limit breach or a libcurl
 * failure becomes error text, and anything else becomes status and body. libcurl's global setup
 * runs once, on the first call.
 */
#include "launcher/release_client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvane {
namespace {

constexpr const char* DEFAULT_API_BASE = "https://api.github.com";
constexpr const char* DEFAULT_DOWNLOAD_BASE = "https://github.com";

// An unset or empty variable falls back to the default. Trailing slashes are stripped so callers
// can append a path that starts with "/" without doubling it; a value ending in "//" loses both
// slashes.
std::string base_from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string base = (v != nullptr && *v != '\0') ? v : fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Per-call state that on_body and on_progress share through the WRITEDATA and XFERINFODATA
// pointers; it lives only for the duration of curl_easy_perform. last_percent starts at -1 so the
// first known percentage is always drawn, and progress_printed tells http_get to end the in-place
// line.
struct Transfer {
  std::string body;
  bool too_large = false;
  bool show_progress = false;
  int last_percent = -1;
  curl_off_t last_reported = 0;
  bool progress_printed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The check runs before appending, so the body never exceeds MAX_DOWNLOAD_BYTES. Returning a
  // count other than n makes libcurl stop with a write error; http_get checks too_large first and
  // so reports the size instead of that error.
  if (t->body.size() + n > MAX_DOWNLOAD_BYTES) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// Redraws one standard-error line in place with a carriage return. Returning 0 always lets the
// transfer go on.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->show_progress || now == 0) return 0;
  char line[128];
  if (total > 0) {
    // With a known total it prints only when the whole percentage changes (5 MiB of 20 MiB gives
    // 25), so at most 101 lines are drawn.
    const int percent = static_cast<int>(now * 100 / total);
    if (percent == t->last_percent) return 0;
    t->last_percent = percent;
    std::snprintf(line, sizeof line, "\r[start]   %lld / %lld bytes (%d%%)",
                  static_cast<long long>(now), static_cast<long long>(total), percent);
  } else {
    // With no total known, a new line is drawn after every further 256 KiB (1 << 18 bytes).
    if (now - t->last_reported < (curl_off_t{1} << 18)) return 0;
    t->last_reported = now;
    std::snprintf(line, sizeof line, "\r[start]   %lld bytes", static_cast<long long>(now));
  }
  std::fputs(line, stderr);
  t->progress_printed = true;
  return 0;
}

// call_once runs curl_global_init exactly once per process, even when http_get is first called
// from several threads at once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string github_api_base() {
  return base_from_env("CORVANE_GITHUB_API_BASE", DEFAULT_API_BASE);
}
std::string github_download_base() {
  return base_from_env("CORVANE_GITHUB_DOWNLOAD_BASE", DEFAULT_DOWNLOAD_BASE);
}

// A non-2xx status is not an error here: status and body are returned and HttpResponse::ok
// decides. A failure to create the handle or the header list comes back as error text with status
// 0.
HttpResponse http_get(const HttpGet& request, const std::optional<std::string>& ca_file) {
  global_init();
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    response.error = "cannot create an HTTP client";
    return response;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) {
      response.error = "cannot build request headers";
      return response;
    }
    // curl_slist_append returns the new head, or null and leaves the old list intact. Releasing
    // and then resetting moves ownership to the returned head, so a failure midway still frees the
    // partial list.
    headers.release();
    headers.reset(next);
  }
  Transfer transfer;
  // Progress is drawn only when standard error is a terminal, so redirected logs get no
  // carriage-return lines.
  transfer.show_progress = request.show_progress && ::isatty(STDERR_FILENO) == 1;
  // libcurl writes its detailed message here; the buffer must outlive curl_easy_perform.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Feed-supplied addresses and redirects may only lead to HTTP(S), never to
  // file:// or other schemes libcurl knows.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
  // A read that stalls for the whole time-out ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.timeout_seconds);
  // Keeps libcurl from using signals for its time-outs, which is required when it runs in a
  // multi-threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // The XFERINFOFUNCTION callback is called only while NOPROGRESS is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, transfer.show_progress ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing CAPATH stops the system certificate directory from adding anchors beside the given
  // file.
  if (ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  const CURLcode rc = curl_easy_perform(h);
  // Ends the in-place progress line so that the next output starts on a fresh line.
  if (transfer.progress_printed) std::fputs("\n", stderr);
  if (transfer.too_large) {
    response.error = "response from " + request.url + " exceeds " +
                     std::to_string(MAX_DOWNLOAD_BYTES) + " bytes";
    return response;
  }
  if (rc != CURLE_OK) {
    response.error = std::string(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)) +
                     " (" + request.url + ")";
    return response;
  }
  // Reached only after a successful transfer; status stays 0 when libcurl has no response code.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

// SHA-256 gives length 32, so the result has 64 characters. Each byte yields its high nibble and
// then its low one, so 0x3a becomes "3a".
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xf];
  }
  return out;
}

// Every byte outside A–Z, a–z, 0–9 and "-._~" becomes %XX with upper-case hex, and each byte of a
// multi-byte UTF-8 character is encoded on its own. For example, "a b/c" becomes "a%20b%2Fc" and
// "é" (C3 A9) becomes "%C3%A9".
std::string encode_path_segment(std::string_view segment) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

}  // namespace corvane
