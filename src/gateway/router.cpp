// The transport-independent router: dispatch table and request context.
#include <algorithm>
#include <cctype>

#include "common/encoding.h"
#include "common/text.h"
#include "gateway/gateway_config.h"
#include "gateway/routing.h"

namespace corvane {

// --- header lists and chunk sources ---

std::string header_value(const HeaderList& headers, std::string_view name) {
  // Returns the first matching field only, compared ignoring case. Later repeats are ignored, and
  // a missing field gives "".
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

// Unlike header_value, this tells a missing field from one that is present but empty.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals(h.first, name); });
}

namespace {

// Hands out each chunk once by moving it out, then returns nullopt on every later call.
class VectorSource : public ChunkSource {
 public:
  explicit VectorSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::optional<std::string> next() override {
    if (index_ >= chunks_.size()) return std::nullopt;
    return std::move(chunks_[index_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
};

// Each call goes straight to fn_; the function itself signals the end by returning nullopt.
class FunctionSource : public ChunkSource {
 public:
  explicit FunctionSource(std::function<std::optional<std::string>()> fn) : fn_(std::move(fn)) {}
  std::optional<std::string> next() override { return fn_(); }

 private:
  std::function<std::optional<std::string>()> fn_;
};

}  // namespace

// Tells no chunks (nullopt) apart from chunks that are all empty: a single "" chunk yields "", not
// nullopt.
std::optional<std::string> collect_chunks(ChunkSource& chunks) {
  std::optional<std::string> body;
  while (auto piece = chunks.next()) {
    if (!body) body.emplace();
    body->append(*piece);
  }
  return body;
}

ChunkSourcePtr make_vector_source(std::vector<std::string> chunks) {
  return std::make_unique<VectorSource>(std::move(chunks));
}

ChunkSourcePtr make_function_source(std::function<std::optional<std::string>()> fn) {
  return std::make_unique<FunctionSource>(std::move(fn));
}

// --- request targets and cookies ---

namespace {

// Cuts a URI reference at its query or fragment.
std::string_view before_query(std::string_view target) {
  // Cuts at whichever comes first, so "/a?b#c" and "/a#x?y" both give "/a".
  std::size_t end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// Removes a leading "scheme:" (RFC 3986 section 3.1) when there is one.
std::string_view without_scheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return ref;
  for (std::size_t i = 1; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return ref.substr(i + 1);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
  }
  return ref;
}

}  // namespace

std::string route_path_of(std::string_view target) {
  std::string_view ref = without_scheme(before_query(target));
  if (ref.substr(0, 2) == "//") {
    // An authority follows; the path starts at the next "/".
    std::size_t slash = ref.find('/', 2);
    return slash == std::string_view::npos ? std::string() : std::string(ref.substr(slash));
  }
  return std::string(ref);
}

// "/p?a=1#f" gives "a=1". "/p#f?a" gives "", because that "?" lies inside the fragment.
std::string query_of(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::size_t hash = target.find('#');
  if (hash != std::string_view::npos && hash < q) return "";
  std::string_view rest = target.substr(q + 1);
  std::size_t end = rest.find('#');
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

// A repeated name keeps its first position and its last value: "a=1; b=2; a=3" gives a=3, then
// b=2.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> cookies;
  auto store = [&](std::string name, std::string value) {
    for (auto& entry : cookies) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    cookies.emplace_back(std::move(name), std::move(value));
  };
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  const std::size_t n = header.size();
  while (i < n) {
    while (i < n && (is_blank(header[i]) || header[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < n && header[i] != '=' && header[i] != ';' && !is_blank(header[i])) ++i;
    std::string name(header.substr(name_start, i - name_start));
    while (i < n && is_blank(header[i])) ++i;
    // The word is dropped. Since i has already moved past it, the next pass resumes at the
    // following separator or word, so the loop always advances.
    if (i >= n || header[i] != '=') continue;  // a word without "=" is no cookie
    ++i;
    while (i < n && is_blank(header[i])) ++i;
    std::string value;
    // A quoted value may hold ";" and blanks. Backslash escapes are decoded, and the quotes are
    // not kept.
    if (i < n && header[i] == '"') {
      ++i;
      while (i < n && header[i] != '"') {
        char c = header[i];
        if (c == '\\' && i + 1 < n) {
          // \ooo is an octal escape; any other escaped character stands for itself.
          if (i + 3 < n && header[i + 1] >= '0' && header[i + 1] <= '3' && header[i + 2] >= '0' &&
              header[i + 2] <= '7' && header[i + 3] >= '0' && header[i + 3] <= '7') {
            value.push_back(static_cast<char>((header[i + 1] - '0') * 64 +
                                              (header[i + 2] - '0') * 8 + (header[i + 3] - '0')));
            i += 4;
          } else {
            // Example: \" stores a plain quote.
            value.push_back(header[i + 1]);
            i += 2;
          }
          continue;
        }
        value.push_back(c);
        ++i;
      }
      // An unterminated quoted value runs to the end of the header.
      if (i < n) ++i;  // closing quote
    } else {
      // An unquoted value ends at ";" or a blank, so "a=x y" stores "x", and "y" is then a word
      // without "=".
      std::size_t value_start = i;
      while (i < n && header[i] != ';' && !is_blank(header[i])) ++i;
      value = std::string(header.substr(value_start, i - value_start));
    }
    // A cookie with an empty name, as in "=v", is dropped.
    if (!name.empty()) store(std::move(name), std::move(value));
  }
  return cookies;
}

// --- defaults of the contract ---

void RoutingMixin::_stream_response_with_trailers(int status, const HeaderList& headers,
                                                  ChunkSource& chunks, const TrailerSource&) {
  // This default ignores the trailer source and streams the body alone.
  _stream_response(status, headers, chunks);
}

void RoutingMixin::_send_response_with_trailers(int status, const HeaderList& headers,
                                                std::string_view body, const HeaderList& trailers) {
  // This default sends the trailers as ordinary fields after the headers.
  HeaderList all = headers;
  all.insert(all.end(), trailers.begin(), trailers.end());
  _send_raw_response(status, all, body);
}

// Both fields are matched by substring, ignoring case, so "Connection: keep-alive, Upgrade"
// counts. With WebSockets disabled in the configuration, the result is always false.
bool RoutingMixin::_is_websocket_upgrade_request() {
  if (!gateway_config().WEB_SOCKETS_ENABLED) return false;
  return to_lower(_header("Upgrade")).find("websocket") != std::string::npos &&
         to_lower(_header("Connection")).find("upgrade") != std::string::npos;
}

// This default answers 501.
void RoutingMixin::_proxy_websocket(std::string_view, const ExtraHeaders&) {
  _send_empty(501);
}

// --- request context ---

std::string RoutingMixin::_query_param(std::string_view name, std::string_view def) {
  // Names are compared exactly and the first match wins. `def` is returned when the parameter is
  // absent.
  for (const auto& [n, v] : parse_query(query_of(path))) {
    if (n == name) return v;
  }
  return std::string(def);
}

std::vector<std::pair<std::string, std::string>> RoutingMixin::_cookies() {
  // _header returns the first Cookie field only.
  return parse_cookie_header(_header("Cookie"));
}

std::string RoutingMixin::_client_ip() {
  std::string forwarded = _header("X-Forwarded-For");
  std::string first = trim(forwarded.substr(0, forwarded.find(',')));
  return first.empty() ? _peer_ip() : first;
}

std::string RoutingMixin::_effective_proto() {
  std::string proto = _header("X-Forwarded-Proto");
  return proto.empty() ? _scheme() : proto;
}

// --- dispatch ---

void RoutingMixin::_dispatch() {
  // Routes on the path alone, without query or fragment. Order matters: "/.auth/login/select" and
  // "/.auth/login/aad" are tested before the "/.auth/login/" prefix, so they are never taken as
  // IdP names.
  const std::string route = route_path_of(path);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  auto starts = [&](std::string_view prefix) { return route.rfind(prefix, 0) == 0; };
  constexpr std::string_view kLoginPrefix = "/.auth/login/";
  constexpr std::string_view kProviderLogoutPrefix = "/.auth/provider_logout/";

  if (route == "/healthz") {
    _send_text("ok", 200);
  } else if (route == "/.auth/me") {
    _handle_auth_me();
  } else if (route == "/.auth/login") {
    _handle_auth_login_index();
  } else if (route == "/.auth/login/select") {
    _handle_auth_login_select();
  } else if (route == "/.auth/login/aad") {
    _handle_auth_login_aad();
  } else if (starts(kLoginPrefix)) {
    // The rest of the path after the prefix is the IdP name: "/.auth/login/corp" gives "corp".
    _handle_auth_login_idp(std::string_view(route).substr(kLoginPrefix.size()));
  } else if (route == "/.auth/logout") {
    _handle_auth_logout();
  } else if (starts(kProviderLogoutPrefix)) {
    _handle_auth_provider_logout(std::string_view(route).substr(kProviderLogoutPrefix.size()));
  } else if (route == "/.auth/refresh") {
    _handle_auth_refresh();
  } else if (starts("/.auth/")) {
    // Any other "/.auth/" path gets 404 and never reaches the upstream.
    _send_empty(404);
  } else if (route == "/.debug/headers") {
    _handle_debug_headers();
  } else if (starts("/oauth2/")) {
    // The whole route path is passed on; _handle_oauth2_proxy picks the IdP from it.
    _handle_oauth2_proxy(route);
  } else {
    // Every other path is for the upstream application.
    _handle_protected();
  }
}

}  // namespace corvane
